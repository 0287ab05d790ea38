"""The default test harness: runs one test script and reports its sections.

A script may define `common_setup`, `Testcase` subclasses (each with an optional `setup`,
`test*` methods and an optional `cleanup`) and `common_cleanup`; they run in that order.
`uids` selects the top-level sections to run; `runtime.retry_data` (options checked against
`datafile.schema.retry_datafile_schema`) repeats test cases, attempt k as "<id>.retry-k".
"""

import inspect
import logging
import os
import time
import traceback
import types

from kovra.log import managed_handlers
from kovra.reporter import ReportError
from kovra.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped
from kovra.utils.import_utils.flex import FlexImporter
from kovra.zelnic.retry import retry_id

__all__ = ["QuvReporter", "Main", "Testcase", "Section"]

log = logging.getLogger(__name__)

SCRIPT_PREFIX = "kovra.zelnic.scripts."
LOAD_FAILED = "test script could not be loaded"
_GOOD = (Passed, Passx)


class QuvReporter:
    """The harness's reporter: the run's report client, run-information directory and task id."""

    def __init__(self, client=None, calbo_dir=None, task_id=None):
        self.client = client
        self.calbo_dir = calbo_dir
        self.task_id = task_id


class Testcase:
    """Base of a script's test cases; `uid` names the test case (default: the class name)."""

    uid = None


class _SectionEnd(BaseException):
    """Ends a section that recorded its result; not an error, so ordinary handlers pass it."""


class Section:
    """What a section function gets as `section`: records a result, adds report fields."""

    def __init__(self, uid, type_, client=None):
        self.uid = uid
        self.type = type_
        self.result = None
        self._client = client

    def _record(self, result, reason):
        self.result = result.clone(reason=reason)
        raise _SectionEnd()

    def passx(self, reason=None):
        self._record(Passx, reason)

    def failed(self, reason=None):
        self._record(Failed, reason)

    def errored(self, reason=None):
        self._record(Errored, reason)

    def skipped(self, reason=None):
        self._record(Skipped, reason)

    def blocked(self, reason=None):
        self._record(Blocked, reason)

    def aborted(self, reason=None):
        self._record(Aborted, reason)

    def add_extra(self, **fields):
        if self._client:
            self._client.add_extra(**fields)


def _plain_parameters(func):
    """(name, positional only, has a default) of a plain function or of a method bound to
    one, read from its code; None for any other callable. A task process calls a script's
    functions once each, where `inspect.signature` would cost more than the call."""
    bound = isinstance(func, types.MethodType)
    function = func.__func__ if bound else func
    if (type(function) is not types.FunctionType or hasattr(function, "__wrapped__")
            or "__signature__" in function.__dict__):
        return None
    code = function.__code__
    if bound and not code.co_argcount:
        return None     # nothing for the bound value to fill: inspect's own rules apply
    positional = code.co_varnames[:code.co_argcount]
    keyword = code.co_varnames[code.co_argcount:code.co_argcount + code.co_kwonlyargcount]
    first_default = len(positional) - len(function.__defaults__ or ())
    keyword_defaults = function.__kwdefaults__ or {}
    parameters = [(name, number < code.co_posonlyargcount, number >= first_default)
                  for number, name in enumerate(positional)]
    parameters += [(name, False, name in keyword_defaults) for name in keyword]
    return parameters[1:] if bound else parameters


def _signature_parameters(func):
    """The same, for any callable, from `inspect.signature`."""
    return [(p.name, p.kind is p.POSITIONAL_ONLY, p.default is not p.empty)
            for p in inspect.signature(func).parameters.values()
            if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]


def _parameters(func):
    plain = _plain_parameters(func)
    return plain if plain is not None else _signature_parameters(func)


def _call(func, values):
    """Call `func` with the names its signature lists among `values`."""
    args, kwargs = [], {}
    for name, positional_only, has_default in _parameters(func):
        if name in values:
            if positional_only:
                args.append(values[name])
            else:
                kwargs[name] = values[name]
        elif not has_default:
            raise TypeError("no value for the required parameter %r of %s"
                            % (name, func.__qualname__))
    return func(*args, **kwargs)


def _test_methods(cls):
    """setup, the test* methods in definition order (base classes first), then cleanup."""
    names = []
    for klass in reversed(cls.__mro__):
        names += [n for n, v in vars(klass).items()
                  if n.startswith("test") and callable(v) and n not in names]
    return ([("setup", "SetupSection")] if callable(getattr(cls, "setup", None)) else []) + \
        [(n, "TestSection") for n in names] + \
        ([("cleanup", "CleanupSection")] if callable(getattr(cls, "cleanup", None)) else [])


