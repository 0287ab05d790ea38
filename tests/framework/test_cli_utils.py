import base64
import json

import pytest

from kovra.cli.utils import load_dict_from_cli


def test_forms(tmp_path):
    b64 = base64.b64encode(json.dumps({"b": {"x": 1}}).encode()).decode()
    yml = tmp_path / "r.yaml"
    yml.write_text("retries: 2\nsections: [Testcase]\n")
    js = tmp_path / "r.json"
    js.write_text('{"retry_wait": 1}')
    got = load_dict_from_cli(['{"a": 1}', b64, "c=3", "d=[1, 2]", "e=text", "f=a=b",
                              str(yml), str(js)])
    assert got == {"a": 1, "b": {"x": 1}, "c": 3, "d": [1, 2], "e": "text", "f": "a=b",
                   "retries": 2, "sections": ["Testcase"], "retry_wait": 1}


def test_nested_lists_merge_left_to_right():
    words = [["a=1", '{"n": {"x": 1}}'], ['{"n": {"y": 2}}', "a=2"], "z=0"]
    assert load_dict_from_cli(words) == {"a": 2, "n": {"x": 1, "y": 2}, "z": 0}
    assert load_dict_from_cli([]) == {} and load_dict_from_cli(None) == {}


def test_process_values_false():
    assert load_dict_from_cli(["a=1", "b=true"], process_values=False) == {
        "a": "1", "b": "true"}
    assert load_dict_from_cli(["a=1", "b=true"]) == {"a": 1, "b": True}


@pytest.mark.parametrize("word", ["retries", '{"a": 1', "[1, 2]", "=nokey", "/no/such/file"])
def test_malformed_value_names_it(word):
    with pytest.raises(ValueError) as info:
        load_dict_from_cli(["a=1", word])
    assert repr(word) in str(info.value)


def test_http_address_read_and_merged_in_order(http_files):
    base, files = http_files
    files["/meta.json"] = b'{"team": "core", "n": {"x": 1}}'
    files["/meta.yaml"] = b"n: {y: 2}\n"
    assert load_dict_from_cli(["a=1", base + "/meta.json", base + "/meta.yaml", "team=edge"]) \
        == {"a": 1, "team": "edge", "n": {"x": 1, "y": 2}}


@pytest.mark.parametrize("path, named", [
    ("/absent.json", "HTTP 404"),
    ("/list.json", "does not hold a mapping"),
    ("/empty.json", "does not hold a mapping"),
    ("/broken.yaml", "does not hold a mapping"),
])
def test_http_address_that_holds_no_mapping_is_named(http_files, path, named):
    base, files = http_files
    files.update({"/list.json": b"[1, 2]", "/empty.json": b"", "/broken.yaml": b"a: [\n"})
    with pytest.raises(ValueError) as info:
        load_dict_from_cli([base + path])
    assert named in str(info.value) and path in str(info.value)


# a scheme other than http(s); credentials in the address, which are never used
@pytest.mark.parametrize("word", ["ftp://user:secret@127.0.0.1/m.json",
                                  "https://user:secret@127.0.0.1:1/m.json"])
def test_unusable_address_refused_without_its_user_part(word):
    with pytest.raises(ValueError) as info:
        load_dict_from_cli([word])
    text = str(info.value)
    assert "127.0.0.1" in text and "secret" not in text and "user:" not in text, text


def test_file_not_a_mapping(tmp_path):
    p = tmp_path / "list.yaml"
    p.write_text("- 1\n")
    with pytest.raises(ValueError):
        load_dict_from_cli([str(p)])
