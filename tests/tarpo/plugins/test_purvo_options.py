"""The clean plugin's module load, construction and command-line options."""
import inspect
import os
import subprocess
import sys

import pytest

from kovra.tarpo.plugins import purvo
from kovra.tarpo.plugins.bases import BasePlugin
from kovra.utils.parser import SUPPRESS, Parser
from purvo_fixtures import parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(__file__))))

# Each child fakes modules in sys.modules, imports the plugin module and prints
# the two switches (the extension loads once per process).
IMPORT_CHILD = r"""
import sys, types
mode = sys.argv[1]
if mode in ("grapher", "both"):
    sys.modules["voveviziduz"] = types.SimpleNamespace(TopologyGrapher=object)
if mode in ("usage", "both"):
    for name in ("fenwa", "fenwa.libs", "fenwa.libs.orvane"):
        sys.modules[name] = types.ModuleType(name)
    sys.modules["fenwa.libs.orvane.telemetry"] = types.SimpleNamespace(add_clean_usage_data=len)
if mode == "grapher-without-name":
    sys.modules["voveviziduz"] = types.ModuleType("voveviziduz")
if mode == "grapher-broken":
    class Broken(types.ModuleType):
        def __getattr__(self, name):
            raise RuntimeError("grapher package broken")
    sys.modules["voveviziduz"] = Broken("voveviziduz")
if mode == "required-missing":
    import kovra.clean.utils as utils
    del utils.validate_clean_devices
import kovra.tarpo.plugins.purvo as p
print(p.grapher_available, p.INTERNAL, hasattr(p, "TopologyGrapher"), hasattr(p, "add_clean_usage_data"))
"""


def import_child(mode):
    env = dict(os.environ, PYTHONPATH=ROOT)
    return subprocess.run([sys.executable, "-c", IMPORT_CHILD, mode], capture_output=True, text=True,
                          env=env, cwd=ROOT)


@pytest.mark.parametrize("mode, switches", [
    ("none", "False False False False"),
    ("grapher", "True False True False"),
    ("usage", "False True False True"),
    ("both", "True True True True"),
    ("grapher-without-name", "False False False False"),
])
def test_import_switches(mode, switches):
    child = import_child(mode)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split("\n")[0] == switches


@pytest.mark.parametrize("mode, error", [
    ("required-missing", "ImportError: cannot import name 'validate_clean_devices' from 'kovra.clean.utils'"),
    ("grapher-broken", "RuntimeError: grapher package broken"),
])
def test_import_fails(mode, error):
    child = import_child(mode)
    assert child.returncode == 1
    assert error in child.stderr


def test_module_constants_and_logger():
    assert [purvo.JOB_SCOPE, purvo.TASK_SCOPE, purvo.IGNORE_TEMPLATE, purvo.MERGE_TEMPLATE,
            purvo.OVERRIDE_TEMPLATE, purvo.RUZOVOZ_WORKER_ENTRYPOINT, purvo.EXPECTED_FILENAME] == [
        "job", "task", "ignore", "merge", "override", "ruzovoz.worker", "clean.extra.yaml"]
    assert purvo.logger.name == "kovra.tarpo.plugins.purvo"
    assert purvo.PurvoPlugin.__doc__ is None


MEMBERS = [
    ("configure_parser", "(parser, legacy_cli=True)"), ("__init__", "(self, *args, **kwargs)"),
    ("perform_config_override", "(self, do_log=True)"),
    ("prepare_clean", "(self, job=None, task=None, reporter=None)"), ("pre_job", "(self, job, reporter)"),
    ("post_job", "(self, job)"), ("pre_task", "(self, task, reporter)"), ("post_task", "(self, task)"),
    ("do_bringup_clean_logic", "(self, task=None, reporter=None)"), ("do_bringup_if_required", "(self, task=None)"),
    ("load_actual_testbed_configuration", "(self)"), ("create_topology_graph", "(self, taskid='')"),
    ("undo_bringup_if_required", "(self)"), ("do_clean", "(self, task=None)"),
    ("apply_generated_testbed_config", "(self, task=None)"),
]


def test_members_in_order_with_their_signatures():
    cls = purvo.PurvoPlugin
    assert [name for name in vars(cls) if not name.startswith("__") or name == "__init__"] == [n for n, _ in MEMBERS]
    for name, text in MEMBERS:
        assert str(inspect.signature(getattr(cls, name))) == text, name
    assert cls.do_bringup_if_required.__doc__ == "Launch a dynamic topology if required, and load testbed config."
    assert cls.undo_bringup_if_required.__doc__ == "Tear down a dynamic topology if it has been previously launched."
    assert issubclass(cls, BasePlugin) and purvo.BasePlugin is BasePlugin


def _actions(parser):
    return {a.dest: a for a in parser._actions if a.dest != "help"}


