"""Rerun, retry and replay as a user meets them: `kovra run job` twice, the second run fed
with the first one's results (a file, the run's archive, a download); retries of a flaky
test case; replay fields from the environment in the report."""
import os
import shutil
import types

import pytest
import yaml

PASSWORD = "pa55-W0rd"

# Each section leaves "ran: <id>" in the task log.
GOOD = """\
import logging
from kovra.zelnic import Testcase
log = logging.getLogger(__name__)
def common_setup():
    log.info("ran: common_setup")
class tc_one(Testcase):
    def test_it(self):
        log.info("ran: tc_one")
"""

BAD = """\
import logging
from kovra.zelnic import Testcase
log = logging.getLogger(__name__)
def common_setup():
    log.info("ran: common_setup")
class tc_pass(Testcase):
    def test_it(self):
        log.info("ran: tc_pass")
class tc_fail(Testcase):
    def test_it(self):
        log.info("ran: tc_fail")
        assert False, "still broken"
class tc_after(Testcase):
    def test_it(self):
        log.info("ran: tc_after")
def common_cleanup():
    log.info("ran: common_cleanup")
"""

JOB = """\
def main(runtime):
    runtime.tasks.run({good!r}, taskid="good")
    runtime.tasks.run({bad!r}, taskid="bad")
"""

# fails on its first attempt, passes on the next (the counter file counts attempts)
FLAKY = """\
from kovra.zelnic import Testcase
COUNTER = {counter!r}
class tc_flaky(Testcase):
    def test_it(self):
        with open(COUNTER, "a") as stream:
            stream.write("x")
        with open(COUNTER) as stream:
            assert len(stream.read()) > 1, "first attempt fails"
"""


def ran(run, taskid):
    path = os.path.join(run.rundir, "TaskLog." + taskid)
    if not os.path.exists(path):
        return None
    with open(path) as stream:
        return [line.rsplit("ran: ", 1)[1] for line in stream.read().splitlines()
                if "ran: " in line]


def sections(task):
    return [(s["fields"]["id"], s["result"]["__result__"] if isinstance(s["result"], dict)
             else s["result"]) for s in task["sections"]]


@pytest.fixture
def first_run(kovra, write, workdir, tmp_path):
    """The first run of a job whose "good" task passes and whose "bad" task fails; its
    results file and archive are kept outside the run directory, which is then removed."""
    good, bad = write("good.py", GOOD), write("bad.py", BAD)
    job = write("job.py", JOB.format(good=good, bad=bad))
    run = kovra(job, "--no-mail")
    assert run.returncode == 1, run.stderr  # the "bad" task fails
    results = tmp_path / "rerun.results"
    shutil.copy(os.path.join(run.rundir, "rerun.results"), results)
    archive = tmp_path / "previous-run.zip"
    shutil.copy(os.path.join(workdir, "archive", "run.zip"), archive)
    shutil.rmtree(run.rundir)
    return types.SimpleNamespace(job=job, results=results, archive=archive, good=good, bad=bad)


def test_first_run_writes_the_results_file(first_run):
    text = first_run.results.read_text()
    assert text.startswith("# rerun.results file that contains the information of each task")
    assert yaml.safe_load(text) == {
        "bad": {"commonCleanup": {"name": "common_cleanup", "result": "PASSED"},
                "commonSetup": {"name": "common_setup", "result": "PASSED"},
                "testcases": [{"name": "tc_pass", "result": "PASSED"},
                              {"name": "tc_fail", "result": "FAILED"},
                              {"name": "tc_after", "result": "PASSED"}],
                "testscript": first_run.bad},
        "good": {"commonSetup": {"name": "common_setup", "result": "PASSED"},
                 "testcases": [{"name": "tc_one", "result": "PASSED"}],
                 "testscript": first_run.good}}


