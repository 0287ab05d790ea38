"""`kovra run manifest` hung up: a SIGHUP to the supervisor ends the job as SIGTERM does (not
under nohup), and a terminal that goes away while the job runs leaves no job process."""
import importlib.util
import os
import signal

import psutil
import pytest

from e2e_support import (RUN_TIMEOUT, assert_no_process_left, run_and_close_the_terminal,
                          wait_for_file)

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("kovra.tarpo.manifest._korvel") is None,
    reason="the manifest supervisor is not built")

REAPER = ("tini", "-s", "--")


def finish(process):
    process.communicate(timeout=RUN_TIMEOUT)
    assert_no_process_left(process.pid)
    return process.returncode


def supervisor_of(pid):
    """The parent of the job's group leader, the relay."""
    return psutil.Process(os.getpgid(pid)).ppid()


def test_a_hang_up_of_the_supervisor_ends_the_jobs_group(manifest_run, job, workdir):
    manifest = job("hangup", """\
        #!/bin/bash
        sleep 300 &
        echo "$$ $!" > job.pids.tmp && mv job.pids.tmp job.pids
        wait
    """)
    process = manifest_run(manifest, wrapper=REAPER)
    shell, sleeper = map(int, wait_for_file(os.path.join(workdir, "job.pids"), process))
    os.kill(supervisor_of(shell), signal.SIGHUP)
    # SIGTERM went to the whole group, the background sleep too; the job's script died of it,
    # and the run the same way (a hang-up would give 128 + SIGHUP)
    assert finish(process) == 128 + signal.SIGTERM


def test_under_nohup_a_hang_up_leaves_the_job_running(manifest_run, job, workdir):
    manifest = job("nohup", """\
        #!/bin/bash
        echo "$$" > job.pids.tmp && mv job.pids.tmp job.pids
        while [ ! -e release ]; do sleep 0.05; done
        exit 4
    """)
    process = manifest_run(manifest, wrapper=REAPER + ("nohup",))
    [shell] = map(int, wait_for_file(os.path.join(workdir, "job.pids"), process))
    os.kill(supervisor_of(shell), signal.SIGHUP)
    open(os.path.join(workdir, "release"), "w").close()
    assert finish(process) == 4


def test_a_closed_terminal_leaves_no_job_process(kovra_bin, job, workdir):
    job("terminal", """\
        #!/bin/bash
        sleep 300 &
        echo JOB-RUNNING
        wait
    """)
    # the whole job ignores SIGHUP: the job script's bash and all it starts
    manifest = os.path.join(workdir, "nohangup.yaml")
    with open(manifest, "w") as stream:
        stream.write("command: trap '' HUP; ./command.sh\n")
    env = dict(os.environ, PATH=os.path.dirname(kovra_bin) + os.pathsep + os.environ["PATH"])
    env.pop("PYTHONPATH", None)
    for _ in range(20):
        process = run_and_close_the_terminal([kovra_bin, "run", "manifest", manifest], env,
                                             workdir)
        assert_no_process_left(process.pid)
