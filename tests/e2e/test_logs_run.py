"""Whole runs read back: the job log, the task logs, the screen and warnings in the log."""
import os
import re

from e2e_rundir_plugins import plugins_with

TASKS = ["t%d" % n for n in range(4)]
LINES = 150

SCRIPT = """\
import logging
import warnings

system = logging.getLogger("kovra.tarpo.e2e_writer")
own = logging.getLogger(__name__)


def common_setup(section, uid):
    for i in range(%d):
        system.info("system line %%s %%d", uid, i)
        own.info("own line %%s %%d", uid, i)
    warnings.warn("task warning %%s" %% uid, UserWarning)
""" % LINES

JOB = """\
import logging
import warnings

log = logging.getLogger("kovra.tarpo.e2e_job")


def main(runtime):
    log.info("job main says hello")
    warnings.warn("job warning", UserWarning)
    warnings.warn("job deprecation", DeprecationWarning)
    tasks = [runtime.tasks.Task(%r, taskid=name) for name in %r]
    for task in tasks:
        task.start()
    for task in tasks:
        task.wait(max_runtime=120)
"""


def lines_of(path):
    with open(path, errors="replace") as stream:
        return stream.read().splitlines()


def count(lines, pattern):
    found = {}
    for line in lines:
        match = re.search(pattern, line)
        if match:
            found[match.group(1)] = found.get(match.group(1), 0) + 1
    return found


def test_job_log_task_logs_screen_and_warnings(kovra, write, config):
    script = write("writer.py", SCRIPT)
    job = write("nightly.py", JOB % (script, TASKS))
    run = kovra(job, configuration=config(tarpo={"plugins": plugins_with("PropagateProbe")}))
    assert run.returncode == 0, run.stderr
    every = {"%s %d" % (task, i) for task in TASKS for i in range(LINES)}

    joblog = lines_of(os.path.join(run.rundir, "JobLog.nightly"))
    # the system's records of every task process, each once, and none of the tasks' own
    system = count(joblog, r"kovra\.tarpo\.e2e_writer: system line (\S+ \d+)$")
    assert set(system) == every and set(system.values()) == {1}
    assert not [line for line in joblog if "own line" in line]
    # the main process's records
    assert sum(line.endswith("kovra.tarpo.e2e_job: job main says hello") for line in joblog) == 1
    for task in TASKS:
        assert sum(line.endswith("kovra.tarpo.tasks: Starting task execution: " + task)
                   for line in joblog) == 1
    # warnings of the main process, the deprecation one included
    assert [line for line in joblog if "py.warnings" in line and "UserWarning: job warning" in line]
    assert [line for line in joblog if "DeprecationWarning: job deprecation" in line]

    for task in TASKS:
        tasklog = lines_of(os.path.join(run.rundir, "TaskLog." + task))
        own = count(tasklog, r"kovra\.zelnic\.scripts\.writer: own line (\S+ \d+)$")
        assert own == {"%s %d" % (task, i): 1 for i in range(LINES)}
        assert not [line for line in tasklog if "system line" in line]
        assert [line for line in tasklog if "UserWarning: task warning " + task in line]
        with open(os.path.join(run.rundir, "propagate." + task)) as stream:
            assert stream.read() == "False"

    screen = count(run.stderr.splitlines(), r"kovra\.tarpo\.e2e_writer: system line (\S+ \d+)$")
    assert set(screen) == every and set(screen.values()) == {1}
