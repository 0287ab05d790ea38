"""Fixtures of the reporter tests: a runtime as the runner builds it and a report client that
records every call on its way to the real report server."""
import pytest

from kovra.log import managed_handlers
from kovra.tarpo.calbo.base import Calbo
from kovra.tarpo.main import TarpoRuntime
from kovra.tarpo.reporter import quv

from quv_support import RecordingClient, Tasks, parse


@pytest.fixture
def make_runtime(tmp_path):
    def make(argv=(), legacy_cli=False):
        runtime = TarpoRuntime()
        runtime.args = parse(argv, legacy_cli)
        runtime.calbo = Calbo(runtime, archive_dir=str(tmp_path / "archive"),
                              calbo_dir=str(tmp_path / "runinfo"))
        runtime.directory = runtime.calbo.calbo_dir
        runtime.tasks = Tasks()
        return runtime
    return make


@pytest.fixture
def runtime(make_runtime):
    return make_runtime()


@pytest.fixture
def recording(monkeypatch):
    monkeypatch.setattr(quv, "ReportClient", RecordingClient)


@pytest.fixture
def started(runtime, recording):
    """A started reporter on the real report server; stopped at the end if a test did not."""
    reporter = quv.QuvReporter(runtime=runtime)
    runtime.reporter = reporter
    reporter.start()
    yield reporter
    server = reporter.server
    if server._pid is not None:
        if reporter.client._sock is not None:
            reporter.client.close()
        server.stop_server()


@pytest.fixture
def tasklog(tmp_path):
    """Points the process's task-log handler at a file, as the log plugins do."""
    handler = managed_handlers.tasklog
    before = handler.logfile
    path = str(tmp_path / "TaskLog.job")
    handler.changeFile(path)
    yield path
    handler.close()
    handler.logfile = before
