"""Job.run over real job files on the runner's runtime, with small fakes of the runner's parts."""
import logging
import os
import sys
import textwrap
from types import SimpleNamespace

import pytest

from kovra.datastructures import OrderableDict
from kovra.tarpo.job import Job
from kovra.tarpo.plugins.stages import PluginStage

RULE = "-" * 80
BAD = os.fsdecode(b"\xff")  # an undecodable byte of a file name, as Python holds it
TITLE = "!!! Exception Occurred !!!"
DANGLING = "!!! Dangling Tasks Detected !!!"


class Plugins:
    def __init__(self, events, fail_pre_job=False):
        self.events = events
        self.fail_pre_job = fail_pre_job

    def run(self, obj, *, stage):
        assert isinstance(obj, Job)
        self.events.append(stage.value)

    def has_errors(self, *, stage):
        assert stage in (PluginStage.pre_job, PluginStage.post_job)
        return self.fail_pre_job and stage is PluginStage.pre_job


class JobReporter:
    def __init__(self, events):
        self.events = events

    def start(self, job):
        assert isinstance(job, Job)
        self.events.append("reporter.start")

    def stop(self):
        self.events.append("reporter.stop")


class Task:
    def __init__(self, taskid, alive=True, error=None):
        self.taskid = self.name = taskid
        self.testscript = "/tests/%s.py" % taskid.lower()
        self.alive, self.error = alive, error


class Tasks:
    def __init__(self, events):
        self.events = events
        self.tasks = []

    @property
    def active(self):
        return [t for t in self.tasks if t.alive]

    @property
    def errors(self):
        return [t for t in self.tasks if t.error]

    def terminate(self):
        self.events.append("tasks.terminate")
        for task in self.tasks:
            task.alive = False


class EventHandler(logging.Handler):
    """Puts the job's log records among the other events, to check their order."""

    def __init__(self, events):
        super().__init__(logging.DEBUG)
        self.events = events

    def emit(self, record):
        if record.levelno >= logging.INFO:
            self.events.append((record.levelname, record.getMessage()))


@pytest.fixture
def events():
    events = []
    handler = EventHandler(events)
    logger = logging.getLogger("kovra.tarpo.job")
    logger.addHandler(handler)
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    yield events
    logger.removeHandler(handler)
    logger.setLevel(old_level)


@pytest.fixture
def runtime(tarpo_runtime, events):
    """The runner's runtime whose plugins, tasks, reporter and summary record what the job
    asks of them."""
    def details():
        events.append("details")
        return None

    rt = tarpo_runtime()
    rt.directory, rt.details = "/runinfo/x", details
    rt.plugins, rt.tasks = Plugins(events), Tasks(events)
    rt.mail_report.contents = OrderableDict([("Tarpo Report", "{runtime}")])
    rt.reporter = SimpleNamespace(child=lambda: JobReporter(events))
    return rt


@pytest.fixture
def run_job(tmp_path, runtime, events):
    """Writes a job file, runs it; returns the job."""
    def run(source, name="demo"):
        path = tmp_path / (name + ".py")
        path.write_text(textwrap.dedent(source))
        job = Job(runtime, str(path))
        runtime.job = job
        job.run()
        return job
    return run


def sections(runtime):
    return list(runtime.mail_report.contents.items())


def ran(events):
    return [e for e in events if isinstance(e, str)]


def logged(events):
    return [e for e in events if isinstance(e, tuple)]


NORMAL_END = ["reporter.stop", "details", "post_job"]
START_LOGS = [("INFO", "Starting job run: demo"), ("INFO", "Calbo directory: /runinfo/x"),
              ("INFO", RULE)]
END_LOGS = [("INFO", RULE), ("INFO", "Job finished. Wrapping up...")]


def test_normal_run(run_job, runtime, events):
    job = run_job("""
        import sys
        SEEN = []
        def main(runtime):
            SEEN.append((runtime, __name__))
    """)
    assert ran(events) == ["pre_job", "reporter.start"] + NORMAL_END
    assert logged(events) == START_LOGS + END_LOGS
    module = sys.modules["kovra.tarpo.jobs.demo"]
    assert module.SEEN == [(runtime, "kovra.tarpo.jobs.demo")]
    assert sections(runtime) == [("Tarpo Report", "{runtime}")]
    assert job.job_result is None


@pytest.mark.parametrize("signature, gets_runtime", [
    ("runtime", True), ("*, runtime", True), ("a=1, runtime=None", True), ("*args, runtime", True),
    ("", False), ("**kwargs", False), ("*args", False),
])
def test_main_gets_runtime_when_it_names_it(run_job, runtime, signature, gets_runtime):
    run_job("""
        CALLS = []
        def main(%s):
            CALLS.append(dict(locals()))
    """ % signature)
    (call,) = sys.modules["kovra.tarpo.jobs.demo"].CALLS
    assert (call.get("runtime") is runtime) == gets_runtime
    assert call.get("kwargs", {}) == {} and call.get("args", ()) == ()
    assert sections(runtime) == [("Tarpo Report", "{runtime}")]


