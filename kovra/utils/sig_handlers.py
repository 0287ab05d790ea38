"""Signal handler helpers (stand-in)."""
import ctypes
import os
import signal

import _signal

__all__ = ["GROUP_SIGNALS", "restore_sigint_handler", "load_prctl", "ask_for_parent_death"]

# What a signal to a run's whole process group brings (a Ctrl-C, a hang-up, `timeout`): the
# runner's helper processes outlive each of them and end with the runner.
GROUP_SIGNALS = frozenset((signal.SIGINT, signal.SIGTERM, signal.SIGHUP))
_PR_SET_PDEATHSIG = 1
_prctl = None


def load_prctl():
    """The C call, loaded once; a process that forks many children loads it first, so that no
    child pays for it."""
    global _prctl
    if _prctl is None:
        _prctl = ctypes.CDLL(None, use_errno=True).prctl
    return _prctl


def ask_for_parent_death(signum, parent):
    """This process gets `signum` when the thread that forked it ends; at once when `parent`,
    its parent when forked, is already gone."""
    load_prctl()(_PR_SET_PDEATHSIG, signum)
    if os.getppid() != parent:
        os.kill(os.getpid(), signum)


def restore_sigint_handler():
    """SIGINT raises KeyboardInterrupt again (Python's default handler)."""
    # the raw call: `signal.signal` maps the handler it replaces, the runner's function,
    # through an enum lookup that fails, at a cost in every task process
    _signal.signal(signal.SIGINT, signal.default_int_handler)
