import argparse
import copy
import json
import pickle

import pytest

from kovra.datastructures import MetaClassFactory, NestedAttrDict, OrderableDict
from kovra.datastructures.logic import logic_str
from kovra.utils.parser import Parser


def test_metaclass_factory_adds_nothing():
    class A(metaclass=MetaClassFactory):
        x = 1
    assert type(A) is MetaClassFactory and A.x == 1 and A().x == 1


def test_orderable_dict_insert_and_copy():
    d = OrderableDict()
    d["a"] = 1
    d["b"] = 2
    d.insert("first", 0, 0)
    assert list(d) == ["first", "a", "b"]
    d.insert("b", 20, 0)                      # an existing key moves
    assert list(d.items()) == [("b", 20), ("first", 0), ("a", 1)]
    d.insert("end", 9, 99)                    # past the end appends
    assert list(d.keys()) == ["b", "first", "a", "end"]
    d.insert("mid", 5, 2)
    assert list(d) == ["b", "first", "mid", "a", "end"]
    c = d.copy()
    assert isinstance(c, OrderableDict) and list(c) == list(d)
    c.insert("new", 1, 0)
    assert "new" not in d


@pytest.mark.parametrize("index", [0, 1, 2, 3, 4, 99, -1, -3, -99])
@pytest.mark.parametrize("key", ["new", "b"])
def test_orderable_dict_insert_places_as_a_list_does(key, index):
    d = OrderableDict((k, k.upper()) for k in "abcd")
    expected = [k for k in d if k != key]
    expected.insert(index, key)
    d.insert(key, "value", index)
    assert list(d) == expected and d[key] == "value"
    assert all(d[k] == k.upper() for k in d if k != key)


def test_nested_attr_dict():
    n = NestedAttrDict({"host": {"name": "h", "os": {"id": "x"}}, "items": [{"a": 1}, 2]},
                       user="me")
    assert n.user == "me" and n["user"] == "me"
    assert isinstance(n.host, NestedAttrDict) and n.host.os.id == "x"
    assert n.host is n.host and n["host"] is n.host
    assert isinstance(n["items"][0], NestedAttrDict) and n["items"][0].a == 1
    assert getattr(n, "missing", "dflt") == "dflt" and not hasattr(n, "missing")
    with pytest.raises(AttributeError):
        n.missing
    n.environment = {"PATH": "/bin"}
    n.environment["X"] = "1"                  # edited in place
    assert n["environment"] == {"PATH": "/bin", "X": "1"}
    n["sub"] = {"k": {"v": 1}}
    assert n.sub.k.v == 1
    n.update({"host": {"only": 1}})           # shallow: replaced whole
    assert n.host == {"only": 1} and n.host.only == 1
    assert n.get("user") == "me" and n.get("nope") is None
    n["items"] = 3                            # a dict method name is read with []
    assert n["items"] == 3
    assert json.loads(json.dumps(n))["sub"] == {"k": {"v": 1}}
    assert str(NestedAttrDict(a=1)) == "{'a': 1}"
    p = pickle.loads(pickle.dumps(n))
    assert p == n and isinstance(p.sub, NestedAttrDict)
    assert copy.deepcopy(n) == n


def test_logic_str_matches_and_normalises():
    f = logic_str("Or('Task-[12]')")
    assert f("Task-1") and f("Task-2") and not f("Task-3") and not f("Task-12")
    assert str(f) == "Or('Task-[12]')"
    g = logic_str('And("Task-.*", Not("Task-3"))')
    assert g("Task-1") and not g("Task-3") and not g("other")
    assert str(g) == "And('Task-.*', Not('Task-3'))"
    assert logic_str("'exact'")("exact")
    assert pickle.loads(pickle.dumps(g))("Task-1")


@pytest.mark.parametrize("text", [
    "__import__('os')",
    "__import__('os').system('echo hacked')",
    "Or(open('x'))",
    "Or('a', x='b')",
    "Not('a', 'b')",
    "Or()",
    "Or(1)",
    "Task-1",
    "'a' + 'b'",
    "Or('[')",
    "lambda: 0",
    "",
    "Or(" * 500 + "'a'" + ")" * 500,
])
def test_logic_str_refuses_code(text):
    with pytest.raises(argparse.ArgumentTypeError) as info:
        logic_str(text)
    assert "invalid logic expression" in str(info.value)


def test_logic_str_as_argparse_type(capsys):
    parser = Parser(prog="p")
    parser.add_argument("--task-uids", dest="task_uids", type=logic_str)
    assert parser.parse_args(["--task-uids", "Or('T1')"]).task_uids("T1")
    with pytest.raises(SystemExit) as info:
        parser.parse_args(["--task-uids", "__import__('os')"])
    assert info.value.code == 2
    assert "invalid logic expression" in capsys.readouterr().err
