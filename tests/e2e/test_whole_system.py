"""The whole system in one `kovra run job`: the demo job with every plugin of the runner's
default list on, each plugin's file or report entry, the order of the stages, no process left,
then a rerun of its failures; and a plugin hook of each stage failing."""
import getpass
import json
import os
import xml.etree.ElementTree as ET
import zipfile

import pytest
import yaml

from e2e_support import REPO, banner
from e2e_rundir_plugins import assert_no_process_at_all, plugins_with
from e2e_whole_plugins import FAIL_STAGE_ENV, WARNING_TEXT, failure_text, plugins_with_probe
from kovra.tarpo.main import DEFAULT_PLUGINS, PLUGIN_FAILURE_TITLE

EXAMPLES = os.path.join(REPO, "examples")
DEMO_JOB = os.path.join(EXAMPLES, "demo_job.py")
TESTBED = os.path.join(EXAMPLES, "testbed.yaml")
LOGICAL = os.path.join(EXAMPLES, "logical_testbed.yaml")
CLEAN = os.path.join(EXAMPLES, "clean.yaml")
TASKS = ("passing", "failing", "erroring")
FINISHED = "Job finished. Wrapping up..."
REAPER = ("tini", "-s", "--")
PLUGIN_ERROR = "Caught error in Plugin"
# the options of every plugin: testbed, clean and bring-up, the result files, the viewer
PLUGIN_WORDS = ("--testbed-file", TESTBED, "--logical-testbed-file", LOGICAL,
                "--clean-file", CLEAN, "--invoke-clean")
BRINGUP_FILES = {"testbed.static.yaml", "testbed.logical.yaml", "testbed.clean.yaml",
                 "testbed.clean.extended.yaml", "testbed.jit_clean.yaml",
                 "testbed.generated.yaml", "testbed.merged.yaml"}


def read(*parts):
    with open(os.path.join(*parts), errors="replace") as stream:
        return stream.read()


def in_order(text, *lines):
    """Each line is in the text, after the one before it."""
    at = -1
    for line in lines:
        found = text.find(line, at + 1)
        assert found > at, "%r is not after %r in:\n%s" % (line, lines[lines.index(line) - 1], text)
        at = found


def probe(stage, name, present=True):
    return "stage probe: %s %s link=%s taskresults=%s" % (stage, name, present, present)


def link_of(rundir, job):
    return os.path.join(os.path.dirname(rundir), job)


def plugin_entries(run):
    return [(entry["fields"]["name"], entry["fields"].get("task_id"), entry["result"])
            for entry in run.report()["plugins"]]


@pytest.fixture
def whole(kovra, config, kovra_bin, monkeypatch):
    """`kovra run job` with the stage probe after the default plugins and every plugin's
    options, bin/ on PATH, under a reaper; `whole(job, *words)` returns the process,
    `whole.finish(process)` the run."""
    monkeypatch.setenv("PATH", os.path.dirname(kovra_bin) + os.pathsep + os.environ["PATH"])
    for name in list(os.environ):
        if "_REQUEST_ITEM_ID" in name or name in ("meta", FAIL_STAGE_ENV):
            monkeypatch.delenv(name)
    configuration = config(tarpo={"plugins": plugins_with_probe()})

    def start(job, *words, **options):
        return kovra.start(job, *PLUGIN_WORDS, *words, configuration=configuration,
                           wrapper=REAPER, **options)

    def finish(process):
        run = kovra.finish(process)
        assert_no_process_at_all(process.pid)
        return run
    start.finish = finish
    return start


def sections(report):
    """Each task's top-level sections with their results, by task id."""
    def result(node):
        return node["result"]["__result__"] if isinstance(node["result"], dict) else node["result"]
    return {task["fields"]["id"]: [(section["fields"]["id"], result(section))
                                   for section in task["sections"]]
            for task in report["tasks"]}


