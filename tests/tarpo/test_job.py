"""Job: module surface, options, construction, uid and the summary pull."""
import contextlib
import datetime
import inspect
import io
import logging
import os
import tempfile
from types import SimpleNamespace

import pytest

from kovra.configuration import configuration
from kovra.datastructures import MetaClassFactory
from kovra.results import Failed, Passed, ResultCounter
from kovra.tarpo import job as job_module
from kovra.tarpo.base import Component
from kovra.tarpo.job import Job
from kovra.utils.parser import Parser


def parser_error(call):
    """The message with which the runner's parser ended `call()`."""
    stderr = io.StringIO()
    with contextlib.redirect_stderr(stderr), pytest.raises(SystemExit) as ended:
        call()
    assert ended.value.code == 2
    return stderr.getvalue().splitlines()[-1].partition(": error: ")[2]


@pytest.fixture
def jobfile(tmp_path):
    path = tmp_path / "nightly.py"
    path.write_text("def main():\n    pass\n")
    return str(path)


# ---------------------------------------------------------------- module


def test_module_surface():
    assert job_module.__file__.endswith(".so")
    assert job_module.__tarpo_infra__ is True
    assert job_module.logger is logging.getLogger("kovra.tarpo.job")
    assert job_module.MODULE_PREFIX == "kovra.tarpo.jobs."
    assert issubclass(Job, Component) and type(Job) is MetaClassFactory
    members = [k for k in vars(Job) if not k.startswith("__") or k == "__init__"]
    assert members == ["report", "configure_parser", "__init__", "generate_uid", "details",
                       "update_job", "run"]
    assert isinstance(vars(Job)["report"], property)
    assert str(inspect.signature(Job.__init__)) == "(self, runtime, jobfile=None, job_uid=None)"
    assert str(inspect.signature(Job.configure_parser)) == "(parser, legacy_cli=True)"
    assert str(inspect.signature(Job.generate_uid)) == "(jobfile)"


# ---------------------------------------------------------------- options


def parse(argv, legacy_cli):
    parser = Parser(prog="test")
    assert Job.configure_parser(parser, legacy_cli) is parser
    return parser, parser.parse_args(argv)


@pytest.mark.parametrize("legacy_cli, argv, other", [
    (True, ["j.py", "-job_uid", "u1", "-kovra_configuration", "c.yaml", "-test_suite", "ts",
            "-suite_name", "sn", "-task_uids", "Or('Task-[12]')"], ["-job-uid", "--job-uid"]),
    (False, ["j.py", "--job-uid", "u1", "--kovra-configuration", "c.yaml", "--test-suite", "ts",
             "--suite-name", "sn", "--task-uids", "Or('Task-[12]')"], ["-job_uid"]),
])
def test_option_sets(legacy_cli, argv, other, capsys):
    parser, args = parse(argv, legacy_cli)
    assert (args.jobfile, args.job_uid, args.kovra_configuration, args.test_suite,
            args.suite_name) == ("j.py", "u1", "c.yaml", "ts", "sn")
    assert args.task_uids("Task-2") and not args.task_uids("Task-3")
    assert str(args.task_uids) == "Or('Task-[12]')"
    for form in other:
        with pytest.raises(SystemExit):
            parser.parse_args(["j.py", form, "u1"])
    capsys.readouterr()


def test_option_groups_defaults_and_help():
    parser, args = parse([], legacy_cli=False)
    assert vars(args) == dict(jobfile=None, job_uid=None, kovra_configuration=None,
                              test_suite=None, suite_name=None)
    assert not hasattr(args, "task_uids")
    groups = {g.title: [a.dest for a in g._group_actions] for g in parser._action_groups}
    assert groups["Job Information"] == ["jobfile", "job_uid", "kovra_configuration"]
    assert groups["Suite Info"] == ["test_suite", "suite_name"]
    assert groups["Tasks"] == ["task_uids"]
    text = parser.format_help()
    assert "--test-suite" not in text
    assert "target jobfile to be launched" in text and "JOBFILE" in text
    assert "Unique ID identifiying this job run" in text
    assert "kovra configuration override file" in text
    assert "the suite name of the script." in text
    assert "Logic string to match task UIDs to run eg: \"Or('Task-[12]')\"" in " ".join(text.split())


