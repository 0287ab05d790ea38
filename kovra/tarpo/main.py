"""The job runner: builds the runtime, runs one job and ends the run.

`kovra run job` calls `main`. The components the runner names are looked up by their
"module:Class" entries below, so that tests can put small fakes in their place.
"""
import _signal
import argparse
import collections
import contextlib
import errno
import getpass
import importlib
import logging
import multiprocessing
import multiprocessing.util
import os
import platform
import re
import shlex
import shutil
import signal
import socket
import stat
import sys
import tempfile
import threading
import types
import zipfile

import yaml

import kovra.tarpo
from kovra.configuration import configuration
from kovra.datastructures import NestedAttrDict, OrderableDict
from kovra.utils.sig_handlers import ask_for_parent_death, load_prctl

__all__ = ["TarpoRuntime", "build_runtime", "make_parser", "main", "DEFAULT_PLUGINS"]

logger = logging.getLogger(__name__)

PROG = "kovra run job"

JOB = "kovra.tarpo.job:Job"
TASK_MANAGER = "kovra.tarpo.tasks:TaskManager"
REPORTER = "kovra.tarpo.reporter.quv:QuvReporter"
MAILBOT = "kovra.tarpo.email:MailBot"
MAIL_REPORT = "kovra.tarpo.email:TextEmailReport"
DEFAULT_CALBO_CLASS = "kovra.tarpo.calbo.base:Calbo"

PLUGINS_CFG = "tarpo.plugins"
CALBO_CLASS_CFG = "tarpo.calbo_class"

# Pre stages run in this order, post stages in reverse.
DEFAULT_PLUGINS = tuple("kovra.tarpo.plugins." + entry for entry in (
    "logs:LogWarnings",
    "logs:JobLogPlugin",
    "logs:TaskLogPlugin",
    "testbed:TestbedPlugin",
    "rerun:RerunPlugin",
    "retry:RetryPlugin",
    "purvo:PurvoPlugin",
    "replay:ReplayPlugin",
    "grelt:GreltPlugin",
    "pewtra:PewtraPlugin",
    "logs:LiveviewPlugin",
    "calbo:CalboSymlinkPlugin",
    "calbo:TaskResultsPlugin",
))

_ENTRY = re.compile(r"^[\w.]+:\w+$")
_SECRET_WORDS = ("token", "password", "secret")
# argparse takes a word starting with "-" as an option value only when it reads as a number.
_NEGATIVE_NUMBER = re.compile(r"^-\d+$|^-\d*\.\d+$")
_CONFIGURATION_FORMS = ("--kovra-configuration", "-kovra_configuration")
MASK = "***"
# An address's user part: from behind "://" to the last "@" before the path.
_USER_PART = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*://)[^/?#\s]*@")
# Address parsers drop these anywhere in an address.
_URL_DROPPED = re.compile(r"[\t\r\n]")


def _resolve(entry, optional=False):
    """The object named by "module.path:Name"; with `optional`, None when that module is absent."""
    if not isinstance(entry, str) or not _ENTRY.match(entry):
        raise ValueError("not a 'module:Class' entry: %r" % (entry,))
    module_name, _, name = entry.partition(":")
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as error:
        if optional and error.name == module_name:
            return None
        raise
    return getattr(module, name)


def _is_secret_option(word):
    return word.startswith("-") and any(part in word.lower() for part in _SECRET_WORDS)


def mask_user_part(text):
    """The text with the user part of every address in it replaced by "***"."""
    bare = _URL_DROPPED.sub("", text)
    if bare != text and _USER_PART.search(bare):
        text = bare    # a tab or line break must not hide a user part
    return _USER_PART.sub(r"\1" + MASK + "@", text)


def mask_secrets(words):
    """A copy of the words with the value of every option whose name holds "token",
    "password" or "secret" replaced by "***", in "--opt value" and "--opt=value" forms,
    and the user part of every address replaced by "***"."""
    return [mask_user_part(word) for word in _mask_secret_options(words)]


def _mask_secret_options(words):
    shown = []
    mask_next = False
    for word in words:
        if mask_next and (not word.startswith("-") or _NEGATIVE_NUMBER.match(word)):
            shown.append(MASK)
            mask_next = False
            continue
        name, eq, _ = word.partition("=")
        if eq and _is_secret_option(name):
            shown.append(name + "=" + MASK)
            mask_next = False
        else:
            shown.append(word)
            mask_next = _is_secret_option(word)
    return shown


