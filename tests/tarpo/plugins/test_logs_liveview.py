"""The live log viewer plugin in-process: its options, the viewer's argument vectors (the
start and the exec intercepted), the stop and the keep-alive takeover."""
import atexit
import inspect
import logging
import os
import shutil
import socket
import subprocess
import sys

import pytest

from kovra.tarpo.plugins import logs
from kovra.tarpo.plugins.logs import LiveviewPlugin
from kovra.utils.parser import Parser

REAL_POPEN = subprocess.Popen
RUNDIR = "/runs/nightly.1"
ARCHIVE = "/archive/nightly.1.zip"
TOKEN = "tok-SECRET-4711"
HEAD = ["kovra", "logs", "view", RUNDIR, "--liveview", "--host"]


@pytest.fixture
def make_plugin(tarpo_runtime, monkeypatch):
    """make_plugin(words, archive=ARCHIVE): the plugin on the runner's runtime of the options
    `words`, its run-information directory RUNDIR and its archive `archive`."""
    def make(words, archive=ARCHIVE):
        with monkeypatch.context() as before:  # the runner builds it before any viewer starts
            before.setattr(subprocess, "Popen", REAL_POPEN)
            runtime = tarpo_runtime(*words)
        runtime.archive, runtime.calbo.calbo_dir = archive, RUNDIR  # named in the vector, not made
        return LiveviewPlugin(runtime=runtime), runtime
    return make


class FakePopen:
    started = []

    def __init__(self, argv, **kwargs):
        self.argv, self.kwargs, self.signals = list(argv), kwargs, []
        FakePopen.started.append(self)

    def terminate(self):
        self.signals.append("SIGTERM")

    def wait(self, *args, **kwargs):
        raise AssertionError("the viewer is never waited for")


@pytest.fixture
def popen(monkeypatch):
    FakePopen.started = []
    monkeypatch.setattr(subprocess, "Popen", FakePopen)
    return FakePopen.started


@pytest.fixture
def registered(monkeypatch):
    handlers = []
    monkeypatch.setattr(atexit, "register", handlers.append)
    return handlers


@pytest.fixture
def all_records():
    """Every record that reaches the root logger."""
    seen = []

    class Keep(logging.Handler):
        def emit(self, record):
            seen.append(record)
    root = logging.getLogger()
    handler, level = Keep(logging.DEBUG), root.level
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    yield seen
    root.removeHandler(handler)
    root.setLevel(level)


OPTIONS = [
    # double-dash form, legacy form, destination, default, metavar, help
    ("--liveview", "-liveview", "liveview", False, None,
     "Starts a liveview server in a separate process"),
    ("--liveview-host", "-liveview_host", "liveview_host", "localhost", "HOST",
     "Specify host for liveview server. Default is localhost"),
    ("--liveview-port", "-liveview_port", "liveview_port", "", "PORT",
     "Specify port for liveview server."),
    ("--liveview-hostname", "-liveview_hostname", "liveview_hostname", "", "HOSTNAME",
     "Displayed hostname for liveview."),
    ("--liveview-displayed-url", "-liveview_displayed_url", "liveview_displayed_url", "", None,
     "Displayed url for liveview, for example, http://<liveview_hostname>:<port>"),
    ("--liveview-keepalive", "-liveview_keepalive", "liveview_keepalive", False, None,
     "Keep log viewer server alive after the run finishes."),
    ("--liveview-callback-url", "-liveview_callback_url", "liveview_callback_url", None, None,
     "Specify mervix callback url for zeltik run."),
    ("--liveview-callback-token", "-liveview_callback_token", "liveview_callback_token", None,
     None, "Specify mervix token for zeltik run."),
]


@pytest.mark.parametrize("legacy_cli", [True, False])
def test_options(legacy_cli):
    parser = Parser()
    assert LiveviewPlugin.configure_parser(parser, legacy_cli) is None
    group = [g for g in parser._action_groups if g.title == "Liveview"][0]
    actions = group._group_actions
    assert [a.dest for a in actions] == [row[2] for row in OPTIONS]
    for action, (modern, legacy, dest, default, metavar, help_text) in zip(actions, OPTIONS):
        assert action.option_strings == [legacy if legacy_cli else modern]
        assert (action.default, action.metavar, action.help) == (default, metavar, help_text)
    flags = parser.parse_args(["-liveview", "-liveview_keepalive"] if legacy_cli
                              else ["--liveview", "--liveview-keepalive"])
    assert flags.liveview is True and flags.liveview_keepalive is True
    with pytest.raises(SystemExit):
        parser.parse_args(["--liveview"] if legacy_cli else ["-liveview"])


