import base64
import json
import logging
import os
import re

import pytest

from kovra.configuration import configuration
from kovra.reporter import Explorer, ReportError
from kovra.tarpo.reporter import quv
from kovra.tarpo.reporter.base import Reporter
from quv_support import RecordingClient, pid_alive

OPTIONS = [
    ("-image", "--image", "image", "Specify the image under test"),
    ("-release", "--release", "release", "Specify the release being tested"),
    ("-branch", "--branch", "branch", "Specify the branch being tested"),
    ("-product", "--product", "product", "Specify the product being tested"),
    ("-component", "--component", "component", "Specify the component being tested"),
    ("-feature", "--feature", "feature", "Specify the feature being tested"),
    ("-owner", "--owner", "owner", "Specify the owner of the test being executed"),
    ("-label", "--label", "label", "Specify the label being tested"),
    ("-meta", "--meta", "meta",
     'Specify some meta information as a dict. Supports a JSON string, a base64 encoded string, '
     'a URL, a file path, or an individual ("=" separated) key=value pair. Multiple values may '
     'be provided after one flag, and the flag can be used multiple times.'),
    ("-source_id", "--source-id", "source_id", None),
    ("-no_xml_report", "--no-xml-report", "no_xml_report", "Disable generation of the XML Report"),
]


def test_module_constants():
    assert quv.__file__.endswith(".so")
    assert (quv.XML_CONFIG, quv.REPORT_GIT_INFO) == ("report.xml", "report.git_info")
    assert (quv.MAX_WAIT_TIME, quv.MAX_WAIT_TIME_DEFAULT_SECS) == ("interaction.max_wait_time", 3)
    assert quv.logger is logging.getLogger("kovra.tarpo.reporter.quv")
    assert issubclass(quv.QuvReporter, Reporter)


@pytest.mark.parametrize("legacy_cli", [True, False])
def test_options_in_one_set_only(legacy_cli):
    from kovra.utils.parser import Parser
    parser = Parser(prog="kovra run job")
    group = quv.QuvReporter.configure_parser(parser, legacy_cli=legacy_cli)
    assert group.title == "Reporting"
    actions = group._group_actions
    assert [a.option_strings for a in actions] == [[o[0 if legacy_cli else 1]] for o in OPTIONS]
    assert [a.dest for a in actions] == [o[2] for o in OPTIONS]
    for action, (_, _, dest, help_text) in zip(actions, OPTIONS):
        if help_text:
            assert action.help == help_text
        if dest == "no_xml_report":
            assert action.default is False and action.nargs == 0
        else:
            assert (action.type, action.metavar, action.default) == (str, "", None)
    assert actions[-2].help.startswith("MERVIX source - eg. ")
    other = OPTIONS[0][1 if legacy_cli else 0]
    with pytest.raises(SystemExit):
        parser.parse_args([other, "x"])


def test_repeated_meta_collects_one_list_per_flag(make_runtime):
    runtime = make_runtime(["--meta", "a=1", "b=2", "--meta", "c=3", "--product", "p"])
    assert runtime.args.meta == [["a=1", "b=2"], ["c=3"]]
    reporter = quv.QuvReporter(runtime=runtime)
    assert reporter.meta == {"a": 1, "b": 2, "c": 3}
    assert reporter.product == "p" and reporter.component is None


def test_meta_forms_become_one_mapping(make_runtime, tmp_path):
    yaml_file = tmp_path / "meta.yaml"
    yaml_file.write_text("owner_team: core\nnested: {x: 1}\n")
    b64 = base64.b64encode(json.dumps({"build": 77}).encode()).decode()
    runtime = make_runtime(["-meta", '{"nested": {"y": 2}, "a": "j"}', b64, "-meta", "k=v",
                            "-meta", str(yaml_file)], legacy_cli=True)
    reporter = quv.QuvReporter(runtime=runtime)
    assert reporter.meta == {"a": "j", "build": 77, "k": "v", "owner_team": "core",
                             "nested": {"x": 1, "y": 2}}
    # the option alone never fills the four fields
    assert [reporter.product, reporter.owner] == [None, None]


@pytest.mark.parametrize("word", ["{broken json", "no_equals_sign", str(os.sep + "no" + os.sep + "file")])
def test_malformed_meta_names_the_value(make_runtime, word):
    runtime = make_runtime()
    runtime.args.meta = [["ok=1", word]]  # the runner's own build stops at it with a usage error
    with pytest.raises(ValueError, match=re.escape(repr(word))):
        quv.QuvReporter(runtime=runtime)


