"""The stand-in bring-up, clean-file loader, clean functions and clean engine."""
import argparse
import logging
import types

import pytest
import yaml

from kovra.bringup import BringUp
from kovra.clean import utils as clean_utils
from kovra.clean.loader import PurvoFileLoader
from kovra.purvo import testbed_config as tbc
from kovra.purvo.engine import CleanError, PurvoEngine


def _write(path, content):
    path.write_text(yaml.safe_dump(content))
    return str(path)


def _testbed(*names, aliases=None):
    aliases = aliases or {}
    devices = {n: types.SimpleNamespace(name=n, alias=aliases.get(n), clean={}) for n in names}
    return types.SimpleNamespace(devices=devices)


LOGICAL = {"testbed": {"name": "lab"},
           "devices": {"r1": {"os": "ios", "logical": True}, "h1": {"os": "linux"}},
           "jit_clean": {"devices": {"r1": {"images": ["r1.bin"]}}}}


def test_bringup_launch_merges_the_testbed_file_and_hands_back_the_jit_clean(tmp_path, caplog):
    logical = _write(tmp_path / "logical.yaml", LOGICAL)
    static = _write(tmp_path / "tb.yaml", {"testbed": {"name": "static", "custom": {"a": 1}},
                                           "devices": {"h1": {"os": "other", "type": "host"}}})
    caplog.set_level(logging.INFO, "kovra.bringup")
    bringup = BringUp(logical_testbed_file=logical, testbed_file=static, taskid="T1", extra=3)
    assert bringup and bringup.extra == 3 and not bringup.launched
    bringup.__enter__()
    topo = bringup.topology_config
    assert topo["testbed"] == {"name": "lab-dynamic", "custom": {"a": 1}}
    assert topo["devices"]["r1"]["launched"] is True
    assert topo["devices"]["h1"] == {"os": "linux", "type": "host"}
    assert "jit_clean" not in topo
    assert bringup.output_clean_config == LOGICAL["jit_clean"]
    bringup.__exit__(None, None, None)
    assert bringup.torn_down
    assert caplog.messages == ["Topology lab-dynamic launched for task T1",
                               "Topology lab-dynamic torn down for task T1"]


@pytest.mark.parametrize("skip_option, asked", [(True, False), (False, True)])
def test_bringup_teardown_skipped(tmp_path, skip_option, asked):
    bringup = BringUp(logical_testbed_file=_write(tmp_path / "l.yaml", {"devices": {}}),
                      skip_teardown=skip_option)
    bringup.__enter__()
    assert bringup.output_clean_config is None
    assert bringup.topology_config["testbed"]["name"] == "l-dynamic"
    if asked:
        bringup.set_skip_teardown()
    assert bringup.__exit__(None, None, None) is None
    assert not bringup.torn_down


def test_loader_merges_files_in_order_then_jit_then_images(tmp_path):
    a = _write(tmp_path / "a.yaml", {"cleaners": {"A": {"devices": ["r1"]}}, "x": 1})
    b = _write(tmp_path / "b.yaml", {"cleaners": {"B": {}}, "x": 2})
    jit = _write(tmp_path / "jit.yaml", {"x": 3})
    loader = PurvoFileLoader(testbed=None, logical_testbed_file=None, jit_clean_file=jit)
    config = loader.load(a, b, image_sets={"device_image": [["r1:/i.bin"]]},
                         clean_template_action="override")
    assert config == {"cleaners": {"A": {"devices": ["r1"]}, "B": {}}, "x": 3,
                      "images": {"device_image": [["r1:/i.bin"]]}}
    missing = PurvoFileLoader(jit_clean_file=str(tmp_path / "none.yaml"))
    # no clean file: a configuration that defines no cleaner and no device; files that lack
    # them (a and b above have no "devices") get neither
    assert missing.load(image_sets={}, clean_separator=":") == {"cleaners": {}, "devices": {}}
    (tmp_path / "list.yaml").write_text("- 1\n")
    with pytest.raises(ValueError, match="does not hold a mapping"):
        missing.load(str(tmp_path / "list.yaml"))


def test_loader_does_not_run_yaml_tags(tmp_path):
    (tmp_path / "evil.yaml").write_text("x: !!python/object/apply:os.system ['true']\n")
    with pytest.raises(yaml.YAMLError):
        PurvoFileLoader().load(str(tmp_path / "evil.yaml"))


@pytest.mark.parametrize("text, groups", [
    (None, None), ("", None), ("   ", None),
    ("dev1", [["dev1"]]),
    ("dev1 dev2", [["dev1"], ["dev2"]]),
    ("[[dev1, dev2], dev3]", [["dev1", "dev2"], ["dev3"]]),
    ("[['dev1', 'dev2'], 'dev3']", [["dev1", "dev2"], ["dev3"]]),
    ('["a b", c]', [["a b"], ["c"]]),
    ("[]", []),
    ("[[]]", [[]]),
])
def test_validate_clean_devices(text, groups):
    assert clean_utils.validate_clean_devices(text) == groups