@pytest.mark.parametrize("words, tail", [
    (["--liveview"], ["localhost", "-q"]),
    (["--liveview", "--liveview-host", "127.0.0.1", "--liveview-port", "8080"],
     ["127.0.0.1", "--port", "8080", "-q"]),
    (["--liveview", "--liveview-port", "8080", "--liveview-keepalive"],
     ["localhost", "--port", "8080", "-q"]),
    (["--liveview", "--liveview-host", "127.0.0.1", "--liveview-keepalive"],
     ["127.0.0.1", "--port", "{probed}", "--reuse-port", "-q"]),
    (["--liveview", "--liveview-callback-url", "http://ci/cb"],
     ["localhost", "--callback-url", "http://ci/cb", "--no-browser", "-q"]),
    (["--job-uid", "J7", "--liveview-callback-token", TOKEN, "--liveview-callback-url", "u",
      "--liveview-displayed-url", "http://lab:1", "--liveview-hostname", "lab",
      "--liveview-port", "9", "--liveview"],
     ["localhost", "--port", "9", "--hostname", "lab", "--displayed-url", "http://lab:1",
      "--callback-url", "u", "--no-browser", "--callback-token", TOKEN, "--job-uid", "J7",
      "-q"]),
    (["--liveview", "--liveview-hostname", "", "--liveview-displayed-url", "",
      "--liveview-callback-url", "", "--liveview-callback-token", "", "--job-uid", ""],
     ["localhost", "-q"]),
])
def test_live_viewer_vector(popen, all_records, words, tail, make_plugin):
    plugin, runtime = make_plugin(words)
    plugin.pre_job()
    [process] = popen
    assert plugin.liveview_process is process
    probed = runtime.args.liveview_port
    expected = HEAD + [word.replace("{probed}", probed) for word in tail]
    assert process.argv == expected
    assert process.kwargs.get("close_fds", True) is True
    assert not {"stdin", "stdout", "stderr", "shell", "cwd", "env"} & set(process.kwargs)
    if "{probed}" in tail:
        assert probed.isdigit() and int(probed) > 0
    assert not [r for r in all_records if TOKEN in r.getMessage()]


def test_without_liveview_nothing_starts(popen, registered, monkeypatch, make_plugin):
    plugin, runtime = make_plugin([])
    monkeypatch.setattr(socket, "socket", None)   # no probe either
    plugin.liveview_process = "stale"
    plugin.pre_job()
    assert plugin.liveview_process is None and popen == []
    plugin.post_job()
    assert registered == []


def test_probe_error_fails_the_hook(popen, make_plugin):
    plugin, runtime = make_plugin(["--liveview", "--liveview-keepalive",
                                   "--liveview-host", "192.0.2.1"])
    with pytest.raises(OSError):
        plugin.pre_job()
    assert popen == [] and not hasattr(plugin, "liveview_process")


@pytest.mark.parametrize("words, signalled, takeover", [
    (["--liveview"], True, False),
    (["--liveview", "--liveview-keepalive"], True, True),
    (["--liveview-keepalive"], False, True),
])
def test_post_job_stops_the_viewer_and_registers_the_takeover(popen, registered, words,
                                                              signalled, takeover, make_plugin):
    plugin, runtime = make_plugin(words)
    plugin.pre_job()
    plugin.post_job()
    assert [p.signals for p in popen] == ([["SIGTERM"]] if signalled else [])
    assert registered == ([plugin.hijack_main] if takeover else [])


class Recorder:
    """Stands in for standard output, standard error and log handlers: remembers when it was
    flushed, relative to the exec."""

    def __init__(self, events, name):
        self.events, self.name = events, name

    def flush(self):
        self.events.append("flush " + self.name)

    def write(self, text):
        return len(text)


