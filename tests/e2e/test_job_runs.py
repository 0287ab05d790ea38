"""One job run from the command line to the report e-mail: `kovra run job` in a child process,
mail to a local SMTP server."""
import getpass
import os

import pytest

from e2e_support import REPO, banner, dead
from e2e_plugins import POST_JOB_MARKER
from kovra.tarpo.main import PLUGIN_FAILURE_TITLE

DEMO_JOB = os.path.join(REPO, "examples", "demo_job.py")
PASSING = os.path.join(REPO, "examples", "scripts", "passing.py")
FINISHED = "Job finished. Wrapping up..."
EXCEPTION = "!!! Exception Occurred !!!"
DANGLING = "!!! Dangling Tasks Detected !!!"

def test_demo_job_passing_failing_and_erroring_tasks(kovra):
    run = kovra(DEMO_JOB)
    assert run.returncode == 1, run.stderr  # a task failed, one errored
    # the first two run side by side: the report has them in the order they started
    assert dict(run.task_results()) == {"passing": "passed", "failing": "failed",
                                        "erroring": "errored"}
    summary = run.summary()
    assert (summary["passed"], summary["failed"], summary["errored"], summary["total"]) == \
        ("4", "1", "1", "6")
    for name in ("passing", "failing", "erroring"):
        assert os.path.getsize(os.path.join(run.rundir, "TaskLog." + name)) > 0
    assert run.report()["suite"]["fields"]["name"] == "demo_job"

    user = getpass.getuser()
    assert run.mail["Subject"] == \
        "Kovra Report - job: demo_job by: %s, total: 6 (P:4, PX:0, F:1 ...)" % user
    assert run.mail["To"] == "%s@example.com" % user
    body = run.body
    assert body.startswith(banner("Tarpo Report"))
    for line in ("    Name         : demo_job", "    Result       : ERRORED",
                 "    Passed     : 4", "    Failed     : 1",
                 "    Errored    : 1", "    TOTAL      : 6", "Success Rate   : 66.67 %"):
        assert line in body.splitlines()
    assert "\nTotal Tasks    : 3 " in body
    assert "!!!" not in body
    assert FINISHED in run.stderr
    # the job's own lines, in order, with the tasks between the two rules
    lines = run.stderr.splitlines()
    job = [(i, line.split(" INFO kovra.tarpo.job: ", 1)[1]) for i, line in enumerate(lines)
           if " INFO kovra.tarpo.job: " in line]
    assert [text for _, text in job] == ["Starting job run: demo_job",
                                         "Calbo directory: " + run.rundir, "-" * 80, "-" * 80,
                                         FINISHED]
    tasks = [i for i, line in enumerate(lines) if " kovra.tarpo.tasks: " in line]
    assert job[2][0] < min(tasks) and max(tasks) < job[3][0]
    # a task process's own closing line comes after its post-task log hooks, which leave
    # the system's records of that process no handler: the last line is the main process's
    assert "erroring" in lines[max(tasks)]


def test_task_errors_with_one_task_id_keep_both_sections(kovra, write):
    # a harness keyword that clashes with the task's own makes the task process fail
    job = write("dup_job.py", """\
        def main(runtime):
            for _ in range(2):
                runtime.tasks.run(%r, taskid="dup", reporter="clash")
    """ % PASSING)
    run = kovra(job)
    assert run.returncode == 1, run.stderr  # though the tasks reported nothing
    body = run.body
    first = body.index(banner("!!! Exception in Task - dup !!!"))
    second = body.index(banner("!!! Exception in Task - dup (2) !!!"))
    assert first < second < body.index(banner("Tarpo Report"))
    assert body.count("multiple values for keyword argument 'reporter'") == 2


@pytest.mark.parametrize("source, text", [
    ("X = 1\n", "Jobfile 'broken' did not define main()."),
    ("def main(:\n    pass\n", "SyntaxError"),
    ("def main():\n    raise ValueError('broken on purpose')\n",
     "ValueError: broken on purpose"),
], ids=["no-main", "syntax-error", "main-raises"])
def test_job_file_errors(kovra, write, source, text):
    job = write("broken.py", source)
    run = kovra(job)
    assert run.returncode == 1, run.stderr
    body = run.body
    assert body.count(EXCEPTION) == 1
    section = body[body.index(banner(EXCEPTION)):body.index(banner("Tarpo Report"))]
    assert ("Caught error in jobfile '%s':\n\n" % job) in section and text in section
    # the run goes on to its clean-up: reporter stopped, summary pulled, post-job stage; no
    # task ran, and the job file did not complete
    assert "    Result       : ERRORED" in body.splitlines()
    assert os.path.exists(os.path.join(run.rundir, "results.json"))
    assert FINISHED in run.stderr


