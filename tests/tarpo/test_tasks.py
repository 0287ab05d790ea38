"""Task construction, the task manager's registry and the runtime deadline (no task forks)."""
import datetime as dt
import inspect
import logging
import os
import types

import pytest

import kovra.tarpo
from kovra.configuration import configuration
from kovra.datastructures.logic import logic_str
from kovra.results import Errored, Failed, Passed
from kovra.results import context as result_context
from kovra.tarpo import tasks
from kovra.tarpo.base import Component
from kovra.tarpo.job import Job

from tasks_support import script

UTC = dt.timezone.utc
LOGGER = "kovra.tarpo.tasks"


def test_module_surface():
    assert tasks.__file__.endswith(".so") and tasks.__tarpo_infra__ is True
    assert tasks.multiprocessing.get_start_method() == "fork"
    assert issubclass(tasks.Task, tasks.multiprocessing.Process)
    assert issubclass(tasks.TaskManager, Component)
    assert tasks.logger is logging.getLogger(LOGGER)
    assert (tasks.DEFAULT_TASK_WAIT_POLL_INTERVAL, tasks.DEFAULT_POST_TASK_EXIT_GRACE_PERIOD,
            tasks.DEFAULT_RUNTIME_DEADLINE_GUARD_SECONDS) == (1, 5, 1800)
    assert tasks.RUNTIME_DEADLINE_GUARD_SECONDS_CFG == "tarpo.runtime_deadline.guard_seconds"
    wait = inspect.signature(tasks.Task.wait).parameters
    assert [(p.name, p.default) for p in list(wait.values())[1:]] == [
        ("max_runtime", None), ("post_task_exit_grace_period", 5), ("poll_interval", 1)]
    init = inspect.signature(tasks.Task.__init__).parameters
    assert list(init) == ["self", "testscript", "taskid", "test_harness", "runtime", "kwargs"]
    assert init["test_harness"].default == "kovra.zelnic"
    run = inspect.signature(tasks.run).parameters
    assert run["max_runtime"].kind is inspect.Parameter.KEYWORD_ONLY


# ---------------------------------------------------------------- construction

def test_no_job_refuses_and_counts_nothing(runtime):
    runtime.job = None
    with pytest.raises(RuntimeError, match=r"^Cannot start a task when no job is running\.$"):
        tasks.Task(script("passing"))
    assert (runtime.tasks.count, runtime.tasks.skipped_task_count) == (0, 0)


def test_harness_not_importable_passes_out(runtime):
    with pytest.raises(ModuleNotFoundError):
        tasks.Task(script("passing"), test_harness="no_such_harness_module")
    assert (runtime.tasks.count, runtime.tasks.skipped_task_count) == (0, 0)