TEXT = str
# dest: (legacy, double dash, nargs, metavar, type, choices, default, action class, help)
CLEAN = [
    ("clean_files", "-clean_file", "--clean-file", "+", "FILE", None, None, None, "_StoreAction",
     "Specify clean file location(s). Multiple clean files can be specified by separating them with spaces."),
    ("clean_devices", "-clean_devices", "--clean-devices", "*", "", TEXT, None, None, "_StoreAction",
     "Specify list of devices to clean, separated by spaces.  To clean groups of devices sequentially, "
     "specify as \"[[dev1, dev2], dev3]\"."),
    ("clean_scope", "-clean_scope", "--clean-scope", None, None, None, ("job", "task"), "job", "_StoreAction",
     "Specify whether clean runs before job or per task"),
    ("invoke_clean", "-invoke_clean", "--invoke-clean", 0, None, None, None, False, "_StoreTrueAction",
     "Clean is only invoked if this parameter is specified."),
    ("clean_template_action", "-clean_template_action", "--clean-template-action", None, None, None,
     ("merge", "override", "ignore"), "override", "_StoreAction",
     "Specify whether to merge the user clean configuration on top of the template,override the user "
     "clean configuration with the template or ignore the template."),
    ("device_image_deprecated", "-clean_image", "--clean-image", "+", "", TEXT, None, None, "_AppendAction",
     SUPPRESS),
    ("os_image_deprecated", "-clean_platform", "--clean-platform", "+", "", TEXT, None, None, "_AppendAction",
     SUPPRESS),
    ("clean_separator", "-clean_separator", "--clean-separator", None, "", TEXT, None, ":", "_StoreAction",
     SUPPRESS),
    ("device_image", "-clean_device_image", "--clean-device-image", "+", "", TEXT, None, None, "_AppendAction",
     "list of clean images per device in format device:/path/to/image.bin"),
    ("os_image", "-clean_os_image", "--clean-os-image", "+", "", TEXT, None, None, "_AppendAction",
     "list of clean images per OS in format os:/path/to/image.bin"),
    ("group_image", "-clean_group_image", "--clean-group-image", "+", "", TEXT, None, None, "_AppendAction",
     "list of clean images per group in format group:/path/to/image.bin"),
    ("platform_image", "-clean_platform_image", "--clean-platform-image", "+", "", TEXT, None, None,
     "_AppendAction", "list of clean images per platform in format platform:/path/to/image.bin"),
    ("model_image", "-clean_model_image", "--clean-model-image", "+", "", TEXT, None, None, "_AppendAction",
     "list of clean images per model in format model:/path/to/image.bin"),
    ("image_set", "-clean_image_json", "--clean-image-json", "+", "", TEXT, None, None, "_AppendAction",
     "dictionary of clean images in JSON string"),
    ("config_override", "-clean_config_override", "--clean-config-override", "+", "", TEXT, None, None,
     "_StoreAction", "list of config overrides in format path__to__some_key=value."),
]
BRINGUP = [
    ("logical_testbed_file", "-logical_testbed_file", "--logical-testbed-file", None, "", TEXT, None, None,
     "_StoreAction", "Specify logical testbed file location"),
    ("skip_teardown", "-skip_teardown", "--skip-teardown", 0, None, None, None, False, "_StoreTrueAction",
     "Skip teardown of the topology"),
    ("skip_teardown_on_failure", "-skip_teardown_on_failure", "--skip-teardown-on-failure", 0, None, None,
     None, False, "_StoreTrueAction", "Skip teardown of the topology only if success rate is not 100%%"),
]


@pytest.mark.parametrize("legacy", [True, False])
def test_option_table(legacy):
    parser = Parser(prog="kovra run job")
    assert purvo.PurvoPlugin.configure_parser(parser, legacy) is parser
    groups = {g.title: g for g in parser._action_groups}
    for title, table in (("Clean", CLEAN), ("Bringup", BRINGUP)):
        actions = [a for a in groups[title]._group_actions]
        assert [a.dest for a in actions] == [row[0] for row in table]
        for action, (dest, old, new, nargs, metavar, type_, choices, default, kind, help_) in zip(actions, table):
            assert action.option_strings == [old if legacy else new], dest
            assert (action.nargs, action.metavar, action.type, action.default) == (nargs, metavar, type_, default), dest
            assert tuple(action.choices) == choices if choices else action.choices is None, dest
            assert type(action).__name__ == kind and action.help == help_, dest
    assert len(_actions(parser)) == 18


@pytest.mark.parametrize("legacy_cli, form", [(None, "--clean-file"), (0, "--clean-file"), ("", "--clean-file"),
                                              ("yes", "-clean_file")])
