"""Real forked tasks: the task process, waiting, limits, forced ends and termination."""
import json
import logging
import os
import signal
import subprocess
import sys
import types

import psutil
import pytest

from kovra.log import TaskLogHandler
from kovra.results import Blocked, Errored, Failed, Passed
from kovra.tarpo import tasks
from kovra.tarpo.plugins.bases import BasePlugin, PluginManager

from tasks_support import (GRACE, POLL, IgnoresTerm, alive, reap, reaper, reported_task, script,
                           start_ignoring_term, wait_for)

LOGGER = "kovra.tarpo.tasks"


def run_task(name, max_runtime=None, **kwargs):
    task = tasks.Task(script(name), **kwargs)
    task.start()
    task.wait(max_runtime, GRACE, POLL)
    return task


# ---------------------------------------------------------------- the task process

@pytest.mark.parametrize("name, result", [("passing", Passed), ("failing", Failed)])
def test_harness_result_through_the_namespace(runtime, report, name, result):
    task = run_task(name)
    assert task.exitcode == 0 and task.finalized is True
    assert task.result == result and task.error is None
    assert runtime.tasks.errors == () and runtime.tasks.result == result
    entry = reported_task(report, "Task-1")
    assert entry["result"] == result and entry["details"] == []


class Broken:
    def run(self, testable, reporter, **kwargs):
        raise ValueError("harness broke")


def test_harness_error_becomes_errored(runtime, report, harness):
    task = run_task("passing", test_harness=harness(Broken))
    reason = "Caught error during task execution: Task-1: passing.py"
    assert task.finalized is True and task.result == Errored
    assert task.result.reason == reason and task.result.data == task.error
    assert task.error.startswith("Traceback") and "ValueError: harness broke" in task.error
    assert report.snapshot()["suite"]["details"] == [reason + "\n" + task.error]
    assert runtime.tasks.errors == (task,) and runtime.tasks.error_str == "(1 failed to run)"


def test_task_process_log_lines(runtime, harness, tmp_path, caplog):
    # a file handler, since the records are made in the task process
    path = str(tmp_path / "tasks.log")
    handler = TaskLogHandler(path)
    handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
    caplog.set_level(logging.INFO, LOGGER)
    logging.getLogger(LOGGER).addHandler(handler)
    try:
        run_task("passing")
        broken = run_task("passing", test_harness=harness(Broken))
    finally:
        logging.getLogger(LOGGER).removeHandler(handler)
        handler.close()

    def opening(taskid, module):
        return ["INFO Starting task execution: " + taskid, "INFO     test harness = " + module,
                "INFO     testscript   = " + script("passing")]
    expected = (opening("Task-1", "kovra.zelnic") + ["INFO Finished task execution: Task-1"]
                + opening("Task-2", broken.harness.__name__)
                + ["ERROR Caught error during task execution: Task-2: passing.py\n" + broken.error,
                   "INFO Finished task execution: Task-2"])
    assert open(path).read() == "\n".join(expected) + "\n"


class Recording:
    """Writes the keywords it was given into the file named by `record`."""

    def run(self, testable, reporter, uid=None, **kwargs):
        with open(kwargs["record"], "w") as stream:
            json.dump({"testable": testable, "task_id": reporter.task_id,
                       "calbo_dir": reporter.calbo_dir, "client": reporter.client is not None,
                       "uid": uid, "keys": sorted(kwargs), "testbed": kwargs.get("testbed"),
                       "stdin": sys.stdin.fileno(),
                       "sigint": signal.getsignal(signal.SIGINT) is signal.default_int_handler},
                      stream)
        return Passed


class Collecting:
    def run(self, testable, reporter, **kwargs):
        return Recording.run(self, testable, reporter, **kwargs)


def test_harness_keywords(runtime, harness, tmp_path):
    record = str(tmp_path / "kw.json")
    runtime.job.testbed = "job-testbed"
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)    # the runner's, inherited
    try:
        task = run_task("passing", test_harness=harness(Recording), record=record)
    finally:
        signal.signal(signal.SIGINT, previous)
    got = json.load(open(record))
    assert got["sigint"] is True
    assert got["testable"] == script("passing") and got["task_id"] == "Task-1"
    assert got["calbo_dir"] == runtime.directory and got["client"] and got["uid"] == "Task-1"
    assert got["keys"] == ["calbo_dir", "record", "testbed"] and got["testbed"] == "job-testbed"
    assert task.kwargs == {"record": record}
    # a run() without `uid` and `runtime` gets neither; a given testbed (None) stays
    run_task("passing", test_harness=harness(Collecting), record=record, testbed=None,
             calbo_dir="elsewhere")
    got = json.load(open(record))
    assert got["keys"] == ["calbo_dir", "record", "testbed"] and got["testbed"] is None
    assert got["uid"] is None and got["calbo_dir"] == runtime.directory


