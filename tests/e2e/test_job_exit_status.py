"""The exit status of real `kovra run job` runs, and what a run that never starts leaves."""
import os
import signal
import subprocess

import pytest

from e2e_support import REPO, RUN_TIMEOUT, assert_no_process_left, wait_for_file

SCRIPTS = os.path.join(REPO, "examples", "scripts")
# A test script whose one test case ends passed expectedly or skipped.
MARKED = """\
from kovra.zelnic import Testcase


class tc_known(Testcase):
    def test_it(self, section):
        section.{mark}("known")
"""


def running(script, **keywords):
    extra = "".join(", %s=%r" % item for item in keywords.items())
    return "def main(runtime):\n    runtime.tasks.run(%r%s)\n" % (script, extra)


# case: (the job file's text, or the test script that its one task runs with the task's
# keywords; further words; exit status)
CASES = {
    "passing": (("passing", {}), [], 0),
    "passx": (("passx", {}), [], 0),
    "skipped": (("skipped", {}), [], 0),
    "no task": ("def main():\n    pass\n", [], 0),
    "failed test case": (("failing", {}), [], 1),
    "errored test case": (("erroring", {}), [], 1),
    # a harness keyword that clashes with the task's own: the task fails before it reports
    "task failed to run": (("passing", {"reporter": "clash"}), [], 1),
    "syntax error": ("def main(:\n    pass\n", [], 1),
    "no main": ("X = 1\n", [], 1),
    "missing testbed file": (("passing", {}), ["--testbed-file", "absent.yaml"], 1),
    "sys.exit(3)": ("import sys\n\n\ndef main():\n    sys.exit(3)\n", [], 3),
    "unknown option": (("passing", {}), ["--frob"], 2),
}


@pytest.fixture
def scripts(write):
    found = {name: os.path.join(SCRIPTS, name + ".py")
             for name in ("passing", "failing", "erroring")}
    for mark in ("passx", "skipped"):
        found[mark] = write(mark + ".py", MARKED.format(mark=mark))
    return found


@pytest.mark.parametrize("case", list(CASES))
def test_exit_status(kovra, write, scripts, case):
    job, words, status = CASES[case]
    if not isinstance(job, str):
        script, keywords = job
        job = running(scripts[script], **keywords)
    run = kovra(write("job.py", job), "--no-mail", *words)
    assert run.returncode == status, run.stderr


def test_ctrl_c_while_a_task_runs(kovra, sleeper):
    job, pidfile = sleeper(then="task.wait()")
    process = kovra.start(job, "--no-mail")
    wait_for_file(pidfile, process)
    os.killpg(process.pid, signal.SIGINT)  # as a terminal sends it
    run = kovra.finish(process)
    assert run.returncode == 130, run.stderr
    assert "Ctrl+C keyboard interrupt detected..." in run.stderr