def masked_argv(words):
    """The masked words, each shell-quoted, joined by blanks."""
    return " ".join(shlex.quote(word) for word in mask_secrets(words))


def _distro():
    try:
        return platform.freedesktop_os_release()["PRETTY_NAME"]
    except (OSError, KeyError):
        return platform.platform()


def _environment():
    return NestedAttrDict({
        "user": getpass.getuser(),
        "prefix": sys.prefix,
        "argv": {"all": masked_argv(sys.argv)},
        "python": {
            "name": platform.python_implementation(),
            "version": platform.python_version(),
            "architecture": platform.architecture()[0],
        },
        "host": {
            "name": socket.gethostname(),
            "distro": _distro(),
            "architecture": platform.machine(),
        },
    })


class TarpoRuntime:
    """The object every component of one run holds as `runtime`."""

    def __init__(self):
        self.args = argparse.Namespace()
        self.job = None
        self.parser = None
        self.reporter = None
        self.plugins = None
        self.calbo = None
        self.directory = None
        self.mail_report = None
        self.synchro = None
        self.archive = None
        self.env = _environment()
        manager_class = _resolve(TASK_MANAGER, optional=True)
        self.tasks = manager_class(self) if manager_class is not None else None

    @property
    def testbed(self):
        return self.job.testbed if self.job else None

    def details(self):
        return self.reporter.details() if self.reporter is not None else None


class _PlainMailReport:
    """Holds the mail sections until the e-mail report class exists."""

    def __init__(self):
        self.contents = OrderableDict()
        self.subject = ""


class _PlainMailContext:
    """Stands in for the mail bot: an ordinary error ends here, logged; interrupts and exit
    requests pass; the mail report's sections are logged on leaving."""

    def __init__(self, runtime):
        self.runtime = runtime
        self.caught_exception = False

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_value, exc_tb):
        if exc_type is not None:
            if not issubclass(exc_type, Exception):
                return False
            logger.error("The run ended with an error", exc_info=(exc_type, exc_value, exc_tb))
            self.caught_exception = True
        for title, body in self.runtime.mail_report.contents.items():
            logger.info("%s\n%s", title, body)
        return True


# SIGTERM (`timeout`, a cancelled CI build) and SIGHUP (the terminal went away) are exit requests
# of the runner's main process, unless ignored at its start (`nohup`, `trap '' TERM`). They often
# reach the whole process group: the report server and the synchronisation manager ignore them,
# and what else the runner forks gets the defaults back.
EXIT_SIGNALS = (signal.SIGTERM, signal.SIGHUP)
# `held`: the run's end is under way, where an exit request would cut the archive short; it is
# then `pending` until the end is done.
_exit_request = types.SimpleNamespace(pid=None, signum=None, held=False, pending=False)
# (runner pid, forking thread) while the job runs: the task processes it forks then ask to be
# killed when the runner dies
_TaskRequest = collections.namedtuple("_TaskRequest", "pid thread")
_task_request = None


def _on_exit_request(signum, frame):
    if os.getpid() != _exit_request.pid:
        # a fork that took it before its at-fork hook ran
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)
        return
    if _exit_request.signum is not None:
        return          # the run is already ending: a second one must not cut that short
    _exit_request.signum = signum
    logger.warning("%s received: ending the run", signal.Signals(signum).name)
    if _exit_request.held:
        _exit_request.pending = True
        return
    raise SystemExit(128 + signum)


def _take_exit_signals():
    """SIGTERM and SIGHUP become exit requests of this process, unless ignored; returns the
    handlers they replace."""
    _exit_request.pid, _exit_request.signum = os.getpid(), None
    _exit_request.held = _exit_request.pending = False
    previous = {}
    for signum in EXIT_SIGNALS:
        if signal.getsignal(signum) is not signal.SIG_IGN:
            previous[signum] = signal.signal(signum, _on_exit_request)
    return previous


def _give_back_exit_signals(previous):
    for signum, handler in previous.items():
        signal.signal(signum, handler)
    _exit_request.pid = None
    if _exit_request.pending:
        raise SystemExit(128 + _exit_request.signum)


@contextlib.contextmanager
def _exit_requests_held():
    """An exit request meanwhile takes effect when the block is done."""
    held, _exit_request.held = _exit_request.held, True
    try:
        yield
    finally:
        _exit_request.held = held


