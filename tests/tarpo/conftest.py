"""Fixtures of the task and e-mail tests: the runner's runtime with a real job and a real report
server, the runtime of a finished job as the report e-mail reads it, harness modules made on the
fly, a local SMTP server."""
import datetime
import socket
import sys
import types

import pytest

import kovra.tarpo
import kovra.zelnic
from kovra.datastructures import NestedAttrDict
from kovra.reporter import ReportClient, ReportServer
from kovra.tarpo import tasks
from kovra.tarpo.job import Job
from kovra.tarpo.plugins.bases import PluginManager

from tasks_support import script


@pytest.fixture
def report(tmp_path):
    """A real report server in the run-information directory and a forked-mode client."""
    directory = tmp_path / "runinfo"
    directory.mkdir()
    server = ReportServer(str(directory))
    server.start_server()
    client = ReportClient(server._socketpath)
    client.connect()
    client.enable_forked()
    yield client
    client.close()
    server.stop_server()


@pytest.fixture
def runtime(tarpo_runtime, jobfile, report, monkeypatch):
    """The runner's runtime with its job made, reporting through `report`, and no plugins, so
    that a task's run is only its own."""
    rt = tarpo_runtime(jobfile)
    rt.job = Job(rt)
    rt.reporter.client = report
    rt.plugins = PluginManager(rt, [])
    # the bounded joins of a forced end
    monkeypatch.setattr(tasks, "DEFAULT_TASK_WAIT_POLL_INTERVAL", 0.2)
    yield rt
    for task in rt.tasks:
        if task.pid is not None and task.is_alive():
            task.kill()
            task.join(5)


@pytest.fixture
def mail_runtime(tarpo_runtime, tmp_path):
    """mail_runtime(*argv): the runner's runtime of the finished job `nightly` (three tasks, run
    by `ops` on lab1) as the report e-mail reads it, its command line `argv`."""
    jobfile = tmp_path / "nightly.py"
    jobfile.write_text("def main(runtime):\n    pass\n")

    def make(*argv):
        runtime = tarpo_runtime(str(jobfile), *argv)
        runtime.env = NestedAttrDict({
            "user": "ops", "prefix": "/opt/kovra", "argv": {"all": "kovra run job nightly.py"},
            "python": {"name": "CPython", "version": "3.11.2", "architecture": "64bit"},
            "host": {"name": "lab1", "distro": "Debian GNU/Linux 12 (bookworm)",
                     "architecture": "x86_64"},
        })
        job = runtime.job = Job(runtime)
        job.job_result = "FAILED"
        job.starttime = datetime.datetime(2024, 5, 1, 10, 0, 0)
        job.stoptime = datetime.datetime(2024, 5, 1, 10, 1, 5)
        job.formatted_elapsedtime = "0:01:05"
        job.results.update({"passed": 6, "passx": 1, "failed": 1})
        job.section_results.update({"passed": 4})
        for _ in range(3):
            runtime.tasks.Task(script("passing"))
        runtime.archive = "/srv/archive/nightly.zip"
        return runtime
    return make


@pytest.fixture
def harness(monkeypatch):
    """harness(Main) registers a harness module with zelnic's reporter and that `Main`;
    it is imported by name, in the runner process, before the task forks."""
    made = []

    def make(main_class, name=None):
        name = name or "tasks_test_harness_%d" % len(made)
        module = types.ModuleType(name)
        module.QuvReporter = kovra.zelnic.QuvReporter
        module.Main = main_class
        monkeypatch.setitem(sys.modules, name, module)
        made.append(name)
        return name
    return make


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def smtp_server():
    """A local SMTP server on a free port: (handler with the envelopes it received, port)."""
    controller_module = pytest.importorskip("aiosmtpd.controller")

    class Handler:
        def __init__(self):
            self.envelopes = []

        async def handle_DATA(self, server, session, envelope):
            self.envelopes.append(envelope)
            return "250 OK"

    handler = Handler()
    controller = controller_module.Controller(handler, hostname="127.0.0.1", port=free_port())
    controller.start()
    try:
        yield handler, controller.port
    finally:
        controller.stop()