@pytest.mark.parametrize("argument, option, expected", [
    (None, None, "from-meta"),
    (None, "from-option", "from-option"),
    ("from-arg", "from-option", "from-arg"),
    ("", "from-option", "from-option"),   # an empty argument counts as absent
    ("", None, "from-meta"),
])
def test_product_precedence(make_runtime, argument, option, expected):
    runtime = make_runtime(["--product", option] if option else [])
    reporter = quv.QuvReporter(runtime=runtime, product=argument,
                               meta={"product": "from-meta", "owner": "o"})
    assert reporter.product == expected
    assert reporter.owner == "o" and reporter.feature is None
    assert reporter.meta == {"product": "from-meta", "owner": "o"}


def test_arguments_and_options(make_runtime):
    runtime = make_runtime(["--image", "img", "--release", "r1", "--label", "L", "--source-id", "S",
                            "--meta", "m=1"])
    reporter = quv.QuvReporter(runtime=runtime, release="r2", branch="", meta={"given": True})
    assert (reporter.image, reporter.release, reporter.branch, reporter.label) == ("img", "r2", None, "L")
    assert reporter.source_id == "S" and reporter.meta == {"given": True}
    assert (reporter.server, reporter.client, reporter.generate_xml) == (None, None, True)
    assert reporter.details() is None
    # other arguments go to the base
    assert reporter.runtime is runtime and reporter.submitter


@pytest.mark.parametrize("argv, config, expected", [
    ([], {}, True), ([], {"report": {"xml": False}}, False), (["--no-xml-report"], {}, False)])
def test_xml_report_switches(make_runtime, recording, argv, config, expected):
    runtime = make_runtime(argv)
    with configuration.override(config):
        reporter = quv.QuvReporter(runtime=runtime)
    reporter.start()
    reporter.stop()
    assert bool(reporter.client.named("generate_xml")) is expected
    assert os.path.exists(os.path.join(runtime.directory, "ResultsDetails.xml")) is expected
    assert os.path.exists(os.path.join(runtime.directory, "results.json"))


def test_start_and_stop(started, runtime):
    client, server = started.client, started.server
    assert isinstance(client, RecordingClient)
    assert started.socketpath == server._socketpath and os.path.exists(started.socketpath)
    assert client.socketpath == started.socketpath and client._forked
    pid = server._pid
    first, second = started.details(), started.details()
    assert isinstance(first, Explorer) and first is not second
    started.stop()
    assert [op for op, _ in client.calls] == ["enable_forked", "generate_report", "generate_xml",
                                              "disable_forked", "close"]
    assert not pid_alive(pid) and not os.path.exists(started.socketpath)
    assert started.client is client and started.server is server
    assert isinstance(started.details(), Explorer)   # the final view stays readable


def test_failing_xml_is_logged_and_stop_goes_on(started, runtime, caplog):
    # a directory where the XML file should go makes the real server fail to write it
    os.mkdir(os.path.join(runtime.directory, "ResultsDetails.xml"))
    pid = started.server._pid
    with caplog.at_level(logging.ERROR, logger="kovra.tarpo.reporter.quv"):
        started.stop()
    records = [r for r in caplog.records if r.name == "kovra.tarpo.reporter.quv"]
    assert [r.getMessage() for r in records] == ["Error when generating XML:"]
    assert records[0].exc_info[0] is ReportError
    assert started.client.calls[-2:] == [("disable_forked", {}), ("close", {})]
    assert started.client._sock is None and not pid_alive(pid)


def test_stop_errors_other_than_xml_propagate(started):
    started.client.fail["generate_report"] = ReportError("refused")
    with pytest.raises(ReportError):
        started.stop()
    assert started.client.named("disable_forked") == []


def test_stop_of_a_reporter_never_started(runtime):
    reporter = quv.QuvReporter(runtime=runtime)
    assert reporter.stop() is None


def test_child_and_plugin_make_new_contexts(runtime):
    reporter = quv.QuvReporter(runtime=runtime)
    a, b = reporter.child(), reporter.child()
    assert type(a) is quv.QuvJobReporter and a is not b and a.parent is reporter
    p1, p2 = reporter.plugin("plug", "job"), reporter.plugin("plug", "job")
    assert type(p1) is quv.QuvPluginReporter and p1 is not p2
    assert (p1.parent, p1.plugin, p1.obj, p1.started) == (reporter, "plug", "job", False)
    # the contexts read the reporter's values through their parent
    assert p1.client is None and a.runtime is runtime


def test_python_subclass(runtime):
    class Mine(quv.QuvReporter):
        def __init__(self, **kw):
            super().__init__(runtime=runtime, image="mine", **kw)

    mine = Mine(label="x")
    assert (mine.image, mine.label, mine.runtime) == ("mine", "x", runtime)