def test_bad_task_uids_is_a_parser_error(capsys):
    parser = Parser(prog="test")
    Job.configure_parser(parser, legacy_cli=False)
    with pytest.raises(SystemExit):
        parser.parse_args(["--task-uids", "__import__('os')"])
    assert "invalid logic expression" in capsys.readouterr().err


# ---------------------------------------------------------------- construction


def test_construction_fields(tarpo_runtime, jobfile, monkeypatch):
    monkeypatch.chdir(os.path.dirname(jobfile))
    runtime = tarpo_runtime("nightly.py", "--job-uid", "uid-7")
    job = Job(runtime)
    assert job.runtime is runtime
    assert (job.job_type, job.uid, job.name, job.suite_name, job.file) == \
        ("tarpo", "uid-7", "nightly", "nightly", jobfile)
    assert job.rerun_dict is None and job.rerun_condition == []
    assert isinstance(job.results, ResultCounter) and job.results.total == 0
    assert isinstance(job.section_results, ResultCounter)
    assert job.results is not job.section_results
    for field in ("starttime", "stoptime", "elapsedtime", "testbed", "testbed_file", "image",
                  "release", "branch", "meta", "job_result"):
        assert getattr(job, field) is None, field
    assert list(vars(job)) == [
        "runtime", "job_type", "uid", "name", "suite_name", "file", "rerun_dict", "rerun_condition",
        "results", "section_results", "starttime", "stoptime", "elapsedtime", "testbed",
        "testbed_file", "image", "release", "branch", "meta", "job_result"]
    for field in ("formatted_elapsedtime", "product", "file_hash"):
        assert not hasattr(job, field)
    assert Job(runtime).rerun_condition is not job.rerun_condition


def test_arguments_win_and_empty_counts_as_absent(tarpo_runtime, tmp_path, jobfile):
    other = tmp_path / "other.py"
    other.write_text("")
    runtime = tarpo_runtime(str(other), "--job-uid", "from-args")
    assert (Job(runtime, jobfile, "given").name, Job(runtime, jobfile, "given").uid) == \
        ("nightly", "given")
    job = Job(runtime, "", "")
    assert (job.name, job.uid) == ("other", "from-args")


@pytest.mark.parametrize("jobfile, message", [
    (None, "Did you forget to provide a jobfile?"),
    ("", "Did you forget to provide a jobfile?"),
    ("missing.py", "The provided jobfile 'missing.py' does not exist."),
    (".", "The provided jobfile '.' does not exist."),
    (os.fsdecode(b"gone\xff.py"), "The provided jobfile '%s' does not exist." % os.fsdecode(b"gone\xff.py")),
])
def test_job_file_checks(tarpo_runtime, jobfile, message):
    runtime = tarpo_runtime(*([] if jobfile is None else [jobfile]))
    assert parser_error(lambda: Job(runtime)) == message


def test_unreadable_job_file(tarpo_runtime, forked):
    # outside pytest's private temporary tree, which only root can enter
    with tempfile.TemporaryDirectory() as directory:
        os.chmod(directory, 0o755)
        path = os.path.join(directory, "locked.py")
        with open(path, "w") as stream:
            stream.write("def main(): pass\n")
        os.chmod(path, 0)
        relative = os.path.relpath(path)
        runtime = tarpo_runtime(relative)
        # the access test is made for the real user
        assert forked(parser_error, lambda: Job(runtime), as_nobody=True) == \
            "Jobfile '%s' cannot be read: invalid permissions" % relative


