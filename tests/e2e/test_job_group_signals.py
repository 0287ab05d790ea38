"""`kovra run job` ended by a signal to its whole process group (GNU `timeout`, a hang-up, the
manifest supervisor, CI aborts): the run ends as an exit request with its report whole; an
ignored signal lets it run on; what the job file forks itself is left alone."""
import hashlib
import os
import signal
import time

import psutil
import pytest

from e2e_rundir_plugins import plugins_with
from e2e_sigterm_plugins import STAGE_ENV
from e2e_support import (RUN_TIMEOUT, Run, assert_no_process_left, dead, run_and_close_the_terminal,
                          wait_for_file)

REAPER = ("tini", "-s", "--")
REPORT_FILES = ("results.json", "ResultsSummary.xml", "ResultsDetails.xml")

# A task that tells its pid, then sleeps until the file `release` appears.
SCRIPT = """\
import os
import time


def common_setup(section, pidfile, release):
    with open(pidfile + ".tmp", "w") as stream:
        stream.write("%d\\n" % os.getpid())
    os.rename(pidfile + ".tmp", pidfile)
    while not os.path.exists(release):
        time.sleep(0.05)
"""

JOB = """\
import os
import time


def main(runtime):
    task = runtime.tasks.Task({script!r}, taskid="sleeper", pidfile={pidfile!r},
                              release={release!r})
    task.start()
    while not os.path.exists({pidfile!r}) and task.is_alive():
        time.sleep(0.05)
    print("JOB-RUNNING", flush=True)
    task.wait()
"""


@pytest.fixture
def sleeping_job(write, workdir):
    """The job file of one task that sleeps until released; returns (job, pid file, release)."""
    pidfile = os.path.join(workdir, "task.pid")
    release = os.path.join(workdir, "release")
    script = write("sleeps.py", SCRIPT)
    return write("sleeping.py", JOB.format(script=script, pidfile=pidfile, release=release)), \
        pidfile, release


def assert_report_whole(rundir, workdir, archive="run.zip"):
    for name in REPORT_FILES:
        assert os.path.isfile(os.path.join(rundir, name)), name
    assert not os.path.exists(os.path.join(rundir, "report.sock"))
    assert os.path.isfile(os.path.join(workdir, "archive", archive))


def assert_ended_by(run, signum, workdir):
    assert run.returncode == 128 + signum, run.stderr
    assert "%s received: ending the run" % signal.Signals(signum).name in run.stderr
    assert "Traceback" not in run.stderr, run.stderr
    assert run.mails == []
    assert_report_whole(run.rundir, workdir)
    [task] = run.report()["tasks"]
    assert task["result"]["__result__"] == "errored", task["result"]
    assert "killed by signal %d" % signum in task["result"]["reason"]


def run_group(process):
    """The process group of the run: the reaper puts its child into a group of its own."""
    return os.getpgid(psutil.Process(process.pid).children()[0].pid)


def kill_group(signum):
    return lambda process: os.killpg(run_group(process), signum)


def through_timeout(process):
    # what `timeout` does when its time is up, sent now: the signal goes to the command and
    # then to the whole group
    os.kill(psutil.Process(process.pid).children()[0].pid, signal.SIGTERM)


@pytest.mark.parametrize("wrapper, send, signum", [
    (REAPER, kill_group(signal.SIGTERM), signal.SIGTERM),
    (REAPER, kill_group(signal.SIGHUP), signal.SIGHUP),
    (REAPER, kill_group(signal.SIGINT), signal.SIGINT),
    (REAPER + ("timeout", "--preserve-status", "600"), through_timeout, signal.SIGTERM),
], ids=["group SIGTERM", "group SIGHUP", "group SIGINT", "timeout"])
def test_a_group_signal_ends_the_run_with_its_report(kovra, sleeping_job, workdir, wrapper, send,
                                                     signum):
    job, pidfile, _ = sleeping_job
    process = kovra.start(job, wrapper=wrapper)
    wait_for_file(pidfile, process)
    send(process)
    run = kovra.finish(process)
    if signum == signal.SIGINT:
        # a Ctrl-C reaches the job, which ends its task and still reports
        assert run.returncode == 130, run.stderr
        assert_report_whole(run.rundir, workdir)
        return
    assert_ended_by(run, signum, workdir)


def test_a_closed_terminal_ends_the_run_with_its_report(kovra_bin, sleeping_job, config, workdir):
    """The terminal's hang-up reaches the job's group, runner included; writes to the terminal
    fail from then on, and the run's end must survive them."""
    job, _, _ = sleeping_job
    rundir = os.path.join(workdir, "run")
    shell = run_and_close_the_terminal(
        [kovra_bin, "run", "job", job, "--calbo-dir", rundir, "--kovra-configuration", config()],
        dict(os.environ, PYTHONPATH=""), workdir)
    assert_no_process_left(shell.pid)
    assert_report_whole(rundir, workdir)
    with open(os.path.join(rundir, "JobLog.sleeping"), errors="replace") as stream:
        log = stream.read()
    assert "SIGHUP received: ending the run" in log and "Traceback" not in log, log


