"""The live log viewer with the recording `kovra logs view` on PATH: the vectors it is
started with, its end, and whole runs whose runner process the archive viewer takes over."""
import atexit
import json
import os
import time

import psutil
import pytest

from e2e_support import REPO, dead
from e2e_rundir_plugins import EXIT_LINE, assert_no_process_at_all, plugins_with
from kovra.tarpo.plugins.logs import LiveviewPlugin

PASSING = os.path.join(REPO, "examples", "scripts", "passing.py")
FAILING = os.path.join(REPO, "examples", "scripts", "failing.py")
TOKEN = "tok-SECRET-4711"
NO_SERVER = "(no server in this build)"


@pytest.fixture
def recording(kovra_bin, tmp_path, monkeypatch):
    """The recording viewer first on PATH; gives the recorded vectors."""
    path = tmp_path / "viewer.jsonl"
    monkeypatch.setenv("PATH", os.path.dirname(kovra_bin) + os.pathsep + os.environ["PATH"])
    monkeypatch.setenv("KOVRA_LOGVIEW_RECORD", str(path))

    def recorded(lines=1, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if path.exists():
                got = [json.loads(line) for line in path.read_text().splitlines()]
                if len(got) >= lines:
                    return got
            time.sleep(0.02)
        pytest.fail("the viewer recorded nothing")
    return recorded


@pytest.mark.parametrize("words, expected", [
    (["--liveview"], ["{run}", "--liveview", "--host", "localhost", "-q"]),
    (["--liveview", "--liveview-port", "8080", "--liveview-keepalive"],
     ["{run}", "--liveview", "--host", "localhost", "--port", "8080", "-q"]),
    (["--liveview", "--liveview-keepalive", "--liveview-host", "127.0.0.1"],
     ["{run}", "--liveview", "--host", "127.0.0.1", "--port", "{probed}", "--reuse-port", "-q"]),
    (["--liveview", "--liveview-callback-url", "http://ci/cb", "--liveview-callback-token", TOKEN,
      "--job-uid", "J7", "--liveview-hostname", ""],
     ["{run}", "--liveview", "--host", "localhost", "--callback-url", "http://ci/cb",
      "--no-browser", "--callback-token", "***", "--job-uid", "J7", "-q"]),
])
def test_started_viewer_records_its_vector_and_ends_with_the_run(recording, tarpo_runtime, tmp_path,
                                                                 monkeypatch, words, expected):
    monkeypatch.setattr(atexit, "register", lambda handler: None)   # no takeover of pytest
    runtime = tarpo_runtime(*words, "--calbo-dir", str(tmp_path))
    plugin = LiveviewPlugin(runtime=runtime)
    held = os.pipe()                      # descriptors of the runner, inheritable or not
    os.set_inheritable(held[1], True)
    try:
        plugin.pre_job()
    finally:
        for fd in held:
            os.close(fd)
    process = plugin.liveview_process
    try:
        [vector] = recording()
        assert sorted(os.listdir("/proc/%d/fd" % process.pid)) == ["0", "1", "2"]
        assert vector == [word.replace("{run}", str(tmp_path))
                          .replace("{probed}", runtime.args.liveview_port) for word in expected]
        assert psutil.Process(process.pid).cmdline()[-1] == "-q"
        plugin.post_job()
        # not waited for: it is a zombie of this process until someone reaps it
        deadline = time.monotonic() + 10
        while not dead(process.pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert dead(process.pid)
    finally:
        process.kill()
        process.wait(10)


JOB = "def main(runtime):\n    runtime.tasks.run(%r, taskid='ok')\n" % PASSING


# The live viewer is not waited for: the job, whose task fails, waits until it has recorded
# its start.
WATCHED_JOB = JOB.replace(PASSING, FAILING) + """\
    import os, time
    deadline = time.monotonic() + 30
    while not os.path.exists(os.environ["KOVRA_LOGVIEW_RECORD"]) and time.monotonic() < deadline:
        time.sleep(0.02)
"""


def test_keepalive_run_through_a_pipe(kovra, recording, workdir, write, config, tmp_path,
                                      monkeypatch):
    monkeypatch.delenv("PYTHONUNBUFFERED", raising=False)   # output to a pipe is buffered
    job = write("watched.py", WATCHED_JOB)
    configuration = config(tarpo={"plugins": plugins_with("ExitLinePlugin")})
    # under a reaper, which collects the ended live viewer once the runner is gone
    process = kovra.start(job, "--liveview",
                          "--liveview-keepalive", "--liveview-host", "127.0.0.1",
                          "--liveview-callback-url", "http://127.0.0.1:9/cb",
                          "--liveview-callback-token", TOKEN, configuration=configuration,
                          wrapper=["tini", "-s", "-g", "--"])
    run = kovra.finish(process)
    assert_no_process_at_all(process.pid)
    rundir, stdout, stderr = run.rundir, run.stdout, run.stderr
    live, archive = recording(lines=2)
    port = live[live.index("--port") + 1]
    assert port.isdigit()
    assert live == [rundir, "--liveview", "--host", "127.0.0.1", "--port", port, "--reuse-port",
                    "--callback-url", "http://127.0.0.1:9/cb", "--no-browser",
                    "--callback-token", "***", "-q"]
    zipfile = os.path.join(workdir, "archive", "run.zip")
    assert archive == ["--archive", zipfile, "--host", "127.0.0.1", "--port", port,
                       "--no-browser", "--reuse-port"]
    # the runner's last lines reached the pipe before the viewer took the process over
    assert stdout.splitlines()[-2:] == [
        EXIT_LINE, "kovra logs view: %s on 127.0.0.1:%s %s" % (zipfile, port, NO_SERVER)]
    assert "Job finished. Wrapping up..." in stderr
    # the viewer's status: this build's serves nothing and hands on the failed run's
    assert run.returncode == 1
    with open(os.path.join(rundir, "JobLog.watched"), errors="replace") as stream:
        joblog = stream.read()
    assert TOKEN not in joblog + stderr + stdout


@pytest.mark.parametrize("on_path, words, missing", [
    (False, [], "the program 'kovra' is not on the executable search path"),
    (True, ["--no-archive"], "the run has no archive"),
])
def test_takeover_that_cannot_happen_logs_one_error(kovra, kovra_bin, tmp_path, write, config,
                                                    monkeypatch, on_path, words, missing):
    job = write("watched.py", JOB)
    record = tmp_path / "viewer.jsonl"
    path = [d for d in os.environ["PATH"].split(os.pathsep)
            if not os.path.exists(os.path.join(d, "kovra"))]
    if on_path:
        path.insert(0, os.path.dirname(kovra_bin))
    monkeypatch.setenv("PATH", os.pathsep.join(path))
    configuration = config(tarpo={"plugins": plugins_with("ExitLinePlugin")})
    run = kovra(job, "--liveview-keepalive", *words, configuration=configuration,
                env={"KOVRA_LOGVIEW_RECORD": str(record)})
    assert run.returncode == 0, run.stderr
    errors = [line for line in run.stderr.splitlines() if " ERROR kovra.tarpo.plugins.logs: " in line]
    assert len(errors) == 1 and errors[0].endswith(
        "ERROR kovra.tarpo.plugins.logs: The log viewer cannot take over at exit: " + missing)
    assert run.stdout.splitlines()[-1] == EXIT_LINE
    assert not record.exists()
