"""Whole runs with the testbed and run-directory plugins, and with the CI-build run
information."""
import glob
import os
import zipfile

import pytest

from e2e_support import REPO
from e2e_rundir_plugins import plugins_with

DEMO_TESTBED = os.path.join(REPO, "examples", "testbed.yaml")
PASSING = os.path.join(REPO, "examples", "scripts", "passing.py")
ZELTIK = "kovra.tarpo.calbo.zeltik:ZeltikCalbo"

PROBE = """\
import logging
import os

log = logging.getLogger(__name__)


def common_setup(section, testbed, runtime):
    directory = runtime.directory
    link = os.path.join(os.path.dirname(directory), runtime.job.name)
    log.info("device %s alias %s", testbed.devices["r1"].name, testbed.devices["r1"].alias)
    log.info("link resolves: %s", os.path.islink(link) and os.path.samefile(link, directory))
    log.info("static copy: %s", os.path.isfile(os.path.join(directory, "testbed.static.yaml")))
    log.info("taskresults: %s", os.path.isdir(os.path.join(directory, "taskresults")))
"""


def test_testbed_link_and_scratch_during_the_run(kovra, write):
    script = write("probe.py", PROBE)
    job = write("labjob.py", "def main(runtime):\n    runtime.tasks.run(%r, taskid='probe')\n"
                % script)
    run = kovra(job, "--testbed-file", DEMO_TESTBED)
    assert run.returncode == 0, run.stderr
    assert dict(run.task_results()) == {"probe": "passed"}
    with open(os.path.join(run.rundir, "TaskLog.probe")) as stream:
        text = stream.read()
    for line in ("device r1 alias edge", "link resolves: True", "static copy: True",
                 "taskresults: True"):
        assert line in text
    with open(os.path.join(run.rundir, "testbed.static.yaml")) as stream, \
            open(DEMO_TESTBED) as original:
        assert stream.read() == original.read()
    assert run.report()["suite"]["fields"]["testbed"] == "demo"
    # gone after the job
    assert not os.path.lexists(os.path.join(os.path.dirname(run.rundir), "labjob"))
    assert not os.path.lexists(os.path.join(run.rundir, "taskresults"))


@pytest.fixture
def ci_job(write, tmp_path):
    """A job of one passing task, and the private directory for temporary files of its run."""
    temp = tmp_path / "tmp"
    temp.mkdir()
    return write("cijob.py", "def main(runtime):\n    runtime.tasks.run(%r, taskid='ok')\n"
                 % PASSING), temp


def test_ci_build_archive_file_outside_and_no_temporary_directory_left(kovra, config, ci_job,
                                                                       tmp_path):
    job, temp = ci_job
    archive = tmp_path / "keep" / "ci-run.zip"
    run = kovra(job, "--testbed-file", DEMO_TESTBED, "--archive-file", str(archive),
                configuration=config(tarpo={"calbo_class": ZELTIK}), calbo_dir=False,
                env={"TMPDIR": str(temp)})
    assert run.returncode == 0, run.stderr
    [calbo_dir] = [line.split("Calbo directory: ", 1)[1] for line in run.stderr.splitlines()
                   if "Calbo directory: " in line]
    assert glob.fnmatch.fnmatch(calbo_dir, str(temp / "tarpo_*" / "calbo"))
    with zipfile.ZipFile(archive) as members:
        names = set(members.namelist())
    assert {"JobLog.cijob", "TaskLog.ok", "testbed.static.yaml", "results.json"} <= names
    assert os.listdir(temp) == []


def test_ci_build_without_archive_keeps_the_directory_until_the_end(kovra, config, ci_job,
                                                                   tmp_path):
    job, temp = ci_job
    probe = tmp_path / "probe"
    configuration = config(tarpo={"calbo_class": ZELTIK,
                                  "plugins": plugins_with("TempdirProbe")})
    run = kovra(job, "--no-archive", configuration=configuration, calbo_dir=False,
                env={"TMPDIR": str(temp), "TEMPDIR_PROBE": str(probe)})
    assert run.returncode == 0, run.stderr
    name, present = probe.read_text().split()
    assert os.path.dirname(name) == str(temp) and present == "True"   # after cleanup()
    assert os.listdir(temp) == []                                     # gone with the runner
