"""`kovra run job` ended from outside: SIGTERM to the runner alone ends the run as an exit
request, and a runner killed outright takes what it forked along."""
import json
import os
import signal

import psutil
import pytest

from e2e_rundir_plugins import plugins_with
from e2e_sigterm_plugins import STAGE_ENV
from e2e_support import REPO, RUN_TIMEOUT, assert_no_process_left, wait_for_file

REAPER = ("tini", "-s", "--")
PASSING = os.path.join(REPO, "examples", "scripts", "passing.py")
KINDS = ("ignores", "child", "plain")
WAIT = "[task.wait() for task in tasks]"

# A task that keeps running on SIGTERM (and tells its runner, which is then ending its tasks),
# one with a child of its own, one plain; each writes its pids, then stays.
SCRIPT = """\
import os
import signal
import subprocess
import time


def common_setup(section, kind, pidfile):
    pids = [os.getpid()]
    if kind == "ignores":
        signal.signal(signal.SIGTERM, lambda *_: os.kill(os.getppid(), signal.SIGTERM))
    if kind == "child":
        pids.append(subprocess.Popen(["sleep", "300"]).pid)
    with open(pidfile + ".tmp", "w") as stream:
        stream.write(" ".join(map(str, pids)) + "\\n")
    os.rename(pidfile + ".tmp", pidfile)
    time.sleep(300)
"""

JOB = """\
import os
import time


def main(runtime):
    pidfiles = [os.path.join({directory!r}, kind + ".pids") for kind in {kinds!r}]
    tasks = [runtime.tasks.Task({script!r}, taskid=kind, kind=kind, pidfile=pidfile)
             for kind, pidfile in zip({kinds!r}, pidfiles)]
    for task in tasks:
        task.start()
    deadline = time.monotonic() + 60
    while not all(map(os.path.exists, pidfiles)) and time.monotonic() < deadline:
        time.sleep(0.05)
    {then}
"""


@pytest.fixture
def three_tasks(write, workdir):
    """three_tasks(then) writes the job of the three tasks; returns (job file, pid files)."""
    def job(then):
        script = write("stays.py", SCRIPT)
        pidfiles = {kind: os.path.join(workdir, kind + ".pids") for kind in KINDS}
        return write("three.py", JOB.format(directory=workdir, kinds=KINDS, script=script,
                                            then=then)), pidfiles
    return job


def pids_of(pidfiles, process):
    return {kind: [int(pid) for pid in wait_for_file(path, process)]
            for kind, path in pidfiles.items()}


def runner_of(pids):
    return psutil.Process(pids["plain"][0]).ppid()


def assert_ended_as_exit_request(run, workdir):
    assert run.returncode == 143, run.stderr
    assert "SIGTERM received: ending the run" in run.stderr
    assert os.path.isfile(os.path.join(workdir, "archive", "run.zip"))
    assert run.mails == []


@pytest.mark.parametrize("sent_by, then", [
    ("the test, while main waits", WAIT),
    # main returns at once: the task that keeps running sends it while the runner ends it
    ("a task, during the dangling-task clean-up", "return"),
])
def test_sigterm_to_the_runner_alone_ends_the_run(kovra, three_tasks, workdir, sent_by, then):
    job, pidfiles = three_tasks(then)
    process = kovra.start(job, wrapper=REAPER)
    if then == WAIT:
        os.kill(runner_of(pids_of(pidfiles, process)), signal.SIGTERM)
    run = kovra.finish(process, timeout=15 if then == WAIT else RUN_TIMEOUT)
    assert_ended_as_exit_request(run, workdir)
    tasks = {task["fields"]["id"]: task for task in run.report()["tasks"]}
    for kind in KINDS:
        forced = "Task '%s' process ended before it finished its execution (killed by signal " % kind
        result = tasks[kind]["result"]
        assert result["__result__"] == "errored" and result["reason"].startswith(forced), result
        assert result["reason"] in tasks[kind]["details"]


def test_runner_killed_outright_takes_its_forks_along(kovra, three_tasks):
    job, pidfiles = three_tasks(WAIT)
    process = kovra.start(job, wrapper=REAPER)
    pids = pids_of(pidfiles, process)
    runner = psutil.Process(runner_of(pids))
    # the synchronisation manager, the report server and the three tasks
    assert len(runner.children()) == 5
    runner.kill()
    process.wait(timeout=RUN_TIMEOUT)    # the reaper ends with the runner
    own_child = pids["child"][1]     # the test script's: outside the rule
    try:
        assert_no_process_left(process.pid, spare={own_child})
    finally:
        os.kill(own_child, signal.SIGKILL)


@pytest.fixture
def sigterm_in(kovra, config, write):
    """Runs a one-task job whose plugin sends the runner SIGTERM in `stage`."""
    job = write("one.py", "def main(runtime):\n    runtime.tasks.run(%r, taskid='ok')\n" % PASSING)

    def run(stage, *words, env=None):
        configuration = config(tarpo={"plugins": ["e2e_sigterm_plugins:SigtermPlugin"]
                                      + plugins_with()})
        return kovra(job, *words, configuration=configuration, wrapper=REAPER,
                     env=dict(env or {}, **{STAGE_ENV: stage}))
    return run


@pytest.mark.parametrize("stage, task_ran", [("pre_job", False), ("post_job", True)])
def test_sigterm_in_a_job_stage_ends_the_run_the_same_way(sigterm_in, workdir, stage, task_ran):
    run = sigterm_in(stage)
    assert_ended_as_exit_request(run, workdir)
    assert os.path.exists(os.path.join(run.rundir, "TaskLog.ok")) is task_ran


def test_the_viewer_still_takes_over_after_a_sigterm_in_the_post_job_stage(
        sigterm_in, kovra_bin, workdir, tmp_path):
    record = tmp_path / "viewer.jsonl"
    run = sigterm_in("post_job", "--liveview", "--liveview-keepalive",
                     env={"KOVRA_LOGVIEW_RECORD": str(record),
                          "PATH": os.path.dirname(kovra_bin) + os.pathsep + os.environ["PATH"]})
    assert run.returncode == 0, run.stderr         # the viewer's status, not the runner's
    assert "SIGTERM received: ending the run" in run.stderr
    assert run.mails == []
    archive = json.loads(record.read_text().splitlines()[-1])   # the live one may not have come
    assert archive[:2] == ["--archive", os.path.join(workdir, "archive", "run.zip")]
