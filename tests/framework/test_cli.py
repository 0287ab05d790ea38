"""The kovra command program: its launcher, the usage errors and `kovra logs view`."""
import importlib.util
import json
import os
import select
import signal
import subprocess
import textwrap

import psutil
import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"


@pytest.fixture(scope="module")
def kovra_bin(tmp_path_factory):
    """bin/kovra made from bin/kovra.in the way the build makes it."""
    with open(os.path.join(REPO, "bin", "kovra.in")) as stream:
        text = stream.read().replace("@PYTHON3@", PYTHON).replace("@ROOT@", REPO)
    path = tmp_path_factory.mktemp("bin") / "kovra"
    path.write_text(text)
    path.chmod(0o755)
    return str(path)


@pytest.fixture
def elsewhere(tmp_path):
    """A working directory whose own "kovra" package must not shadow the real one."""
    (tmp_path / "kovra").mkdir()
    (tmp_path / "kovra" / "__init__.py").write_text("raise ImportError('shadowed')\n")
    return tmp_path


@pytest.fixture(params=["bin", "module"])
def kovra(request, kovra_bin, elsewhere):
    """The program as bin/kovra from another directory, or as `python3 -m kovra` from the
    repository, neither installed."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if request.param == "bin":
        command, cwd = [kovra_bin], elsewhere
    else:
        command, cwd = [PYTHON, "-m", "kovra"], REPO

    def run(*words, **extra):
        return subprocess.run(command + list(words), cwd=cwd, env=dict(env, **extra),
                              capture_output=True, text=True, timeout=60)
    return run


@pytest.mark.parametrize("words, named", [
    ([], None),
    (["frob"], "'frob'"),
    (["run", "frob"], "'run frob'"),
    (["jobs", "run"], "'jobs run'"),
    (["manifest", "run", "manifest.yaml"], "'manifest run'"),
])
def test_unknown_commands_print_the_usage(kovra, words, named):
    done = kovra(*words)
    assert done.returncode == 2
    assert done.stderr.startswith("usage: kovra run job")
    errors = [line for line in done.stderr.splitlines() if "error:" in line]
    assert errors == ([] if named is None else ["kovra: error: unknown command: " + named])
    assert done.stdout == ""


@pytest.mark.parametrize("word", ["--help", "-h", "help"])
def test_help_prints_the_usage_and_succeeds(kovra, word):
    done = kovra(word)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: kovra run job") and done.stderr == ""


RUN_COMMANDS = ("usage: kovra run job [--legacy-cli] [options] [JOBFILE]\n"
                "       kovra run manifest [--profile NAME] MANIFEST [TOKENS...]\n")
LOGS_COMMANDS = "usage: kovra logs view (RUNDIR | --archive ARCHIVE) [options]\n"


# words: (status, standard output, standard error)
@pytest.mark.parametrize("words, expected", [
    (["run", "--help"], (0, RUN_COMMANDS, "")),
    (["run", "-h"], (0, RUN_COMMANDS, "")),
    (["logs", "--help"], (0, LOGS_COMMANDS, "")),
    (["logs", "help"], (0, LOGS_COMMANDS, "")),
    (["run"], (2, "", RUN_COMMANDS + "kovra run: error: missing command\n")),
    (["logs"], (2, "", LOGS_COMMANDS + "kovra logs: error: missing command\n")),
])
def test_a_command_word_lists_its_commands(kovra, words, expected):
    done = kovra(*words)
    assert (done.returncode, done.stdout, done.stderr) == expected


@pytest.mark.parametrize("words, message", [
    ([], "give either a run directory or --archive"),
    (["rundir", "--archive", "a.zip"], "give either a run directory or --archive"),
    (["--archive", "a.zip", "--bogus"], "unrecognized arguments: --bogus"),
    (["--archive"], "argument --archive: expected one argument"),
])
def test_logs_view_usage_errors(kovra, words, message):
    done = kovra("logs", "view", *words)
    assert done.returncode == 2
    assert "usage: kovra logs view" in done.stderr
    assert "kovra logs view: error: " + message in done.stderr


@pytest.mark.parametrize("token_words, recorded", [
    (["--callback-token", "s3cr3t"], ["--callback-token", "***"]),
    (["--callback-token=s3cr3t"], ["--callback-token=***"]),
])
def test_logs_view_records_its_arguments_without_the_token(kovra, tmp_path, token_words,
                                                           recorded):
    record = tmp_path / "record.jsonl"
    record.write_text('["earlier"]\n')
    words = ["--archive", "run.zip", "--host", "localhost", "--port", "", "--no-browser",
             "--reuse-port"]
    done = kovra("logs", "view", *words, *token_words, "-q", KOVRA_LOGVIEW_RECORD=str(record))
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    lines = record.read_text().splitlines()
    assert lines[0] == '["earlier"]'
    assert json.loads(lines[1]) == words + recorded + ["-q"]
    assert "s3cr3t" not in record.read_text()


@pytest.mark.parametrize("left, status", [(None, 0), ("1", 1), ("143", 143), ("", 0)])
def test_archive_viewer_ends_with_the_status_the_run_left(kovra, left, status):
    extra = {} if left is None else {"KOVRA_RUN_STATUS": left}
    done = kovra("logs", "view", "--archive", "run.zip", "-q", **extra)
    assert (done.returncode, done.stdout) == (status, ""), done.stderr


def test_logs_view_prints_one_line_unless_quiet(kovra):
    done = kovra("logs", "view", "--archive", "run.zip", "--port", "8080")
    assert done.returncode == 0, done.stderr
    assert len(done.stdout.splitlines()) == 1 and "run.zip" in done.stdout


def test_live_viewer_is_the_launched_process_and_ends_on_sigterm(kovra_bin, elsewhere):
    viewer = subprocess.Popen([kovra_bin, "logs", "view", str(elsewhere), "--liveview"],
                              cwd=elsewhere, stdout=subprocess.PIPE, text=True)
    try:
        assert str(elsewhere) in viewer.stdout.readline()
        # the launcher replaced itself, so signals reach the program
        assert psutil.Process(viewer.pid).cmdline()[:4] == [PYTHON, "-P", "-m", "kovra"]
        viewer.send_signal(signal.SIGTERM)
        assert viewer.wait(timeout=30) == -signal.SIGTERM
    finally:
        viewer.kill()
        viewer.wait()
        viewer.stdout.close()


LIVE_VIEWER = textwrap.dedent('''
    import sys
    import kovra.cli.main as cli
    cli.LIVEVIEW_POLL_INTERVAL = 0.02
    sys.exit(cli.main(["logs", "view", sys.argv[1], "--liveview"]))
''')

# Starts a live viewer, tells its pid, and leaves it behind when told to end.
ORPHANING_PARENT = textwrap.dedent('''
    import subprocess, sys
    child = subprocess.Popen([sys.executable, "-c", sys.argv[1], sys.argv[2]])
    print(child.pid, flush=True)
    sys.stdin.readline()
''')


def test_live_viewer_ends_when_its_parent_is_gone(tmp_path):
    env = dict(os.environ, PYTHONPATH=REPO)
    parent = subprocess.Popen([PYTHON, "-c", ORPHANING_PARENT, LIVE_VIEWER, str(tmp_path)], env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    pid = None
    try:
        pid = int(parent.stdout.readline())
        first = parent.stdout.readline()  # the viewer's line, on the shared pipe
        assert str(tmp_path) in first
        assert psutil.Process(pid).is_running()
        parent.stdin.close()
        assert parent.wait(timeout=30) == 0
        # the pipe reaches end of file once the viewer has exited too
        ready, _, _ = select.select([parent.stdout], [], [], 30)
        assert ready and parent.stdout.read() == ""
    finally:
        parent.kill()
        parent.wait()
        parent.stdout.close()
        if pid is not None:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


@pytest.mark.skipif(importlib.util.find_spec("kovra.tarpo.job") is None
                    or importlib.util.find_spec("kovra.tarpo.reporter.quv") is None,
                    reason="the job and reporter modules are not built")
def test_run_job_with_a_missing_job_file(kovra, tmp_path):
    done = kovra("run", "job", "no_such_job.py", "--no-archive", "--calbo-dir", str(tmp_path))
    assert done.returncode == 2
    assert "kovra run job: error: The provided jobfile 'no_such_job.py' does not exist." \
        in done.stderr
    assert "Traceback" not in done.stderr
