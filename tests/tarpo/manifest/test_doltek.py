"""The manifest signal relay as a program: its argument forms, the pipe messages, the process
group, the exit status, and the interactive relay in a real terminal."""
import os
import resource
import select
import signal
import subprocess
import sys

import psutil
import pytest

from kovra.tarpo.manifest import _doltek

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from manifest_pty import group_exists, run_in_pty, scenario_main, wait_for  # noqa: E402

PROGRAM = os.path.dirname(_doltek.__file__)


def relay_command(*args):
    return [sys.executable, PROGRAM, *map(str, args)]


def write_job(directory, text):
    job = os.path.join(str(directory), "job.sh")
    with open(job, "w") as stream:
        stream.write(text)
    return job


def read_within(fd, timeout):
    """One byte, b"" at end of file, or None when nothing came in time."""
    if not select.select([fd], [], [], timeout)[0]:
        return None
    return os.read(fd, 1)


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def pending_sigint():
    """The child starts as the supervisor starts the relay: SIGINT blocked, and here one pending."""
    no_core()
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    os.kill(os.getpid(), signal.SIGINT)


def start_relay(mode, directory, job_text, preexec_fn=no_core, **popen):
    """Starts a relay on hand-made pipes; returns (process, notification read end, command write
    end or None)."""
    job = write_job(directory, job_text)
    read_end, write_end = os.pipe()
    if mode == "noninteractive":
        process = subprocess.Popen(relay_command("--start-process-group", job, write_end),
                                   pass_fds=(write_end,), cwd=str(directory),
                                   preexec_fn=preexec_fn, **popen)
        os.close(write_end)
        return process, read_end, None
    command_read, command_write = os.pipe()
    process = subprocess.Popen(relay_command(job, write_end, command_read),
                               pass_fds=(write_end, command_read), cwd=str(directory),
                               preexec_fn=preexec_fn, **popen)
    os.close(write_end)
    os.close(command_read)
    return process, read_end, command_write


def run_relay(mode, directory, job_text, **kwargs):
    """Runs a job to its end; returns (return code, notification bytes, stderr)."""
    process, notifications, commands = start_relay(mode, directory, job_text,
                                                   stderr=subprocess.PIPE, **kwargs)
    try:
        first = read_within(notifications, 10)
        if commands is not None and first == _doltek.READY:
            os.write(commands, _doltek.START)
        stderr = process.communicate(timeout=30)[1]
        rest = b""
        while (byte := read_within(notifications, 0)):
            rest += byte
        return process.returncode, (first or b"") + rest, stderr.decode()
    finally:
        os.close(notifications)
        if commands is not None:
            os.close(commands)


MODES = ["noninteractive", "interactive"]


