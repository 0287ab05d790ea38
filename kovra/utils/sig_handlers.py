"""Signal handler helpers (stand-in)."""
import signal

__all__ = ["restore_sigint_handler"]


def restore_sigint_handler():
    """SIGINT raises KeyboardInterrupt again (Python's default handler)."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
