"""The run's synchronisation manager: namespaces shared with forked children."""
import gc
import multiprocessing
import multiprocessing.util
import os
import signal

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


def test_child_sends_nothing_unless_it_uses_a_namespace(manager, tmp_path):
    """A child takes the spare connection its parent opened; it opens none of its own, and a
    child of the child, which has no spare, opens one when it uses a namespace."""
    spaces = [manager.Namespace() for _ in range(50)]
    for number, ns in enumerate(spaces):
        ns.value = number
    record = tmp_path / "record"

    def counting(use, depth=0):
        def child():
            store = manager._store
            opened, sent = [], []
            factory = store._client
            store._client = lambda *a, **k: opened.append(a) or factory(*a, **k)
            if store._pid == os.getpid():
                conn = store._conn
                send = conn.send
                conn.send = lambda message: sent.append(message) or send(message)
            gc.collect()        # dropping inherited objects costs no request either
            if depth:
                assert in_child(counting(use)) == 0
                return
            if use:
                for ns in spaces:
                    ns.value = ns.value + 100
            record.write_text("%d %d" % (len(opened), len(sent)))
        return child

    assert in_child(counting(False)) == 0 and record.read_text() == "0 0"
    assert in_child(counting(True)) == 0 and record.read_text() == "0 100"
    assert in_child(counting(True, depth=1)) == 0 and record.read_text() == "1 0"
    assert [ns.value for ns in spaces] == [n + 200 for n in range(50)]


def test_child_dropping_a_namespace_keeps_it_for_the_parent(manager):
    box = [manager.Namespace()]
    box[0].kept = "yes"

    def child():
        box.clear()
        gc.collect()
        manager.Namespace().other = 1      # a request that would carry a release

    assert in_child(child) == 0
    assert box[0].kept == "yes"


def test_freed_namespace_is_released_with_the_next_request(manager):
    ns = manager.Namespace()
    ns.value = 1
    number = ns._number
    del ns
    gc.collect()
    manager.Namespace()
    with pytest.raises(KeyError):
        manager._store.call("items", number)


def test_interrupted_request_does_not_shift_the_answers(manager, monkeypatch):
    ns = manager.Namespace()
    ns.a, ns.b = "A", "B"
    conn = manager._store._connection()

    class Interrupting:
        def send(self, message):
            conn.send(message)

        def recv(self):
            raise KeyboardInterrupt

        def close(self):
            pass

    manager._store._conn = Interrupting()
    with pytest.raises(KeyboardInterrupt):
        ns.a
    assert (ns.b, ns.a) == ("B", "A")
    conn.close()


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
