"""A package test written the way a user of the test support writes one: the demo job runs
on a runtime that the test support prepared, and the run's files are checked with its
functions."""
import logging
import os

import pytest

from e2e_support import REPO

ZERO = {"passed": 0, "aborted": 0, "passx": 0, "failed": 0, "blocked": 0, "skipped": 0,
        "errored": 0, "unknown": 0, "never_ran": 0}


@pytest.fixture
def package_state(monkeypatch):
    """What the run binds comes back afterwards: the package's names, the root log level."""
    import kovra.tarpo
    for name in ("runtime", "Task", "run"):
        monkeypatch.setattr(kovra.tarpo, name, getattr(kovra.tarpo, name))
    root = logging.getLogger()
    level = root.level
    yield
    root.setLevel(level)


def test_demo_job_on_a_runtime_the_test_support_prepared(tmp_path, package_state):
    import kovra.tarpo
    import kovra.tarpo.main  # noqa: F401  (reset_global_tarpo looks it up)
    from kovra.tarpo import fimbly
    from kovra.tarpo.calbo.base import Calbo
    from kovra.tarpo.job import Job
    from kovra.tarpo.plugins.bases import PluginManager
    from kovra.tarpo.reporter.quv import QuvReporter
    from kovra.utils.parser import Parser

    jobdir = tmp_path / "jobs"
    fimbly.copytree(os.path.join(REPO, "examples"), str(jobdir))
    rundir = tmp_path / "run"
    fimbly.reset_global_tarpo()
    runtime = kovra.tarpo.runtime
    fimbly.init_runtime(runtime, jobfile=str(jobdir / "demo_job.py"))
    runtime.args.calbo_dir = str(rundir)
    logging.getLogger().setLevel(runtime.args.loglevel)  # as the runner does
    runtime.parser = Parser(prog="test")
    runtime.calbo = Calbo(runtime=runtime)
    runtime.directory = runtime.calbo.calbo_dir
    runtime.reporter = QuvReporter(runtime=runtime)
    runtime.plugins = PluginManager(runtime, [])
    try:
        runtime.reporter.start()
        try:
            runtime.job = Job(runtime)
            runtime.job.run()
        finally:
            runtime.reporter.stop()
    finally:
        runtime.synchro.shutdown()

    assert fimbly.get_results_summary(str(rundir / "ResultsSummary.xml")) == \
        dict(ZERO, passed=4, failed=1, errored=1)
    assert runtime.job.results["passed"] == 4
    assert list(runtime.mail_report.contents) == []  # no task broke, no section
    tasklog = str(rundir / "TaskLog.%s")
    assert fimbly.file_contains_str(tasklog % "passing", "r2 answers")
    assert fimbly.file_contains_regex(tasklog % "passing", r"r\d answers", n_times=2)
    assert fimbly.file_contains_regex(tasklog % "failing", "jumbo frames are not enabled")
    assert fimbly.file_contains_regex(tasklog % "erroring", "KeyError: 'domain'", n_times=1)
    assert not fimbly.file_contains_str(tasklog % "failing", "r2 answers")
    # the run directory can be emptied for the next run; the report socket is no file
    fimbly.empty_dir(str(rundir))
    assert not [name for name in os.listdir(rundir)
                if os.path.isfile(os.path.join(rundir, name))]