def test_module_defines_the_messages_and_touches_nothing():
    # a fresh interpreter: no other test's handlers, modules or children are in the way
    code = ("import signal, sys, psutil; before = {s: signal.getsignal(s) for s in"
            " signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP}};"
            " from kovra.tarpo.manifest import _doltek as d;"
            " assert before == {s: signal.getsignal(s) for s in before};"
            " assert psutil.Process().children() == [];"
            " assert not any(m.startswith('kovra') and m != d.__name__ and m not in"
            " ('kovra', 'kovra.tarpo', 'kovra.tarpo.manifest') for m in sys.modules);"
            " print(d.READY, d.SIGINT_RECEIVED, d.FORWARD_SIGINT, d.FORWARD_SIGTERM, d.START)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["b'R'", "b'I'", "b'I'", "b'T'", "b'S'"]
    assert [n for n in vars(_doltek) if n.isupper()] == [
        "READY", "SIGINT_RECEIVED", "FORWARD_SIGINT", "FORWARD_SIGTERM", "START"]
    assert _doltek.__doc__.startswith(
        "Launch manifest job process groups and relay terminal interrupts.")


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("job, expected", [
    ("exit 0", 0),
    ("exit 3", 3),
    ("kill -TERM $$", -signal.SIGTERM),
    ("kill -INT $$", -signal.SIGINT),
    ("kill -SEGV $$", -signal.SIGSEGV),
    ("kill -KILL $$", -signal.SIGKILL),
])
def test_exit_status_comes_back(tmp_path, mode, job, expected):
    returncode, notifications, stderr = run_relay(mode, tmp_path, job + "\n")
    assert (returncode, notifications) == (expected, _doltek.READY), stderr


@pytest.mark.parametrize("mode", MODES)
def test_group_is_the_relays_and_the_job_process_is_in_it(tmp_path, mode):
    process, notifications, commands = start_relay(mode, tmp_path, "exit 0\n")
    try:
        assert read_within(notifications, 10) == _doltek.READY
        assert os.getpgid(process.pid) == process.pid
        members = psutil.Process(process.pid).children()
        if mode == "interactive":
            assert [m.status() for m in members] == [psutil.STATUS_STOPPED]
            assert [os.getpgid(m.pid) for m in members] == [process.pid]
            assert members[0].cmdline()[1:3] == [PROGRAM, "--start-job"]
            assert sorted(int(fd) for fd in os.listdir("/proc/%d/fd" % members[0].pid)) == [0, 1, 2]
            os.write(commands, _doltek.START)
        assert process.wait(timeout=30) == 0
        assert read_within(notifications, 10) == b""
    finally:
        os.close(notifications)
        if commands is not None:
            os.close(commands)


@pytest.mark.parametrize("mode", MODES)
def test_sigint_pending_from_the_start_is_discarded(tmp_path, mode):
    returncode, notifications, stderr = run_relay(mode, tmp_path, "sleep 0.2; exit 5\n",
                                                  preexec_fn=pending_sigint)
    assert (returncode, notifications) == (5, _doltek.READY), stderr


@pytest.mark.parametrize("mode", MODES)
def test_bash_missing_gives_1_after_ready(tmp_path, mode):
    env = dict(os.environ, PATH=str(tmp_path))
    returncode, notifications, stderr = run_relay(mode, tmp_path, "exit 0\n", env=env)
    assert (returncode, notifications) == (1, _doltek.READY)
    assert "FileNotFoundError" in stderr and "bash" in stderr


@pytest.mark.parametrize("mode", MODES)
def test_broken_pipe_is_quiet_in_the_job(tmp_path, mode):
    returncode, _, stderr = run_relay(mode, tmp_path, "yes | head -1 >/dev/null\n"
                                      "exit ${PIPESTATUS[0]}\n")
    assert (returncode, stderr) == (128 + signal.SIGPIPE, "")


@pytest.mark.parametrize("args", [
    [],
    ["--start-job"],
    ["--start-process-group", "JOB"],
    ["--start-process-group", "JOB", "x"],
    ["JOB", "3"],
    ["JOB", "x", "4"],
])
def test_bad_arguments_give_1_and_start_nothing(tmp_path, args):
    job = write_job(tmp_path, "touch ran\n")
    out = subprocess.run(relay_command(*[job if a == "JOB" else a for a in args]),
                         cwd=str(tmp_path), capture_output=True, text=True, timeout=30)
    assert out.returncode == 1
    assert "Traceback" in out.stderr
    assert not (tmp_path / "ran").exists()


def test_exit_with_returncode_hands_back_a_plain_code():
    assert (_doltek._exit_with_returncode(0), _doltek._exit_with_returncode(returncode=3)) == (0, 3)


# ---------------------------------------------------------------- in a terminal

def test_commands_and_reports(tmp_path):
    result, _ = run_in_pty(__file__, "commands", tmp_path)
    assert result == {
        "first": "R", "started": True,
        "report_of_forwarded_sigint": None, "job_got": ["INT", "TERM"],
        "report_of_outside_sigint": "I", "alive_after_sigterm": True,
        "returncode_at_eof": -9, "group_gone": True,
    }


def scenario_commands(directory):
    # A byte that is no command and START, both before READY: kept, and carried out in order.
    process, notifications, commands = start_relay("interactive", directory,
                                                   "trap 'echo INT >> got' INT\n"
                                                   "trap 'echo TERM >> got' TERM\n"
                                                   "touch started\n"
                                                   "while :; do sleep 0.05; done\n")
    os.write(commands, b"x" + _doltek.START)
    result = {"first": read_within(notifications, 10).decode()}
    got = os.path.join(directory, "got")
    result["started"] = wait_for(lambda: os.path.exists(os.path.join(directory, "started")))

    def job_got():
        return open(got).read().split() if os.path.exists(got) else []

    os.write(commands, _doltek.FORWARD_SIGINT)
    wait_for(lambda: job_got() == ["INT"])
    report = read_within(notifications, 0.5)
    result["report_of_forwarded_sigint"] = report.decode() if report is not None else None
    os.kill(process.pid, signal.SIGINT)
    result["report_of_outside_sigint"] = (read_within(notifications, 10) or b"").decode()
    os.write(commands, _doltek.FORWARD_SIGTERM)
    wait_for(lambda: job_got() == ["INT", "TERM"])
    result["job_got"] = job_got()
    result["alive_after_sigterm"] = process.poll() is None
    os.close(commands)
    result["returncode_at_eof"] = process.wait(timeout=10)
    result["group_gone"] = wait_for(lambda: not group_exists(process.pid))
    return result


def test_ctrl_z_does_not_freeze_and_ctrl_c_ends_the_job(tmp_path):
    result, output = run_in_pty(__file__, "ctrl_z", tmp_path,
                                keys=[("JOB-RUNNING", 1, b"\x1a"), ("tick", 3, b"\x03")])
    assert result == {"returncode": -signal.SIGINT, "notifications": "RI"}, output


def scenario_ctrl_z(directory):
    process, notifications, commands = start_relay("interactive", directory,
                                                   "echo JOB-RUNNING\n"
                                                   "while :; do sleep 0.05; echo tick; done\n")
    received = read_within(notifications, 10)
    hand_over(process)
    os.write(commands, _doltek.START)
    while (byte := read_within(notifications, 30)):
        received += byte
    return {"returncode": process.wait(timeout=10), "notifications": received.decode()}


def test_sigint_before_start_ends_the_job_process(tmp_path):
    result, _ = run_in_pty(__file__, "sigint_before_start", tmp_path)
    assert result == {"stopped_at_ready": True, "returncode": -signal.SIGINT, "bash_ran": False}


def scenario_sigint_before_start(directory):
    process, notifications, commands = start_relay("interactive", directory, "touch ran\n")
    assert read_within(notifications, 10) == _doltek.READY
    job = psutil.Process(process.pid).children()[0]
    result = {"stopped_at_ready": job.status() == psutil.STATUS_STOPPED}
    hand_over(process)
    os.kill(job.pid, signal.SIGINT)
    os.write(commands, _doltek.START)
    result["returncode"] = process.wait(timeout=10)
    result["bash_ran"] = os.path.exists(os.path.join(directory, "ran"))
    return result


def hand_over(process):
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(0, process.pid)


if __name__ == "__main__":
    scenario_main(globals())
