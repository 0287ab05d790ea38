"""Helpers of the reporter tests (their fixtures are in conftest.py): a report client that
records every call on its way to the real report server, a job, plugins and sections."""
import os
import types

from kovra.reporter import ReportClient

CALLS = ("start_testsuite", "add_testsuite_extra", "stop_testsuite", "stop_open_contexts",
         "start_plugin", "stop_plugin", "start_section", "stop_section", "get_section",
         "generate_report", "generate_xml", "enable_forked", "disable_forked", "close")


class RecordingClient(ReportClient):
    """The real client; `calls` lists (operation, keywords) in the order they were made.
    `fail` maps an operation to an exception raised instead of sending it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []
        self.fail = {}

    def named(self, op):
        return [kw for name, kw in self.calls if name == op]


def _recorded(op):
    def call(self, *args, **kwargs):
        self.calls.append((op, dict(kwargs)))
        if op in self.fail:
            raise self.fail[op]
        return getattr(ReportClient, op)(self, *args, **kwargs)
    call.__name__ = op
    return call


for _op in CALLS:
    setattr(RecordingClient, _op, _recorded(_op))


def state(reporter):
    """What the report server holds now."""
    return reporter.client.snapshot()


def make_job(tmp_path, **fields):
    path = tmp_path / "demo_job.py"
    path.write_text("def main(runtime):\n    pass\n")
    job = types.SimpleNamespace(job_type="tarpo", name="demo_job", uid="demo_job.1234",
                                suite_name="nightly", file=str(path), testbed_file=None,
                                testbed=None)
    for key, value in fields.items():
        setattr(job, key, value)
    return job


class Plugin:
    """A plugin as the plugin manager sees it."""

    def __init__(self, uid="demo.Plugin", name="Plugin", errors=(), **members):
        self.uid = uid
        self.name = name
        self.context_type = "Plugin"
        self.errors = list(errors)
        self.__dict__.update(members)

    def get_errors(self):
        return list(self.errors)


class Source:
    def __init__(self, name, location):
        self.name, self.location = name, location


class PluginSection:
    """A section object as a plugin owns it."""

    def __init__(self, uid, **members):
        self.uid = uid
        self.source = Source("/plugins/demo.py", 42)
        self.__dict__.update(members)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True