@contextlib.contextmanager
def _tasks_end_with_runner():
    """The task processes forked meanwhile from this thread ask for SIGKILL when the runner
    dies; forks from other threads ask for nothing (the request follows the forking thread)."""
    global _task_request
    previous = _task_request
    load_prctl()        # here, not in every task process
    _task_request = _TaskRequest(os.getpid(), threading.get_ident())
    try:
        yield
    finally:
        _task_request = previous


def _after_fork_in_child():
    """Runs in every forked child before its own code does."""
    # the raw calls: `signal` maps a handler that is a function through an enum lookup that
    # fails, which costs every task process a fifth of a millisecond
    for signum in EXIT_SIGNALS:
        if _signal.getsignal(signum) is _on_exit_request:
            _signal.signal(signum, _signal.SIG_DFL)


def _task_bootstrap(_anchor):
    """Runs in every `multiprocessing` child as it starts; only a task process that the runner
    forked from the job's thread asks for the parent-death signal, never what the job file or a
    test script forks or starts."""
    request = _task_request
    if request is None or threading.get_ident() != request.thread:
        return
    parent = multiprocessing.parent_process()
    if parent is None or parent.pid != request.pid:
        return
    tasks = sys.modules.get("kovra.tarpo.tasks")
    if tasks is None or not isinstance(multiprocessing.current_process(), tasks.Task):
        return
    ask_for_parent_death(signal.SIGKILL, request.pid)


class _Anchor:
    pass


os.register_at_fork(after_in_child=_after_fork_in_child)
# the anchor lives as long as this module: the registry holds it weakly
_TASK_BOOTSTRAP_ANCHOR = _Anchor()
multiprocessing.util.register_after_fork(_TASK_BOOTSTRAP_ANCHOR, _task_bootstrap)


def _start_synchro():
    from kovra.tarpo.synchro import start_synchro
    return start_synchro()


def _plugin_entries():
    entries = configuration.get(PLUGINS_CFG)
    if entries is None:
        return list(DEFAULT_PLUGINS), True
    if isinstance(entries, str) or not isinstance(entries, (list, tuple)):
        raise ValueError("configuration %r must be a list of 'module:Class' entries" % PLUGINS_CFG)
    return list(entries), False


def _calbo_class():
    return _resolve(configuration.get(CALBO_CLASS_CFG) or DEFAULT_CALBO_CLASS)


# The user's own text of a path that the runner made absolute, for its error messages.
_as_given = {}


def _absolute_calbo_dir(args):
    if getattr(args, "calbo_dir", None):
        absolute = os.path.abspath(args.calbo_dir)
        _as_given[absolute] = args.calbo_dir
        args.calbo_dir = absolute


def _probe_directory(path):
    """Raises the error that making `path` and writing into it would meet; leaves nothing."""
    existing = os.path.abspath(path)
    while not os.path.lexists(existing):
        existing = os.path.dirname(existing)
    if not os.path.isdir(existing):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), existing)
    with tempfile.TemporaryFile(dir=existing):
        pass


def _refuse_run(message, path, error):
    sys.stderr.write("%s: error: %s '%s': %s\n"
                     % (PROG, message, _as_given.get(path, path), error.strerror or error))
    raise SystemExit(2) from None


def _make_calbo(runtime):
    """The run-information object, its directories checked before the job starts: a run
    directory or an archive directory that can't be made or written ends the run here."""
    wanted = getattr(runtime.args, "calbo_dir", None)
    try:
        calbo = _calbo_class()(runtime=runtime)
    except OSError as error:
        failed = error.filename or wanted
        if wanted and failed and os.path.commonpath(
                [os.path.abspath(wanted), os.path.abspath(failed)]) == os.path.abspath(failed):
            failed = wanted     # a parent of the directory asked for
        _refuse_run("cannot make the run directory", failed, error)
    runtime.calbo = calbo
    for message, path in (("cannot write into the run directory", calbo.calbo_dir),
                          ("cannot make the archive directory",
                           None if calbo.no_archive else os.path.dirname(calbo.archive_file))):
        if not path:
            continue
        try:
            _probe_directory(path)
        except OSError as error:
            _refuse_run(message, path, error)
    return calbo


def _fill_runtime(runtime, parser):
    from kovra.tarpo.plugins.bases import PluginManager

    runtime.calbo = _make_calbo(runtime)
    runtime.directory = runtime.calbo.calbo_dir
    runtime.archive = None if runtime.calbo.no_archive else runtime.calbo.archive_file
    try:
        runtime.reporter = _resolve(REPORTER)(runtime=runtime)
    except ValueError as error:
        # a malformed reporting option (--meta): a usage error, not a traceback
        parser.error(str(error))
    mail_report_class = _resolve(MAIL_REPORT, optional=True)
    runtime.mail_report = (mail_report_class(runtime) if mail_report_class is not None
                           else _PlainMailReport())
    entries, optional = _plugin_entries()
    runtime.plugins = PluginManager.from_entries(runtime, entries, optional=optional)


