import multiprocessing
import pickle

import pytest

from kovra import results
from kovra.results import (Aborted, Blocked, Errored, Failed, Passed, Passx, Result,
                           ResultCounter, Skipped, from_name)
from kovra.results import context


def test_text_forms_and_truth():
    assert [str(r) for r in (Passed, Passx, Failed, Errored, Aborted, Blocked, Skipped)] == [
        "passed", "passx", "failed", "errored", "aborted", "blocked", "skipped"]
    assert bool(Skipped) and bool(Errored.clone("x"))
    assert repr(Passed) == "Passed"
    assert repr(Errored.clone("boom")) == "Errored(reason='boom')"


def test_roll_up_order_and_zero():
    order = [Skipped, Passed, Passx, Failed, Blocked, Aborted, Errored]
    for i, a in enumerate(order):
        for j, b in enumerate(order):
            assert (a + b) is (a if i >= j else b)
    assert Passed + Blocked is Blocked
    assert 0 + Failed is Failed and Failed + 0 is Failed
    assert sum([Passed, Failed, Skipped]) is Failed
    assert sum([]) == 0
    r = 0
    r += Passed
    r += Errored
    assert r is Errored
    with pytest.raises(TypeError):
        Passed + 1
    with pytest.raises(TypeError):
        Passed + "failed"


def test_tie_keeps_left_operand():
    c = Failed.clone("first")
    assert (c + Failed) is c
    assert (Failed + c) is Failed


def test_clone_positional_keyword_and_original_unchanged():
    a = Errored.clone("why", data="tb")
    b = Errored.clone(reason="why2", data={"k": 1})
    assert (a.reason, a.data) == ("why", "tb")
    assert (b.reason, b.data) == ("why2", {"k": 1})
    assert a == Errored and b == Errored and a is not Errored
    assert Errored.reason is None and Errored.data is None
    assert hash(a) == hash(Errored)
    assert a != Failed
    assert {Passed.clone("x"), Passed} == {Passed}


def test_from_name():
    assert from_name("PASSED") is Passed
    assert from_name("Errored") is Errored
    with pytest.raises(ValueError):
        from_name("nope")
    with pytest.raises(ValueError):
        from_name(None)


def test_pickle_keeps_kind_and_singletons():
    assert pickle.loads(pickle.dumps(Passed)) is Passed
    c = pickle.loads(pickle.dumps(Blocked.clone("r", data=[1, 2])))
    assert c == Blocked and c.reason == "r" and c.data == [1, 2]
    assert isinstance(c, Result)


def test_results_through_syncmanager_namespace_across_fork():
    ctx = multiprocessing.get_context("fork")
    manager = ctx.Manager()
    try:
        ns = manager.Namespace()
        ns.result = Passed

        def child(ns):
            got = ns.result
            ns.seen_singleton = got is results.Passed
            ns.result = got + results.Errored.clone("died", data="traceback text")
            ns.plain = results.Skipped

        p = ctx.Process(target=child, args=(ns,))
        p.start()
        p.join(30)
        assert p.exitcode == 0
        assert ns.seen_singleton is True
        got = ns.result
        assert got == Errored and got.reason == "died" and got.data == "traceback text"
        assert ns.plain is Skipped
    finally:
        manager.shutdown()


def test_result_counter():
    c = ResultCounter()
    assert isinstance(c, dict)
    assert c["passed"] == 0 and c.total == 0 and c.success_rate == 0.0
    assert isinstance(c.success_rate, float)
    c.update({"passed": 3, "failed": 1, "total": 99, "extra": 5})
    assert c["total"] == 4 and c.total == 4
    assert c.success_rate == 75.0 and "%.02f" % c["success_rate"] == "75.00"
    assert c["extra"] == 5
    assert c[Passed] == 3 and c.get(Failed) == 1 and c.get("missing", 7) == 7
    c.update({"passed": 1})       # replaces, does not add
    assert c["passed"] == 1 and c.total == 2
    assert "{results[passed]} {results[success_rate]:.2f}".format(results=c) == "1 50.00"


def test_testable_id():
    t = context.TestableId("Task-1")
    assert t == "Task-1" and isinstance(t, str) and str(t) == "Task-1"
    assert context.TestableId("Task-1") is not context.TestableId("Task-1")