def test_every_plugin_in_one_run_then_a_rerun_of_its_failures(whole, workdir, tmp_path, inbox,
                                                              monkeypatch):
    # every plugin of the runner's default list is built, so the probe runs after all of them
    assert plugins_with() == list(DEFAULT_PLUGINS)
    monkeypatch.setenv("CI_REQUEST_ITEM_ID", "req-24")
    monkeypatch.setenv("meta", "ssr_sanity=suite-7,ssr_source_id=src-9")
    record = tmp_path / "viewer.jsonl"
    copies = tmp_path / "copies"
    process = whole(DEMO_JOB, "--retry", "retries=1", "retry_wait=0",
                    "--grelt", str(copies), "--html-logs", str(copies), "--liveview",
                    env={"KOVRA_LOGVIEW_RECORD": str(record)})
    run = whole.finish(process)
    assert run.returncode == 1, run.stderr  # the demo job fails and errors on purpose
    rundir = run.rundir
    files = set(os.listdir(rundir))
    joblog = read(rundir, "JobLog.demo_job")
    tasklogs = {taskid: read(rundir, "TaskLog." + taskid) for taskid in TASKS}

    # reporter: the tasks and the suite; e-mail: one report
    assert dict(run.task_results()) == {"passing": "passed", "failing": "failed",
                                        "erroring": "errored"}
    report = run.report()
    assert report["suite"]["fields"]["name"] == "demo_job"
    assert run.mail["Subject"] == "Kovra Report - job: demo_job by: %s, total: 8 " \
        "(P:4, PX:0, F:2 ...)" % getpass.getuser()
    assert "    Result       : ERRORED" in run.body.splitlines()
    # warnings and the job and task logs
    assert "UserWarning: " + WARNING_TEXT in joblog
    for taskid, text in tasklogs.items():
        in_order(text, probe("pre_task", taskid), "Starting section ",
                 probe("post_task", taskid))
    # testbed, clean and bring-up
    assert BRINGUP_FILES <= files
    assert read(rundir, "testbed.static.yaml") == read(TESTBED)
    assert yaml.safe_load(read(rundir, "testbed.merged.yaml"))["testbed"]["name"] == \
        "demo-dynamic"
    [(name, task, result)] = [entry for entry in plugin_entries(run)
                              if entry[0] == "PurvoPlugin"]
    assert task is None and result["__result__"] == "passed"
    # retries: each failed test case once more; rerun: the results of every task
    assert sections(report) == {
        "passing": [("common_setup", "passed"), ("tc_ping", "passed"),
                    ("common_cleanup", "passed")],
        "failing": [("tc_mtu", "failed"), ("tc_mtu.retry-1", "failed")],
        "erroring": [("common_setup", "passed"), ("tc_config", "errored"),
                     ("tc_config.retry-1", "errored")]}
    results = yaml.safe_load(read(rundir, "rerun.results"))
    assert {taskid: [(case["name"], case["result"]) for case in entry["testcases"]]
            for taskid, entry in results.items()} == {
        "passing": [("tc_ping", "PASSED")], "failing": [("tc_mtu", "FAILED")],
        "erroring": [("tc_config", "ERRORED")]}
    # replay: the request item and the meta fields in the suite's report
    extra = report["suite"]["extra"]
    assert {key: extra.get(key) for key in ("request_id", "backend", "suite_id", "source_id")} \
        == {"request_id": "req-24", "backend": "ci", "suite_id": "suite-7", "source_id": "src-9"}
    # JUnit XML with its snippet, the HTML log page, both copied
    suite = ET.parse(os.path.join(rundir, "grelt.xml")).getroot()
    # one test suite per task, numbered in the report's order (the first two run side by side)
    assert {each.get("name").split("_", 1)[1]: (each.get("failures"), each.get("errors"))
            for each in suite.iter("testsuite")} == {
        "passing": ("0", "0"), "failing": ("2", "0"), "erroring": ("0", "2")}
    assert {"grelt.xml", "report.html", "TaskLog.demo_job.html"} <= files
    assert sorted(os.listdir(copies)) == ["TaskLog.demo_job.html", "grelt.xml", "report.html"]
    page = read(rundir, "TaskLog.demo_job.html")
    assert all(taskid in page for taskid in TASKS)
    # the live viewer was started on the run directory and is gone
    [vector] = [json.loads(line) for line in record.read_text().splitlines()]
    assert vector == [rundir, "--liveview", "--host", "localhost", "-q"]
    # the job-name link and the scratch directory during the run, gone after it
    for stage in ("pre_job", "post_job"):
        assert probe(stage, "demo_job") in joblog
    assert not os.path.lexists(link_of(rundir, "demo_job"))
    assert "taskresults" not in files
    # the archive of the run directory
    with zipfile.ZipFile(os.path.join(workdir, "archive", "run.zip")) as archive:
        assert {"JobLog.demo_job", "grelt.xml", "results.json"} <= set(archive.namelist())

    # stages in order: pre-job (bring-up and clean before the probe, listed last), the job
    # file's tasks, post-job (the probe first, then the result files, the teardown last)
    in_order(joblog, "Topology demo-dynamic launched", "Cleaning r3 with config-reset",
             probe("pre_job", "demo_job"), "Starting task execution: passing",
             "Starting task execution: erroring", probe("post_job", "demo_job"),
             "Generating HTML report file", "Generating grelt report files",
             "Topology demo-dynamic torn down")

    # the second run, from the first run's results: only what failed runs again
    inbox.messages.clear()
    second = os.path.join(workdir, "second")
    process = whole(DEMO_JOB, "--rerun-file", os.path.join(rundir, "rerun.results"),
                    "--calbo-dir", second, calbo_dir=False)
    process.rundir = second
    rerun = whole.finish(process)
    assert rerun.returncode == 1, rerun.stderr
    assert "passing does not meet rerun conditions. Therefore, it will be skipped." \
        in rerun.stderr
    assert sections(rerun.report()) == {"failing": [("tc_mtu", "failed")],
                                        "erroring": [("common_setup", "passed"),
                                                     ("tc_config", "errored")]}
    assert not os.path.exists(os.path.join(second, "TaskLog.passing"))
    assert yaml.safe_load(read(second, "rerun.input.yaml")) == results
    assert sorted(yaml.safe_load(read(second, "rerun.results"))) == ["erroring", "failing"]
    assert "    Result       : ERRORED" in rerun.body.splitlines()
    joblog = read(second, "JobLog.demo_job")
    in_order(joblog, probe("pre_job", "demo_job"), "Starting task execution: failing",
             probe("post_job", "demo_job"))
    assert not os.path.lexists(link_of(second, "demo_job"))
    assert not os.path.lexists(os.path.join(second, "taskresults"))


