"""Every callable of every built module shows inspect the signature pybind11 dispatches on."""
import functools
import importlib
import inspect
import os

import pytest

import kovra
import toolkit_demo

ROOT = os.path.dirname(kovra.__file__)


def built_modules():
    names = []
    for folder, _, files in os.walk(os.path.join(ROOT, "tarpo")):
        for name in files:
            if name.endswith(".so"):
                path = os.path.join(folder, name.split(".")[0])
                if os.path.basename(path) == "__init__":  # a package built as one module
                    path = os.path.dirname(path)
                names.append(os.path.relpath(path, os.path.dirname(ROOT)).replace(os.sep, "."))
    return sorted(names)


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
    try:
        module = importlib.import_module(name)
    except ImportError as error:  # a module whose parts are not all built yet
        pytest.skip("%s does not import: %s" % (name, error))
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
