"""A job run under bad bytes and forced ends, from the command line to the report e-mail: no
failure read as a pass, no e-mail lost, no task process outliving the run."""
import os

import pytest

from e2e_support import REPO, banner, dead

PASSING = os.path.join(REPO, "examples", "scripts", "passing.py")
FINISHED = "Job finished. Wrapping up..."
REPLACED = "\ufffd\ufffd"


def lines(run):
    return run.body.splitlines()


def unfinished(taskid, status):
    return "Task '%s' process ended before it finished its execution (%s)." % (taskid, status)


# the task id, as the job file gives it and as the e-mail shows it; whether it ignores SIGTERM
@pytest.mark.parametrize("taskid, shown, ignore_term, status", [
    ("sleeper", "sleeper", False, "killed by signal 15 (SIGTERM)"),
    ("sleeper", "sleeper", True, "killed by signal 9 (SIGKILL)"),
    ("dev\udcff\udcfe", "dev" + REPLACED, False, "killed by signal 15 (SIGTERM)"),
])
def test_dangling_task_is_ended_and_counts_as_failed(kovra, sleeper, taskid, shown, ignore_term,
                                                     status):
    job, pidfile = sleeper(taskid=taskid, ignore_term=ignore_term)
    run = kovra(job)
    assert run.returncode == 1, run.stderr
    task_pid, child_pid = map(int, open(pidfile).read().split())
    assert dead(task_pid) and dead(child_pid)
    body = run.body
    assert "    - %s: " % shown in body and "These tasks have been forcifully terminated. " in body
    assert banner("!!! Exception in Task - %s !!!" % shown) + unfinished(shown, status) in body
    assert "Total Tasks    : 1 (1 failed to run)" in lines(run)
    assert FINISHED in run.stderr


def test_ctrl_c_to_the_process_group_while_main_waits(interrupted):
    run = interrupted(os.killpg)
    body = run.body
    assert banner("Execution Interrupted") + "Jobfile aborted due to Ctrl+C input" in body
    assert banner("!!! Exception in Task - sleeper !!!") in body
    assert "Total Tasks    : 1 (1 failed to run)" in lines(run)
    assert "    Result       : ERRORED" in lines(run)


def test_job_file_with_an_undecodable_name(kovra, write, workdir):
    write("plain_job.py", "def main(runtime):\n    runtime.tasks.run(%r)\n" % PASSING)
    name = os.path.join(os.fsencode(workdir), b"job\xff\xfe.py")
    os.rename(os.path.join(workdir, "plain_job.py"), name)
    run = kovra(name.decode("utf-8", "surrogateescape"))
    assert run.returncode == 0, run.stderr
    assert run.mail["Subject"].startswith("Kovra Report - job: job%s by: " % REPLACED)
    assert "    Name         : job%s" % REPLACED in lines(run)
    assert "    Result       : PASSED" in lines(run)


@pytest.mark.parametrize("then, result, status", [
    ("raise RuntimeError('device said \\udcff after two tasks')", "ERRORED", 1),
    ("return", "PASSED", 0),
])
def test_job_result_of_a_main_that_raised_after_passing_tasks(kovra, write, then, result,
                                                              status):
    job = write("two_then.py", """\
        def main(runtime):
            runtime.tasks.run(%r)
            runtime.tasks.run(%r)
            %s
    """ % (PASSING, PASSING, then))
    run = kovra(job)
    assert run.returncode == status, run.stderr
    assert "    Result       : %s" % result in lines(run)
    assert "    Passed     : 6" in lines(run)
    if result == "ERRORED":
        assert "RuntimeError: device said \ufffd after two tasks" in run.body
