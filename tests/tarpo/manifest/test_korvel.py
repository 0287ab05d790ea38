"""The manifest supervisor: relay start-up, run_job's outcomes, the shutdown escalation, the
terminal hand-over and the clean-up, with real relays and real process groups."""
import ctypes
import json
import logging
import os
import signal
import subprocess
import sys
import types

import pytest

from kovra.tarpo.manifest import _doltek, _korvel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from manifest_pty import ROOT, group_exists, run_in_pty, scenario_main, wait_for  # noqa: E402

# Every job writes its process group id first, so the scenario can look for leftovers.
JOB_HEAD = "echo $(cut -d' ' -f5 /proc/$$/stat) > pgid\n"
LOOP = "while :; do sleep 0.05; done\n"
SIGINT_DEBUG = "PID-%d received CTRL-C (SIGINT): hit CTRL-C again to fully interrupt this process"
SIGTERM_DEBUG = "PID-%d received SIGTERM: forwarding SIGTERM to manifest job process group"
# The signals whose handlers run_job replaces and gives back.
HANDLED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def supervise(directory, job, steps=(), timeout=60, **config):
    """Runs run_job in a child process under `tini -s` with standard input /dev/null. `steps` are
    (file, signal): once `file` exists in `directory`, the signal goes to the supervisor."""
    write_config(directory, job, config)
    child = subprocess.Popen(["tini", "-s", "--", sys.executable, __file__, "supervise",
                              str(directory)], stdin=subprocess.DEVNULL,
                             env=dict(os.environ, PYTHONPATH=ROOT))
    try:
        for name, signum in steps:
            assert wait_for(lambda: os.path.exists(os.path.join(directory, name)), timeout)
            with open(os.path.join(directory, "scenario.pid")) as stream:
                os.kill(int(stream.read()), signum)
        assert child.wait(timeout=timeout) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    with open(os.path.join(directory, "result.json")) as stream:
        return json.load(stream)


def write_config(directory, job, config):
    with open(os.path.join(str(directory), "config.json"), "w") as stream:
        json.dump(dict(config, job=JOB_HEAD + job), stream)


def supervise_in_pty(directory, job, keys, **config):
    write_config(directory, job, config)
    return run_in_pty(__file__, "supervise", directory, keys)


def clean_end(result):
    """What every outcome leaves behind: handlers, descriptors, no job process."""
    return {k: result[k] for k in ("handlers_restored", "descriptors_closed", "group_gone")}


CLEAN = {"handlers_restored": True, "descriptors_closed": True, "group_gone": True}


# ---------------------------------------------------------------- non-interactive

@pytest.mark.parametrize("job, expected", [("exit 3\n", 3), ("kill -TERM $$\n", -15)])
def test_exit_status_is_the_jobs(tmp_path, job, expected):
    result = supervise(tmp_path, job)
    assert (result["returncode"], result["records"]) == (expected, [])
    assert clean_end(result) == CLEAN


def test_processes_left_by_a_normal_end_are_left_alone(tmp_path):
    result = supervise(tmp_path, "sleep 30 & echo $! > leftover\nexit 0\n")
    assert (result["returncode"], result["leftover_alive"]) == (0, True)


def test_sigint_is_forwarded_and_the_jobs_status_returned(tmp_path):
    result = supervise(tmp_path, "trap 'exit 7' INT\ntouch started\n" + LOOP,
                       steps=[("started", signal.SIGINT)])
    assert result["returncode"] == 7
    assert result["records"] == [["DEBUG", SIGINT_DEBUG % result["pid"]]]
    assert clean_end(result) == CLEAN


FORCED = "Additional %s received; sending SIGKILL to manifest process group %%d."


