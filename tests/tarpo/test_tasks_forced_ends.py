"""Real forked tasks under bad bytes and forced ends: texts with undecodable bytes, the
manager's termination of what is left at the end of a run, and a reaped task."""
import logging
import os
import signal

import pytest

from kovra.results import Errored, Passed
from kovra.tarpo import tasks
from kovra.tarpo.plugins.bases import BasePlugin, PluginManager

from tasks_support import (GRACE, POLL, IgnoresTerm, alive, ignores_term, reap, reaper,
                           reported_task, script, wait_for)

LOGGER = "kovra.tarpo.tasks"
BAD = b"\xff\xfe".decode("utf-8", "surrogateescape")


def unfinished(taskid, status):
    return "Task '%s' process ended before it finished its execution (%s)." % (taskid, status)


class Raising:
    def run(self, testable, reporter, **kwargs):
        raise ValueError("device said " + BAD)


class PostTaskNote(BasePlugin):
    """Notes, in the task process, that the post-task stage ran and what it read."""

    def __init__(self, *args, path=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.path = path

    def post_task(self, task):
        with open(self.path, "w", errors="surrogateescape") as stream:
            stream.write("%s %s" % (task.taskid, task.result))


# ---------------------------------------------------------------- undecodable bytes

@pytest.mark.parametrize("where", ["error text", "test script path", "task id"])
def test_harness_error_with_undecodable_bytes_is_errored(runtime, report, harness, tmp_path,
                                                         where):
    note = str(tmp_path / "post_task")
    runtime.plugins = PluginManager(runtime, [PostTaskNote(runtime, path=note)])
    testscript = script("passing")
    taskid = "Task-1"
    if where == "test script path":
        testscript = str(tmp_path / ("case%s.py" % BAD))
    elif where == "task id":
        taskid = "dev" + BAD
    task = tasks.Task(testscript, taskid=taskid, test_harness=harness(Raising))
    task.start()
    task.wait(None, GRACE, POLL)
    reason = "Caught error during task execution: %s: %s" % (taskid,
                                                            os.path.basename(testscript))
    assert task.finalized is True and task.result == Errored
    assert task.result.reason == reason and task.result.data == task.error
    assert "ValueError: device said " + BAD in task.error
    assert report.snapshot()["suite"]["details"] == [reason + "\n" + task.error]
    assert open(note, errors="surrogateescape").read() == taskid + " errored"


@pytest.mark.parametrize("name, max_runtime, status", [
    ("sleeping", 0.3, None),
    ("exits", None, "exit code 3"),
    ("killed", None, "killed by signal 9 (SIGKILL)"),
])
def test_undecodable_task_id_is_supervised(runtime, report, name, max_runtime, status):
    taskid = "dev" + BAD
    task = tasks.Task(script(name), taskid=taskid)
    task.start()
    if status is None:
        reason = ("Task '%s' has exceeded its max runtime of '%s' seconds. It has been "
                  "terminated forcefully." % (taskid, max_runtime))
        with pytest.raises(TimeoutError) as caught:
            task.wait(max_runtime, GRACE, POLL)
        assert caught.value.args == (reason,) and not task.is_alive()
    else:
        reason = unfinished(taskid, status)
        task.wait(max_runtime, GRACE, POLL)
    assert task.result == Errored and task.result.reason == reason and task.error == reason
    assert reported_task(report, taskid)["details"][-1] == reason


# ---------------------------------------------------------------- the manager's terminate

class FinishesIgnoringTerm:
    """Returns Passed, but its process ignores SIGTERM and does not exit."""

    def run(self, testable, reporter, **kwargs):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        import threading
        threading.Thread(target=threading.Event().wait, name="leaked").start()
        return Passed


# what the task does, whether the job file waited for it, the reason recorded (None: nothing)
@pytest.mark.parametrize("kind, waited, reason", [
    ("sleeping", False, unfinished("Task-1", "killed by signal 15 (SIGTERM)")),
    ("ignores SIGTERM", False, unfinished("Task-1", "killed by signal 9 (SIGKILL)")),
    ("finished, ignores SIGTERM", False,
     "Task 'Task-1' finished Kovra execution but did not exit; the task process was killed "
     "(killed by signal 9 (SIGKILL))."),
    ("exits", False, unfinished("Task-1", "exit code 3")),
    ("passing", False, None),
    ("passing", True, None),
    ("never started", False, None),
])
def test_terminate_records_forced_ends(runtime, report, harness, kind, waited, reason):
    harness_class = {"ignores SIGTERM": IgnoresTerm,
                     "finished, ignores SIGTERM": FinishesIgnoringTerm}.get(kind)
    name = kind if kind in ("sleeping", "exits", "passing") else "passing"
    kwargs = {"test_harness": harness(harness_class)} if harness_class else {}
    task = runtime.tasks.Task(script(name), **kwargs)
    if kind != "never started":
        task.start()
        if harness_class:
            assert wait_for(lambda: ignores_term(task.pid))
        if kind == "finished, ignores SIGTERM":
            assert wait_for(lambda: task.finalized)
        if kind in ("exits", "passing"):
            assert wait_for(lambda: not alive(task.pid))
    if waited:
        task.wait(None, GRACE, POLL)
    runtime.tasks.terminate()
    assert runtime.tasks.active == ()
    if task.pid is not None:
        assert not alive(task.pid)
    if reason is None:
        assert task.error is None and runtime.tasks.errors == ()
        assert runtime.tasks.result == Passed
        return
    assert task.result == Errored and task.result.reason == reason and task.error == reason
    assert runtime.tasks.errors == (task,) and runtime.tasks.error_str == "(1 failed to run)"
    assert reported_task(report, "Task-1")["details"][-1] == reason


def test_terminate_kills_the_tree_of_a_task_ignoring_sigterm(runtime, tmp_path):
    with reaper():
        task = runtime.tasks.Task(script("ignores_term"), workdir=str(tmp_path))
        task.start()
        assert wait_for((tmp_path / "pids").exists)
        task_pid, child_pid = map(int, (tmp_path / "pids").read_text().split())
        runtime.tasks.terminate()
        assert not task.is_alive() and task.exitcode == -signal.SIGKILL
        assert wait_for(lambda: not alive(child_pid), 5)
        assert reap(child_pid)
    assert task.error == unfinished("Task-1", "killed by signal 9 (SIGKILL)")


# ---------------------------------------------------------------- a reaped task

def test_reaped_task_answers_as_before(runtime, report, monkeypatch):
    failing = runtime.tasks.Task(script("failing"))
    passing = runtime.tasks.Task(script("passing"))
    for task in (failing, passing):
        task.start()
        task.wait(None, GRACE, POLL)
    exitcodes = (failing.exitcode, passing.exitcode)
    signalled = []
    monkeypatch.setattr(os, "kill", lambda *args: signalled.append(args))
    for task in (failing, passing):
        assert task.is_alive() is False
        assert task.join() is None and task.join(0) is None
        assert task.terminate() is None
    assert signalled == [] and (failing.exitcode, passing.exitcode) == exitcodes == (0, 0)
    assert runtime.tasks.active == () and runtime.tasks.errors == ()
    assert runtime.tasks.result == failing.result + passing.result
    assert failing.finalized is True and passing.result == Passed
    # the main process still reads and writes the reaped task's namespace
    passing.result = Errored.clone("rewritten")
    assert passing.result.reason == "rewritten" and runtime.tasks.result == Errored
    # its pipe ends are released
    assert passing.sentinel is None