def build_runtime(args, parser):
    """The runtime of one run, made in the main process before anything forks."""
    runtime = TarpoRuntime()
    runtime.args = args
    runtime.parser = parser
    runtime.synchro = _start_synchro()
    try:
        _fill_runtime(runtime, parser)
    except BaseException:
        # an exit request or an error meanwhile: a run that never started leaves nothing
        _discard_run(runtime)
        raise
    kovra.tarpo.runtime = runtime
    kovra.tarpo.Task = runtime.tasks.Task if runtime.tasks is not None else None
    kovra.tarpo.run = runtime.tasks.run if runtime.tasks is not None else None
    return runtime


def _configuration_file(argv):
    """The value of the last configuration option in `argv`, in either form."""
    found = None
    for index, word in enumerate(argv):
        for form in _CONFIGURATION_FORMS:
            if word == form and index + 1 < len(argv):
                found = argv[index + 1]
            elif word.startswith(form + "="):
                found = word[len(form) + 1:]
    return found


def _load_configuration(argv):
    path = _configuration_file(argv)
    if not path:
        return
    try:
        configuration.load(path)
    except (OSError, ValueError, yaml.YAMLError) as error:
        sys.stderr.write("%s: error: cannot load configuration file '%s': %s\n"
                         % (PROG, path, error))
        raise SystemExit(2) from None


def _loglevel(text):
    if re.fullmatch(r"-?\d+", text):
        return int(text)
    level = logging.getLevelNamesMapping().get(text.upper())
    if level is None:
        raise argparse.ArgumentTypeError("unknown log level: %r" % text)
    return level


_RUNNER_OPTIONS = (
    # legacy form, double-dash form, settings
    ("-loglevel", "--loglevel", dict(dest="loglevel", type=_loglevel, default=logging.INFO,
                                     help="log level name or number (default: %(default)s)")),
    ("-pdb", "--pdb", dict(dest="pdb", action="store_true",
                           help="debug mode: the debugger may read standard input")),
)


def _configure_parser(parser, legacy_cli, components):
    for component in components:
        configure = getattr(component, "configure_parser", None)
        if configure is not None:
            configure(parser, legacy_cli)
    group = parser.add_argument_group("Runner")
    for legacy, double, settings in _RUNNER_OPTIONS:
        group.add_argument(legacy if legacy_cli else double, **settings)


def _member_name(relative):
    # Zip names are UTF-8: undecodable bytes of a file name (a task id from a device) become
    # U+FFFD rather than costing the run its archive.
    return os.fsencode(relative).decode("utf-8", "replace")