@pytest.mark.parametrize("traps, steps, patch, expected", [
    # A second SIGINT: SIGINT and SIGKILL to the group, with the warning.
    ("trap 'touch got-int' INT\n", [("started", signal.SIGINT), ("got-int", signal.SIGINT)], {},
     [("DEBUG", SIGINT_DEBUG), ("WARNING", FORCED % "SIGINT")]),
    # A second SIGTERM: SIGKILL.
    ("trap 'touch got-term' TERM\n", [("started", signal.SIGTERM), ("got-term", signal.SIGTERM)],
     {}, [("DEBUG", SIGTERM_DEBUG), ("WARNING", FORCED % "SIGTERM")]),
    # SIGTERM during a shutdown begun by SIGINT: forwarded, then run_job's own SIGKILL.
    ("trap 'touch got-int' INT\ntrap '' TERM\n",
     [("started", signal.SIGINT), ("got-int", signal.SIGTERM)], {},
     [("DEBUG", SIGINT_DEBUG), ("DEBUG", SIGTERM_DEBUG)]),
    # A job that ignores SIGINT: SIGKILL once the shutdown time is up.
    ("trap '' INT\n", [("started", signal.SIGINT)], {"MANIFEST_SHUTDOWN_TIMEOUT": 0.5},
     [("DEBUG", SIGINT_DEBUG), ("WARNING", "Manifest job did not exit within 0.5 seconds after "
                                           "SIGINT; sending SIGKILL to process group %d.")]),
])
def test_shutdown_escalates_to_sigkill(tmp_path, traps, steps, patch, expected):
    result = supervise(tmp_path, traps + "touch started\n" + LOOP, steps=steps, patch=patch)
    assert result["returncode"] == -signal.SIGKILL
    fill = {"DEBUG": result["pid"], "WARNING": result["pgid"]}
    assert result["records"] == [[level, text % fill[level]] for level, text in expected]
    assert clean_end(result) == CLEAN


def test_group_outliving_sigkill_raises_and_a_third_sigint_is_ignored(tmp_path):
    # A member of the job's group whose parent moved out of the group and does not reap it: the
    # group stays after SIGKILL until the scenario ends that parent.
    escape = ("python3 -c 'import os, time\n"
              "group = os.getpgrp(); os.setpgid(0, 0); child = os.fork()\n"
              "if child == 0: time.sleep(60); os._exit(0)\n"
              "os.setpgid(child, group); open(\"escaped.pid\", \"w\").write(str(os.getpid()))\n"
              "time.sleep(60)' &\n"
              "while [ ! -s escaped.pid ]; do sleep 0.02; done\n")
    result = supervise(tmp_path, "trap 'touch got-int' INT\n" + escape + "touch started\n" + LOOP,
                       steps=[("started", signal.SIGINT), ("got-int", signal.SIGINT),
                              ("warned", signal.SIGINT)],
                       patch={"MANIFEST_KILL_TIMEOUT": 2})
    assert (result["error"], result["message"], result["cause"]) == (
        "RuntimeError", "Manifest job process group %d did not exit after SIGKILL." % result["pgid"],
        "TimeoutExpired")
    assert [level for level, _ in result["records"]] == ["DEBUG", "WARNING"]
    assert clean_end(result) == CLEAN


def test_sigint_during_start_up_starts_the_shutdown_once_ready(tmp_path):
    # Forwarded at once when the relay is ready: it may hit the relay before it became bash.
    result = supervise(tmp_path, "sleep 30\n", signal_during_start=True)
    assert result["returncode"] == -signal.SIGINT
    assert result["records"] == [["DEBUG", SIGINT_DEBUG % result["pid"]]]
    assert (result["handlers_restored"], result["descriptors_closed"]) == (True, True)


def test_start_failure_restores_the_handlers(tmp_path):
    result = supervise(tmp_path, "exit 0\n", jobpath=str(tmp_path / "missing"))
    assert result["error"] == "FileNotFoundError"
    assert (result["handlers_restored"], result["descriptors_closed"]) == (True, True)


def test_raw_action_behind_a_none_handler_is_restored(tmp_path):
    result = supervise(tmp_path, "exit 4\n", none_sigterm_handler=True)
    assert (result["returncode"], result["raw_sigterm_restored"]) == (4, True)
    assert result["descriptors_closed"]


def test_clean_up_holds_under_repeated_interruptions(tmp_path):
    result = supervise(tmp_path, "exit 0\n", interrupt_clean_up=3)
    assert (result["returncode"], result["interruptions_left"]) == (0, 0)
    assert clean_end(result) == CLEAN


# ---------------------------------------------------------------- interactive

RUNNING = ("python3 -c 'import os; print(os.tcgetpgrp(0) == os.getpgrp())' > foreground\n"
           "echo JOB-RUNNING\n")


