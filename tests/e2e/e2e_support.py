"""What the end-to-end tests share: paths, the SMTP inbox, the view of a finished run and
the process checks."""
import email
import email.policy
import json
import os
import pty
import select
import socket
import subprocess
import time
import xml.etree.ElementTree as ET

import psutil
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PYTHON = "/usr/bin/python3"
RUN_TIMEOUT = 120
NOBODY = 65534


class Inbox:
    """aiosmtpd handler keeping every message it receives."""

    def __init__(self):
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        self.messages.append(email.message_from_bytes(envelope.content,
                                                      policy=email.policy.default))
        return "250 OK"


def banner(title):
    """A mail section's title as the report e-mail shows it."""
    line = "=" * (len(title) + 4)
    return "%s\n  %s\n%s\n" % (line, title, line)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Run:
    """One finished `kovra run job`: its status, output, run directory and e-mails."""

    def __init__(self, process, stdout, stderr, rundir, inbox):
        self.returncode = process.returncode
        self.stdout, self.stderr = stdout, stderr
        self.rundir = rundir
        self.mails = list(inbox.messages)

    @property
    def mail(self):
        assert len(self.mails) == 1, self.stderr
        return self.mails[0]

    @property
    def body(self):
        return self.mail.get_body(("plain",)).get_content().replace("\r\n", "\n")

    def summary(self):
        root = ET.parse(os.path.join(self.rundir, "ResultsSummary.xml")).getroot()
        return {child.tag: child.text for child in root}

    def task_results(self):
        root = ET.parse(os.path.join(self.rundir, "ResultsDetails.xml")).getroot()
        return [(task.get("id"), task.get("result")) for task in root.iter("task")]

    def report(self):
        with open(os.path.join(self.rundir, "results.json")) as stream:
            return json.load(stream)


def _leftovers(session):
    """Live processes of the run's session (zombies are dead: PID 1 here does not reap)."""
    found = []
    for proc in psutil.process_iter(["pid", "status"]):
        try:
            if os.getsid(proc.pid) == session and proc.info["status"] != psutil.STATUS_ZOMBIE:
                found.append(proc)
        except (ProcessLookupError, PermissionError, psutil.Error):
            pass
    return found


def assert_no_process_left(session, spare=()):
    """Within 5 s no live process is left in the session, but the pids in `spare`."""
    gone, alive = psutil.wait_procs([p for p in _leftovers(session) if p.pid not in spare],
                                    timeout=5)
    alive = [p for p in alive if p.is_running() and p.status() != psutil.STATUS_ZOMBIE]
    assert not alive, "processes left behind: %s" % [(p.pid, p.name()) for p in alive]


def dead(pid):
    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


def wait_for_file(path, process, timeout=60):
    """Waits until a file the job's test script writes holds a line; fails if the run ends."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as stream:
                text = stream.read()
            if text.endswith("\n"):
                return text.split()
        if process.poll() is not None:
            pytest.fail("the run ended early:\n%s" % process.stderr.read())
        time.sleep(0.05)
    pytest.fail("%s did not appear" % path)


def read_until(master, text, deadline):
    output = b""
    while text not in output:
        assert time.monotonic() < deadline, output.decode(errors="replace")
        if select.select([master], [], [], 1)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the terminal's last user is gone
                chunk = b""
            assert chunk, output.decode(errors="replace")
            output += chunk


# A login shell's part on a hang-up: it leads the terminal's session, passes SIGHUP on to its
# job and ends, so the kernel hangs up the terminal's foreground group, the job's, at the
# same time. The job runs under a reaper, which outlives the shell.
LOGIN_SHELL = ["sh", "-c", 'exec 3<&0; %s "$@" <&3 3<&- & trap "kill -HUP $!; exit 129" HUP; wait'
               % "tini -s --", "sh"]


def run_and_close_the_terminal(command, env, cwd):
    """Runs `command` under a login shell in a new terminal, closes the terminal's master side
    once the job runs, and waits for the shell."""
    master, slave = pty.openpty()
    try:
        process = subprocess.Popen(["setsid", "--ctty"] + LOGIN_SHELL + command, stdin=slave,
                                   stdout=slave, stderr=slave, env=env, cwd=cwd)
    finally:
        os.close(slave)
    try:
        read_until(master, b"JOB-RUNNING", time.monotonic() + RUN_TIMEOUT)
    finally:
        os.close(master)
    process.wait(timeout=RUN_TIMEOUT)
    return process
