"""The section-retry option and its words turned into runtime.retry_data."""
import base64
import inspect
import logging

import pytest

from kovra.tarpo.plugins import retry
from kovra.tarpo.plugins.bases import BasePlugin
from kovra.utils.parser import Parser

LOGGER = "kovra.tarpo.plugins.retry"
DEFAULTS = {"retries": 3, "retry_wait": 10, "sections": ["Testcase"],
            "section_results": ["failed", "errored"]}
FIRST = "Invalid cli args to parse: "
SECOND = "Invalid retry cli argument: "
HELP = ("Enable section retry, optionally specify retry options\n"
        + " " * 33 + "using either a YAML file, JSON formatted data,\n"
        + " " * 33 + "Key/Value Pairs or Base64 encoded JSON.\n"
        + " " * 33 + "Options: retries (default: 3), retry_wait (default: 10),\n"
        + " " * 33 + "sections, section_results.")


@pytest.mark.parametrize("value, expected", [
    ("TestCase,SubSection", ["TestCase", "SubSection"]),
    ("passed,passx", ["passed", "passx"]),
    ("a, b,", ["a", " b", ""]),
    ("10", 10),
    ("007", 7),
    ("٣", 3),                 # a decimal digit of another script
    ("failed", ["failed"]),
    ("-1", ["-1"]),
    ("1.5", ["1.5"]),
    ("", [""]),
])
def test_format_value(value, expected):
    assert retry.format_value(value) == expected
    assert type(retry.format_value(value)) is type(expected)


@pytest.mark.parametrize("value", ["²", "½", "Ⅻ"])
def test_format_value_numeric_but_not_decimal_raises(value):
    with pytest.raises(ValueError):
        retry.format_value(value)


@pytest.mark.parametrize("legacy_cli, form", [(True, "-retry"), (False, "--retry")])
def test_option(legacy_cli, form):
    parser = Parser(prog="kovra run job")
    assert retry.RetryPlugin.configure_parser(parser, legacy_cli) is None
    [group] = [g for g in parser._action_groups if g.title == "Retry"]
    [action] = group._group_actions
    assert (action.option_strings, action.dest, action.nargs, action.default, action.type) == \
        ([form], "retry", "*", None, str)
    assert action.metavar == "YAML, JSON, Key/value Pairs, Base64 encoded JSON"
    assert action.help == HELP
    assert parser.parse_args([]).retry is None
    assert parser.parse_args([form]).retry == []
    assert parser.parse_args([form, "retries=2", "retry_wait=0"]).retry == ["retries=2",
                                                                           "retry_wait=0"]
    parser.format_help()
    assert issubclass(retry.RetryPlugin, BasePlugin)
    assert str(inspect.signature(retry.RetryPlugin.pre_job)) == "(self, job)"
    assert retry.log.name == LOGGER
    for example in ("10", "failed", "TestCase,SubSection", "passed,passx"):
        assert '"%s"' % example in retry.format_value.__doc__


@pytest.fixture
def plugin_with(tarpo_runtime):
    """plugin_with(words): the plugin on the runner's runtime whose retry option holds `words`."""
    def make(words):
        runtime = tarpo_runtime()
        runtime.args.retry = words
        return retry.RetryPlugin(runtime=runtime)
    return make


@pytest.fixture
def run_hook(plugin_with, caplog):
    """run_hook(words): the pre-job hook run; gives the runtime and the messages logged."""
    def run(words):
        caplog.set_level(logging.DEBUG, LOGGER)
        plugin = plugin_with(words)
        plugin.pre_job(job=None)
        return plugin.runtime, [r.getMessage() for r in caplog.records]
    return run


ONE_PAD = base64.b64encode(b'{"retries": 6}').decode()
TWO_PADS = base64.b64encode(b'{"retries":6}').decode()
assert ONE_PAD.endswith("=") and not ONE_PAD.endswith("==") and TWO_PADS.endswith("==")


def with_defaults(**options):
    return dict(DEFAULTS, **options)


