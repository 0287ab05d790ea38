import argparse
import contextlib
import getpass
import inspect
import logging
import os
import re
import types

import pytest

import kovra.tarpo
from kovra.configuration import configuration
from kovra.tarpo.base import Component
from kovra.tarpo.calbo.base import Calbo
from kovra.tarpo.reporter import report_func
from kovra.tarpo.reporter.base import Reporter
from kovra.tarpo.reporter.context import ContextReporter
from kovra.utils.parser import Parser


def test_package_names():
    assert (kovra.tarpo.runtime, kovra.tarpo.Task, kovra.tarpo.run) == (None, None, None)


def test_component_and_register_message(caplog):
    c = Component("RT", 1, 2, x=3)
    assert c.runtime == "RT"
    with caplog.at_level(logging.WARNING, logger="kovra.tarpo.base"):
        c.register_message("!!! Bringup Teardown Failed !!!", "")
        c.register_message("title", "body")
    assert [r.getMessage() for r in caplog.records] == [
        "!!! Bringup Teardown Failed !!!", "title: body"]
    assert not hasattr(c, "messages")


def test_report_func():
    entered = []

    class Rep:
        @contextlib.contextmanager
        def report(self, name, **kw):
            entered.append((name, kw))
            yield

    class P:
        @report_func("clean", None)
        def hook(self, job, reporter=None):
            return job

        @report_func("typed", 1, "Section")
        def hook2(self, reporter):
            return "ok"

    assert list(inspect.signature(P.hook).parameters) == ["self", "job", "reporter"]
    assert P().hook("J") == "J" and entered == []
    assert P().hook("J", reporter=Rep()) == "J"
    assert P().hook2(reporter=Rep()) == "ok"
    assert entered == [("clean", {"suppress": False}),
                       ("typed", {"suppress": True, "type_": "Section"})]


def test_reporter_base(tarpo_runtime):
    runtime = tarpo_runtime()
    runtime.args.submitter = "alice"
    assert Reporter(runtime).submitter == "alice"
    r = Reporter(types.SimpleNamespace(args=argparse.Namespace()))  # broken on purpose: no options
    assert r.submitter == getpass.getuser()
    assert Reporter().runtime is None
    parser = Parser()
    group = Reporter.configure_parser(parser, legacy_cli=False)
    assert group.title == "Reporting"


def test_context_reporter_parent_chain():
    root = types.SimpleNamespace(client="CLIENT", submitter="me")
    mid = ContextReporter(parent=root)
    leaf = ContextReporter("x", parent=mid, other=1)
    assert leaf.client == "CLIENT" and leaf.submitter == "me"
    leaf.client = "OWN"
    assert leaf.client == "OWN" and mid.client == "CLIENT"
    with pytest.raises(AttributeError):
        leaf.nothing
    assert getattr(leaf, "nothing", None) is None

    class NoParent(ContextReporter):
        def __init__(self):
            pass                                   # parent never set
    with pytest.raises(AttributeError):
        NoParent().client
    with pytest.raises(AttributeError):
        leaf.__deepcopy__


def test_calbo_defaults(tarpo_runtime, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rt = tarpo_runtime("/x/demo_job.py")
    rt.args.calbo_dir = None  # the option not given, as tarpo_runtime gives it
    c = Calbo(runtime=rt)
    assert re.fullmatch(re.escape(str(tmp_path)) + r"/runinfo/demo_job\.\d{4}[A-Z][a-z]{2}\d\d_"
                        r"\d\d:\d\d:\d\d", c.calbo_dir)
    assert os.path.isdir(c.calbo_dir)
    assert c.archive_dir == str(tmp_path / "archive")
    assert c.archive_file == os.path.join(c.archive_dir, os.path.basename(c.calbo_dir) + ".zip")
    assert c.no_archive is False and not hasattr(c, "log_url")
    second = Calbo(runtime=rt)
    assert second.calbo_dir != c.calbo_dir and second.calbo_dir.startswith(c.calbo_dir)
    bare = tarpo_runtime()
    bare.args.calbo_dir = None
    assert Calbo(runtime=bare).calbo_dir.split("/")[-1].startswith("job.")
    assert c.cleanup() is None


def test_calbo_given_values_and_log_url(tarpo_runtime, tmp_path):
    runtime = tarpo_runtime("--archive-dir", "arch", "--calbo-dir", str(tmp_path / "ri"),
                            "--no-archive")
    with configuration.override({"calbo": {"log_url": "http://logs/run"}}):
        c = Calbo(runtime)
    assert (c.archive_dir, c.calbo_dir, c.no_archive) == ("arch", str(tmp_path / "ri"), True)
    assert c.archive_file == "arch/ri.zip" and c.log_url == "http://logs/run"
    d = Calbo(runtime, archive_dir="A2",
              calbo_dir=str(tmp_path / "given"))
    assert d.archive_dir == "A2" and os.path.isdir(tmp_path / "given")


def test_calbo_options():
    for legacy, words in ((True, ["-archive_dir", "a", "-calbo_dir", "c", "-no_archive"]),
                          (False, ["--archive-dir", "a", "--calbo-dir", "c", "--no-archive"])):
        parser = Parser()
        group = Calbo.configure_parser(parser, legacy_cli=legacy)
        assert group.title == "Run Information"
        ns = parser.parse_args(words)
        assert (ns.archive_dir, ns.calbo_dir, ns.no_archive) == ("a", "c", True)
        ns = parser.parse_args([])
        assert (ns.archive_dir, ns.calbo_dir, ns.no_archive) == (None, None, False)