@pytest.mark.parametrize("job, keys, expected", [
    # Ctrl-C at the terminal: reported by the relay, a graceful shutdown, the job's own status.
    ("stty -echo -icanon\ntrap 'exit 5' INT\n" + RUNNING + LOOP,
     [("JOB-RUNNING", 1, b"\x03")], {"returncode": 5, "settings_back": True}),
    # Twice: forced; the terminal gets back the settings from before the job. (The second
    # Ctrl-C waits until the first was reported: two SIGINTs that reach the relay before it ran
    # its handler are one.)
    ("stty -echo -icanon\ntrap 'echo GOT-INT' INT\n" + RUNNING + LOOP,
     [("JOB-RUNNING", 1, b"\x03"), ("received CTRL-C", 1, b"\x03")],
     {"returncode": -9, "settings_back": True}),
    # SIGINT to the supervisor: forwarded through the relay.
    ("trap 'exit 6' INT\n" + RUNNING + LOOP, [("JOB-RUNNING", 1, signal.SIGINT)],
     {"returncode": 6, "settings_back": True}),
    # A job that ends by itself keeps what it set on the terminal.
    ("stty -echo\n" + RUNNING + "exit 0\n", [], {"returncode": 0, "settings_back": False}),
])
def test_interactive_job_holds_the_terminal(tmp_path, job, keys, expected):
    result, output = supervise_in_pty(tmp_path, job, keys)
    assert {k: result[k] for k in expected} == expected, output
    assert (result["job_in_foreground"], result["foreground_back"]) == (True, True)
    assert clean_end(result) == CLEAN
    warnings = [text for level, text in result["records"] if level == "WARNING"]
    assert warnings == ([FORCED % "SIGINT" % result["pgid"]] if expected["returncode"] == -9
                        else [])


# A member of the job's group that ignores SIGTERM and notes once the relay has been reaped.
SURVIVOR = ("sh -c 'trap \"\" TERM; touch survivor-ready\n"
            "while kill -0 $(cat pgid) 2>/dev/null; do sleep 0.02; done\n"
            "touch relay-gone\nwhile :; do sleep 0.05; done' &\n"
            "while [ ! -e survivor-ready ]; do sleep 0.02; done\n")
TIMED_OUT = ("Manifest job did not exit within 1 seconds after SIGTERM; sending SIGKILL to process "
             "group %d.")


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_settings_come_back_when_the_job_outlives_the_relay(tmp_path, signum):
    # bash dies of the forwarded SIGTERM, the relay ends, the graceful wait gives the terminal back
    # and the survivor is only ended by the SIGKILL after the shutdown time.
    result, output = supervise_in_pty(tmp_path, SURVIVOR + "stty -echo\n" + RUNNING + LOOP,
                                      [("JOB-RUNNING", 1, signum)],
                                      patch={"MANIFEST_SHUTDOWN_TIMEOUT": 1})
    relay_gone = (tmp_path / "relay-gone").exists()
    assert (result["returncode"], relay_gone) == (-signal.SIGTERM, True), output
    assert result["records"] == [["DEBUG", SIGTERM_DEBUG % result["pid"]],
                                 ["WARNING", TIMED_OUT % result["pgid"]]]
    assert (result["echo_on"], result["settings_back"], result["foreground_back"]) == (
        True, True, True), output
    assert clean_end(result) == CLEAN


def test_leftover_of_an_interactive_job_is_killed_with_a_warning(tmp_path):
    result, _ = supervise_in_pty(tmp_path, "sleep 30 &\necho $! > leftover\nexit 0\n", [])
    assert result["returncode"] == 0
    assert result["records"] == [[
        "WARNING", "Interactive manifest signal relay exited while the job process group was still "
                   "running; sending SIGKILL to process group %d." % result["pgid"]]]
    assert (result["leftover_alive"], result["foreground_back"]) == (False, True)
    assert clean_end(result) == CLEAN


def test_supervisor_in_the_background_runs_non_interactive(tmp_path):
    result, _ = supervise_in_pty(tmp_path, "[ $$ = $(cat pgid) ] && echo yes > bash-is-relay\n",
                                 [], background=True)
    assert (result["returncode"], result["bash_is_relay"]) == (0, True)


# ---------------------------------------------------------------- start-up and group helpers

@pytest.fixture
def fake_relay(tmp_path, monkeypatch):
    """Replaces the relay program by one whose __main__ is `body`."""
    def make(body):
        package = tmp_path / "fake_relay"
        package.mkdir()
        (package / "__main__.py").write_text("import os, sys, time\n" + body)
        monkeypatch.setattr(_korvel, "_doltek", types.SimpleNamespace(
            READY=_doltek.READY, START=_doltek.START, __file__=str(package / "__init__.so")))
        return str(tmp_path / "pid")
    return make


def open_descriptors():
    def is_open(fd):
        try:
            os.fstat(fd)
        except OSError:
            return False
        return True
    return [fd for fd in range(1024) if is_open(fd)]