# Two passing tasks, so that the job's result shows what the failed hook made of it.
FAULT_JOB = """\
import os
SCRIPT = os.path.join({examples!r}, "scripts", "passing.py")


def main(runtime):
    tasks = [runtime.tasks.Task(SCRIPT, taskid=taskid) for taskid in ("one", "two")]
    for task in tasks:
        task.start()
    for task in tasks:
        task.wait(max_runtime=120)
"""
FAULT_TASKS = ("one", "two")


# What each failing stage leaves: whether the job file, the post-task and the post-job stage
# ran, and the results of the tasks and of the job.
@pytest.mark.parametrize("stage, job_ran, post_task_ran, post_job_ran, task_result, job_result", [
    ("pre_job", False, False, False, None, "ERRORED"),
    ("pre_task", True, False, True, "blocked", "BLOCKED"),
    ("post_task", True, True, True, "errored", "ERRORED"),
    ("post_job", True, True, True, "passed", "ERRORED"),
])
def test_failing_hook_of_each_stage(whole, write, stage, job_ran, post_task_ran, post_job_ran,
                                    task_result, job_result):
    job = write("fault_job.py", FAULT_JOB.format(examples=EXAMPLES))
    run = whole.finish(whole(job, "--grelt", "--html-logs", env={FAIL_STAGE_ENV: stage}))
    assert run.returncode == 1, run.stderr  # each failing stage fails the job
    rundir = run.rundir
    files = set(os.listdir(rundir))
    joblog = read(rundir, "JobLog.fault_job")
    assert FINISHED in run.stderr
    headline = "Caught error in plugin StageProbe during %s: RuntimeError: %s" % (
        stage, failure_text(stage))
    assert headline in run.stderr

    # the report has the probe's failure, once per process that ran the stage
    failures = [(task, result) for name, task, result in plugin_entries(run)
                if name == "StageProbe"]
    processes = set(FAULT_TASKS) if stage.endswith("_task") else {None}
    assert sorted(task or "" for task, _ in failures) == sorted(task or "" for task in processes)
    for _, result in failures:
        assert result["__result__"] == "errored" and result["reason"] == PLUGIN_ERROR
        assert failure_text(stage) in result["data"][0]
    # the tasks' and the job's results say so, in the report and in the e-mail
    assert sorted(run.task_results()) == ([(taskid, task_result) for taskid in FAULT_TASKS]
                                          if job_ran else [])
    assert run.mail["Subject"] == "Kovra Report - job: fault_job by: %s, !!! exceptions " \
        "occurred in Tarpo plugins !!!" % getpass.getuser()
    assert "    Result       : %s" % job_result in run.body.splitlines()
    # one line per failed process, in the order they reported, after the job's own sections
    where = ["task %s: " % task for task in FAULT_TASKS] if stage.endswith("_task") else [""]
    _, section, lines = run.body.rpartition(banner(PLUGIN_FAILURE_TITLE))
    assert section and sorted(lines.splitlines()) == [prefix + headline for prefix in where]
    if task_result == "blocked":
        assert "    Blocked    : 2" in run.body.splitlines()

    # what the stage rules allow: the other plugins' outputs of the stages that ran
    assert BRINGUP_FILES <= files
    assert probe("pre_job", "fault_job") in joblog
    assert ("Starting task execution: one" in joblog) == job_ran
    for taskid in FAULT_TASKS:
        tasklog = os.path.join(rundir, "TaskLog." + taskid)
        assert os.path.exists(tasklog) == job_ran
        if job_ran:
            text = read(tasklog)
            assert probe("pre_task", taskid) in text
            assert ("Starting section " in text) == (stage != "pre_task")
            assert (probe("post_task", taskid) in text) == post_task_ran
    # the post-job stage: result files, teardown, link and scratch directory removed
    assert ({"grelt.xml", "report.html", "TaskLog.fault_job.html", "rerun.results"} <= files) \
        == post_job_ran
    assert ("Topology demo-dynamic torn down" in joblog) == post_job_ran
    assert os.path.lexists(link_of(rundir, "fault_job")) != post_job_ran
    assert ("taskresults" in files) != post_job_ran