@pytest.mark.parametrize("source", ["file", "archive", "http"])
def test_second_run_reruns_only_the_failed_test_cases(kovra, first_run, http_files, source):
    job, results, archive = first_run.job, first_run.results, first_run.archive
    if source == "file":
        value = str(results)
    elif source == "archive":
        value = str(archive)
    else:
        base, files = http_files
        files["/rerun.results"] = results.read_bytes()
        value = base + "/rerun.results"
    run = kovra(job, "--no-mail", "--rerun-file", value)
    assert run.returncode == 1, run.stderr

    tasks = {t["fields"]["id"]: t for t in run.report()["tasks"]}
    assert list(tasks) == ["bad"]
    assert sections(tasks["bad"]) == [("common_setup", "passed"), ("tc_fail", "failed"),
                                      ("common_cleanup", "passed")]
    assert ran(run, "bad") == ["common_setup", "tc_fail", "common_cleanup"]
    assert ran(run, "good") is None
    assert "good does not meet rerun conditions. Therefore, it will be skipped." in run.stderr
    with open(os.path.join(run.rundir, "rerun.input.yaml")) as stream:
        assert yaml.safe_load(stream) == yaml.safe_load(results.read_text())
    # this run's own results hold what it ran
    with open(os.path.join(run.rundir, "rerun.results")) as stream:
        assert list(yaml.safe_load(stream)) == ["bad"]


def test_address_with_a_password_is_not_used_nor_shown(kovra, first_run, http_files):
    job, results = first_run.job, first_run.results
    base, files = http_files
    files["/secret.results"] = results.read_bytes()
    address = base.replace("://", "://admin:%s@" % PASSWORD) + "/secret.results"
    run = kovra(job, "--no-mail", "--rerun-file", address)
    assert run.returncode == 1, run.stderr
    shown = base + "/secret.results"
    assert "Unable to fetch/read rerun from address %s." % shown in run.stderr
    assert "Everything will run." in run.stderr
    assert sorted(t["fields"]["id"] for t in run.report()["tasks"]) == ["bad", "good"]
    assert "--rerun-file 'http://***@" in run.report()["suite"]["fields"]["cli"]
    for name in os.listdir(run.rundir):
        with open(os.path.join(run.rundir, name), "rb") as stream:
            assert PASSWORD.encode() not in stream.read(), name
    assert PASSWORD not in run.stderr + run.stdout


def test_retried_test_case(kovra, write, workdir):
    counter = os.path.join(workdir, "attempts")
    script = write("flaky.py", FLAKY.format(counter=counter))
    job = write("flaky_job.py", "def main(runtime):\n    runtime.tasks.run(%r, taskid='flaky')\n"
                % script)
    run = kovra(job, "--no-mail", "--retry", "retries=2", "retry_wait=0")
    assert run.returncode == 0, run.stderr
    [task] = run.report()["tasks"]
    assert sections(task) == [("tc_flaky", "failed"), ("tc_flaky.retry-1", "passed")]
    with open(counter) as stream:
        assert stream.read() == "xx"
    with open(os.path.join(run.rundir, "rerun.results")) as stream:
        assert yaml.safe_load(stream)["flaky"]["testcases"] == [
            {"name": "tc_flaky", "result": "PASSED"}]


def test_replay_fields_in_the_report(kovra, write, monkeypatch):
    for name in list(os.environ):
        if "_REQUEST_ITEM_ID" in name:
            monkeypatch.delenv(name)
    monkeypatch.setenv("CI_REQUEST_ITEM_ID", "req-42")
    monkeypatch.setenv("meta", "ssr_sanity=suite-7,ssr_source_id=src-9,instance_url=http://ci/1")
    job = write("replay_job.py", "def main(runtime):\n    runtime.tasks.run(%r, taskid='t')\n"
                % write("good.py", GOOD))
    run = kovra(job, "--no-mail")
    assert run.returncode == 0, run.stderr
    extra = run.report()["suite"]["extra"]
    assert {k: extra.get(k) for k in ("request_id", "backend", "suite_id", "source_id",
                                      "instance_url")} == {
        "request_id": "req-42", "backend": "ci", "suite_id": "suite-7", "source_id": "src-9",
        "instance_url": "http://ci/1"}