@pytest.mark.parametrize("source, expected", [
    ("X = 1\n", "RuntimeError: Jobfile 'demo' did not define main().\n"
                "Each jobfile must define a main() function as entry point"),
    ("def main(:\n", "SyntaxError"),
    ("raise ValueError('at import {x}')\n", "ValueError: at import {x}"),
    ("def main():\n    raise KeyError('in main')\n", "KeyError: 'in main'"),
    ("def main(rt):\n    pass\n", "TypeError"),
    ("main = 5\n", "TypeError"),
    ("def __getattr__(name):\n    raise LookupError(name)\n", "LookupError: main"),
])
def test_job_file_errors_become_one_section(run_job, runtime, events, tmp_path, source, expected):
    run_job(source)
    (first, body), rest = sections(runtime)[0], sections(runtime)[1:]
    assert first == TITLE and rest == [("Tarpo Report", "{runtime}")]
    path = str(tmp_path / "demo.py")
    assert body.startswith("Caught error in jobfile '%s':\n\n" % path)
    assert expected in body
    assert ("ERROR", body) in logged(events)
    assert ran(events)[-3:] == NORMAL_END
    assert logged(events)[-2:] == END_LOGS


def test_keyboard_interrupt(run_job, runtime, events):
    run_job("""
        def main():
            raise KeyboardInterrupt
    """)
    assert sections(runtime)[0] == ("Execution Interrupted", "Jobfile aborted due to Ctrl+C input")
    assert logged(events) == START_LOGS + [
        ("WARNING", "Ctrl+C keyboard interrupt detected..."),
        ("WARNING", "Aborting run & cleaning up as fast as possible..."),
    ] + END_LOGS
    assert ran(events)[-3:] == NORMAL_END


@pytest.mark.parametrize("raise_it, kind", [
    ("import sys; sys.exit(3)", SystemExit), ("raise GeneratorExit", GeneratorExit)])
def test_exit_request_cleans_up_then_leaves(run_job, runtime, events, raise_it, kind):
    runtime.tasks.tasks.append(Task("Task-1", error="boom"))
    with pytest.raises(kind) as info:
        run_job("""
            def main():
                %s
        """ % raise_it)
    if kind is SystemExit:
        assert info.value.code == 3
    assert ran(events) == ["pre_job", "reporter.start", "tasks.terminate"]
    assert [title for title, _ in sections(runtime)] == [
        "!!! Exception in Task - Task-1 !!!", DANGLING, "Tarpo Report"]
    assert ("INFO", "Job finished. Wrapping up...") not in logged(events)


def test_failing_pre_job_hook(run_job, runtime, events, tmp_path):
    runtime.plugins.fail_pre_job = True
    runtime.tasks.tasks.append(Task("Task-1", error="boom"))
    run_job("""
        open(%r, "w").close()
        def main():
            pass
    """ % str(tmp_path / "imported"))
    assert not (tmp_path / "imported").exists()
    assert ran(events) == ["pre_job", "reporter.start", "reporter.stop", "details"]
    assert sections(runtime) == [("Tarpo Report", "{runtime}")]
    assert logged(events) == START_LOGS + END_LOGS


# the job file's main, whether the pre-job stage fails, the job result of two passed tasks
@pytest.mark.parametrize("body, fail_pre_job, job_result", [
    ("pass", False, "PASSED"),
    ("raise OSError('testbed gone')", False, "ERRORED"),
    ("raise KeyboardInterrupt", False, "ERRORED"),
    ("pass", True, "ERRORED"),
])
def test_job_result_shows_a_job_file_that_did_not_complete(run_job, runtime, body, fail_pre_job,
                                                           job_result):
    from kovra.results import Passed
    runtime.plugins.fail_pre_job = fail_pre_job
    runtime.details = lambda: SimpleNamespace(
        summary={"passed": 2}, starttime=None, stoptime=None, runtime=1.0,
        tasks=[SimpleNamespace(result=Passed, sections=[]) for _ in range(2)])
    job = run_job("""
        def main():
            %s
    """ % body)
    assert job.job_result == job_result


