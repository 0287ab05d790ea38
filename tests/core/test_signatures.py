"""Every callable and class of every built module shows inspect the signature pybind11 dispatches on."""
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


def own_classes(module):
    """The module's classes; an exception class keeps the interpreter's constructor, which shows
    no signature for a Python exception class either."""
    return [(name, value) for name, value in vars(module).items()
            if inspect.isclass(value) and value.__module__ == module.__name__
            and not issubclass(value, BaseException)]


@pytest.mark.parametrize("name", built_modules())
def test_classes_show_their_constructor(name):
    drift = []
    for qualname, cls in own_classes(import_built(name)):
        try:
            text = shown(cls)
        except ValueError as error:
            drift.append("%s: no signature (%s)" % (qualname, error))
            continue
        if is_pybind(cls.__init__):  # its own or a native base's, else inherited from Python
            declared = toolkit_demo.dispatch_params(cls.__init__)
            if declared is None or text != declared[1:]:
                drift.append("%s: inspect shows %s, its __init__ takes %s" % (qualname, text, declared))
    assert drift == []


def test_subclasses_show_the_constructor_they_run():
    class Keeps(toolkit_demo.Widget):
        pass

    class Own(toolkit_demo.Widget):
        def __init__(self, runtime, *, size):
            super().__init__(runtime)

    widget = (("runtime", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
              ("name", "POSITIONAL_OR_KEYWORD", None))
    assert shown(toolkit_demo.Widget) == shown(Keeps) == widget
    assert shown(Own) == (("runtime", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
                          ("size", "KEYWORD_ONLY", inspect.Parameter.empty))
    assert not hasattr(toolkit_demo.Widget("rt"), "__signature__")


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
