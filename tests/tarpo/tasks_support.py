"""Helpers of the task tests (their fixtures are in conftest.py): test scripts, waits and a child
reaper."""
import contextlib
import ctypes
import os
import signal
import time

import psutil
import pytest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts_tasks")
PR_SET_CHILD_SUBREAPER = 36

# Short waits for the tests; wait() gets them as arguments.
POLL = 0.05
GRACE = 0.2


def script(name):
    return os.path.join(SCRIPTS, name + ".py")


def reported_task(client, taskid):
    """The report's entry of the latest task of that id."""
    found = [t for t in client.snapshot()["tasks"] if t["fields"].get("id") == taskid]
    return found[-1] if found else None


def wait_for(predicate, timeout=10.0):
    """Poll a condition the test needs before it goes on; False when it never came."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def alive(pid):
    """Running, not a zombie."""
    try:
        return psutil.Process(pid).status() != psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return False


@contextlib.contextmanager
def reaper():
    """Makes this process the subreaper of its descendants, so that orphans of a task are
    reparented here (PID 1 does not reap them on every machine); `reap(pid)` collects one."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        pytest.skip("cannot become a child subreaper")
    try:
        yield
    finally:
        libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


def reap(pid, timeout=5.0):
    """Collect an orphan reparented to this process; True once it is gone."""
    def collected():
        try:
            return os.waitpid(pid, os.WNOHANG)[0] == pid
        except ChildProcessError:
            return not psutil.pid_exists(pid) or not alive(pid)
    return wait_for(collected, timeout)


class IgnoresTerm:
    """A harness whose task process ignores SIGTERM and never ends by itself."""

    def run(self, testable, reporter, **kwargs):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.pause()


def ignores_term(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("SigIgn:"):
            return bool(int(line.split()[1], 16) & (1 << (signal.SIGTERM - 1)))
    return False


def start_ignoring_term(task):
    """Starts the task and returns once its process ignores SIGTERM."""
    task.start()
    assert wait_for(lambda: ignores_term(task.pid))
