"""The run's synchronisation manager: namespaces shared with forked children."""
import gc
import multiprocessing
import multiprocessing.util
import os
import signal
import stat
import time

import pytest

from kovra.results import Errored, Passed
from kovra.tarpo import synchro as synchro_module
from kovra.tarpo.synchro import start_synchro

FORK = multiprocessing.get_context("fork")


@pytest.fixture(scope="module")
def manager():
    started = start_synchro()
    yield started
    started.shutdown()


def in_child(function):
    """Runs `function` in a forked child; returns its exit code."""
    child = FORK.Process(target=function)
    child.start()
    child.join(30)
    return child.exitcode


def test_values_cross_the_fork_both_ways(manager):
    ns, other = manager.Namespace(), manager.Namespace()
    ns.result = Passed

    def child():
        assert ns.result is Passed
        ns.result = Errored.clone("died", data="trace")
        ns.finalized = True
        del ns.result
        ns.result = Errored.clone("again")

    assert in_child(child) == 0
    assert ns.result == Errored and ns.result.reason == "again" and ns.finalized is True
    with pytest.raises(AttributeError, match="no attribute 'finalized'"):
        other.finalized
    assert getattr(other, "error", None) is None
    assert repr(ns) == "Namespace(finalized=True, result=Errored(reason='again'))"
    with pytest.raises(AttributeError):
        del other.result


def test_namespaces_ask_nothing_of_the_managers_process(manager):
    """Reads and writes on both sides of the fork go on while that process is stopped."""
    ns = manager.Namespace()
    ns.result = Passed
    os.kill(manager._process.pid, signal.SIGSTOP)
    try:
        def child():
            assert ns.result is Passed
            ns.error = "trace"
            ns.finalized = True

        assert in_child(child) == 0
        assert (ns.error, ns.finalized) == ("trace", True)
    finally:
        os.kill(manager._process.pid, signal.SIGCONT)


def test_namespaces_are_private_and_hold_no_descriptor(manager):
    before = set(os.listdir("/proc/self/fd"))
    spaces = [manager.Namespace() for _ in range(200)]
    for number, ns in enumerate(spaces):
        ns.value = number
    assert [ns.value for ns in spaces] == list(range(200))
    # earlier tests' objects may close theirs meanwhile; none is added
    assert set(os.listdir("/proc/self/fd")) <= before
    assert stat.S_IMODE(os.stat(manager._directory).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(spaces[0]._path).st_mode) == 0o600


def test_child_dropping_a_namespace_keeps_it_for_the_parent(manager):
    box = [manager.Namespace()]
    box[0].kept = "yes"

    def child():
        box.clear()
        gc.collect()
        manager.Namespace().other = 1      # a request that would carry a release

    assert in_child(child) == 0
    assert box[0].kept == "yes"


def test_freed_namespace_leaves_no_file(manager):
    ns = manager.Namespace()
    ns.value = 1
    path = ns._path
    del ns
    gc.collect()
    assert not os.path.exists(path)


@pytest.mark.parametrize("cut", [3, 8, 12])
def test_a_record_still_being_written_is_not_read(manager, cut):
    ns = manager.Namespace()
    ns.result = Passed
    record = open(ns._path, "rb").read()
    with open(ns._path, "ab") as stream:
        stream.write(record[:cut])
        stream.flush()
        assert ns.result is Passed and repr(ns) == "Namespace(result=Passed)"
        stream.write(record[cut:])
    ns.error = "trace"
    assert (ns.result, ns.error) == (Passed, "trace")


@pytest.mark.parametrize("manager_killed", [False, True])
def test_shutdown_removes_the_namespaces(manager_killed):
    started = start_synchro()
    directory = started._directory
    started.Namespace().result = Passed
    if manager_killed:
        started._process.kill()
        started._process.join(10)
    started.shutdown()
    assert not os.path.exists(directory)


def test_manager_ended_by_sigterm_removes_the_namespaces():
    # as when the runner dies and the manager's parent-death signal arrives
    started = start_synchro()
    directory = started._directory
    started.Namespace().result = Passed
    started._process.terminate()
    started._process.join(10)
    try:
        assert started._process.exitcode == 0
        assert not os.path.exists(directory)
    finally:
        started.shutdown()


def test_further_sigterms_do_not_cut_the_manager_s_clean_up_short():
    # under a subreaper the manager's parent dies twice: the runner, then the reaper
    started = start_synchro()
    directory = started._directory
    for _ in range(2000):
        started.Namespace().result = Passed
    pid = started._process.pid
    try:
        deadline = time.monotonic() + 30
        while started._process.exitcode is None and time.monotonic() < deadline:
            os.kill(pid, signal.SIGTERM)    # a zombie still takes it
        assert started._process.exitcode == 0
        assert not os.path.exists(directory)
    finally:
        started.shutdown()


def test_runner_starts_this_manager():
    from kovra.tarpo import main
    started = main._start_synchro()
    try:
        assert isinstance(started, synchro_module.SynchroManager)
        ns = started.Namespace()
        ns.x = os.getpid()
        assert ns.x == os.getpid()
    finally:
        started.shutdown()


class _InterruptAtFork:
    """Sends the forked child a SIGINT from its after-fork hooks, while armed."""
    armed = False

    def __call__(self, _):
        if self.armed:
            os.kill(os.getpid(), signal.SIGINT)


_interrupt_at_fork = _InterruptAtFork()
multiprocessing.util.register_after_fork(_interrupt_at_fork, _interrupt_at_fork)


def test_a_ctrl_c_right_after_the_fork_does_not_end_the_manager():
    # the terminal's Ctrl-C reaches the whole group, the manager's first instant included
    _interrupt_at_fork.armed = True
    try:
        started = start_synchro()
    finally:
        _interrupt_at_fork.armed = False
    try:
        namespace = started.Namespace()
        namespace.result = Passed
        assert namespace.result == Passed
    finally:
        started.shutdown()
