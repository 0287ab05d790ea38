import argparse
import inspect
import logging
import pickle

import pytest

import toolkit_base
import toolkit_demo


class Sub(toolkit_demo.Widget):
    def __init__(self, runtime):
        super().__init__(runtime, name="sub")
        self.extra = True

    def describe(self):
        return "sub/" + super().describe()


def test_class_on_python_base_and_metaclass():
    w = toolkit_demo.Widget("rt")
    assert isinstance(w, toolkit_base.Base)
    assert type(toolkit_demo.Widget) is toolkit_base.Meta
    assert "Widget" in toolkit_base.Meta.prepared
    assert (w.runtime, w.name, w.upper, w.KIND) == ("rt", "widget", "widget!", "demo")
    assert w.describe() == "widget:'-'"
    assert toolkit_demo.Widget.__module__ == "toolkit_demo"
    assert toolkit_demo.Widget.__qualname__ == "Widget"
    made = toolkit_demo.Widget.make("rt2")
    assert type(made) is toolkit_demo.Widget and made.name == "made"
    assert toolkit_demo.Widget.twice(21) == 42 and w.twice(2) == 4


def test_python_subclass_with_zero_argument_super():
    s = Sub("rt")
    assert (s.runtime, s.name, s.extra) == ("rt", "sub", True)
    assert s.describe() == "sub/sub:'-'"
    made = Sub.make  # classmethod binds the subclass
    assert made.__self__ is Sub


def test_instances_pickle_as_plain_objects():
    w = toolkit_demo.Widget("rt", "p")
    back = pickle.loads(pickle.dumps(w))
    assert type(back) is toolkit_demo.Widget and back.name == "p" and back.runtime == "rt"


def test_signatures_are_readable():
    w = toolkit_demo.Widget("rt")
    assert list(inspect.signature(w.pre_job).parameters) == ["job", "reporter"]
    init = inspect.signature(toolkit_demo.Widget.__init__)
    assert list(init.parameters) == ["self", "runtime", "name"]
    assert init.parameters["name"].default is None
    cp = inspect.signature(toolkit_demo.Widget.configure_parser)
    assert list(cp.parameters) == ["parser", "legacy_cli"]
    assert list(inspect.signature(toolkit_demo.guarded).parameters) == ["body", "cleanup"]
    # called by keyword, as a plugin manager does
    w.pre_job(reporter="r", job="j")
    assert w.calls == [("j", "r")]


def test_enum_is_a_real_enum():
    import enum

    C = toolkit_demo.Colour
    assert issubclass(C, enum.Enum)
    assert list(C) == [C.red, C.blue]
    assert C("blue") is C.blue and C.blue.loud == "blue!"
    assert C.red != "red"
    with pytest.raises(ValueError):
        C("green")


def test_try_finally_runs_cleanup_and_chains():
    seen = []

    def boom():
        raise KeyError("body")

    def bad_cleanup():
        seen.append("cleanup")
        raise RuntimeError("cleanup")

    with pytest.raises(KeyError):
        toolkit_demo.guarded(boom, lambda: seen.append("ran"))
    assert seen == ["ran"]

    with pytest.raises(RuntimeError) as info:
        toolkit_demo.guarded(boom, bad_cleanup)
    assert isinstance(info.value.__context__, KeyError)

    seen.clear()
    toolkit_demo.guarded(lambda: seen.append("body"), lambda: seen.append("cleanup"))
    assert seen == ["body", "cleanup"]


def test_handled_error_logged_with_traceback(caplog):
    def fail():
        raise ValueError("bad {thing}")

    with caplog.at_level(logging.ERROR, logger="kovra.tarpo.toolkit_demo"):
        text = toolkit_demo.swallow(fail)
    assert "ValueError: bad {thing}" in text and "Traceback" in text
    (rec,) = caplog.records
    assert rec.getMessage() == "caught bad {thing}"
    assert rec.exc_info[0] is ValueError and rec.exc_info[2] is not None
    assert "in fail" in rec.exc_text

    def interrupt():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        toolkit_demo.swallow(interrupt)


class StrictParser(argparse.ArgumentParser):
    def __init__(self):
        super().__init__(allow_abbrev=False, exit_on_error=False)

    def error(self, message):
        raise argparse.ArgumentError(None, message)


@pytest.mark.parametrize(
    "legacy, argv, refused",
    [
        (True, ["job.py", "-demo_uid", "7", "-demo_flag", "-testbed_file", "tb", "-legacy_only", "x"],
         ["--demo-uid", "7"]),
        (False, ["job.py", "--demo-uid", "7", "--demo-flag", "-t", "tb"], ["-demo_uid", "7"]),
    ],
)
def test_option_table_registers_one_set(legacy, argv, refused):
    parser = StrictParser()
    group = toolkit_demo.Widget.configure_parser(parser, legacy_cli=legacy)
    assert group.title == "Demo"
    args = parser.parse_args(argv)
    assert (args.jobfile, args.demo_uid, args.demo_flag, args.testbed_file) == ("job.py", "7", True, "tb")
    assert hasattr(args, "legacy_only") == legacy
    with pytest.raises(argparse.ArgumentError):
        parser.parse_args(["job.py"] + refused)
    titles = [g.title for g in parser._action_groups]
    assert titles.count("Demo") == 1 and titles.count("Other") == 1


def test_getattr_default_only_for_a_missing_attribute():
    class Obj:
        present = 1

        @property
        def broken(self):
            raise RuntimeError("unreachable")

    assert toolkit_demo.attr_or(Obj(), "present", 0) == 1
    assert toolkit_demo.attr_or(Obj(), "absent", "d") == "d"
    with pytest.raises(RuntimeError, match="unreachable"):
        toolkit_demo.attr_or(Obj(), "broken", "d")


def test_texts_with_undecodable_bytes_pass_through(caplog):
    # a path read with surrogateescape, as the os module gives it
    name = b"caf\xe9.py".decode("utf-8", "surrogateescape")
    with caplog.at_level(logging.WARNING, logger="kovra.tarpo.toolkit_demo"):
        with pytest.raises(ValueError) as info:
            toolkit_demo.refuse(name)
    assert str(info.value) == "bad name: " + name
    assert [r.getMessage() for r in caplog.records] == ["refusing " + name]
