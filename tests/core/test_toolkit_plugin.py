import argparse
import importlib
import inspect
import types

import pytest

from kovra.tarpo.job import Job
from kovra.tarpo.plugins.bases import BasePlugin, PluginManager
from kovra.tarpo.plugins.stages import PluginStage

import toolkit_plugin


def test_misspelt_hook_parameter_fails_the_import():
    message = ("plugin MisspeltPlugin: hook pre_task takes 'tsak', which the plugin manager "
               "does not pass (it passes job, task, reporter)")
    with pytest.raises(ImportError) as info:
        importlib.import_module("toolkit_badplugin")
    # pybind11 raises the module's error as the cause of its own ImportError
    assert isinstance(info.value.__cause__, TypeError)
    assert str(info.value.__cause__) == message


def test_plugin_class_hooks_by_stage():
    cls = toolkit_plugin.NotingPlugin
    assert issubclass(cls, BasePlugin)
    assert {stage: str(inspect.signature(getattr(cls, stage))) for stage in
            ("pre_job", "post_job", "pre_task", "post_task")} == {
        "pre_job": "(self, job)", "post_job": "(self, job, reporter)",
        "pre_task": "(self, task)", "post_task": "(self, job, task)"}


@pytest.mark.parametrize("legacy, form", [(True, "-toolkit_plugin_log"), (False, "--toolkit-plugin-log")])
def test_configure_parser_from_the_option_table(legacy, form):
    parser = argparse.ArgumentParser()
    assert toolkit_plugin.NotingPlugin.configure_parser(parser, legacy) is parser
    assert parser.parse_args([form, "x"]).toolkit_plugin_log == "x"
    assert [g.title for g in parser._action_groups].count("Toolkit Plugin") == 1


@pytest.mark.parametrize("legacy, words", [(True, ["-keep_days", "3", "-no_archive"]),
                                           (False, ["--keep-days", "3", "--no-archive"])])
def test_calbo_class_adds_to_the_base_group(legacy, words):
    from kovra.tarpo.calbo.base import Calbo
    cls = toolkit_plugin.KeptCalbo
    assert issubclass(cls, Calbo)
    parser = argparse.ArgumentParser()
    group = cls.configure_parser(parser, legacy)
    assert group.title == "Run Information"
    assert [g.title for g in parser._action_groups].count("Run Information") == 1
    args = parser.parse_args(words)
    assert (args.keep_days, args.no_archive, args.calbo_dir) == (3, True, None)
    assert parser.parse_args([]).keep_days == 7


def test_plugin_manager_passes_each_hook_its_names(tarpo_runtime, tmp_path):
    log = tmp_path / "hooks.log"
    (tmp_path / "j.py").write_text("def main(runtime):\n    pass\n")
    runtime = tarpo_runtime(str(tmp_path / "j.py"))
    runtime.args.toolkit_plugin_log = str(log)  # the option of this plugin, not the runner's
    runtime.job = Job(runtime)
    manager = PluginManager(runtime, [toolkit_plugin.NotingPlugin(runtime=runtime)])
    task = types.SimpleNamespace(taskid="Task-1")
    for stage, obj in [("pre_job", runtime.job), ("pre_task", task), ("post_task", task),
                       ("post_job", runtime.job)]:
        manager.run(obj, stage=PluginStage(stage))
        assert not manager.has_errors(stage=PluginStage(stage))
    assert log.read_text().splitlines() == [
        "pre_job j", "pre_task Task-1", "post_task j Task-1", "post_job j True"]