@pytest.mark.parametrize("start, failure", [
    (_korvel._start_noninteractive_relay, "Non-interactive manifest signal relay did not start."),
    (_korvel._start_interactive_relay, "Interactive manifest job signal relay did not start."),
])
@pytest.mark.parametrize("body", [
    "sys.exit(1)\n",
    "os.write(int(sys.argv[-1 if sys.argv[1] == '--start-process-group' else 2]), b'I')\n"
    "time.sleep(30)\n",
    "os.setpgrp(); open('pid', 'w').write(str(os.getpid())); time.sleep(30)\n",
    "open('pid', 'w').write(str(os.getpid())); time.sleep(30)\n",
])
def test_failed_start_kills_the_relay_and_closes_everything(tmp_path, monkeypatch, fake_relay,
                                                            caplog, start, failure, body):
    pidfile = fake_relay(body)
    monkeypatch.setattr(_korvel, "MANIFEST_KILL_TIMEOUT", 0.5)
    before = open_descriptors(), signal.pthread_sigmask(signal.SIG_BLOCK, [])
    with pytest.raises(RuntimeError, match="^%s$" % failure):
        start(str(tmp_path / "job.sh"), str(tmp_path))
    assert (open_descriptors(), signal.pthread_sigmask(signal.SIG_BLOCK, [])) == before
    if os.path.exists(pidfile):
        with pytest.raises(ProcessLookupError):
            os.kill(int(open(pidfile).read()), 0)
    assert caplog.records == []


def test_interactive_start_hands_over_both_descriptors_non_blocking(tmp_path, fake_relay):
    fake_relay("os.write(int(sys.argv[2]), b'R'); os.read(int(sys.argv[3]), 1)\n")
    before = open_descriptors()
    process, notification, command = _korvel._start_interactive_relay("job.sh", str(tmp_path))
    assert (os.get_blocking(notification), os.get_blocking(command)) == (False, False)
    assert sorted(set(open_descriptors()) - set(before)) == sorted([notification, command])
    assert process.args[2:] == ["job.sh", process.args[3], process.args[4]]
    os.write(command, _doltek.START)
    assert process.wait(timeout=30) == 0
    os.close(notification)
    os.close(command)


def test_start_in_a_missing_directory_starts_nothing(tmp_path, caplog):
    before = open_descriptors()
    with pytest.raises(FileNotFoundError):
        _korvel._start_noninteractive_relay("job.sh", str(tmp_path / "missing"))
    assert (open_descriptors(), caplog.records) == (before, [])


def test_group_helpers_on_a_live_and_a_gone_group():
    process = subprocess.Popen(["sleep", "30"], process_group=0)
    assert _korvel._process_group_exists(process)
    with pytest.raises(subprocess.TimeoutExpired) as timeout:
        _korvel._wait_for_process_group(process, 0)
    assert (timeout.value.timeout, timeout.value.cmd) == (0, ["sleep", "30"])
    with pytest.raises(_korvel._ManifestInterrupt):
        _korvel._wait_for_process_group(process, 30, stop_waiting=lambda: True)
    assert _korvel._signal_process_group(process, signal.SIGKILL) is True
    assert _korvel._wait_for_process_group(process, 30) == -9
    assert (_korvel._signal_process_group(process, signal.SIGKILL),
            _korvel._process_group_exists(process)) == (False, False)
    assert _korvel._wait_for_process_group(process, 0) == -9
    assert _korvel._terminate_starting_relay(process) == -9


def test_module_frame():
    assert (_korvel.MANIFEST_SHUTDOWN_TIMEOUT, _korvel.MANIFEST_KILL_TIMEOUT) == (60, 5)
    assert issubclass(_korvel._ManifestInterrupt, Exception)
    assert _korvel._doltek is _doltek
    assert _korvel.logger.name == "kovra.tarpo.manifest._korvel"
    assert _korvel.__doc__.startswith("Supervise manifest job processes and terminal signal "
                                      "propagation.")


# ---------------------------------------------------------------- the scenario