@pytest.mark.parametrize("words, data, first, second", [
    ([], DEFAULTS, None, None),
    (["retries=5", "retry_wait=30"], with_defaults(retries=5, retry_wait=30), None, None),
    (["sections=TestCase,SubSection", "section_results=failed"],
     with_defaults(sections=["TestCase", "SubSection"], section_results=["failed"]), None, None),
    (["retries=1", "retries=2"], with_defaults(retries=2), None, None),
    # the loader refuses ["1.5"]; the same word then goes to the command-line loader
    (["retry_wait=1.5"], None, "retry_wait must be", "retry_wait must be"),
    (["retry_wait=1", "retries=2"], with_defaults(retry_wait=1, retries=2), None, None),
    (['{"retries": 4}'], with_defaults(retries=4), "not enough values to unpack", None),
    # Base64 ending in one "=": first read as a key with an empty value, which the loader refuses
    ([ONE_PAD], with_defaults(retries=6), "unknown key", None),
    ([TWO_PADS], with_defaults(retries=6), "too many values to unpack", None),
    (["retries=2=3"], None, "too many values to unpack", "retries must be"),
    (["=x"], None, "unknown key ''", "cannot read"),
])
def test_words(caplog, words, data, first, second, run_hook):
    runtime, logged = run_hook(list(words))
    assert getattr(runtime, "retry_data", None) == data
    expected = []
    if first:
        expected.append(FIRST)
    if second:
        expected.append(SECOND)
    assert [m[:len(p)] for m, p in zip(logged, expected)] == expected
    assert len(logged) == len(expected)
    for message, part in zip(logged, [first, second]):
        assert part in message


@pytest.mark.parametrize("name", ["retry.yaml", "retry.yml", "myyaml"])
def test_yaml_word_is_read_and_removed(tmp_path, monkeypatch, caplog, name, run_hook):
    monkeypatch.chdir(tmp_path)
    (tmp_path / name).write_text("retries: 7\nsections: [Testcase]\n")
    words = ["retries=5", name, "other=1"]
    runtime, logged = run_hook(words)
    assert runtime.retry_data == with_defaults(retries=7)
    assert runtime.args.retry is words and words == ["retries=5", "other=1"]
    assert len(logged) == 1 and logged[0].startswith(FIRST)


def test_upper_case_yaml_ending_is_not_a_yaml_word(tmp_path, monkeypatch, caplog, run_hook):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "retry.YAML").write_text("retries: 7\n")
    words = ["retry.YAML"]
    runtime, logged = run_hook(words)
    # the command-line loader reads an existing file too
    assert words == ["retry.YAML"] and runtime.retry_data == with_defaults(retries=7)


def test_both_attempts_fail(tmp_path, monkeypatch, caplog, run_hook):
    monkeypatch.chdir(tmp_path)
    words = ["missing.yaml"]
    runtime, logged = run_hook(words)
    assert not hasattr(runtime, "retry_data") and words == []
    assert [m.split(":")[0] for m in logged] == [FIRST.split(":")[0], SECOND.split(":")[0]]
    assert "missing.yaml" in logged[1]
    assert {r.levelname for r in caplog.records} == {"DEBUG"}


def test_absent_option_does_nothing(caplog, run_hook):
    runtime, logged = run_hook(None)
    assert not hasattr(runtime, "retry_data") and runtime.args.retry is None and logged == []


def test_loader_construction_error_fails_the_hook(monkeypatch, plugin_with):
    def broken(schema):
        raise RuntimeError("no loader")
    monkeypatch.setattr(retry, "DatafileLoader", broken)
    with pytest.raises(RuntimeError, match="no loader"):
        plugin_with(["retries=1"]).pre_job(None)


def test_interrupt_in_an_attempt_passes(monkeypatch, plugin_with):
    class Loader:
        def __init__(self, schema):
            pass

        def load(self, mapping):
            raise KeyboardInterrupt()
    monkeypatch.setattr(retry, "DatafileLoader", Loader)
    with pytest.raises(KeyboardInterrupt):
        plugin_with(["retries=1"]).pre_job(None)
