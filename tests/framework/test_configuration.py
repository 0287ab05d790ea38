import pytest

from kovra.configuration import Configuration, configuration


def test_get_flat_nested_and_default(tmp_path):
    cfg = Configuration()
    path = tmp_path / "cfg.yaml"
    path.write_text("tarpo:\n  suite_id: S1\n  runtime_deadline:\n    guard_seconds: 5\n")
    cfg.load(str(path))
    assert cfg.get("tarpo.suite_id") == "S1"
    assert cfg.get("tarpo.runtime_deadline.guard_seconds", 1800) == 5
    assert cfg.get("tarpo.nope", 1800) == 1800
    assert cfg.get("tarpo.suite_id.deeper") is None
    assert cfg.get("missing") is None
    cfg.set("tarpo.suite_id", "flat wins")
    assert cfg.get("tarpo.suite_id") == "flat wins"


def test_load_merges_deeply_and_rejects_non_mapping(tmp_path):
    cfg = Configuration()
    a = tmp_path / "a.yaml"
    a.write_text("email:\n  smtp: {host: h, port: 25}\n")
    b = tmp_path / "b.yaml"
    b.write_text("email:\n  smtp: {port: 2525}\n  from: me\n")
    cfg.load(str(a))
    cfg.load(str(b))
    assert cfg.get("email.smtp") == {"host": "h", "port": 2525}
    assert cfg.get("email.from") == "me"
    bad = tmp_path / "bad.yaml"
    bad.write_text("- 1\n- 2\n")
    with pytest.raises(ValueError):
        cfg.load(str(bad))
    code = tmp_path / "code.yaml"
    code.write_text("x: !!python/object/apply:os.system ['true']\n")
    with pytest.raises(Exception):
        cfg.load(str(code))


def test_override_restores_and_clear():
    configuration.set("report.xml", True)
    with configuration.override({"report": {"xml": False}, "a.b": 1}):
        assert configuration.get("report.xml") is True      # flat entry still first
        assert configuration.get("a.b") == 1
        assert configuration.get("report")["xml"] is False
    assert configuration.get("a.b") is None
    assert configuration.get("report.xml") is True
    configuration.clear()
    assert configuration.get("report.xml") is None
    assert "password" not in repr(configuration)