def test_manifest_run_hands_on_the_job_s_status(kovra_bin, write, workdir, scripts):
    write("failing.py", running(scripts["failing"]))
    manifest = write("failing.yaml", "name: failing\ntype: job\narguments:\n  no-mail: true\n")
    env = dict(os.environ, PATH=os.path.dirname(kovra_bin) + os.pathsep + os.environ["PATH"])
    env.pop("PYTHONPATH", None)
    process = subprocess.Popen(
        [kovra_bin, "run", "manifest", manifest, "--calbo-dir", os.path.join(workdir, "run"),
         "--no-archive"], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        _, stderr = process.communicate(timeout=RUN_TIMEOUT)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    assert_no_process_left(process.pid)
    assert process.returncode == 1, stderr
    assert "    Result       : FAILED" in stderr.splitlines()


def listing(top):
    return sorted(os.path.relpath(os.path.join(root, name), top)
                  for root, dirs, files in os.walk(top) for name in dirs + files)


# words of a run that ends through the parser's error exit, and its error
NEVER_STARTED = {
    "missing job file": (["nope.py"], "The provided jobfile 'nope.py' does not exist."),
    "no job file": ([], "Did you forget to provide a jobfile?"),
    "malformed meta": (["JOB", "--meta", "not_a_mapping"], "not_a_mapping"),
    "unknown option": (["JOB", "--frob"], "unrecognized arguments: --frob"),
}


@pytest.mark.parametrize("named_dir", [False, True], ids=["default-dir", "existing-calbo-dir"])
@pytest.mark.parametrize("case", list(NEVER_STARTED))
def test_a_run_that_never_starts_leaves_nothing(kovra, write, workdir, case, named_dir):
    job = write("fine.py", "def main():\n    pass\n")
    for directory in ("runinfo/earlier", "archive", "kept"):
        os.makedirs(os.path.join(workdir, directory))
    write("runinfo/earlier/JobLog.earlier", "earlier run\n")
    write("archive/earlier.zip", "")
    note = write("kept/note.txt", "mine\n")
    before = {top: listing(os.path.join(workdir, top)) for top in ("runinfo", "archive")}
    words, error = NEVER_STARTED[case]
    words = [job if word == "JOB" else word for word in words]
    named = ["--calbo-dir", os.path.dirname(note)] if named_dir else []
    run = kovra(*words, "--no-mail", *named, calbo_dir=False)
    assert run.returncode == 2, run.stderr
    assert "kovra run job: error: " in run.stderr and error in run.stderr
    assert "Traceback" not in run.stderr
    assert {top: listing(os.path.join(workdir, top)) for top in ("runinfo", "archive")} == before
    # a directory that was there before the run stays
    with open(note) as stream:
        assert stream.read() == "mine\n"


def test_a_usage_error_in_an_empty_directory_leaves_it_empty(kovra, workdir):
    bare = os.path.join(workdir, "bare")
    os.mkdir(bare)
    run = kovra("--no-mail", calbo_dir=False, cwd=bare)
    assert run.returncode == 2, run.stderr
    assert "Did you forget to provide a jobfile?" in run.stderr
    assert os.listdir(bare) == []


CI_BUILD = {"calbo_class": "kovra.tarpo.calbo.zeltik:ZeltikCalbo"}


def mkdir_error(path):
    """The system's own reason for refusing to make `path`."""
    try:
        os.mkdir(path)
    except OSError as error:
        return error.strerror
    os.rmdir(path)
    pytest.skip("%s can be made here" % path)


# case: (words, as nobody, the run-information class, the error after "kovra run job: error: ")
BAD_DIRECTORIES = {
    "run dir under a file": (["--calbo-dir", "README.md/x"], False, None,
                             "cannot make the run directory 'README.md/x': Not a directory"),
    "run dir in /sys": (["--calbo-dir", "/sys/kovra-run"], False, None,
                        "cannot make the run directory '/sys/kovra-run': {mkdir}"),
    "run dir that can't be written": (["--calbo-dir", "/sys"], False, None,
                                      "cannot write into the run directory '/sys': "
                                      "Permission denied"),
    "run dir in a locked dir": (["--calbo-dir", "locked/run"], True, None,
                                "cannot make the run directory 'locked/run': Permission denied"),
    "default run dir in a locked dir": ([], True, None,
                                        "cannot make the run directory '{cwd}/locked/runinfo': "
                                        "Permission denied"),
    "archive dir under a file": (["--archive-dir", "README.md/a"], False, None,
                                 "cannot make the archive directory 'README.md/a': "
                                 "Not a directory"),
    "archive dir in /sys": (["--archive-dir", "/sys/kovra-archive"], False, None,
                            "cannot make the archive directory '/sys/kovra-archive': "
                            "Permission denied"),
    "archive file under a file": (["--archive-file", "README.md/a/run.zip"], False, CI_BUILD,
                                  "cannot make the archive directory 'README.md/a': "
                                  "Not a directory"),
    "CI build run dir under a file": (["--calbo-dir", "README.md/x"], False, CI_BUILD,
                                      "cannot make the run directory 'README.md/x': "
                                      "Not a directory"),
}


@pytest.mark.parametrize("case", list(BAD_DIRECTORIES))
def test_a_directory_that_cannot_be_made_is_refused_in_one_line(kovra, config, write, workdir,
                                                                case):
    words, as_nobody, calbo_class, error = BAD_DIRECTORIES[case]
    bare = os.path.join(workdir, "bare")
    os.makedirs(os.path.join(bare, "locked"))
    os.chmod(bare, 0o777)
    os.chmod(os.path.join(bare, "locked"), 0o755)    # the run's user may not write it
    job = write("fine.py", "def main():\n    pass\n")
    write("bare/README.md", "a file\n")
    temp = os.path.join(workdir, "temp")     # where a CI build's temporary directory goes
    os.mkdir(temp)
    os.chmod(temp, 0o777)
    configuration = config(tarpo=calbo_class) if calbo_class else config()
    before = listing(workdir)
    cwd = os.path.join(bare, "locked") if case.startswith("default") else bare
    run = kovra(job, "--no-mail", *words, configuration=configuration, as_nobody=as_nobody,
                calbo_dir=False, cwd=cwd, env={"TMPDIR": temp})
    expected = error.format(mkdir=mkdir_error("/sys/kovra-run") if "{mkdir}" in error else "",
                            cwd=bare)
    assert (run.returncode, run.stdout, run.stderr) == (2, "", "kovra run job: error: %s\n"
                                                        % expected)
    assert listing(workdir) == before


def test_meta_read_from_an_address(kovra, write, http_files):
    base, files = http_files
    files["/meta.json"] = b'{"team": "core", "ticket": 7}'
    run = kovra(write("fine.py", "def main():\n    pass\n"), "--no-mail",
                "--meta", base + "/meta.json", "extra=1")
    assert run.returncode == 0, run.stderr
    assert run.report()["suite"]["fields"]["meta"] == {"team": "core", "ticket": 7, "extra": 1}


def test_meta_address_that_fails_is_one_error_line(kovra, write, workdir, http_files):
    base, _ = http_files
    address = base.replace("://", "://user:secret@") + "/absent.json"
    run = kovra(write("fine.py", "def main():\n    pass\n"), "--no-mail", "--meta",
                base + "/absent.json", calbo_dir=False)
    assert run.returncode == 2, run.stderr
    [error] = [line for line in run.stderr.splitlines() if "error:" in line]
    assert error.startswith("kovra run job: error: ") and "HTTP 404" in error
    assert "Traceback" not in run.stderr and not os.path.exists(os.path.join(workdir, "runinfo"))
    run = kovra(write("fine.py", "def main():\n    pass\n"), "--no-mail", "--meta", address)
    assert run.returncode == 2 and "secret" not in run.stderr + run.stdout
