"""A clean plugin on a small runtime: parsed options, a job, a run directory."""
import os
import types

import yaml

from kovra.tarpo.plugins import purvo
from kovra.utils.parser import Parser


def parse(words=(), legacy=False):
    parser = Parser(prog="kovra run job")
    purvo.PurvoPlugin.configure_parser(parser, legacy)
    return parser.parse_args(list(words))


def write_yaml(path, content):
    path = os.fspath(path)
    with open(path, "w") as stream:
        yaml.safe_dump(content, stream)
    return path


class Tasks:
    """Records the runtime deadline requests of a bring-up."""

    def __init__(self):
        self.deadline_calls = []

    def set_runtime_deadline_from_testbed(self):
        self.deadline_calls.append(True)
        return False


class Runtime:
    def __init__(self, args, directory, testbed=None, testbed_file=None):
        self.args = args
        self.directory = str(directory)
        self.job = types.SimpleNamespace(testbed=testbed, testbed_file=testbed_file)
        self.tasks = Tasks()

    @property
    def testbed(self):
        return self.job.testbed if self.job else None


def make_plugin(tmp_path, words=(), **runtime_kwargs):
    rundir = tmp_path / "run"
    rundir.mkdir(exist_ok=True)
    runtime = Runtime(parse(words), rundir, **runtime_kwargs)
    return purvo.PurvoPlugin(runtime=runtime)


def make_task(taskid="T1", **kwargs):
    return types.SimpleNamespace(taskid=taskid, kwargs=kwargs)