class _Run:
    """One run of a script: the task log, the report client and the section values."""

    def __init__(self, reporter, tasklog, values):
        self.client = reporter.client
        self.tasklog = tasklog
        self.values = values

    def send(self, op, **fields):
        if self.client:
            getattr(self.client, op)(**fields)

    def size(self):
        try:
            return os.path.getsize(self.tasklog)
        except OSError:
            return 0

    def section(self, uid, type_, body):
        """Report one section around `body(section)`, which returns its result."""
        begin = self.size()
        self.send("start_section", id=uid, type=type_, name=uid, logfile=self.tasklog)
        log.info("Starting section %s", uid)
        section = Section(uid, type_, self.client)
        try:
            result = body(section)
        except _SectionEnd:
            result = section.result
        except ReportError:
            raise
        except AssertionError as e:
            log.error("Section %s failed:", uid, exc_info=True)
            result = Failed.clone(reason=_reason(e))
        except Exception as e:
            log.error("Caught an exception while executing section %s:", uid, exc_info=True)
            result = Errored.clone(reason=_reason(e))
        log.info("The result of section %s is => %s", uid, str(result).upper())
        self.send("stop_section", id=uid, result=result,
                  logs={"file": os.path.basename(self.tasklog), "begin": begin,
                        "size": self.size() - begin})
        return result

    def function(self, func):
        def body(section):
            _call(func, dict(self.values, section=section))
            return section.result or Passed
        return body

    def testcase(self, cls):
        def body(section):
            tc = cls()
            results = [self.section(name, type_, self.function(getattr(tc, name)))
                       for name, type_ in _test_methods(cls)]
            return sum(results, 0) or Passed
        return body

    def attempts(self, uid, cls, retry):
        """The test case, then its repeats while `retry` asks for them; every result."""
        results = [self.section(uid, "Testcase", self.testcase(cls))]
        if retry is None or not _retried(retry, uid, "Testcase"):
            return results
        for attempt in range(1, retry["retries"] + 1):
            if not _retry_wanted(retry, results[-1]):
                break
            log.info("Retrying section %s (attempt %d of %d)", uid, attempt, retry["retries"])
            time.sleep(retry["retry_wait"])
            results.append(self.section(retry_id(uid, attempt), "Testcase",
                                        self.testcase(cls)))
        return results


def _lowered(texts):
    return {str(text).lower() for text in texts}


def _retried(retry, uid, type_):
    return bool(_lowered(retry["sections"]) & {uid.lower(), type_.lower()})


def _retry_wanted(retry, result):
    return result not in _GOOD and str(result).lower() in _lowered(retry["section_results"])


def _reason(error):
    return traceback.format_exception_only(type(error), error)[-1].strip()


def _testcases(module):
    seen = []
    for value in vars(module).values():
        if (isinstance(value, type) and issubclass(value, Testcase)
                and value.__module__ == module.__name__ and value not in seen):
            seen.append(value)
    return seen


class Main:
    """Runs a test script and returns the task's result."""

    def run(self, testable, reporter, testbed=None, calbo_dir=None, runtime=None, uid=None,
            uids=None, groups=None, **params):
        task_id = reporter.task_id or (str(uid) if uid else
                                       os.path.splitext(os.path.basename(testable))[0])
        directory = reporter.calbo_dir or calbo_dir or os.getcwd()
        tasklog = os.path.join(directory, "TaskLog." + task_id)
        handler = managed_handlers.tasklog
        root = logging.getLogger()
        attached = handler not in root.handlers
        if handler.logfile is None or os.path.abspath(handler.logfile) != os.path.abspath(tasklog):
            handler.changeFile(tasklog)
        if attached:
            root.addHandler(handler)
        try:
            return self._run(testable, reporter, task_id, tasklog, uids,
                             getattr(runtime, "retry_data", None) or None,
                             dict(params, testbed=testbed, runtime=runtime, uid=uid))
        finally:
            if attached:
                root.removeHandler(handler)

    def _run(self, testable, reporter, task_id, tasklog, uids, retry, values):
        run = _Run(reporter, tasklog, values)
        script = os.path.abspath(testable)
        run.send("start_task", id=task_id, name=task_id, testscript=script, logfile=tasklog)
        try:
            module = FlexImporter(SCRIPT_PREFIX).load(script)
        except Exception:
            log.error("%s: %s", LOAD_FAILED, script, exc_info=True)
            result = Errored.clone(reason=LOAD_FAILED)
            run.send("stop_task", result=result)
            return result

        def selected(uid):
            return uids is None or bool(uids(uid))

        # a test case counts with its last attempt
        results = []
        setup_result = None
        setup = getattr(module, "common_setup", None)
        if callable(setup) and selected("common_setup"):
            setup_result = run.section("common_setup", "CommonSetup", run.function(setup))
            results.append(setup_result)
        blocked = setup_result is not None and setup_result not in _GOOD
        for cls in _testcases(module):
            uid = cls.uid or cls.__name__
            if not selected(uid):
                continue
            if blocked:
                result = Blocked.clone(reason="common setup did not pass")
                results.append(run.section(uid, "Testcase", lambda s, r=result: r))
            else:
                results.append(run.attempts(uid, cls, retry)[-1])
        cleanup = getattr(module, "common_cleanup", None)
        if callable(cleanup) and selected("common_cleanup"):
            results.append(run.section("common_cleanup", "CommonCleanup", run.function(cleanup)))
        result = sum(results, 0) or Passed
        run.send("stop_task", result=result)
        return result


# read by the task on every run: parsed once here, where every task process inherits it
Main.run.__signature__ = inspect.signature(Main.run)
