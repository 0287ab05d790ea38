"""Helpers of the clean plugin tests (the plugin itself comes from the `make_plugin` fixture):
its options parsed alone, YAML files, tasks."""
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


def make_task(taskid="T1", **kwargs):
    return types.SimpleNamespace(taskid=taskid, kwargs=kwargs)
