import argparse
import errno
import inspect
import logging
import os
import pickle
import signal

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


@pytest.mark.parametrize(
    "member, text",
    [
        (toolkit_demo.Widget.__init__, "(self, runtime, name=None)"),
        (toolkit_demo.Widget.make, "(runtime)"),
        (toolkit_demo.Widget.configure_parser, "(parser, legacy_cli=True)"),
        (toolkit_demo.Widget.gather, "(first, *args, sep='-', **kwargs)"),
        (toolkit_demo.lookup, "(mapping, key, *, reraise=False)"),
        (toolkit_demo.current, "()"),
    ],
)
def test_signature_comes_from_the_declarations(member, text):
    assert str(inspect.signature(member)) == text


def test_declarations_are_recorded_and_dispatch_agrees():
    recorded = toolkit_demo.__signatures__
    assert recorded["Widget.gather"] == (
        ("first", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty),
        ("args", "VAR_POSITIONAL", inspect.Parameter.empty),
        ("sep", "KEYWORD_ONLY", "-"),
        ("kwargs", "VAR_KEYWORD", inspect.Parameter.empty),
    )
    assert toolkit_demo.Widget.gather(1, 2, 3, sep="+", x=4) == (1, (2, 3), "+", {"x": 4})
    assert toolkit_demo.Widget.gather(1) == (1, (), "-", {})
    with pytest.raises(TypeError):
        toolkit_demo.lookup({}, "k", True)  # reraise is keyword-only


def test_module_context_names(monkeypatch):
    assert toolkit_demo.logger is logging.getLogger("toolkit_demo")
    assert toolkit_demo.Base is toolkit_base.Base and toolkit_demo.sep == "/"
    # optional components: absence only sets the flag
    assert (toolkit_demo.absent, toolkit_demo.HAS_ABSENT) == (None, False)
    assert (toolkit_demo.present, toolkit_demo.HAS_PRESENT) == (toolkit_base.Meta, True)
    # fresh names are read from their source at each use, never copied
    monkeypatch.setattr(toolkit_base, "current", "second")
    assert toolkit_demo.current() == "second"


def test_a_table_without_a_logger_binds_none():
    import toolkit_plugin
    assert not hasattr(toolkit_plugin, "logger")


def test_signal_mask_is_put_back_early_or_at_the_end():
    def blocked():
        return signal.SIGUSR1 in signal.pthread_sigmask(signal.SIG_BLOCK, [])

    seen = []
    toolkit_demo.masked(lambda: seen.append(blocked()), lambda: seen.append(blocked()))
    assert seen == [True, False] and not blocked()
    with pytest.raises(ZeroDivisionError):
        toolkit_demo.masked(lambda: 1 / 0, lambda: None)
    assert not blocked()


def test_descriptors_pipe_close_on_exec_and_close_reports_failure():
    read, write = toolkit_demo.pipe_ends()
    assert not os.get_inheritable(read) and not os.get_inheritable(write)
    os.write(write, b"x")
    toolkit_demo.close_fd(write)
    assert os.read(read, 2) == b"x" and os.read(read, 1) == b""  # the write end is gone
    toolkit_demo.close_fd(read)
    with pytest.raises(OSError) as caught:
        toolkit_demo.close_fd(os.sysconf("SC_OPEN_MAX"))  # a number no descriptor can have
    assert caught.value.errno == errno.EBADF


def test_module_logger_is_read_at_use(monkeypatch):
    records = []

    class Recorder:
        def warning(self, msg, *args):
            records.append(msg % args if args else msg)

    monkeypatch.setattr(toolkit_demo, "logger", Recorder())
    with pytest.raises(ValueError):
        toolkit_demo.refuse("x")
    assert records == ["refusing x"]


def test_try_except_only_the_given_errors():
    assert toolkit_demo.lookup({"k": 1}, "k") == 1
    assert toolkit_demo.lookup({}, "k") is None
    with pytest.raises(KeyError) as info:
        toolkit_demo.lookup({}, "k", reraise=True)
    assert info.value.__context__ is None
    with pytest.raises(TypeError):
        toolkit_demo.lookup([], "k")


@pytest.mark.parametrize("level, levelno", [("warning", logging.WARNING), ("debug", logging.DEBUG)])
def test_log_with_traceback_at_a_chosen_level(caplog, level, levelno):
    def fail():
        raise OSError("disk gone")

    with caplog.at_level(logging.DEBUG, logger="toolkit_demo"):
        toolkit_demo.log_failure(fail, level)
    (rec,) = caplog.records
    assert (rec.levelno, rec.getMessage()) == (levelno, "failed: disk gone")
    assert rec.exc_info[0] is OSError and "in fail" in rec.exc_text


SURROGATE = b"caf\xe9-\xff".decode("utf-8", "surrogateescape")


def test_texts_keep_surrogates(caplog):
    assert toolkit_demo.texts(SURROGATE) == (SURROGATE, repr(SURROGATE))

    def fail():
        raise ValueError(SURROGATE)

    with caplog.at_level(logging.ERROR, logger="toolkit_demo"):
        text = toolkit_demo.swallow(fail)
    assert ("ValueError: " + SURROGATE) in text
    assert caplog.records[0].getMessage() == "caught " + SURROGATE
    w = toolkit_demo.Widget("rt", name=SURROGATE)
    assert w.describe() == SURROGATE + ":'-'" and w.upper == SURROGATE + "!"


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([1, 2, 3], 2, (False, True, [2, 3], [1, 2], [2])),
        ("abc", "b", (False, True, "bc", "ab", "b", "abcb")),
        ("abc", "abc", (True, True, "bc", "ab", "b", "abcabc")),
    ],
)
def test_python_operators(a, b, expected):
    if isinstance(a, list):
        with pytest.raises(TypeError):  # list += int, as in Python
            toolkit_demo.operators(a, b)
        got = toolkit_demo.operators(a, [b])
        assert got == (False, False, [2, 3], [1, 2], [2], [1, 2, 3, 2]) and got[5] is a
    else:
        assert toolkit_demo.operators(a, b) == expected