def test_generated_uid(tarpo_runtime, jobfile, monkeypatch):
    moment = datetime.datetime(2024, 3, 5, 14, 3, 22, 123456)
    monkeypatch.setattr(job_module, "get_time", lambda: moment)
    assert Job.generate_uid("jobs/nightly.py") == "nightly_2024Mar05_14_03_22_123456"
    assert Job(tarpo_runtime(jobfile)).uid == "nightly_2024Mar05_14_03_22_123456"


def test_subclass_generate_uid_applies(tarpo_runtime, jobfile):
    class MyJob(Job):
        @staticmethod
        def generate_uid(jobfile):
            return "mine:" + os.path.basename(jobfile)

    job = MyJob(tarpo_runtime(jobfile))
    assert job.uid == "mine:nightly.py" and isinstance(job, Job)


@pytest.mark.parametrize("filename, name", [
    ("my.job.py", "my.job"), (".job", ".job"), ("plain", "plain"), ("x.py", "x")])
def test_name_from_file(tarpo_runtime, tmp_path, filename, name):
    (tmp_path / filename).write_text("")
    assert Job(tarpo_runtime(str(tmp_path / filename))).name == name


def test_file_is_absolute_and_normalised_without_resolving_links(tarpo_runtime, tmp_path,
                                                                 monkeypatch):
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "x.py").write_text("")
    (tmp_path / "jobs").symlink_to(tmp_path / "real")
    (tmp_path / "other").mkdir()
    monkeypatch.chdir(tmp_path)
    job = Job(tarpo_runtime("other/../jobs/x.py"))
    assert job.file == str(tmp_path / "jobs" / "x.py") and job.name == "x"


def test_suite_names(tarpo_runtime, jobfile, caplog):
    with caplog.at_level(logging.WARNING, logger="kovra.tarpo.job"):
        runtime = tarpo_runtime(jobfile, "--test-suite", "old", "--suite-name", "new")
        assert Job(runtime).suite_name == "old"
    assert runtime.args.suite_name == "old"
    assert [r.getMessage() for r in caplog.records] == [
        "DeprecationWarning: --test-suite is deprecated. Use --suite-name instead"]
    assert Job(tarpo_runtime(jobfile, "--suite-name", "new")).suite_name == "new"
    assert Job(tarpo_runtime(jobfile, "--suite-name", "")).suite_name == "nightly"


def test_details_and_report_pass_through(tarpo_runtime, jobfile):
    runtime = tarpo_runtime(jobfile)
    job = Job(runtime)
    assert job.details() is None
    runtime.details = lambda: "summary"
    assert job.details() == "summary"
    runtime.mail_report = "mail"
    assert job.report == "mail"
    with pytest.raises(AttributeError):
        job.report = "other"


def test_pickles_as_plain_object(tarpo_runtime, jobfile):
    import pickle

    job = Job(tarpo_runtime(jobfile))
    job.runtime = None
    back = pickle.loads(pickle.dumps(job))
    assert type(back) is Job and back.name == "nightly" and back.file == jobfile


# ---------------------------------------------------------------- summary


def section(type_, result, sections=()):
    return SimpleNamespace(type=type_, result=result, sections=list(sections))


def summary(tasks, runtime=4.2):
    start = datetime.datetime(2024, 3, 5, 14, 0, 0)
    counts = {"passed": 1, "failed": 1, "total": 2}
    return SimpleNamespace(summary=counts, starttime=start,
                           stoptime=start + datetime.timedelta(seconds=5), runtime=runtime,
                           tasks=tasks)


@pytest.fixture
def job(tarpo_runtime, jobfile):
    return Job(tarpo_runtime(jobfile))


def test_no_summary_changes_nothing(job):
    job.update_job()
    assert job.job_result is None and not hasattr(job, "formatted_elapsedtime")
    assert job.results.total == 0


def test_summary_without_tasks(job):
    job.runtime.details = lambda: summary([], runtime=0)
    job.update_job()
    assert job.job_result == "0"
    assert job.formatted_elapsedtime == "0:00:00"
    assert dict(job.section_results) == dict(ResultCounter())