def test_form_set_follows_the_truth_of_legacy_cli(legacy_cli, form):
    parser = Parser()
    purvo.PurvoPlugin.configure_parser(parser, legacy_cli)
    assert _actions(parser)["clean_files"].option_strings == [form]
    default = Parser()
    purvo.PurvoPlugin.configure_parser(default)
    assert _actions(default)["clean_files"].option_strings == ["-clean_file"]


def test_help_lists_the_groups_without_hidden_options():
    parser = Parser(prog="kovra run job")
    purvo.PurvoPlugin.configure_parser(parser, False)
    text = parser.format_help()
    clean = text.split("Clean:\n")[1].split("Bringup:\n")[0]
    assert sum(line.startswith("  --") for line in clean.splitlines()) == 12
    assert sum(line.startswith("  --") for line in text.split("Bringup:\n")[1].splitlines()) == 3
    for hidden in ("--clean-image ", "--clean-platform ", "--clean-separator"):
        assert hidden not in text
    assert "not 100%\n" in text and "--logical-testbed-file \n" in text


def test_parsed_values():
    defaults = vars(parse())
    assert defaults == {
        "clean_files": None, "clean_devices": None, "clean_scope": "job", "invoke_clean": False,
        "clean_template_action": "override", "device_image_deprecated": None, "os_image_deprecated": None,
        "clean_separator": ":", "device_image": None, "os_image": None, "group_image": None,
        "platform_image": None, "model_image": None, "image_set": None, "config_override": None,
        "logical_testbed_file": None, "skip_teardown": False, "skip_teardown_on_failure": False}
    args = parse(["--clean-devices", "--clean-device-image", "a:/x", "b:/y", "--clean-device-image", "c:/z",
                  "--clean-config-override", "a=1", "--clean-config-override", "b=2", "c=3",
                  "--clean-image", "old", "--clean-separator", "#", "--clean-scope", "task"])
    assert args.clean_devices == [] and args.clean_devices is not None
    assert args.device_image == [["a:/x", "b:/y"], ["c:/z"]]
    assert args.config_override == ["b=2", "c=3"]
    assert (args.device_image_deprecated, args.clean_separator, args.clean_scope) == ([["old"]], "#", "task")


@pytest.mark.parametrize("words", [["--clean-scope", "run"], ["--clean-template-action", "drop"],
                                   ["--clean-file"], ["-clean_file", "x"]])
def test_rejected_values(words, capsys):
    with pytest.raises(SystemExit) as info:
        parse(words)
    assert info.value.code == 2


class Worker:
    def __init__(self, calls, fail=None):
        self.calls, self.fail = calls, fail

    def configure_parser(self, parser, legacy_cli):
        self.calls.append(legacy_cli)
        parser.add_argument("--w%d-a" % len(self.calls))
        parser.add_argument("--w%d-b" % len(self.calls))
        if self.fail:
            raise self.fail


class Entry:
    def __init__(self, worker=None, error=None):
        self.worker, self.error = worker, error

    def load(self):
        if self.error:
            raise self.error
        return self.worker


def test_workers_add_their_options_and_failing_ones_are_skipped(monkeypatch, caplog):
    calls = []
    entries = [Entry(error=ImportError("no worker")), Entry(Worker(calls, fail=ValueError("half"))),
               Entry(Worker(calls))]
    asked = []
    monkeypatch.setattr(purvo, "get_entry_points", lambda group: asked.append(group) or entries)
    parser = Parser()
    assert purvo.PurvoPlugin.configure_parser(parser, "legacy") is parser
    assert asked == ["ruzovoz.worker"] and calls == ["legacy", "legacy"]
    assert {"w1_a", "w1_b", "w2_a", "w2_b"} <= set(_actions(parser))
    assert caplog.records == []
    monkeypatch.setattr(purvo, "get_entry_points",
                        lambda group: [Entry(error=KeyboardInterrupt())])
    with pytest.raises(KeyboardInterrupt):
        purvo.PurvoPlugin.configure_parser(Parser())


@pytest.mark.parametrize("argv, debug", [(["kovra", "-pdb"], True), (["kovra", "--pdb"], False),
                                         (["kovra", "-pdb2"], False), (["kovra"], False)])
def test_construction_state(tarpo_runtime, monkeypatch, argv, debug):
    monkeypatch.setattr(sys, "argv", argv)
    runtime = tarpo_runtime()
    plugin = purvo.PurvoPlugin(runtime, uid="u", name="n")
    assert isinstance(plugin, BasePlugin)
    assert (plugin.runtime, plugin.uid, plugin.name) == (runtime, "u", "n")
    assert (plugin.bringup, plugin.clean_config, plugin.clean_devices, plugin.debug) == (None, None, None, debug)
    for absent in ("engine", "clean_files", "file_name", "logical_testbed_file", "image_sets", "logfile"):
        assert not hasattr(plugin, absent)
    assert list(vars(plugin))[-4:] == ["bringup", "clean_config", "clean_devices", "debug"]