def test_ids_paths_and_properties(runtime, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    first = tasks.Task("rel/script.py", runtime=runtime, marker=1)
    assert first.taskid == first.name == "Task-1" and first.manager is runtime.tasks
    assert first.testscript == os.path.join(str(tmp_path), "rel", "script.py")
    assert first.harness.__name__ == "kovra.zelnic"
    # generated numbers run on across named tasks; nothing makes them unique
    named = tasks.Task(script("passing"), taskid="Task-3")
    again = tasks.Task(script("passing"), taskid="")
    slashed = tasks.Task(script("passing"), "suite/case")
    assert [t.taskid for t in runtime.tasks] == ["Task-1", "Task-3", "Task-3", "suite_case"]
    assert runtime.tasks[1] is named and again.rerun_skip is False
    assert slashed.name == "suite_case"
    # the keyword arguments are one kept dictionary
    assert first.kwargs == {"marker": 1} and first.kwargs is first.kwargs
    first.kwargs["added"] = 2
    assert first._kwargs == {"marker": 1, "added": 2}
    # uid: a new TestableId at each read
    assert isinstance(first.uid, result_context.TestableId) and first.uid == "Task-1"
    assert first.uid is not first.uid
    # the shared values and their defaults
    assert (first.result, first.error, first.finalized) == (Passed, None, False)
    first.result, first.error, first.finalized = Failed, "boom", True
    assert (first.result, first.error, first.finalized) == (Failed, "boom", True)
    assert (named.result, named.error) == (Passed, None)
    with pytest.raises(AttributeError):
        first.kwargs = {}


@pytest.mark.parametrize("rerun_dict, kept", [
    (None, ["Task-1", "Task-2", "Task-3"]),
    ({"Task-2": {"x": 1}}, ["Task-2"]),
    ({}, []),
])
def test_rerun_filter(runtime, caplog, rerun_dict, kept):
    runtime.job.rerun_dict = rerun_dict
    caplog.set_level(logging.INFO, LOGGER)
    made = [tasks.Task(script("passing")) for _ in range(3)]
    assert [t.taskid for t in runtime.tasks] == kept
    assert runtime.tasks.skipped_task_count == 3 - len(kept)
    for task in made:
        assert task.rerun_skip is (task.taskid not in kept)
    skipped = [t for t in made if t.rerun_skip]
    assert [r.getMessage() for r in caplog.records] == [
        "%s does not meet rerun conditions. Therefore, it will be skipped." % t.taskid
        for t in skipped]
    for task in skipped:
        assert (task.start(), task.join(), task.wait(), task.wait(max_runtime=10)) == (None,) * 4
        assert task.result == Passed and task.pid is None


def test_task_uid_filter(runtime, caplog):
    runtime.args.task_uids = logic_str("Or('Task-2', 'a_b')")
    caplog.set_level(logging.DEBUG, LOGGER)
    dropped = tasks.Task(script("passing"))
    kept = tasks.Task(script("passing"))
    slashed = tasks.Task(script("passing"), taskid="a/b")
    assert [t.taskid for t in runtime.tasks] == ["Task-2", "a_b"]
    assert runtime.tasks.skipped_task_count == 1 and kept.rerun_skip is False
    assert not hasattr(dropped, "rerun_skip")
    assert (dropped.start(), dropped.join(1), dropped.wait(max_runtime=1)) == (None,) * 3
    assert dropped.result == Passed and slashed in runtime.tasks
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG] == [
        "Task ID Task-1 not matching Or('Task-2', 'a_b'), not executing task Task-1"]


def test_skipped_count_in_numbering(runtime):
    runtime.job.rerun_dict = {"Task-1": None, "Task-3": None}
    tasks.Task(script("passing"))
    tasks.Task(script("passing"))
    assert tasks.Task(script("passing")).taskid == "Task-3"
    assert runtime.tasks.count == 2 and runtime.tasks.skipped_task_count == 1


# ---------------------------------------------------------------- manager

def test_empty_manager(runtime):
    m = runtime.tasks
    assert (len(m), m.count, list(m), m.active, m.errors, m.error_str, m.result) == (
        0, 0, [], (), (), "", 0)
    assert type(m.result) is int
    m.terminate()


def test_lookups_and_rollups(runtime):
    a = tasks.Task(script("passing"), "a")
    b = tasks.Task(script("passing"), "b")
    a2 = tasks.Task(script("passing"), "a")
    m = runtime.tasks
    assert (m[0], m[-1], m[True], m["a"], m["b"]) == (a, a2, b, a, b)
    assert m[0:2] == [a, b] and isinstance(m[0:2], list)
    with pytest.raises(IndexError):
        m[3]
    with pytest.raises(ValueError, match=r"^No such task known: c$"):
        m["c"]
    assert iter(m) is not None and list(m) == [a, b, a2] and len(m) == 3
    assert m.result == Passed and m.errors == () and m.error_str == ""
    a.error, a.result = "it broke", Errored
    a2.error, a2.result = "again", Failed
    assert m.errors == (a, a2) and m.error_str == "(2 failed to run)"
    assert m.result == Errored and m.active == ()


def test_factories_default_to_the_managers_runtime(runtime, tarpo_runtime, jobfile, monkeypatch):
    other = tarpo_runtime(jobfile)
    other.job, other.tasks = runtime.job, tasks.TaskManager(None)
    monkeypatch.setattr(kovra.tarpo, "runtime", runtime)
    mine = runtime.tasks.Task(script("passing"))
    theirs = runtime.tasks.Task(script("passing"), runtime=other)
    assert mine.runtime is runtime and theirs.runtime is other
    assert list(runtime.tasks) == [mine] and list(other.tasks) == [theirs]


