"""The job runner end to end, in child interpreters, with a fake job and a fake reporter."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import zipfile

import pytest

import kovra.tarpo.main as runner

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"

FAKES = textwrap.dedent('''
    import json, logging, multiprocessing, os, signal
    import kovra.tarpo
    from kovra.tarpo.calbo.base import Calbo as BaseCalbo
    from kovra.tarpo.plugins.bases import BasePlugin

    log = logging.getLogger("kovra.tarpo.fakejob")

    def event(name, **fields):
        with open(os.environ["FAKE_EVENTS"], "a") as stream:
            stream.write(json.dumps(dict(fields, event=name)) + "\\n")

    def sigint_ignored(pid):
        with open("/proc/%d/status" % pid) as stream:
            for line in stream:
                if line.startswith("SigIgn:"):
                    return bool(int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)))

    class Job:
        @classmethod
        def configure_parser(cls, parser, legacy_cli=True):
            group = parser.add_argument_group("Job Information")
            group.add_argument("jobfile", nargs="?", metavar="JOBFILE")
            group.add_argument("-kovra_configuration" if legacy_cli else "--kovra-configuration",
                               dest="kovra_configuration", metavar="")
            return parser

        def __init__(self, runtime):
            self.runtime = runtime
            self.testbed = None
            jobfile = runtime.args.jobfile
            if not jobfile:
                runtime.parser.error("Did you forget to provide a jobfile?")
            if not os.path.isfile(jobfile):
                runtime.parser.error("The provided jobfile '%s' does not exist." % jobfile)
            with open(jobfile) as stream:
                self.action = json.load(stream)["action"]

        def run(self):
            rt = self.runtime
            event("job.run", is_runtime_job=rt.job is self,
                  package_runtime=kovra.tarpo.runtime is rt,
                  directory=rt.directory, directory_exists=os.path.isdir(rt.directory),
                  archive=rt.archive, fake_option=rt.args.fake_option,
                  argv_all=rt.env.argv.all)
            rt.plugins.run(self, stage="pre_job")
            log.info("fake job says hello")
            log.debug("fake job whispers")
            with open(os.path.join(rt.directory, "joblog.txt"), "w") as stream:
                stream.write("ran\\n")
            os.makedirs(os.path.join(rt.directory, "sub"))
            with open(os.path.join(rt.directory, "sub", "tasklog.txt"), "w") as stream:
                stream.write("task\\n")
            os.symlink("joblog.txt", os.path.join(rt.directory, "link"))
            getattr(self, "_" + self.action)()

        def _pass(self):
            pass

        def _error(self):
            raise RuntimeError("fake job failed")

        def _interrupt(self):
            raise KeyboardInterrupt

        def _block_archive(self):
            # a file where the archive directory is to be made
            open(self.runtime.calbo.archive_dir, "w").close()

        def _exit(self):
            raise SystemExit(3)

        def _sigint_group(self):
            manager = self.runtime.synchro
            shared = manager.Namespace()
            shared.value = "kept"
            # Deliver the group's SIGINT to this process deterministically.
            mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
            os.killpg(0, signal.SIGINT)
            signal.sigwait({signal.SIGINT})
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
            event("after_sigint", value=shared.value, alive=manager._process.is_alive(),
                  ignored=sigint_ignored(manager._process.pid))

        def _leave_child(self):
            child = multiprocessing.get_context("fork").Process(target=signal.pause,
                                                                 name="Task-1")
            child.start()
            event("child", pid=child.pid)

    class Reporter:
        @classmethod
        def configure_parser(cls, parser, legacy_cli=True):
            return parser.add_argument_group("Reporting")

        def __init__(self, runtime=None):
            self.runtime = runtime

        def start(self):
            event("reporter.start", job=self.runtime.job is not None)
            with open(os.path.join(self.runtime.directory, "reporter.txt"), "w") as stream:
                stream.write("report\\n")

        def stop(self):
            event("reporter.stop", job=self.runtime.job is not None)

        def details(self):
            return None

    class Calbo(BaseCalbo):
        def cleanup(self):
            event("calbo.cleanup", archive_exists=os.path.exists(self.archive_file))

    class Plugin(BasePlugin):
        @classmethod
        def configure_parser(cls, parser, legacy_cli=True):
            group = parser.add_argument_group("Fake")
            group.add_argument("-fake_option" if legacy_cli else "--fake-option",
                               dest="fake_option", default="unset")

        def pre_job(self, job):
            event("plugin.pre_job", job=job is self.runtime.job)
''')

# The runner names fakes in place of the system's modules; the e-mail module is named
# absent so that the runner's plain mail stand-ins are used.
DRIVER = textwrap.dedent('''
    import sys
    import kovra.tarpo.main as runner
    runner.JOB = "fakes:Job"
    runner.REPORTER = "fakes:Reporter"
    runner.MAILBOT = "kovra_absent_email:MailBot"
    runner.MAIL_REPORT = "kovra_absent_email:TextEmailReport"
    import kovra.cli.main
    sys.exit(kovra.cli.main.main(sys.argv[1:]))
''')


class Run:
    def __init__(self, status, out, err, events):
        self.status, self.out, self.err, self.events = status, out, err, events

    def event(self, name):
        found = [e for e in self.events if e["event"] == name]
        assert len(found) == 1, (name, self.events, self.err)
        return found[0]

    def names(self):
        return [e["event"] for e in self.events]


@pytest.fixture
def kovra_run(tmp_path):
    """Runs `kovra run job WORDS` through the command program, in a new session."""
    (tmp_path / "fakes.py").write_text(FAKES)
    (tmp_path / "driver.py").write_text(DRIVER)
    (tmp_path / "kovra.yaml").write_text(
        "tarpo:\n  plugins: ['fakes:Plugin']\n  calbo_class: 'fakes:Calbo'\n")
    events = tmp_path / "events.jsonl"

    def run(*words, configuration=True):
        argv = ["run", "job"] + list(words)
        if configuration:
            argv += ["--kovra-configuration", str(tmp_path / "kovra.yaml")]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([REPO, str(tmp_path)]),
                   FAKE_EVENTS=str(events))
        out, err = tmp_path / "out.txt", tmp_path / "err.txt"
        with open(out, "w") as stdout, open(err, "w") as stderr:
            # Output goes to files: a process left behind must not hold a pipe open.
            child = subprocess.Popen([PYTHON, str(tmp_path / "driver.py")] + argv,
                                     cwd=tmp_path, env=env, stdout=stdout, stderr=stderr,
                                     start_new_session=True)
            try:
                status = child.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
                raise
        lines = events.read_text().splitlines() if events.exists() else []
        events.unlink(missing_ok=True)
        return Run(status, out.read_text(), err.read_text(), [json.loads(l) for l in lines])

    return run


@pytest.fixture
def jobfile(tmp_path):
    def make(action="pass"):
        path = tmp_path / ("job_%s.py" % action)
        path.write_text(json.dumps({"action": action}))
        return str(path)
    return make


@pytest.mark.parametrize("words, message", [
    ([], "Did you forget to provide a jobfile?"),
    (["missing_job.py"], "The provided jobfile 'missing_job.py' does not exist."),
    (["JOB", "--no-such-option"], "unrecognized arguments: --no-such-option"),
    (["JOB", "--loglevel", "LOUD"], "argument --loglevel: unknown log level: 'LOUD'"),
    # each option set rejects the other's forms
    (["--legacy-cli", "JOB", "--fake-option", "x"], "unrecognized arguments: --fake-option"),
    (["JOB", "-fake_option", "x"], "unrecognized arguments: -fake_option"),
])
def test_command_line_errors_end_through_the_parser(kovra_run, jobfile, words, message):
    words = [jobfile() if w == "JOB" else w for w in words]
    run = kovra_run(*words)
    assert run.status == 2
    assert "usage: kovra run job" in run.err
    assert "kovra run job: error: " + message in run.err
    assert "Traceback" not in run.err


def test_unreadable_configuration_file_is_a_usage_error(kovra_run, jobfile, tmp_path):
    run = kovra_run(jobfile(), "--kovra-configuration=" + str(tmp_path / "absent.yaml"),
                    configuration=False)
    assert run.status == 2
    assert "cannot load configuration file" in run.err and "absent.yaml" in run.err
    assert run.events == []


def test_passing_job_runs_between_reporter_start_and_stop(kovra_run, jobfile, tmp_path):
    run = kovra_run(jobfile(), "--calbo-dir", "rel/runinfo", "--archive-dir",
                    str(tmp_path / "arch"), "--fake-option", "given")
    assert run.status == 0, run.err
    assert run.names() == ["reporter.start", "job.run", "plugin.pre_job", "reporter.stop",
                           "calbo.cleanup"]
    assert run.event("reporter.start")["job"] is False
    job = run.event("job.run")
    directory = str(tmp_path / "rel" / "runinfo")
    assert job["directory"] == directory and job["directory_exists"]
    assert job["is_runtime_job"] and job["package_runtime"]
    assert job["fake_option"] == "given"
    assert run.event("plugin.pre_job")["job"]
    # the archive is written before the run information is cleaned up
    assert run.event("calbo.cleanup")["archive_exists"]
    archive = tmp_path / "arch" / "runinfo.zip"
    assert job["archive"] == str(archive)
    with zipfile.ZipFile(archive) as zipped:
        assert sorted(zipped.namelist()) == ["joblog.txt", "reporter.txt", "sub/tasklog.txt"]
        assert zipped.read("sub/tasklog.txt") == b"task\n"
    # the console shows info records, not debug ones
    assert "INFO kovra.tarpo.fakejob: fake job says hello" in run.err
    assert "fake job whispers" not in run.err


def test_no_archive_leaves_the_archive_out(kovra_run, jobfile, tmp_path):
    run = kovra_run(jobfile(), "--archive-dir", str(tmp_path / "arch"), "--no-archive")
    assert run.status == 0, run.err
    assert run.event("job.run")["archive"] is None
    assert run.event("calbo.cleanup")["archive_exists"] is False
    assert not (tmp_path / "arch").exists()


def test_archive_inside_the_run_directory_leaves_itself_out(kovra_run, jobfile, tmp_path):
    run = kovra_run(jobfile(), "--calbo-dir", str(tmp_path / "ri"),
                    "--archive-dir", str(tmp_path / "ri" / "sub"))
    assert run.status == 0, run.err
    with zipfile.ZipFile(tmp_path / "ri" / "sub" / "ri.zip") as zipped:
        assert sorted(zipped.namelist()) == ["joblog.txt", "reporter.txt", "sub/tasklog.txt"]


def test_failed_archive_keeps_the_run_information(kovra_run, jobfile, tmp_path):
    run = kovra_run(jobfile("block_archive"), "--calbo-dir", str(tmp_path / "ri"),
                    "--archive-dir", str(tmp_path / "arch"))
    assert run.status == 1
    assert "Could not write the archive" in run.err
    assert "calbo.cleanup" not in run.names()
    assert (tmp_path / "ri" / "joblog.txt").exists()


@pytest.mark.parametrize("action, status, logged", [
    ("error", 1, "RuntimeError: fake job failed"),
    ("interrupt", 130, None),
    ("exit", 3, None),
])
def test_job_end_statuses(kovra_run, jobfile, action, status, logged):
    run = kovra_run(jobfile(action))
    assert run.status == status, run.err
    assert run.names()[-2:] == ["reporter.stop", "calbo.cleanup"]
    assert run.event("calbo.cleanup")["archive_exists"]
    if logged:
        assert "The run ended with an error" in run.err and logged in run.err
    else:
        assert "Traceback" not in run.err


def test_legacy_cli_selects_the_single_dash_set(kovra_run, jobfile, tmp_path):
    run = kovra_run(jobfile(), "-fake_option", "old", "--legacy-cli", "-loglevel", "DEBUG",
                    "-kovra_configuration", str(tmp_path / "kovra.yaml"), configuration=False)
    assert run.status == 0, run.err
    assert run.event("job.run")["fake_option"] == "old"
    assert "fake job whispers" in run.err


def test_synchronisation_manager_survives_sigint_to_the_group(kovra_run, jobfile):
    run = kovra_run(jobfile("sigint_group"))
    assert run.status == 0, run.err
    after = run.event("after_sigint")
    assert after == {"event": "after_sigint", "value": "kept", "alive": True, "ignored": True}


def test_live_task_process_does_not_hold_the_runner(kovra_run, jobfile):
    run = kovra_run(jobfile("leave_child"))
    pid = run.event("child")["pid"]
    try:
        assert run.status == 0, run.err
        assert "Process Task-1 (pid %d) is still alive" % pid in run.err
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


@pytest.mark.parametrize("words, shown", [
    (["kovra", "--callback-token", "abc"], "kovra --callback-token '***'"),
    (["--db-password=s3cr3t", "x"], "'--db-password=***' x"),
    (["-liveview_callback_token", "abc", "job.py"], "-liveview_callback_token '***' job.py"),
    (["--Client-SECRET", "-12"], "--Client-SECRET '***'"),
    (["--api-token", "--pdb", "job.py"], "--api-token --pdb job.py"),
    (["--mail-to", "a b", "--secret"], "--mail-to 'a b' --secret"),
    (["token", "password"], "token password"),
    (["--rerun-file", "https://user:pw@host:8080/r.zip"],
     "--rerun-file 'https://***@host:8080/r.zip'"),
    (["--rerun-file=http://t0k@en@host/a@b?x=y@z"], "'--rerun-file=http://***@host/a@b?x=y@z'"),
    (["http://host/path", "mailto:a@b", "x@y"], "http://host/path mailto:a@b x@y"),
    (["--rerun-file", "http:/\t/user:pw@host/r"], "--rerun-file 'http://***@host/r'"),
    (["--rerun-file", "http\n://user:pw@host/r"], "--rerun-file 'http://***@host/r'"),
    (["a\tb", "http://host/x\n"], "'a\tb' 'http://host/x\n'"),
])
def test_argv_masks_secret_values(words, shown):
    assert runner.masked_argv(words) == shown


def test_runtime_env_describes_the_process(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["kovra", "run", "job", "--x-token=t0k", "j.py"])
    env = runner.TarpoRuntime().env
    assert env.argv.all == "kovra run job '--x-token=***' j.py"
    assert env.user and env.prefix == sys.prefix
    assert env.python.name == "CPython" and env.python.version.startswith("3.")
    assert env.host.name and env.host.distro and env.host.architecture