def test_summary_fields_and_section_counts(job, caplog):
    tasks = [
        SimpleNamespace(result=Passed, sections=[
            section("CommonSetup", Passed, [section("SetupSection", Passed)]),
            section("Testcase", Passed, [section("TestSection", Failed,
                                                 [section("TestSection", Failed)])]),
        ]),
        SimpleNamespace(result=Failed, sections=[
            section("Testcase", "errored", [section("SetupSection", Passed)])]),
    ]
    job.runtime.details = lambda: summary(tasks)
    with caplog.at_level(logging.DEBUG, logger="kovra.tarpo.job"):
        job.update_job()
    assert (job.results["passed"], job.results["failed"], job.results.total) == (1, 1, 2)
    assert job.starttime == datetime.datetime(2024, 3, 5, 14, 0, 0)
    assert job.stoptime == datetime.datetime(2024, 3, 5, 14, 0, 5)
    assert (job.elapsedtime, job.formatted_elapsedtime) == (4.2, "0:00:05")
    assert job.job_result == "FAILED"
    assert (job.section_results["passed"], job.section_results["failed"],
            job.section_results["errored"]) == (2, 1, 0)
    messages = [r.getMessage() for r in caplog.records]
    assert messages == [
        "Reporting section names: []",
        "Section type: SetupSection, section result: passed",
        "Section type: TestSection, section result: failed",
        "Section type: SetupSection, section result: passed",
    ]


@pytest.mark.parametrize("setting, counted", [
    (None, {"passed": 1, "failed": 1, "errored": 1}),
    ("", {"passed": 1, "failed": 1, "errored": 1}),
    ("Testcase  SETUPSECTION", {"passed": 1, "failed": 0, "errored": 0}),
    ("testsection cleanupsection", {"passed": 0, "failed": 1, "errored": 1}),
])
def test_report_sections_filter(job, caplog, setting, counted):
    tasks = [SimpleNamespace(result=Passed, sections=[section("Testcase", Passed, [
        section("SetupSection", Passed), section("TestSection", Failed),
        section("CleanupSection", "errored")])])]
    job.runtime.details = lambda: summary(tasks)
    with configuration.override({"report.sections": setting}), \
            caplog.at_level(logging.DEBUG, logger="kovra.tarpo.job"):
        job.update_job()
    assert {k: job.section_results[k] for k in counted} == counted
    names = setting.lower().split() if setting else []
    assert caplog.records[0].getMessage() == "Reporting section names: %r" % names
    assert len(caplog.records) == 4  # every nested section is logged before the filter


def test_section_type_with_an_undecodable_byte_is_logged(job, caplog):
    odd = "Setup" + os.fsdecode(b"\xff")
    tasks = [SimpleNamespace(result=Passed, sections=[section("Testcase", Passed, [
        section(odd, Passed)])])]
    job.runtime.details = lambda: summary(tasks)
    with caplog.at_level(logging.DEBUG, logger="kovra.tarpo.job"):
        job.update_job()
    assert caplog.records[1].getMessage() == "Section type: %s, section result: passed" % odd
    assert job.section_results["passed"] == 1


@pytest.mark.parametrize("elapsed, text", [
    (0, "0:00:00"), (0.2, "0:00:01"), (4.2, "0:00:05"), (59.01, "0:01:00"),
    (3599.5, "1:00:00"), (100000, "1 day, 3:46:40"), (200000, "2 days, 7:33:20"), ("7.5", "0:00:08"),
])
def test_formatted_elapsed_time(job, elapsed, text):
    job.runtime.details = lambda: summary([], runtime=elapsed)
    job.update_job()
    assert job.formatted_elapsedtime == text and job.elapsedtime == elapsed


def test_summary_errors_pass_unchanged(job):
    job.runtime.details = lambda: summary([], runtime="soon")
    with pytest.raises(ValueError):
        job.update_job()
    assert job.elapsedtime == "soon"  # fields already written stay written
    job.runtime.details = lambda: SimpleNamespace(summary={})
    with pytest.raises(AttributeError):
        job.update_job()