def test_register_message_comes_from_component(runtime):
    assert runtime.tasks.register_message.__func__ is Component.register_message


# ---------------------------------------------------------------- runtime deadline

@pytest.fixture
def manager_with(tarpo_runtime, jobfile):
    """manager_with(testbed, job=True): the task manager of the runner's runtime, its job made
    and holding `testbed`, or no job."""
    def make(testbed=None, job=True):
        rt = tarpo_runtime(jobfile)
        if job:
            rt.job = Job(rt)
            rt.job.testbed = testbed
        return rt.tasks
    return make


def custom(end):
    return types.SimpleNamespace(custom={"reservation_end_time": end})


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize("value, expected", [
    ("2030-01-01T12:00:00Z", dt.datetime(2030, 1, 1, 12, tzinfo=UTC)),
    ("  2030-01-01 12:00:00 ", dt.datetime(2030, 1, 1, 12, tzinfo=UTC)),
    ("2030-01-01T12:00:00+02:00", dt.datetime(2030, 1, 1, 10, tzinfo=UTC)),
    ("2030-01-01", dt.datetime(2030, 1, 1, tzinfo=UTC)),
    ("2030-01-01T12:00:00.250000Z", dt.datetime(2030, 1, 1, 12, 0, 0, 250000, tzinfo=UTC)),
    (dt.datetime(2030, 1, 1, 12), dt.datetime(2030, 1, 1, 12, tzinfo=UTC)),
    (dt.datetime(2030, 1, 1, 14, tzinfo=dt.timezone(dt.timedelta(hours=2))),
     dt.datetime(2030, 1, 1, 12, tzinfo=UTC)),
    ("   ", None), ("", None), (None, None), (5, None), ("tomorrow", None),
    ("2030-13-01", None), (dt.date(2030, 1, 1), None),
])
def test_parse_runtime_deadline(value, expected):
    got = tasks._parse_runtime_deadline(value)
    assert got == expected
    if got is not None:
        assert got.utcoffset() == dt.timedelta(0)


def test_deadline_from_testbed(caplog, manager_with):
    caplog.set_level(logging.INFO, LOGGER)
    m = manager_with(custom("2030-01-01T12:00:00Z"))
    assert m.set_runtime_deadline_from_testbed() is True
    assert m.runtime_deadline == dt.datetime(2030, 1, 1, 11, 30, tzinfo=UTC)
    assert m.runtime_deadline_reason == "reservation end time 2030-01-01T12:00:00Z"
    assert messages(caplog) == [("INFO", "Task runtime deadline set to 2030-01-01T11:30:00+00:00 "
                                         "(reservation end time 2030-01-01T12:00:00Z)")]
    rec = [r for r in caplog.records if r.name == LOGGER][0]
    assert rec.msg == "Task runtime deadline set to %s (%s)"    # arguments passed, not preformatted
    # fixed once: a replaced testbed is not read
    m.runtime.job.testbed = custom("2031-01-01T00:00:00Z")
    assert m.set_runtime_deadline_from_testbed() is False
    assert m.runtime_deadline.year == 2030
    m.clear_runtime_deadline()
    assert (m.runtime_deadline, m.runtime_deadline_reason) == (None, None)
    assert m.set_runtime_deadline_from_testbed() is True and m.runtime_deadline.year == 2030


def test_deadline_from_mapping_testbed_and_datetime(manager_with):
    m = manager_with({"custom": {"reservation_end_time": dt.datetime(2030, 1, 1, 12, tzinfo=UTC)}})
    assert m.set_runtime_deadline_from_testbed() is True
    assert m.runtime_deadline_reason == "reservation end time 2030-01-01 12:00:00+00:00"


