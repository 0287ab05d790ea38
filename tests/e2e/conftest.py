"""End-to-end fixtures: the kovra program in a child process, a local SMTP server."""
import os
import signal
import subprocess
import tempfile
import textwrap

import pytest
import yaml
from aiosmtpd.controller import Controller

from e2e_support import (HERE, NOBODY, PYTHON, REPO, RUN_TIMEOUT, Inbox, Run, dead, free_port,
                         assert_no_process_left, wait_for_file)


@pytest.fixture(scope="session")
def smtp_server():
    inbox = Inbox()
    controller = Controller(inbox, hostname="127.0.0.1", port=free_port())
    controller.start()
    yield controller, inbox
    controller.stop()


@pytest.fixture
def inbox(smtp_server):
    _, inbox = smtp_server
    inbox.messages.clear()
    return inbox


@pytest.fixture(scope="session")
def kovra_bin(tmp_path_factory):
    """bin/kovra made from its template as the build makes it, so the test runs the program a
    user runs, whether or not `make` made it yet."""
    with open(os.path.join(REPO, "bin", "kovra.in")) as stream:
        text = stream.read().replace("@PYTHON3@", PYTHON).replace("@ROOT@", REPO)
    # In this tree's build directory, not the temporary one: the program must last the whole
    # session, and the temporary directory is shared with every other run and its clean-ups.
    build = os.path.join(REPO, "build")
    os.makedirs(build, exist_ok=True)
    directory = tempfile.mkdtemp(prefix="e2e-bin-", dir=build)
    os.chmod(directory, 0o755)  # the unreadable-file case runs as another user
    path = os.path.join(directory, "kovra")
    with open(path, "w") as stream:
        stream.write(text)
    os.chmod(path, 0o755)
    yield path
    os.unlink(path)
    os.rmdir(directory)


@pytest.fixture
def workdir(tmp_path):
    """The run's working directory; anybody may write it (one case runs as nobody)."""
    directory = tempfile.mkdtemp(prefix="kovra-e2e-")
    os.chmod(directory, 0o777)
    yield directory
    subprocess.run(["rm", "-rf", directory], check=False)


@pytest.fixture
def config(workdir, smtp_server):
    """Writes the run's configuration file: mail to the local SMTP server, plus `extra`."""
    controller, _ = smtp_server

    def write(**extra):
        content = {"email": {"smtp": {"host": "127.0.0.1", "port": controller.port,
                                      "timeout": 10},
                             "default_domain": "example.com"}}
        content.update(extra)
        path = os.path.join(workdir, "kovra.yaml")
        with open(path, "w") as stream:
            yaml.safe_dump(content, stream)
        os.chmod(path, 0o644)
        return path
    return write


@pytest.fixture
def write(workdir):
    """Writes a file of the test (job file, test script) into the working directory."""
    def write(name, text, mode=0o644):
        path = os.path.join(workdir, name)
        with open(path, "w") as stream:
            stream.write(textwrap.dedent(text))
        os.chmod(path, mode)
        return path
    return write


@pytest.fixture
def kovra(kovra_bin, workdir, config, inbox):
    """Starts `kovra run job WORDS... --kovra-configuration FILE` in its own session.
    `start(...)` returns the process; `finish(process)` waits for it and returns a `Run`."""
    started = []

    def start(*words, configuration=None, as_nobody=False, calbo_dir=True, env=None, wrapper=(),
              cwd=None):
        """`calbo_dir` False leaves the run-information directory to the run-information
        class; `env` adds variables; `wrapper` goes first (a reaper: "tini", "-s", "--");
        `cwd` replaces the working directory."""
        configuration = configuration or config()
        rundir = os.path.join(workdir, "run")
        # the test-only extension modules (plugins among them) live in the build tree
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.path.join(REPO, "build", "test_modules")]),
                   **(env or {}))
        preexec = None
        if as_nobody and os.getuid() == 0:
            env.update(USER="nobody", LOGNAME="nobody", HOME=workdir)

            def preexec():
                os.setgid(NOBODY)
                os.setgroups([])
                os.setuid(NOBODY)
        process = subprocess.Popen(
            list(wrapper) + [kovra_bin, "run", "job"] + list(words)
            + ["--kovra-configuration", configuration]
            + (["--calbo-dir", rundir] if calbo_dir else []),
            cwd=cwd or workdir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            start_new_session=True, preexec_fn=preexec)
        process.rundir = rundir if calbo_dir else None
        started.append(process)
        return process

    def finish(process, timeout=RUN_TIMEOUT):
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            stdout, stderr = process.communicate()
            pytest.fail("kovra run job did not end within %s s:\n%s" % (timeout, stderr))
        assert_no_process_left(process.pid)
        return Run(process, stdout, stderr, process.rundir, inbox)

    def run(*words, **options):
        return finish(start(*words, **options))

    run.start, run.finish = start, finish
    yield run
    for process in started:  # nothing outlives a failed test
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        process.wait()