@pytest.mark.parametrize("prefix, signum", [
    (("nohup",), signal.SIGHUP),
    (("sh", "-c", "trap '' TERM; exec \"$@\"", "sh"), signal.SIGTERM),
], ids=["SIGHUP under nohup", "ignored SIGTERM"])
def test_an_ignored_signal_lets_the_job_run_to_its_end(kovra, sleeping_job, workdir, prefix,
                                                       signum):
    job, pidfile, release = sleeping_job
    process = kovra.start(job, wrapper=REAPER + prefix)
    wait_for_file(pidfile, process)
    os.killpg(run_group(process), signum)
    open(release, "w").close()
    run = kovra.finish(process)
    assert run.returncode == 0, run.stderr
    assert "ending the run" not in run.stderr
    assert run.report()["tasks"][0]["result"]["__result__"] == "passed"
    assert_report_whole(run.rundir, workdir)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_a_signal_to_the_manifest_supervisor_ends_the_job_as_sigterm(
        manifest_run, sleeping_job, config, inbox, workdir, signum):
    job, pidfile, _ = sleeping_job
    manifest = os.path.join(workdir, "sleeping.yaml")
    with open(manifest, "w") as stream:
        stream.write("{}\n")
    rundir = os.path.join(workdir, "run")
    process = manifest_run(manifest, "--calbo-dir", rundir, "--kovra-configuration", config(),
                           wrapper=REAPER, text=True)
    wait_for_file(pidfile, process)
    supervisor = psutil.Process(os.getpgid(int(open(pidfile).read()))).ppid()
    os.kill(supervisor, signum)
    stdout, stderr = process.communicate(timeout=RUN_TIMEOUT)
    assert_no_process_left(process.pid)
    # the supervisor forwards a hang-up to the job's group as SIGTERM
    assert_ended_by(Run(process, stdout, stderr, rundir, inbox), signal.SIGTERM, workdir)


# The job file forks a child of its own and starts one with a preexec_fn; both tell their pids.
FORKING_JOB = """\
import os
import subprocess
import time


def main(runtime):
    child = os.fork()
    if child == 0:
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        time.sleep(300)
        os._exit(0)
    started = subprocess.Popen(["sleep", "300"], preexec_fn=lambda: None,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open({pids!r}, "w") as stream:
        stream.write("%d %d\\n" % (child, started.pid))
    runtime.tasks.run({script!r}, taskid="ok")
"""


def test_what_the_job_file_forks_outlives_a_normal_end(kovra, write, workdir):
    pids = os.path.join(workdir, "own.pids")
    passing = write("passing.py", "def common_setup(section):\n    pass\n")
    process = kovra.start(write("forking.py", FORKING_JOB.format(pids=pids, script=passing)))
    stdout, stderr = process.communicate(timeout=RUN_TIMEOUT)
    assert os.path.exists(pids), stderr
    own = [int(pid) for pid in open(pids).read().split()]
    try:
        assert process.returncode == 0, stderr
        time.sleep(0.2)     # a parent-death signal would have come at the runner's exit
        assert not any(map(dead, own)), [psutil.Process(pid).status() for pid in own]
    finally:
        for pid in own:
            os.kill(pid, signal.SIGKILL)


def tree_digest(directory):
    found = {}
    for root, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as stream:
                found[os.path.relpath(path, directory)] = hashlib.sha256(stream.read()).hexdigest()
    return found


def test_a_run_that_never_starts_leaves_an_existing_run_directory_as_it_was(kovra, write, workdir):
    passing = write("passing.py", "def common_setup(section):\n    pass\n")
    job = write("one.py", "def main(runtime):\n    runtime.tasks.run(%r, taskid='ok')\n" % passing)
    first = kovra(job, "--no-archive")
    assert first.returncode == 0, first.stderr
    before = tree_digest(first.rundir)
    assert set(REPORT_FILES) <= set(before)
    again = kovra(os.path.join(workdir, "nope.py"), "--no-archive")
    assert again.returncode == 2, again.stderr
    assert tree_digest(first.rundir) == before


def test_a_sigterm_while_the_plugins_are_made_leaves_nothing(kovra, config, sleeping_job, workdir):
    job, _, _ = sleeping_job
    configuration = config(tarpo={"plugins": ["e2e_sigterm_plugins:SigtermWhenMade"]
                                  + plugins_with()})
    run = kovra(job, configuration=configuration, wrapper=REAPER, env={STAGE_ENV: "made"})
    assert run.returncode == 143, run.stderr
    assert "SIGTERM received: ending the run" in run.stderr
    assert "Traceback" not in run.stderr, run.stderr
    assert not os.path.exists(run.rundir)
    assert not os.path.exists(os.path.join(workdir, "archive", "run.zip"))
    assert run.mails == []
