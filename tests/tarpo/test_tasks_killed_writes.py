"""A task process killed right after one of its namespace writes: that write and every
earlier one are there for the runner main process."""
import os
import signal

import pytest

from kovra.results import Errored, Failed, Passed
from kovra.tarpo import synchro, tasks
from kovra.tarpo.job import Job
from kovra.tarpo.plugins.bases import PluginManager

FAILED = Failed.clone(reason="harness verdict")


class Returning:
    def run(self, testable, reporter, **kwargs):
        return FAILED


class Raising:
    def run(self, testable, reporter, **kwargs):
        raise ValueError("device gone")


def kill_after(monkeypatch, name, occurrence):
    """The task process ends by SIGKILL as soon as its `occurrence`-th write of `name`
    has returned."""
    runner = os.getpid()
    write = synchro.SharedNamespace.__setattr__
    seen = []

    def killing_write(self, attribute, value):
        write(self, attribute, value)
        if os.getpid() != runner and attribute == name:
            seen.append(value)
            if len(seen) == occurrence:
                os.kill(os.getpid(), signal.SIGKILL)

    monkeypatch.setattr(synchro.SharedNamespace, "__setattr__", killing_write)


@pytest.fixture
def job_runtime(tarpo_runtime, jobfile):
    runtime = tarpo_runtime(jobfile)
    runtime.job = Job(runtime)
    runtime.plugins = PluginManager(runtime, [])
    runtime.reporter.start()
    yield runtime
    runtime.reporter.stop()


@pytest.mark.parametrize("harness_class, name, occurrence, expected", [
    (Returning, "result", 1, {"finalized": False, "result": FAILED}),
    (Raising, "error", 1, {"finalized": False, "error": "ValueError: device gone"}),
    (Raising, "result", 1, {"finalized": False, "error": "ValueError: device gone",
                            "result": Errored}),
    (Returning, "finalized", 2, {"finalized": True, "result": FAILED}),
])
def test_killed_right_after_a_write(job_runtime, harness, monkeypatch, harness_class, name,
                                    occurrence, expected):
    kill_after(monkeypatch, name, occurrence)
    task = tasks.Task(__file__, test_harness=harness(harness_class), runtime=job_runtime)
    task.start()
    task.join(30)
    assert task.exitcode == -signal.SIGKILL
    space = task._shared_ns
    shown = {attribute: getattr(space, attribute) for attribute in ("finalized", "error", "result")
             if hasattr(space, attribute)}
    assert shown.keys() == expected.keys()
    for attribute, value in expected.items():
        if attribute == "error":
            assert value in shown["error"]
        else:
            assert shown[attribute] == value
    if "result" in expected:
        assert shown["result"].reason == (
            FAILED.reason if harness_class is Returning else
            "Caught error during task execution: %s: %s" % (task.taskid, os.path.basename(__file__)))
    assert (task.result, task.finalized) == (shown.get("result", Passed), expected["finalized"])