@pytest.mark.parametrize("testbed, job", [
    (None, True), (types.SimpleNamespace(), True), (types.SimpleNamespace(custom=[1]), True),
    (custom(""), True), ({"name": "tb"}, True), ({"custom": None}, True), (None, False),
])
def test_no_deadline_in_testbed(caplog, testbed, job, manager_with):
    caplog.set_level(logging.DEBUG, LOGGER)
    m = manager_with(testbed, job)
    assert m.set_runtime_deadline_from_testbed() is False
    assert m.runtime_deadline_timeout(7) == (7, None)
    m.log_runtime_deadline_before_task_start("Task-1")
    assert messages(caplog) == [] and m.runtime_deadline is None


@pytest.mark.parametrize("end_time", ["   ", 5, "not a date"])
def test_unreadable_end_time_keeps_the_deadline(caplog, end_time, manager_with):
    m = manager_with()
    assert m.set_runtime_deadline("2030-01-01T00:00:00Z", reason="first") is True
    caplog.clear()
    assert m.set_runtime_deadline(end_time) is False
    assert messages(caplog) == [("WARNING", "Could not set task runtime deadline from %r"
                                 % (end_time,))]
    assert m.runtime_deadline_reason == "first"


def future(seconds):
    return dt.datetime.now(UTC) + dt.timedelta(seconds=seconds)


@pytest.mark.parametrize("guard, shown", [("abc", "'abc'"), (-1, "-1.0"), ("inf", "inf"),
                                          ([1], "[1]")])
def test_invalid_guard(caplog, guard, shown, manager_with):
    m = manager_with()
    end = future(7200)
    assert m.set_runtime_deadline(end, guard_seconds=guard) is True
    assert messages(caplog)[0] == (
        "WARNING", "Invalid runtime deadline guard seconds %s; using 1800" % shown)
    assert m.runtime_deadline == end.astimezone(UTC) - dt.timedelta(seconds=1800)


def test_guard_from_configuration_and_zero_guard(caplog, manager_with):
    caplog.set_level(logging.INFO, LOGGER)
    m = manager_with()
    end = future(7200)
    with configuration.override({"tarpo.runtime_deadline.guard_seconds": " 60 "}):
        assert m.set_runtime_deadline(end) is True
    assert m.runtime_deadline == end - dt.timedelta(seconds=60)
    assert m.runtime_deadline_reason == "runtime deadline " + m.runtime_deadline.isoformat()
    caplog.clear()
    assert m.set_runtime_deadline(end, guard_seconds=0) is True
    assert m.runtime_deadline == end and [lvl for lvl, _ in messages(caplog)] == ["INFO"]


def test_passed_end_time_caps_the_guard(caplog, manager_with):
    m = manager_with()
    end = dt.datetime(2020, 1, 1, tzinfo=UTC)
    assert m.set_runtime_deadline(end, reason="old") is True
    assert messages(caplog)[0] == (
        "WARNING", "Runtime deadline guard seconds 1800.0 exceeds the remaining reservation "
                   "runtime 0; capping the guard")
    assert m.runtime_deadline == end
    assert m.runtime_deadline_timeout(None) == (0, "old")
    assert m.runtime_deadline_timeout(0) == (0, None)


def test_runtime_deadline_timeout_picks_the_smaller(manager_with):
    m = manager_with()
    m.set_runtime_deadline(future(3600), reason="r", guard_seconds=0)
    assert m.runtime_deadline_timeout(60) == (60, None)
    m.set_runtime_deadline(future(30), reason="r", guard_seconds=0)
    left, reason = m.runtime_deadline_timeout(60)
    assert 25 < left < 30 and reason == "r"
    left, reason = m.runtime_deadline_timeout(None)
    assert 25 < left < 30 and reason == "r"
    assert m.runtime_deadline_timeout(1) == (1, None)


def test_log_before_task_start(caplog, manager_with):
    caplog.set_level(logging.INFO, LOGGER)
    m = manager_with(custom("2030-01-01T12:00:00Z"))
    m.log_runtime_deadline_before_task_start("Task-1")
    assert messages(caplog)[-1] == (
        "INFO", "Task 'Task-1' runtime deadline before start: reservation end time "
                "2030-01-01T12:00:00Z (effective deadline 2030-01-01T11:30:00+00:00)")
