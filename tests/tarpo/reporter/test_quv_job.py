import getpass
import hashlib
import json
import logging
import os
import pwd
import subprocess
import sys
import textwrap
import types

import pytest

import kovra.info
from kovra.configuration import configuration
from kovra.reporter import ReportError
from kovra.reporter import utils as report_utils
from kovra.tarpo.job import Job
from kovra.tarpo.reporter import quv
from kovra.tarpo.reporter.context import ContextReporter
from quv_support import make_job, state
from tasks_support import script

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
ALWAYS = ["job_type", "name", "id", "suite_name", "cli", "jobfile", "jobfile_hash", "kovrapath",
          "kovraversion", "host", "submitter", "user", "archivefile"]

CASES = {
    "bare": dict(
        argv=[], job={"testbed": types.SimpleNamespace(name="")}, env={}, suite_id=None,
        start=ALWAYS, stop=["name", "num_tasks"]),
    "full": dict(
        argv=["--image", "img", "--branch", "br", "--meta", "team=core", "--source-id", "SRC"],
        job={"suite_name": "", "testbed_file": "/testbeds/lab.yaml",
             "testbed": types.SimpleNamespace(name="lab")},
        env={"KOVRA_REQUEST_ID": "R-1", "KOVRA_REQUEST_BACKEND": "ci"}, suite_id="S-9",
        start=ALWAYS + ["testbed", "image", "branch", "meta", "source_id"],
        stop=["name", "num_tasks", "image", "branch", "meta", "testbed"]),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_suite_start_and_stop_fields(make_runtime, jobfile, recording, tmp_path, monkeypatch,
                                     case):
    spec = CASES[case]
    for name in ("KOVRA_REQUEST_ID", "KOVRA_REQUEST_BACKEND"):
        monkeypatch.delenv(name, raising=False)
    for name, value in spec["env"].items():
        monkeypatch.setenv(name, value)
    runtime = make_runtime(spec["argv"])
    runtime.job = Job(runtime, jobfile)
    for _ in range(3):
        runtime.tasks.Task(script("passing"))
    reporter = quv.QuvReporter(runtime=runtime)
    reporter.start()
    try:
        job = make_job(tmp_path, **spec["job"])
        context = reporter.child()
        assert isinstance(context, ContextReporter) and context.child() is None
        with configuration.override({"tarpo": {"suite_id": spec["suite_id"]}}):
            context.start(job)
            opened = state(reporter)["suite"]
            context.stop()
        client = reporter.client
        [start], [stop] = client.named("start_testsuite"), client.named("stop_testsuite")
        assert list(start) == spec["start"]
        assert list(stop) == spec["stop"]
        assert client.named("add_testsuite_extra") == [
            {"request_id": spec["env"].get("KOVRA_REQUEST_ID"),
             "backend": spec["env"].get("KOVRA_REQUEST_BACKEND")},
            {"suite_id": spec["suite_id"]}]
        assert client.named("stop_open_contexts") == [] and context.job is None

        digest = hashlib.sha256(open(job.file, "rb").read()).hexdigest()
        assert job.file_hash == digest
        assert start == dict(start, job_type="tarpo", name="demo_job", id="demo_job.1234",
                             suite_name=job.suite_name or "demo_job", cli=runtime.env.argv.all,
                             jobfile=job.file, jobfile_hash=digest, kovrapath=sys.prefix,
                             kovraversion=kovra.info.__version__, host=runtime.env.host.name,
                             submitter=reporter.submitter, user=getpass.getuser(),
                             archivefile=runtime.calbo.archive_file)
        assert stop["num_tasks"] == 3
        # the real server took the fields as sent
        assert opened["open"] and opened["fields"] == start
        final = state(reporter)["suite"]
        assert not final["open"] and final["fields"] == dict(start, **stop)
        assert final["extra"] == {"request_id": spec["env"].get("KOVRA_REQUEST_ID"),
                                  "backend": spec["env"].get("KOVRA_REQUEST_BACKEND"),
                                  "suite_id": spec["suite_id"]}
    finally:
        reporter.stop()
    if case == "full":
        assert (start["testbed"], stop["testbed"]) == ("/testbeds/lab.yaml", "lab")
        assert start["meta"] == stop["meta"] == {"team": "core"} and start["source_id"] == "SRC"
        assert "source_id" not in stop
        assert (job.image, job.release, job.branch, job.meta) == ("img", None, "br", {"team": "core"})
    for name in ("image", "release", "branch", "product", "component", "feature", "owner",
                 "label", "meta"):
        assert getattr(job, name) == getattr(reporter, name)
    assert not hasattr(job, "source_id")


def test_archive_file_sent_also_when_none(started, tmp_path):
    started.runtime.calbo.archive_file = None
    context = started.child()
    context.start(make_job(tmp_path))
    [start] = started.client.named("start_testsuite")
    assert "archivefile" in start and start["archivefile"] is None


@pytest.fixture
def git_job(tmp_path):
    repo = tmp_path / "repo"
    repo.mkdir()
    job = make_job(repo)

    def git(*args):
        subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@example.com", *args],
                       cwd=repo, check=True, capture_output=True)
    git("init", "-q")
    git("add", "demo_job.py")
    git("commit", "-q", "-m", "job")
    return job


