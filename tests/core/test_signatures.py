"""Every callable of every built module shows inspect the signature pybind11 dispatches on."""
import functools
import inspect

import pytest

import toolkit_demo
from built_modules import built_modules, import_built


def raw(member):
    """The builtin function behind a class member (None for what is not a function)."""
    if isinstance(member, (classmethod, staticmethod)):
        member = member.__func__
    elif type(member).__name__ == "instancemethod":
        member = member.__func__
    if isinstance(member, functools.partial):  # an abstract method's body
        member = member.func
    return member if inspect.isbuiltin(member) else None


def callables(module):
    """(qualified name, builtin function) of the module's functions and its classes' members."""
    for name, value in vars(module).items():
        if inspect.isbuiltin(value) and getattr(value, "__module__", None) == module.__name__:
            yield name, value
        elif inspect.isclass(value) and value.__module__ == module.__name__:
            for member_name, member in vars(value).items():
                func = raw(member)
                if func is not None:
                    yield "%s.%s" % (name, member_name), func


def is_pybind(func):
    return type(getattr(func, "__self__", None)).__name__ == "PyCapsule"


def shown(func):
    return tuple((p.name, p.kind.name, p.default) for p in inspect.signature(func).parameters.values())


@pytest.mark.parametrize("name", built_modules())
def test_signatures_match_the_declarations(name):
    module = import_built(name)
    recorded = getattr(module, "__signatures__", {})
    drift = []
    for qualname, func in callables(module):
        if not is_pybind(func):  # inherited from Python (enum.Enum's members)
            continue
        declared = toolkit_demo.dispatch_params(func)
        try:
            text = shown(func)
        except ValueError as error:
            text = "no signature (%s)" % error
        if declared is None or text != declared:
            drift.append("%s: inspect shows %s, dispatch takes %s" % (qualname, text, declared))
        if qualname in recorded and recorded[qualname] != declared:
            drift.append("%s: recorded %s, dispatch takes %s" % (qualname, recorded[qualname], declared))
    assert drift == []


def test_the_walk_sees_the_members():
    from kovra.tarpo import tasks
    found = dict(callables(tasks))
    assert {"Task.wait", "Task.__init__", "TaskManager.run", "run"} <= set(found)
    assert "tasks.skipped" not in found


def test_the_check_sees_a_text_that_drifted():
    assert shown(toolkit_demo.drifting) == (("a", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
                                            ("b", "POSITIONAL_OR_KEYWORD", 1))
    assert toolkit_demo.dispatch_params(toolkit_demo.drifting) == (
        ("a", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),)