def test_dangling_task_is_terminated(kovra, sleeper):
    job, pidfile = sleeper()
    run = kovra(job)
    assert run.returncode == 1, run.stderr
    task_pid, child_pid = map(int, open(pidfile).read().split())
    assert dead(task_pid) and dead(child_pid)
    body = run.body
    assert banner(DANGLING) + "The following dangling tasks have been found:\n" \
        "    - sleeper: %s\n\nThese tasks have been forcifully terminated. " \
        "Did you forget to call task.wait()?" % os.path.join(os.path.dirname(job), "sleeper.py") \
        in body
    assert EXCEPTION not in body and FINISHED in run.stderr


def test_sigint_while_the_job_file_runs(interrupted):
    run = interrupted(os.kill)
    body = run.body
    assert body.index(banner(DANGLING)) < body.index(banner("Execution Interrupted")) \
        < body.index(banner("Tarpo Report"))
    assert banner("Execution Interrupted") + "Jobfile aborted due to Ctrl+C input" in body
    assert "    - sleeper: " in body
    assert "Ctrl+C keyboard interrupt detected..." in run.stderr
    assert os.path.exists(os.path.join(run.rundir, "results.json"))
    assert FINISHED in run.stderr


def test_sys_exit_in_main_cleans_up_then_exits(kovra, sleeper):
    job, pidfile = sleeper(then="sys.exit(3)")
    run = kovra(job)
    assert run.returncode == 3, run.stderr
    task_pid, child_pid = map(int, open(pidfile).read().split())
    assert dead(task_pid) and dead(child_pid)
    assert "The following dangling tasks have been found:" in run.stderr
    assert FINISHED not in run.stderr
    assert run.mails == []  # an exit request passes the mail bot


def test_failing_pre_job_hook(kovra, write, config, workdir):
    marker = os.path.join(workdir, "imported")
    job = write("job.py", """\
        open(%r, "w").close()

        def main():
            pass
    """ % marker)
    run = kovra(job, configuration=config(
        tarpo={"plugins": ["e2e_plugins:FailingPreJobPlugin"]}))
    assert run.returncode == 1, run.stderr
    assert "pre-job hook failed on purpose" in run.stderr
    assert not os.path.exists(marker)
    assert not os.path.exists(os.path.join(run.rundir, POST_JOB_MARKER))
    body = run.body
    # no section of the job's own, the plugin's failure last
    plugin_section = banner(PLUGIN_FAILURE_TITLE) + "Caught error in plugin FailingPreJobPlugin " \
        "during pre_job: RuntimeError: pre-job hook failed on purpose\n"
    assert body.endswith(plugin_section) and "!!!" not in body[:-len(plugin_section)]
    # the summary was still pulled; the job never ran
    assert "    Result       : ERRORED" in body.splitlines()
    assert "    Start time   : None" not in body.splitlines()
    assert run.stderr.index("Job finished. Wrapping up...") > run.stderr.index("pre-job hook")


def test_missing_job_file(kovra):
    run = kovra("nothere.py")
    assert run.returncode == 2
    assert run.stderr.startswith("usage: kovra run job")
    assert "kovra run job: error: The provided jobfile 'nothere.py' does not exist.\n" \
        in run.stderr
    assert run.mails == []


def test_unreadable_job_file(kovra, write):
    write("locked.py", "def main():\n    pass\n", mode=0)
    run = kovra("locked.py", as_nobody=True)
    assert run.returncode == 2, run.stderr
    assert run.stderr.startswith("usage: kovra run job")
    assert "kovra run job: error: Jobfile 'locked.py' cannot be read: invalid permissions\n" \
        in run.stderr
    assert run.mails == []


def test_malformed_meta_is_a_usage_error(kovra, write):
    write("fine.py", "def main():\n    pass\n")
    run = kovra("fine.py", "--meta", "not_a_mapping")
    assert run.returncode == 2, run.stderr
    assert "kovra run job: error: " in run.stderr and "not_a_mapping" in run.stderr
    assert "Traceback" not in run.stderr
    assert run.mails == []


def test_malformed_testbed_file_is_named_on_the_error_line_and_in_the_mail(kovra, write):
    testbed = write("testbed.yaml", "devices:\n  r1: {os: x\n  r2: [\n")
    run = kovra(write("fine.py", "def main():\n    pass\n"), "--testbed-file", testbed)
    assert run.returncode == 1, run.stderr
    last = 'in "%s", line 3, column 5' % testbed      # the YAML error's own last line
    prefix = "Caught error in plugin TestbedPlugin during pre_job: yaml.parser.ParserError: "
    with open(os.path.join(run.rundir, "JobLog.fine"), errors="replace") as stream:
        joblog = stream.read()
    for log in (run.stderr, joblog):
        [line] = [line for line in log.splitlines() if " ERROR " in line]
        headline = line.split(" ERROR kovra.tarpo.plugins.bases: ", 1)[1]
        assert headline.startswith(prefix) and headline.endswith(last), headline
    assert run.mail["Subject"].endswith("!!! exceptions occurred in Tarpo plugins !!!")
    assert run.body.endswith(banner(PLUGIN_FAILURE_TITLE) + headline + "\n")