def scenario_supervise(directory):
    with open(os.path.join(directory, "config.json")) as stream:
        config = json.load(stream)
    for name, value in config.get("patch", {}).items():
        setattr(_korvel, name, value)
    if config.get("background"):
        # The terminal's foreground goes to tini's group (the session's): we are in the background.
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        os.tcsetpgrp(0, os.getsid(0))
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    records = []
    capture_records(directory, records)
    getsignal = signal.getsignal

    def previous(signum, frame):
        pass

    for signum in HANDLED:
        signal.signal(signum, previous)
    before = [getsignal(s) for s in HANDLED + (signal.SIGTTOU,)]
    outcome = {"pid": os.getpid()}
    if config.get("signal_during_start"):
        interrupt_the_start()
    if config.get("none_sigterm_handler"):
        libc = ctypes.CDLL(None)
        libc.signal(signal.SIGTERM, ctypes.c_void_p(1))  # SIG_IGN, behind the interpreter's back
        signal.getsignal = lambda s: None if s == signal.SIGTERM else getsignal(s)
    interruptions = interrupt_clean_up(config.get("interrupt_clean_up", 0))
    terminal = os.isatty(0)
    if terminal:
        import termios
        settings = termios.tcgetattr(0)
    job = os.path.join(directory, "job.sh")
    with open(job, "w") as stream:
        stream.write(config["job"])
    descriptors = open_descriptors()
    with open(os.path.join(directory, "scenario.pid"), "w") as stream:
        stream.write(str(os.getpid()))
    try:
        outcome["returncode"] = _korvel.run_job(job, config.get("jobpath", directory))
    except Exception as error:
        outcome.update(error=type(error).__name__, message=str(error),
                       cause=type(error.__cause__).__name__)
    outcome["descriptors_closed"] = open_descriptors() == descriptors
    if config.get("none_sigterm_handler"):
        signal.getsignal = getsignal
        outcome["raw_sigterm_restored"] = libc.signal(signal.SIGTERM, ctypes.c_void_p(0)) == 1
        signal.signal(signal.SIGTERM, previous)
    signal.signal = interruptions.real
    outcome["interruptions_left"] = interruptions.left
    outcome["handlers_restored"] = before == [getsignal(s) for s in HANDLED + (signal.SIGTTOU,)]
    if terminal:
        outcome["foreground_back"] = os.tcgetpgrp(0) == os.getpgrp()
        outcome["settings_back"] = termios.tcgetattr(0) == settings
        outcome["echo_on"] = bool(termios.tcgetattr(0)[3] & termios.ECHO)
        outcome["job_in_foreground"] = read(directory, "foreground") == "True"
    outcome["bash_is_relay"] = read(directory, "bash-is-relay") == "yes"
    if read(directory, "escaped.pid"):
        os.kill(int(read(directory, "escaped.pid")), signal.SIGKILL)
    if read(directory, "leftover"):
        outcome["leftover_alive"] = alive(int(read(directory, "leftover")))
        if outcome["leftover_alive"]:
            os.kill(int(read(directory, "leftover")), signal.SIGKILL)
    if read(directory, "pgid"):
        outcome["pgid"] = int(read(directory, "pgid"))
        outcome["group_gone"] = wait_for(lambda: not group_exists(outcome["pgid"]))
    outcome["records"] = [[r.levelname, r.getMessage()] for r in records]
    return outcome


def capture_records(directory, records):
    class Capture(logging.Handler):
        def emit(self, record):
            records.append(record)
            if os.isatty(2):  # a key may wait for it
                os.write(2, ("LOG %s\n" % record.getMessage()).encode())
            if record.levelno == logging.WARNING:
                open(os.path.join(directory, "warned"), "w").close()

    logger = logging.getLogger("kovra.tarpo.manifest._korvel")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Capture())


def interrupt_the_start():
    """A SIGINT to the supervisor right after the relay was started, while SIGINT is blocked."""
    popen = subprocess.Popen

    def started(*args, **kwargs):
        process = popen(*args, **kwargs)
        os.kill(os.getpid(), signal.SIGINT)
        return process

    subprocess.Popen = started


def interrupt_clean_up(count):
    """The clean-up's first `count` attempts to ignore SIGINT are interrupted, as a handler that
    runs inside signal.signal would."""
    state = types.SimpleNamespace(real=signal.signal, left=count)

    def interrupted(signum, handler):
        if signum == signal.SIGINT and handler is signal.SIG_IGN and state.left:
            state.left -= 1
            raise _korvel._ManifestInterrupt
        return state.real(signum, handler)

    if count:
        signal.signal = interrupted
    return state


def read(directory, name):
    path = os.path.join(directory, name)
    if not os.path.exists(path):
        return ""
    with open(path) as stream:
        return stream.read().strip()


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open("/proc/%d/stat" % pid) as stream:
        return stream.read().split()[2] != "Z"


if __name__ == "__main__":
    scenario_main(globals())