def test_dangling_tasks(run_job, runtime, events):
    tasks = runtime.tasks.tasks

    def leave_tasks():
        tasks.extend([Task("Task-1"), Task("Task-2", alive=False), Task("Task-3")])

    runtime.leave_tasks = leave_tasks
    run_job("""
        def main(runtime):
            runtime.leave_tasks()
    """)
    text = ("The following dangling tasks have been found:\n"
            "    - Task-1: /tests/task-1.py\n"
            "    - Task-3: /tests/task-3.py\n"
            "\n"
            "These tasks have been forcifully terminated. Did you forget to call task.wait()?")
    assert sections(runtime) == [(DANGLING, text), ("Tarpo Report", "{runtime}")]
    assert events.index("tasks.terminate") < events.index(("ERROR", text))
    assert ran(events)[-4:] == ["tasks.terminate"] + NORMAL_END


def test_no_task_alive_no_termination(run_job, runtime, events):
    runtime.tasks.tasks.append(Task("Task-1", alive=False))
    run_job("def main():\n    pass\n")
    assert "tasks.terminate" not in events
    assert sections(runtime) == [("Tarpo Report", "{runtime}")]


def test_section_order(run_job, runtime, events):
    runtime.tasks.tasks.extend([Task("Task-1", error="trace 1"), Task("Task-2", alive=False),
                                Task("Task-3", alive=False, error="trace 3")])
    run_job("def main():\n    raise ValueError('job')\n")
    assert [title for title, _ in sections(runtime)] == [
        "!!! Exception in Task - Task-1 !!!", "!!! Exception in Task - Task-3 !!!",
        DANGLING, TITLE, "Tarpo Report"]
    contents = runtime.mail_report.contents
    assert contents["!!! Exception in Task - Task-1 !!!"] == "trace 1"
    assert "Task-1: /tests/task-1.py" in contents[DANGLING]  # listed in both


def test_task_errors_with_the_same_id_keep_both_sections(run_job, runtime):
    runtime.tasks.tasks.extend([Task("Task-1", alive=False, error="first"),
                                Task("Task-2", alive=False, error="second"),
                                Task("Task-1", alive=False, error="third"),
                                Task("Task-1", alive=False, error="fourth")])
    run_job("def main():\n    pass\n")
    assert sections(runtime) == [
        ("!!! Exception in Task - Task-1 !!!", "first"),
        ("!!! Exception in Task - Task-2 !!!", "second"),
        ("!!! Exception in Task - Task-1 (2) !!!", "third"),
        ("!!! Exception in Task - Task-1 (3) !!!", "fourth"),
        ("Tarpo Report", "{runtime}"),
    ]


def test_error_inside_a_handler_still_cleans_up(run_job, runtime, events):
    class Contents(OrderableDict):
        def insert(self, key, value, index):
            if key == TITLE:
                raise OSError("mail report gone")
            super().insert(key, value, index)

    runtime.mail_report.contents = Contents()
    runtime.tasks.tasks.append(Task("Task-1"))
    with pytest.raises(OSError) as info:
        run_job("def main():\n    raise ValueError('job')\n")
    assert isinstance(info.value.__context__, ValueError)
    assert ran(events)[-1] == "tasks.terminate"
    assert list(runtime.mail_report.contents) == [DANGLING]


def test_error_in_clean_up_leaves_and_skips_the_rest(run_job, runtime, events):
    def terminate():
        raise RuntimeError("cannot terminate")

    runtime.tasks.terminate = terminate
    runtime.tasks.tasks.append(Task("Task-1", error="boom"))
    with pytest.raises(RuntimeError, match="cannot terminate"):
        run_job("def main():\n    pass\n")
    assert sections(runtime) == [("Tarpo Report", "{runtime}")]
    assert "reporter.stop" not in events


@pytest.mark.parametrize("source, expected", [
    ("def main():\n    raise ValueError(%r)\n" % ("bad " + BAD), "ValueError: bad " + BAD),
    ("X = 1\n", "Jobfile 'demo%s' did not define main()." % BAD),
])
def test_undecodable_bytes_in_paths_ids_and_errors(run_job, runtime, events, tmp_path, source,
                                                  expected):
    runtime.tasks.tasks.append(Task("Task-" + BAD, error="trace " + BAD))
    run_job(source, name="demo" + BAD)
    assert logged(events)[:2] == [("INFO", "Starting job run: demo" + BAD),
                                  ("INFO", "Calbo directory: /runinfo/x")]
    (task_title, trace), (dangling, listed), (title, body), _ = sections(runtime)
    assert (task_title, trace) == ("!!! Exception in Task - Task-%s !!!" % BAD, "trace " + BAD)
    assert dangling == DANGLING and "    - Task-%s: /tests/task-%s.py\n" % (BAD, BAD) in listed
    assert title == TITLE and expected in body
    assert body.startswith("Caught error in jobfile '%s':\n\n" % (tmp_path / ("demo%s.py" % BAD)))
    assert ("ERROR", body) in logged(events) and ("ERROR", listed) in logged(events)
    assert ran(events)[-3:] == NORMAL_END