def _write_archive(directory, path):
    """Zip the regular files under `directory` into `path`, names relative to `directory`."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    target = os.path.abspath(path)
    try:
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            for root, dirs, files in os.walk(directory):
                dirs.sort()
                # paths worked out once a directory: a run has a task log per task
                relative = os.path.relpath(root, directory)
                absolute = os.path.abspath(root)
                for name in sorted(files):
                    member = os.path.join(root, name)
                    # Links and the report socket stay out; so does the archive itself.
                    if not stat.S_ISREG(os.lstat(member).st_mode):
                        continue
                    if os.path.join(absolute, name) == target:
                        continue
                    inside = name if relative == os.curdir else os.path.join(relative, name)
                    archive.write(member, _member_name(inside))
    except BaseException:
        # A cut-off zip must not pass for the run's archive.
        if os.path.exists(path):
            os.unlink(path)
        raise


def _end_run(runtime):
    """Archive, clean up the run information, stop the manager; False when the archive failed."""
    calbo = runtime.calbo
    archived = True
    with _exit_requests_held():
        try:
            if not calbo.no_archive:
                try:
                    _write_archive(calbo.calbo_dir, calbo.archive_file)
                except Exception:
                    archived = False
                    logger.exception("Could not write the archive %s; the run information stays "
                                     "in %s", calbo.archive_file, calbo.calbo_dir)
            # The clean-up may remove the run information, which is then the only copy.
            if archived:
                calbo.cleanup()
        finally:
            runtime.synchro.shutdown()
    return archived


def _remove_made_parents(calbo):
    """Removes the parents of the run directory that its making made (runinfo/), while empty."""
    top = getattr(calbo, "made_from", None)
    path = os.path.dirname(os.path.abspath(calbo.calbo_dir))
    while top and os.path.commonpath([path, top]) == top:
        try:
            os.rmdir(path)
        except OSError:
            return      # not empty: it holds what others put there meanwhile
        path = os.path.dirname(path)


def _discard_run(runtime):
    """End a run that never started, leaving nothing of it: no archive, and the run-information
    directory goes unless it was there before the run."""
    calbo = runtime.calbo
    with _exit_requests_held():
        try:
            if calbo is not None:
                _discard_run_information(calbo)
        finally:
            runtime.synchro.shutdown()


def _discard_run_information(calbo):
    if getattr(calbo, "made_calbo_dir", False):
        try:
            shutil.rmtree(calbo.calbo_dir)
            _remove_made_parents(calbo)
        except OSError as error:
            logger.warning("Could not remove the run information %s: %s", calbo.calbo_dir, error)
    calbo.cleanup()


def _stop_reporter(runtime):
    """Post-job hooks still use the client, so the reporter stops after them. A run without a
    job reported nothing: its report would only replace the files of the run directory it was
    pointed at, so the client and the server just go."""
    reporter = runtime.reporter
    if runtime.job is not None:
        reporter.stop()
        return
    client, server = getattr(reporter, "client", None), getattr(reporter, "server", None)
    try:
        if client is not None:
            client.disable_forked()
            client.close()
    finally:
        if server is not None:
            server.stop_server()


# Results of the report's Result line that make the run's exit status 1.
FAILING_RESULTS = frozenset(("FAILED", "ERRORED", "ABORTED", "BLOCKED"))
INTERRUPTED_STATUS = 128 + signal.SIGINT


class _InterruptWatch:
    """Notes a Ctrl-C during the run: the job handles one that reaches its job file and the
    run goes on, yet the exit status must still tell of it. Only Python's own SIGINT handler
    is replaced (by one that does the same and takes note); an ignored SIGINT stays so."""

    def __init__(self):
        self.seen = False
        self._previous = None

    def __enter__(self):
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
            self._previous = signal.signal(signal.SIGINT, self._interrupt)
        return self

    def _interrupt(self, signum, frame):
        self.seen = True
        signal.default_int_handler(signum, frame)

    def __exit__(self, *exc):
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)
        return False


def _job_failed(runtime):
    """True when the job's result is a failing one or a task ended with an error: a task that
    failed before it reported anything leaves the result as if nothing ran."""
    if getattr(runtime.job, "job_result", None) in FAILING_RESULTS:
        return True
    return runtime.tasks is not None and bool(runtime.tasks.errors)


PLUGIN_FAILURE_REASON = "Caught error in Plugin"


PLUGIN_FAILURE_TITLE = "!!! Errors in Tarpo Plugins !!!"


def _note_plugin_failures(runtime):
    """A run in which a plugin hook failed, in any process, says so in the e-mail's subject
    (the e-mail module's subject for plugin errors; a subject the user gave still wins) and
    names each failure in a section of its own."""
    entries = getattr(getattr(runtime.reporter, "client", None), "plugin_entries", None)
    if entries is None:
        return
    failed = [entry for entry in entries()
              if getattr(entry.get("result"), "reason", None) == PLUGIN_FAILURE_REASON]
    if not failed:
        return
    _add_plugin_failure_section(runtime, failed)
    try:
        subject = importlib.import_module(MAIL_REPORT.partition(":")[0]).PLUGIN_ERROR_SUBJECT
    except (ImportError, AttributeError):
        return
    runtime.mail_report.subject = subject


def _add_plugin_failure_section(runtime, failed):
    """One line per failure: where it happened and the first line of its text, which names
    the plugin, the stage and the error."""
    lines = []
    for entry in failed:
        fields = entry.get("fields") or {}
        task = fields.get("task_id")
        where = "task %s: " % task if task else ""
        for text in getattr(entry["result"], "data", None) or ():
            lines.append(where + str(text).partition("\n")[0])
    body = "\n".join(lines) + "\n"
    # every body is formatted against the runtime, and error texts hold braces
    runtime.mail_report.contents[PLUGIN_FAILURE_TITLE] = body.replace("{", "{{").replace("}", "}}")


def _end_live_tasks(runtime):
    """An exit request or an interrupt inside the dangling-task clean-up ends that clean-up
    where it arrives; what it left running is ended here."""
    tasks = runtime.tasks
    if tasks is not None and tasks.active:
        tasks.terminate()


def _drop_live_children():
    for process in multiprocessing.active_children():
        logger.warning("Process %s (pid %s) is still alive; the runner does not wait for it",
                       process.name, process.pid)
        multiprocessing.process._children.discard(process)


def _flush_all():
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            _flush_or_drop(stream)
    handlers = list(logging.getLogger().handlers)
    for item in list(logging.Logger.manager.loggerDict.values()):
        handlers.extend(getattr(item, "handlers", ()))
    for handler in dict.fromkeys(handlers):
        try:
            handler.flush()
        except OSError:
            pass        # its stream is one of the two above, or a file the run cannot change


def _flush_or_drop(stream):
    """After a hang-up the terminal fails every write (EIO): what is left for it goes to the
    null device, so that the interpreter's own flush at exit cannot fail again."""
    try:
        stream.flush()
        return
    except OSError:
        pass
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(null, stream.fileno())
        finally:
            os.close(null)
        stream.flush()
    except (OSError, ValueError):
        pass


def make_parser(legacy_cli=False):
    """The runner's parser, filled by every component's configure_parser (configuration loaded)."""
    from kovra.utils.parser import Parser

    job_class = _resolve(JOB)
    mailbot_class = _resolve(MAILBOT, optional=True)
    entries, optional = _plugin_entries()
    plugin_classes = [cls for cls in (_resolve(entry, optional) for entry in entries)
                      if cls is not None]
    parser = Parser(prog=PROG)
    _configure_parser(parser, legacy_cli,
                      [job_class, _resolve(REPORTER), mailbot_class, _calbo_class()]
                      + plugin_classes)
    return parser


def main(argv=None, legacy_cli=False):
    """Run one job from the command line words `argv`; returns the exit status."""
    earlier = kovra.tarpo.runtime
    with _InterruptWatch() as interrupt:
        status = _run_job(argv, legacy_cli)
    status = INTERRUPTED_STATUS if interrupt.seen else status
    _leave_status_for_viewer(earlier, status)
    return status


def _leave_status_for_viewer(earlier, status):
    """With keep-alive the log viewer takes this process over at exit; the viewer of this
    build serves nothing and ends with the run's status, which it finds in the environment."""
    from kovra.cli.main import RUN_STATUS_ENV
    runtime = kovra.tarpo.runtime
    if runtime is not earlier and getattr(runtime.args, "liveview_keepalive", False):
        os.environ[RUN_STATUS_ENV] = str(status)


def _run_job(argv, legacy_cli):
    # in place before anything of the run is made: a signal during start-up is an exit request
    previous = _take_exit_signals()
    try:
        return _parse_and_run(argv, legacy_cli)
    finally:
        _drop_live_children()
        _flush_all()
        _give_back_exit_signals(previous)


def _parse_and_run(argv, legacy_cli):
    from kovra.log import managed_handlers

    argv = list(sys.argv[1:] if argv is None else argv)
    _load_configuration(argv)

    job_class = _resolve(JOB)
    parser = make_parser(legacy_cli)
    args = parser.parse_args(argv)
    _absolute_calbo_dir(args)

    root = logging.getLogger()
    root.setLevel(args.loglevel)
    if managed_handlers.screen not in root.handlers:
        root.addHandler(managed_handlers.screen)

    runtime = build_runtime(args, parser)
    archived = True
    started = True
    failed = False
    try:
        mailbot = _make_mailbot(runtime)
        runtime.reporter.start()
        with mailbot:
            try:
                job = job_class(runtime)
                runtime.job = job
                with _tasks_end_with_runner():
                    job.run()
                _note_plugin_failures(runtime)
            finally:
                _end_live_tasks(runtime)
                _stop_reporter(runtime)
        # read while the manager still holds the task results
        failed = _job_failed(runtime)
    except SystemExit:
        # without a job (the job-file check's usage error, an exit request during start-up)
        # the run never started
        started = runtime.job is not None
        raise
    finally:
        if started:
            archived = _end_run(runtime)
        else:
            _discard_run(runtime)
    return 1 if failed or mailbot.caught_exception or not archived else 0


def _make_mailbot(runtime):
    mailbot_class = _resolve(MAILBOT, optional=True)
    if mailbot_class is None:
        return _PlainMailContext(runtime)
    return mailbot_class(runtime,
                         from_addrs=configuration.get("email.from"),
                         smtp=configuration.get("email.smtp") or {},
                         default_domain=configuration.get("email.default_domain"))