@pytest.mark.parametrize("keyword", ["reporter", "testable"])
def test_keyword_clash_errors_before_the_harness(runtime, harness, tmp_path, keyword):
    record = str(tmp_path / "kw.json")
    task = run_task("passing", test_harness=harness(Recording), record=record,
                    **{keyword: "mine"})
    assert task.result == Errored and task.finalized is True
    assert "multiple values for keyword argument '%s'" % keyword in task.error
    assert not os.path.exists(record)


@pytest.mark.parametrize("pdb, stdin_zero", [(True, True), (False, False)])
def test_pdb_opens_stdin_on_descriptor_0(runtime, harness, tmp_path, pdb, stdin_zero):
    record = str(tmp_path / "kw.json")
    run_task("passing", test_harness=harness(Recording), record=record, pdb=pdb)
    assert (json.load(open(record))["stdin"] == 0) is stdin_zero


class StagePlugin(BasePlugin):
    """Appends each task-stage call to a file; fails its hook of the stage named by `fail`."""

    def __init__(self, *args, log=None, fail=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.log, self.fail = log, fail

    def note(self, stage, text):
        with open(self.log, "a") as stream:
            stream.write(text + "\n")
        if self.fail == stage:
            raise RuntimeError(stage + " hook failed")

    def pre_task(self, task):
        self.note("pre_task", "pre_task %s" % task.taskid)

    def post_task(self, task):
        self.note("post_task", "post_task %s %s" % (task.taskid, task.result))


@pytest.mark.parametrize("fail, harness_class, stages, result", [
    (None, None, ["pre_task Task-1", "post_task Task-1 passed"], Passed),
    ("pre_task", None, ["pre_task Task-1"], Blocked),
    (None, Broken, ["pre_task Task-1", "post_task Task-1 errored"], Errored),
    ("post_task", None, ["pre_task Task-1", "post_task Task-1 passed"], Errored),
])
def test_plugin_stages(runtime, harness, tmp_path, fail, harness_class, stages, result):
    log = str(tmp_path / "stages.log")
    runtime.plugins = PluginManager(runtime, [StagePlugin(runtime, log=log, fail=fail)])
    kwargs = {"test_harness": harness(harness_class)} if harness_class else {}
    task = run_task("passing", **kwargs)
    assert open(log).read().splitlines() == stages
    assert task.result == result and task.finalized is True
    if fail:
        # a failed hook's result is the task's in the report too, the harness's entry or not
        entry = reported_task(runtime.reporter.client, "Task-1")
        assert task.error is None and entry["result"] == result and entry["open"] is False
        assert entry["details"][-1] == "Caught error in Plugin during " + fail
    if fail == "pre_task":
        # the blocked task's entry is shaped as the harness opens one, test script included
        assert entry["fields"] == {"id": "Task-1", "name": "Task-1", "testscript": task.testscript}


# ---------------------------------------------------------------- ends without finalizing

@pytest.mark.parametrize("name, status", [("exits", "exit code 3"),
                                          ("killed", "killed by signal 9 (SIGKILL)")])
def test_task_ending_unfinished_is_errored(runtime, report, name, status):
    task = tasks.Task(script(name))
    task.start()
    assert task.wait(None, GRACE, POLL) is None
    reason = "Task 'Task-1' process ended before it finished its execution (%s)." % status
    assert task.finalized is False
    assert task.result == Errored and task.result.reason == reason and task.error == reason
    assert runtime.tasks.errors == (task,) and runtime.tasks.error_str == "(1 failed to run)"
    entry = reported_task(report, "Task-1")
    assert entry["result"] == Errored and entry["details"][-1] == reason
    # a second wait returns at once and records nothing again
    task.wait(None, GRACE, POLL)
    assert reported_task(report, "Task-1")["details"].count(reason) == 1


def test_shortcut_returns_errored_for_unfinished_task(runtime):
    assert runtime.tasks.run(script("exits")) == Errored


# ---------------------------------------------------------------- limits and forced ends

@pytest.mark.parametrize("max_runtime", [0, 0.3])
def test_max_runtime(runtime, report, max_runtime):
    task = tasks.Task(script("sleeping"))
    task.start()
    message = ("Task 'Task-1' has exceeded its max runtime of '%s' seconds. It has been "
               "terminated forcefully." % max_runtime)
    with pytest.raises(TimeoutError) as caught:
        task.wait(max_runtime, GRACE, POLL)
    assert caught.value.args == (message,)
    assert not task.is_alive() and task.exitcode == -signal.SIGTERM
    assert task.result == Errored and task.result.reason == message and task.error == message
    entry = reported_task(report, "Task-1")
    assert entry["result"] == Errored and entry["details"][-1] == message


def test_runtime_deadline_tighter_than_the_limit(runtime):
    runtime.tasks.set_runtime_deadline(tasks._parse_runtime_deadline("2020-01-01T00:00:00Z"),
                                       reason="the reservation end")
    task = runtime.tasks.Task(script("sleeping"))
    task.start()
    with pytest.raises(TimeoutError, match=r"^Task 'Task-1' reached the reservation end\. It "
                                           r"has been terminated forcefully\.$"):
        task.wait(60, GRACE, POLL)
    assert task.result == Errored


def test_finalized_task_that_lingers(runtime, report):
    task = tasks.Task(script("lingering"))
    task.start()
    assert task.wait(None, GRACE, POLL) is None
    message = ("Task 'Task-1' finished Kovra execution but did not exit within %s seconds. The "
               "task process was terminated. This usually indicates leaked non-daemon threads "
               "or process-exit cleanup blocked in the testscript." % GRACE)
    assert not task.is_alive() and task.finalized is True
    assert task.result == Errored and task.error == message
    assert reported_task(report, "Task-1")["details"][-1] == message


# the script, the file its descendant writes its pid to, the descendant's process name (one
# that is not valid UTF-8 too)
@pytest.mark.parametrize("name, pidname, shown", [
    ("stubborn_child", "grandchild.pid", "sleep"),
    ("undecodable_child", "child.pid", "sl" + os.fsdecode(b"\xff") + "ep"),
])
def test_descendant_ignoring_sigterm_is_killed(runtime, tmp_path, caplog, name, pidname, shown):
    caplog.set_level(logging.DEBUG, LOGGER)
    pidfile = tmp_path / pidname
    with reaper():
        task = tasks.Task(script(name), workdir=str(tmp_path))
        task.start()
        assert wait_for(pidfile.exists)
        descendant = int(pidfile.read_text())
        with pytest.raises(TimeoutError, match="has exceeded its max runtime"):
            task.wait(0, GRACE, POLL)
        assert not task.is_alive()
        assert wait_for(lambda: not alive(descendant), 5)
        assert reap(descendant)
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert "terminating task Task-1 child process: " + shown in lines
    assert "killing task Task-1 child process: " + shown in lines


def test_task_ignoring_sigterm_and_kill_failures(runtime, harness, monkeypatch, caplog):
    task = tasks.Task(script("passing"), test_harness=harness(IgnoresTerm))
    start_ignoring_term(task)
    with pytest.raises(TimeoutError):
        task.wait(0.3, GRACE, POLL)
    assert task.exitcode == -signal.SIGKILL
    assert not any(r.levelno >= logging.WARNING for r in caplog.records if r.name == LOGGER)

    # a process that survives SIGKILL is abandoned with a warning
    monkeypatch.setattr(tasks.Task, "kill", lambda self: None)
    stubborn = tasks.Task(script("passing"), test_harness=harness(IgnoresTerm))
    start_ignoring_term(stubborn)
    with pytest.raises(TimeoutError):
        stubborn.wait(0.3, GRACE, POLL)
    assert stubborn.is_alive()
    assert ("Task 'Task-2' (pid %s) is still alive after SIGKILL; abandoning the process to "
            "avoid blocking." % stubborn.pid) in caplog.messages
    os.kill(stubborn.pid, signal.SIGKILL)
    stubborn.join(5)


def test_forced_end_without_reporter_and_failing_report(runtime, caplog):
    task = tasks.Task(script("sleeping"))
    task.start()
    runtime.reporter = None
    with pytest.raises(TimeoutError):
        task.wait(0, GRACE, POLL)
    assert task.result == Errored

    class Failing:
        def finalize_task(self, **kwargs):
            raise ConnectionError("report server gone")

    runtime.reporter = type("R", (), {"client": Failing()})()
    task._record_forced_termination("why")
    assert task.error == "why"
    assert ("Failed to update reporter with forced-termination result for task 'Task-1'"
            in caplog.messages)
    assert caplog.records[-1].exc_info[0] is ConnectionError


def test_wait_before_start(runtime):
    task = tasks.Task(script("passing"))
    with pytest.raises(RuntimeError, match=r"^cannot wait\(\) on a task that has not been "
                                           r"started$"):
        task.wait()


def test_shortcuts(runtime, caplog):
    warning = ("Attempting to run task with testbed argument inside jobfile. This may result in "
               "pre-job plugins using a different testbed than intended.\nUse --testbed-file "
               "argument to ensure consistency.")
    assert tasks.run(script("passing"), testbed={"name": "tb"}) == Passed
    assert caplog.messages.count(warning) == 1
    assert runtime.tasks.run(script("failing"), testbed=None) == Failed
    assert caplog.messages.count(warning) == 1
    with pytest.raises(TimeoutError):
        runtime.tasks.run(script("sleeping"), max_runtime=0)
    runtime.job.rerun_dict = {}
    assert tasks.run(script("sleeping")) == Passed          # skipped: nothing runs
    assert [t.taskid for t in runtime.tasks] == ["Task-1", "Task-2", "Task-3"]


# ---------------------------------------------------------------- the manager's terminate

def test_terminate_running_tasks(runtime):
    first = runtime.tasks.Task(script("sleeping"))
    second = runtime.tasks.Task(script("sleeping"))
    first.start()
    second.start()
    assert wait_for(lambda: len(runtime.tasks.active) == 2)
    runtime.tasks.terminate()
    assert runtime.tasks.active == ()
    assert (first.exitcode, second.exitcode) == (-signal.SIGTERM, -signal.SIGTERM)


def test_terminate_leaves_other_processes_alone(runtime, monkeypatch, harness):
    never = runtime.tasks.Task(script("passing"))
    reaped = runtime.tasks.Task(script("passing"))
    reaped.start()
    reaped.wait(None, GRACE, POLL)
    stubborn = runtime.tasks.Task(script("passing"), test_harness=harness(IgnoresTerm))
    start_ignoring_term(stubborn)
    sibling = subprocess.Popen(["sleep", "30"])       # another child of the runner
    looked_up = []

    def spy(pid=None):
        looked_up.append(pid)
        return psutil.Process(pid)
    monkeypatch.setattr(tasks, "psutil", types.SimpleNamespace(
        Process=spy, NoSuchProcess=psutil.NoSuchProcess, wait_procs=psutil.wait_procs))
    try:
        runtime.tasks.terminate()                    # bounded although one ignores SIGTERM
        # the SIGTERM sweep, then the SIGKILL of what the task left
        assert looked_up == [stubborn.pid, stubborn.pid]
        assert stubborn.exitcode == -signal.SIGKILL
        assert sibling.poll() is None and alive(sibling.pid)
        assert runtime.synchro.Namespace() is not None
        never.terminate()
        reaped.terminate()
        stubborn.terminate()
        assert looked_up == [stubborn.pid, stubborn.pid]
    finally:
        sibling.kill()
        sibling.wait()
        stubborn.kill()
        stubborn.join(5)



REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
JOB_LEAVING_A_TASK = """
import os
import time

from kovra.tarpo import Task, tasks


def main(runtime):
    tasks.DEFAULT_TASK_WAIT_POLL_INTERVAL = 0.2     # the manager's bounded join
    Task({script!r}, taskid="stubborn", workdir={workdir!r}).start()
    while not os.path.exists({pids!r}):
        time.sleep(0.02)
"""


def test_run_ends_with_a_dangling_task_that_ignores_sigterm(tmp_path):
    """The dangling-task clean-up sweeps the task's child and sends the task SIGTERM, then
    SIGKILL; nothing of the task outlives the runner, and the task counts as failed."""
    pids = str(tmp_path / "pids")
    job = tmp_path / "job.py"
    job.write_text(JOB_LEAVING_A_TASK.format(script=script("ignores_term"),
                                             workdir=str(tmp_path), pids=pids))
    output = tmp_path / "output"
    with reaper():
        # a file, not a pipe: a task left alive would keep the runner's descriptors
        with open(output, "w") as stream:
            run = subprocess.run(
                [sys.executable, "-P", "-m", "kovra", "run", "job", str(job),
                 "--calbo-dir", str(tmp_path / "run")],
                cwd=tmp_path, env=dict(os.environ, PYTHONPATH=REPO), stdout=stream,
                stderr=subprocess.STDOUT, timeout=60)
        task_pid, child_pid = map(int, open(pids).read().split())
        try:
            text = output.read_text()
            assert run.returncode == 1, text  # the task failed
            assert "The following dangling tasks have been found:\n    - stubborn: " in text
            assert "still alive" not in text
            assert not alive(task_pid) and not alive(child_pid)
            assert ("!!! Exception in Task - stubborn !!!" in text and "Task 'stubborn' process "
                    "ended before it finished its execution (killed by signal 9 (SIGKILL))."
                    in text)
        finally:
            assert reap(child_pid)