@pytest.mark.parametrize("text", ["[[a]", "[a, [b, [c]]]", "a]", "[a", "[a]]"])
def test_validate_clean_devices_malformed(text):
    with pytest.raises(ValueError, match="malformed device selection"):
        clean_utils.validate_clean_devices(text)


def test_clean_utils(tmp_path):
    logical = _write(tmp_path / "l.yaml", LOGICAL)
    plain = _write(tmp_path / "p.yaml", {"devices": {"r1": {"logical": "yes"}}})
    assert clean_utils.testbed_config_contains_logical_routers(logical) is True
    assert clean_utils.testbed_config_contains_logical_routers(plain) is False
    args = argparse.Namespace(device_image=[["r1:/a"]], os_image=None, model_image=[])
    assert clean_utils.get_image_sets(args) == {"device_image": [["r1:/a"]]}
    path = clean_utils.save_clean_config_to_file({"b": 1, "a": [1]}, str(tmp_path),
                                                 file_name="x.yaml")
    assert path == str(tmp_path / "x.yaml")
    assert (tmp_path / "x.yaml").read_text() == "a:\n- 1\nb: 1\n"
    cleandefs = [{"devices": ["edge", "r2"]}, {}]
    clean_utils.update_cleandefs_with_actual_device_names(
        _testbed("r1", "r2", aliases={"r1": "edge"}), *cleandefs)
    assert cleandefs == [{"devices": ["r1", "r2"]}, {}]


def test_engine_cleans_groups_in_order_and_collects_generated_config(caplog):
    testbed = _testbed("r1", "r2", "r3")
    PurvoEngine.update_testbed(testbed, r1={"image": "a.bin"}, nope={"x": 1})
    assert testbed.devices["r1"].clean == {"image": "a.bin"}
    engine = PurvoEngine.from_cleandefs(
        {"name": "wipe", "devices": ["r1", "r3"], "generate_testbed_config": {"r3": {"os": "x"}}},
        {"name": "reload"}, debug_=True, reporter=None)
    log = logging.getLogger("test.clean")
    caplog.set_level(logging.INFO, "test.clean")
    engine.clean([[testbed.devices["r3"]], [testbed.devices["r2"], testbed.devices["r1"]]],
                 task=None, lcl_logger=log)
    assert caplog.messages == [
        "Cleaning r3 with wipe", "Cleaning r3 with reload", "Cleaning r2 with reload",
        "Clean settings of r1: {'image': 'a.bin'}",
        "Cleaning r1 with wipe", "Cleaning r1 with reload"]
    assert engine.output_testbed_config.fragments == [{"devices": {"r3": {"os": "x"}}}]
    assert not hasattr(PurvoEngine.from_cleandefs({}), "output_testbed_config")


def test_engine_failing_cleaner_runs_in_a_report_section():
    sections = []

    class Section:
        def __init__(self, name):
            self.name = name

        def __enter__(self):
            sections.append(("start", self.name))

        def __exit__(self, exc_type, *exc):
            sections.append(("stop", self.name, exc_type))

    reporter = types.SimpleNamespace(client=object(), report=Section)
    engine = PurvoEngine.from_cleandefs({"fail": True}, reporter=reporter)
    with pytest.raises(CleanError, match="clean of r1 with cleaner1 failed"):
        engine.clean_testbed(_testbed("r1"))
    assert sections == [("start", "clean r1"), ("stop", "clean r1", CleanError)]


def test_generated_testbed_config(tmp_path, caplog):
    collector = tbc.TestbedConfigCollector()
    assert not collector
    collector.add({"devices": {"r1": {"os": "new"}}})
    assert collector
    with pytest.raises(tbc.TestbedConfigError):
        collector.add(["x"])
    assert not issubclass(tbc.TestbedConfigError, (KeyError, TypeError, AttributeError))
    assert tbc.generated_testbed_artifact_paths(str(tmp_path)) == (
        str(tmp_path / "testbed.generated.yaml"), str(tmp_path / "testbed.merged.yaml"))
    gen, merged_path = tbc.generated_testbed_artifact_paths(str(tmp_path), taskid="T1")
    assert gen.endswith("testbed.generated_T1.yaml") and merged_path.endswith("testbed.merged_T1.yaml")
    raw = {"devices": {"r1": {"os": "old", "type": "router"}}}
    caplog.set_level(logging.DEBUG, "t")
    merged = tbc.merge_testbed_config(raw, collector, lcl_logger=logging.getLogger("t"))
    assert merged == {"devices": {"r1": {"os": "new", "type": "router"}}}
    assert raw["devices"]["r1"]["os"] == "old"
    assert caplog.messages == ["Merged 1 generated testbed fragment(s)"]
    with pytest.raises(TypeError):
        tbc.merge_testbed_config(None, collector)
    tbc.write_generated_testbed_config(collector, gen)
    tbc.write_merged_testbed_config(merged, merged_path)
    assert yaml.safe_load(open(gen)) == {"fragments": [{"devices": {"r1": {"os": "new"}}}]}
    assert yaml.safe_load(open(merged_path)) == merged