# A test script that starts a child of its own, ignores SIGTERM when asked, tells both pids,
# then stays.
SLEEPER = """\
import os
import signal
import subprocess
import time

PIDFILE = {pidfile!r}


def common_setup(section):
    child = subprocess.Popen(["sleep", "300"])
    if {ignore_term!r}:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    with open(PIDFILE + ".tmp", "w") as stream:
        stream.write("%d %d\\n" % (os.getpid(), child.pid))
    os.rename(PIDFILE + ".tmp", PIDFILE)
    time.sleep(300)
"""

# A job file that starts the sleeper as task `{taskid}`, waits until it runs, then does
# `{then}`.
SLEEPER_JOB = """\
import os
import sys
import time


def main(runtime):
    task = runtime.tasks.Task({script!r}, taskid={taskid!r})
    task.start()
    deadline = time.monotonic() + 60
    while not os.path.exists({pidfile!r}) and time.monotonic() < deadline:
        time.sleep(0.05)
    {then}
"""


@pytest.fixture
def sleeper(write, workdir):
    """sleeper(then, taskid, ignore_term) writes a job file around the sleeper script;
    returns (job file, pid file)."""
    pidfile = os.path.join(workdir, "sleeper.pids")

    def job(then="return", taskid="sleeper", ignore_term=False):
        script = write("sleeper.py", SLEEPER.format(pidfile=pidfile, ignore_term=ignore_term))
        return write("sleeper_job.py", SLEEPER_JOB.format(
            script=script, taskid=taskid, pidfile=pidfile, then=then)), pidfile
    return job


@pytest.fixture
def interrupted(kovra, sleeper):
    """interrupted(kill): the run of a job whose main waits for the sleeper task, `kill(pid,
    SIGINT)` sent to the runner once the task runs; the run ended with 130, both processes gone."""
    def run(kill):
        job, pidfile = sleeper(then="task.wait()")
        process = kovra.start(job)
        task_pid, child_pid = map(int, wait_for_file(pidfile, process))
        kill(process.pid, signal.SIGINT)
        ended = kovra.finish(process)
        assert ended.returncode == 130, ended.stderr
        assert dead(task_pid) and dead(child_pid)
        return ended
    return run


@pytest.fixture
def manifest_run(kovra_bin, workdir):
    """Starts `kovra run manifest WORDS...` in its own session, bin/ first on PATH."""
    env = dict(os.environ, PATH=os.path.dirname(kovra_bin) + os.pathsep + os.environ["PATH"])
    env.pop("PYTHONPATH", None)
    started = []

    def start(*words, wrapper=(), **options):
        """`wrapper` goes first (a reaper: "tini", "-s", "--")."""
        options.setdefault("stdin", subprocess.DEVNULL)
        options.setdefault("stdout", subprocess.PIPE)
        options.setdefault("stderr", subprocess.PIPE)
        process = subprocess.Popen(list(wrapper) + [kovra_bin, "run", "manifest"] + list(words),
                                   cwd=workdir, env=env, start_new_session=True, **options)
        started.append(process)
        return process
    yield start
    for process in started:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        process.wait()


@pytest.fixture
def job(workdir):
    """Writes a manifest `name`.yaml whose command is the bash script `command`."""
    def write(name, command, manifest="", **files):
        for file_name, text in dict(files, **{"command.sh": command}).items():
            path = os.path.join(workdir, file_name)
            with open(path, "w") as stream:
                stream.write(textwrap.dedent(text))
            os.chmod(path, 0o755)
        path = os.path.join(workdir, name + ".yaml")
        with open(path, "w") as stream:
            stream.write("command: ./command.sh\n" + textwrap.dedent(manifest))
        return path
    return write