@pytest.fixture
def takeover(monkeypatch):
    """Intercepts the lookup and the exec; gives the recorded events."""
    events = []

    class Exec(Exception):
        pass

    def execv(program, argv):
        events.append(("exec", program, list(argv)))
        raise Exec()
    monkeypatch.setattr(os, "execv", execv)
    monkeypatch.setattr(shutil, "which", lambda name: "/opt/kovra/bin/" + name)
    handlers = []
    for name in ("", "kovra"):
        handler = logging.StreamHandler(Recorder(events, "handler of %r" % name))
        handler.flush = handler.stream.flush
        logging.getLogger(name or None).addHandler(handler)
        handlers.append((name, handler))

    def streams():
        # pytest puts its own capture back between a fixture's setup and the test's call
        monkeypatch.setattr(sys, "stdout", Recorder(events, "stdout"))
        monkeypatch.setattr(sys, "stderr", Recorder(events, "stderr"))
    yield events, Exec, streams
    for name, handler in handlers:
        logging.getLogger(name or None).removeHandler(handler)


@pytest.mark.parametrize("words, port", [
    (["--liveview-keepalive"], ""),
    (["--liveview-keepalive", "--liveview-port", "8080", "--liveview-host", "lab"], "8080"),
])
def test_takeover_flushes_then_execs_the_archive_viewer(takeover, words, port, make_plugin):
    events, Exec, streams = takeover
    plugin, runtime = make_plugin(words)
    streams()
    with pytest.raises(Exec):
        plugin.hijack_main()
    flushes, exec_event = events[:-1], events[-1]
    assert {"flush stdout", "flush stderr", "flush handler of ''",
            "flush handler of 'kovra'"} <= set(flushes)
    assert exec_event == ("exec", "/opt/kovra/bin/kovra", [
        "kovra logs view", "logs", "view", "--archive", ARCHIVE,
        "--host", runtime.args.liveview_host, "--port", port, "--no-browser", "--reuse-port"])


@pytest.mark.parametrize("program, archive, missing", [
    (None, ARCHIVE, "the program 'kovra' is not on the executable search path"),
    ("/opt/kovra/bin/kovra", None, "the run has no archive"),
    ("/opt/kovra/bin/kovra", "", "the run has no archive"),
    (None, None, "the program 'kovra' is not on the executable search path and the run has "
                 "no archive"),
])
def test_takeover_without_viewer_or_archive_logs_one_error(takeover, monkeypatch, all_records,
                                                           program, archive, missing, make_plugin):
    events, Exec, streams = takeover
    monkeypatch.setattr(shutil, "which", lambda name: program)
    plugin, runtime = make_plugin(["--liveview-keepalive"], archive=archive)
    assert plugin.hijack_main() is None
    assert not [e for e in events if e[0] == "exec"]
    logged = [(r.name, r.levelname, r.getMessage()) for r in all_records]
    assert logged == [("kovra.tarpo.plugins.logs", "ERROR",
                       "The log viewer cannot take over at exit: " + missing)]


def test_token_never_reaches_a_log_record(popen, registered, takeover, all_records, make_plugin):
    events, Exec, streams = takeover
    plugin, runtime = make_plugin(["--liveview", "--liveview-keepalive",
                                   "--liveview-callback-token", TOKEN])
    plugin.pre_job()
    plugin.post_job()
    with pytest.raises(Exec):
        registered[0]()
    assert TOKEN in popen[0].argv
    texts = [r.getMessage() + repr(r.args) for r in all_records]
    assert not [t for t in texts if TOKEN in t]


@pytest.mark.parametrize("member, text", [
    ("TaskLogPlugin.__init__", "(self, *args, **kwargs)"),
    ("TaskLogPlugin.pre_task", "(self, task)"),
    ("TaskLogPlugin.post_task", "(self, task)"),
    ("JobLogPlugin.pre_job", "(self, job)"),
    ("JobLogPlugin.pre_task", "(self, task)"),
    ("JobLogPlugin.post_task", "(self, task)"),
    ("JobLogPlugin.post_job", "(self, job)"),
    ("LogWarnings.pre_job", "(self)"),
    ("LiveviewPlugin.pre_job", "(self)"),
    ("LiveviewPlugin.post_job", "(self)"),
    ("LiveviewPlugin.hijack_main", "(self)"),
])
def test_signatures(member, text):
    cls, name = member.split(".")
    assert str(inspect.signature(getattr(getattr(logs, cls), name))) == text