@pytest.mark.parametrize("config, looked_up", [({}, True), ({"report": {"git_info": False}}, False)])
def test_git_reference(started, git_job, monkeypatch, config, looked_up):
    seen = []

    def spy(path, hash):
        seen.append((path, hash))
        return report_utils.get_git_info(path, hash)
    monkeypatch.setattr(quv, "get_git_info", spy)
    with configuration.override(config):
        started.child().start(git_job)
    [start] = started.client.named("start_testsuite")
    if looked_up:
        assert seen == [(git_job.file, git_job.file_hash)]
        assert list(start)[-1] == "xref" and start["xref"]["path"] == "demo_job.py"
        assert len(start["xref"]["commit"]) == 40
    else:
        assert seen == [] and "xref" not in start


def test_no_git_reference_when_none_found(started, tmp_path):
    started.child().start(make_job(tmp_path))    # not in a repository
    assert "xref" not in started.client.named("start_testsuite")[0]


def _refused(reporter):
    reporter.client.stop_testsuite(name="closed elsewhere")   # the server now refuses a stop


def _interrupted(reporter):
    reporter.client.fail["stop_testsuite"] = KeyboardInterrupt()


@pytest.mark.parametrize("break_stop, error", [(_refused, ReportError), (_interrupted, KeyboardInterrupt)])
def test_failed_suite_stop_closes_every_open_context(started, tmp_path, caplog, break_stop, error):
    context = started.child()
    context.start(make_job(tmp_path))
    started.client.start_plugin(id="left.open", name="left", type="Plugin")
    started.client.start_section(id="inner", type="PluginSection")
    break_stop(started)
    with caplog.at_level(logging.ERROR, logger="kovra.tarpo.reporter.quv"):
        assert context.stop() is None
    [record] = [r for r in caplog.records if r.name == "kovra.tarpo.reporter.quv"]
    assert record.getMessage() == "Problem stopping testsuite... Stopping all contexts."
    assert record.exc_info[0] is error
    assert len(started.client.named("stop_open_contexts")) == 1
    report = state(started)
    assert not report["suite"]["open"]
    [plugin] = report["plugins"]
    assert not plugin["open"] and not plugin["sections"][0]["open"]
    assert context.job is None


def test_failing_stop_open_contexts_reaches_the_caller(started, tmp_path):
    context = started.child()
    job = make_job(tmp_path)
    context.start(job)
    started.client.fail["stop_testsuite"] = ReportError("refused")
    started.client.fail["stop_open_contexts"] = ReportError("also refused")
    with pytest.raises(ReportError, match="also refused") as info:
        context.stop()
    assert str(info.value.__context__) == "refused"
    assert context.job is job


def test_failures_before_the_suite_stop_propagate(started, tmp_path, monkeypatch):
    context = started.child()
    job = make_job(tmp_path)
    context.start(job)
    monkeypatch.setattr(quv, "get_suite_id", lambda jobfile, runtime: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        context.stop()
    assert context.job is job and started.client.named("stop_testsuite") == []


def test_start_failure_leaves_the_suite_unopened(started, tmp_path):
    job = make_job(tmp_path, file=str(tmp_path / "missing.py"))
    with pytest.raises(FileNotFoundError):
        started.child().start(job)
    assert started.client.named("start_testsuite") == []


CHILD = textwrap.dedent("""
    import json, sys, types
    from kovra.tarpo import main
    from kovra.tarpo.reporter import quv

    class Client:
        def start_testsuite(self, **fields):
            self.fields = fields

    parser = main.make_parser(False)
    runtime = main.build_runtime(parser.parse_args(["--calbo-dir", sys.argv[1]]), parser)
    reporter = quv.QuvReporter(runtime=runtime)
    reporter.client = Client()
    reporter.child().start(types.SimpleNamespace(
        job_type="tarpo", name="j", uid="j.1", suite_name="", file=quv.__file__, testbed_file=None))
    print(json.dumps([reporter.submitter, reporter.client.fields["user"]]))
    runtime.synchro.shutdown()
""")


def test_user_names_without_a_terminal(tmp_path):
    # a new session has no controlling terminal, as on a CI worker
    env = {k: v for k, v in os.environ.items() if k not in ("USER", "LOGNAME", "LNAME", "USERNAME")}
    env["PYTHONPATH"] = os.pathsep.join([ROOT, HERE])
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "runinfo")], env=env,
                          cwd=ROOT, start_new_session=True, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    name = pwd.getpwuid(os.getuid()).pw_name
    assert json.loads(done.stdout) == [name, name]


def test_user_without_a_password_database_entry(started, tmp_path, monkeypatch):
    # a CI container may run under a uid that has no passwd entry
    for name in ("LOGNAME", "USER", "LNAME", "USERNAME"):
        monkeypatch.delenv(name, raising=False)

    def unknown(uid):
        raise KeyError("getpwuid(): uid not found: %d" % uid)
    monkeypatch.setattr(pwd, "getpwuid", unknown)
    started.child().start(make_job(tmp_path))
    assert started.client.named("start_testsuite")[0]["user"] == str(os.getuid())
