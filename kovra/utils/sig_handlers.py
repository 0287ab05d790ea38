"""Signal handler helpers (stand-in)."""
import signal

import _signal

__all__ = ["restore_sigint_handler"]


def restore_sigint_handler():
    """SIGINT raises KeyboardInterrupt again (Python's default handler)."""
    # the raw call: `signal.signal` maps the handler it replaces, the runner's function,
    # through an enum lookup that fails, at a cost in every task process
    _signal.signal(signal.SIGINT, signal.default_int_handler)
