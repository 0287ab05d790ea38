"""`kovra run manifest` as a user runs it: the job script through the relay and the
supervisor, its exit status, SIGINT, and the terminal in a pseudo-terminal."""
import fcntl
import importlib.util
import os
import pty
import select
import shutil
import signal
import subprocess
import termios
import textwrap
import time

import pytest

from e2e_support import PYTHON, REPO, RUN_TIMEOUT, assert_no_process_left, wait_for_file

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("kovra.tarpo.manifest._korvel") is None,
    reason="the manifest supervisor is not built")

ZERO = {"passed": 0, "aborted": 0, "passx": 0, "failed": 0, "blocked": 0, "skipped": 0,
        "errored": 0, "unknown": 0, "never_ran": 0}


def finish(process):
    stdout, stderr = process.communicate(timeout=RUN_TIMEOUT)
    assert_no_process_left(process.pid)
    return stdout.decode(), stderr.decode()


def listing(top):
    return sorted(os.path.relpath(os.path.join(root, name), top)
                  for root, dirs, files in os.walk(top) for name in dirs + files)


def test_demo_manifest_runs_the_demo_job(manifest_run, workdir):
    from kovra.tarpo.fimbly import file_contains_str, get_results_summary
    # a copy of examples/ that holds an earlier run, as the README's own command leaves it
    examples = os.path.join(workdir, "examples")
    shutil.copytree(os.path.join(REPO, "examples"), examples,
                    ignore=shutil.ignore_patterns("runinfo", "archive", "__pycache__"))
    earlier = "demo_job.2027Jan01_10:00:00"
    os.makedirs(os.path.join(examples, "runinfo", earlier))
    os.makedirs(os.path.join(examples, "archive"))
    for path in (os.path.join("runinfo", earlier, "JobLog.demo_job"),
                 os.path.join("archive", earlier + ".zip")):
        with open(os.path.join(examples, path), "w") as stream:
            stream.write("earlier run\n")
    before = {top: listing(os.path.join(examples, top)) for top in ("runinfo", "archive")}
    rundir = os.path.join(workdir, "run")
    process = manifest_run(os.path.join(examples, "demo_job.yaml"), "--calbo-dir", rundir,
                           "--no-archive")
    stdout, stderr = finish(process)
    assert process.returncode == 1, stderr  # the job's status: a task failed, one errored
    assert get_results_summary(os.path.join(rundir, "ResultsSummary.xml")) == \
        dict(ZERO, passed=4, failed=1, errored=1)
    assert file_contains_str(os.path.join(rundir, "TaskLog.passing"), "r2 answers")
    # the run went to the directory it was given: the earlier one is as it was
    assert {top: listing(os.path.join(examples, top)) for top in ("runinfo", "archive")} == before


def test_the_job_s_exit_status_is_the_run_s(manifest_run, job):
    manifest = job("exits", """\
        #!/bin/bash
        echo "args: $*" >&2
        exit 3
    """, manifest="arguments: {x: 1}\n")
    process = manifest_run(manifest, "--", "a b", "c;d")
    _, stderr = finish(process)
    assert process.returncode == 3
    assert "args: exits.py --x 1 a b c;d" in stderr


def test_sigint_ends_the_job_and_the_run(manifest_run, job, workdir):
    pidfile = os.path.join(workdir, "job.pid")
    manifest = job("sleeper", """\
        #!/bin/bash
        echo "$PPID $$" > job.pid.tmp && mv job.pid.tmp job.pid
        exec sleep 300
    """)
    process = manifest_run(manifest)
    shell, sleeper = map(int, wait_for_file(pidfile, process))
    started = time.monotonic()
    process.send_signal(signal.SIGINT)
    _, stderr = finish(process)
    assert time.monotonic() - started < 30
    # the job's shell ended by the forwarded SIGINT; the run ends the same way
    assert process.returncode == -signal.SIGINT, stderr
    for pid in (shell, sleeper):
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)


# Runs the command in the terminal's foreground group, then tells whether that group got
# the terminal back.
IN_TERMINAL = textwrap.dedent("""
    import os, subprocess, sys
    code = subprocess.call(sys.argv[1:])
    print("after: code %d, terminal back %s" % (code, os.tcgetpgrp(0) == os.getpgrp()),
          flush=True)
""")


def _controlling_terminal():
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def test_in_a_terminal_the_job_gets_it_and_gives_it_back(kovra_bin, manifest_run, job):
    manifest = job("interactive", """\
        #!/bin/bash
        read -r line
        echo "job read: $line"
        /usr/bin/python3 -c 'import os; print("job has the terminal:",
                                               os.tcgetpgrp(0) == os.getpgrp())'
        exit 5
    """)
    master, slave = pty.openpty()
    try:
        process = subprocess.Popen(
            [PYTHON, "-c", IN_TERMINAL, kovra_bin, "run", "manifest", manifest],
            stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
            preexec_fn=_controlling_terminal,
            env=dict(os.environ, PATH=os.path.dirname(kovra_bin) + os.pathsep
                     + os.environ["PATH"]))
        os.close(slave)
        slave = None
        os.write(master, b"hello\n")
        output = b""
        deadline = time.monotonic() + RUN_TIMEOUT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if not ready:
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: every process of the terminal is gone
                break
            if not chunk:
                break
            output += chunk
        assert process.wait(timeout=RUN_TIMEOUT) == 0
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    text = output.decode(errors="replace").replace("\r\n", "\n")
    assert "job read: hello\n" in text
    assert "job has the terminal: True\n" in text
    assert "after: code 5, terminal back True\n" in text
    assert_no_process_left(process.pid)


def test_an_environment_name_with_shell_text_runs_nothing(manifest_run, job, workdir):
    manifest = job("evil", """\
        #!/bin/bash
        touch ran
    """, manifest='runtimes: {system: {environment: {"a;touch evil;b": "1"}}}\n')
    process = manifest_run(manifest)
    _, stderr = finish(process)
    assert process.returncode == 2
    assert "kovra run manifest: error: Environment variable name 'a;touch evil;b' is not a " \
        "shell identifier" in stderr
    assert not os.path.exists(os.path.join(workdir, "ran"))
    assert not os.path.exists(os.path.join(workdir, "evil"))
