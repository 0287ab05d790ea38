"""Fixtures shared by every test folder. Folders mirror the module paths (tests/tarpo/plugins/
for kovra.tarpo.plugins.*); test file names are unique across folders.

Conventions of the tests:
- Fixtures live here or in a folder's conftest.py and are found by pytest; no test module imports
  a fixture by name. Plain helpers (no fixtures) live in *_support.py modules beside the tests.
- A test that needs a runtime takes it from `tarpo_runtime(*argv)`, the runner's own, and sets on
  that object the fields it needs (a job made with `Job(runtime)`, a directory, a recorder). A
  hand-made stand-in stays only where a field must be broken on purpose, under a one-line comment
  saying why. Tests of a runtime maker itself (the runner's `TarpoRuntime` and `build_runtime`,
  `fimbly.init_runtime`, this factory) keep the objects they test.
- Code that must run in another process runs through `forked(fn, *args)`; `os.fork()` appears
  only there and in tests that check forking itself.
- End-to-end files (tests/e2e) are named by what they run."""

import os
import pickle
import pwd
import signal
import sys
import traceback

import pytest

import kovra.tarpo
from kovra.tarpo import main as tarpo_main

# A suite started in the background of a non-interactive shell inherits an ignored SIGINT, and
# every program it starts would inherit that too; the tests that interrupt jobs need the default.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def tarpo_runtime(tmp_path, monkeypatch):
    """tarpo_runtime(*argv, legacy_cli=False) gives a real TarpoRuntime as `kovra run job`
    builds it from that argument list: the runner's own parser, a started synchronisation
    manager, the run-information directory under tmp_path (unless argv names one), the
    reporter (not started), the mail report and the configured plugins. `kovra.tarpo.runtime`
    is restored and every manager shut down afterwards."""
    made = []
    for name in ("runtime", "Task", "run"):
        monkeypatch.setattr(kovra.tarpo, name, getattr(kovra.tarpo, name, None), raising=False)

    def make(*argv, legacy_cli=False):
        words = list(argv)
        calbo_form = "-calbo_dir" if legacy_cli else "--calbo-dir"
        if calbo_form not in words:
            words += [calbo_form, str(tmp_path / "runinfo")]
        parser = tarpo_main.make_parser(legacy_cli)
        args = parser.parse_args(words)
        runtime = tarpo_main.build_runtime(args, parser)
        made.append(runtime)
        return runtime

    yield make
    for runtime in made:
        runtime.synchro.shutdown()


def _run_forked(fn, *args, as_nobody=False):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            if as_nobody and os.geteuid() == 0:  # root reads anything
                nobody = pwd.getpwnam("nobody")
                os.setgroups([])
                os.setgid(nobody.pw_gid)
                os.setuid(nobody.pw_uid)
            answer = (True, fn(*args))
        except BaseException as error:
            answer = (False, error, traceback.format_exc())
        try:
            data = pickle.dumps(answer)
        except Exception:
            data = pickle.dumps((False, None, answer[-1]))
        with os.fdopen(write, "wb") as stream:
            stream.write(data)
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as stream:
        data = stream.read()
    _, status = os.waitpid(pid, 0)
    assert data, "the child ended (status %d) before it answered" % status
    answer = pickle.loads(data)
    if answer[0]:
        return answer[1]
    if answer[1] is None:
        raise AssertionError("the child raised:\n" + answer[2])
    answer[1].add_note("raised in the forked child:\n" + answer[2])
    raise answer[1]


@pytest.fixture
def forked():
    """forked(fn, *args, as_nobody=False) runs fn(*args) in a forked child and gives back what
    it returned; what it raised is raised here. `as_nobody` drops the child to the user nobody
    first when the tests run as root."""
    return _run_forked


@pytest.fixture
def jobfile(tmp_path):
    """A job file whose main does nothing, for runtimes that need one."""
    path = tmp_path / "demo_job.py"
    path.write_text("def main(runtime):\n    pass\n")
    return str(path)


@pytest.fixture
def http_files():
    """A web server on 127.0.0.1 for the test: GET answers with the bytes that the returned
    mapping holds for the path (404 for any other path). Gives (base address, mapping)."""
    import http.server
    import threading

    files = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path not in files:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(files[self.path])))
            self.end_headers()
            self.wfile.write(files[self.path])

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    yield "http://127.0.0.1:%d" % server.server_address[1], files
    server.shutdown()
    server.server_close()
