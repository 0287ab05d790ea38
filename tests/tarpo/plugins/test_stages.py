import enum
import os

import pytest

from kovra.tarpo.plugins import stages
from kovra.tarpo.plugins.stages import PluginStage, Scope


def test_is_an_extension_module():
    assert stages.__file__.endswith(".so")
    assert stages.__tarpo_infra__ is True


def test_members_in_order_and_lookup_by_value():
    assert [s.value for s in PluginStage] == ["pre_job", "post_job", "pre_task", "post_task"]
    assert [s.value for s in Scope] == ["job", "task"]
    assert all(issubclass(c, enum.Enum) for c in (PluginStage, Scope))
    for s in PluginStage:
        assert PluginStage(s.value) is s and s.name == s.value
    assert PluginStage.pre_job != "pre_job" and PluginStage.pre_job.value == "pre_job"
    assert Scope.job != "job"


@pytest.mark.parametrize("cls, text", [(PluginStage, "job"), (Scope, "pre"), (PluginStage, "PRE_JOB")])
def test_unknown_values_refused(cls, text):
    with pytest.raises(ValueError):
        cls(text)


@pytest.mark.parametrize(
    "stage, pre, scope, counterpart",
    [
        (PluginStage.pre_job, True, Scope.job, PluginStage.post_job),
        (PluginStage.post_job, False, Scope.job, PluginStage.pre_job),
        (PluginStage.pre_task, True, Scope.task, PluginStage.post_task),
        (PluginStage.post_task, False, Scope.task, PluginStage.pre_task),
    ],
)
def test_properties(stage, pre, scope, counterpart):
    assert (stage.is_pre, stage.is_post) == (pre, not pre)
    assert stage.scope is scope
    assert stage.counterpart is counterpart
    assert stage.counterpart.counterpart is stage


def test_property_order_and_read_only():
    props = [k for k, v in vars(PluginStage).items() if isinstance(v, property)]
    assert props == ["is_pre", "is_post", "scope", "counterpart"]
    with pytest.raises(AttributeError):
        PluginStage.pre_job.is_pre = False
