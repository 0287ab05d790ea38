"""The report service: a forked server on a Unix socket, its client and a summary view.

The server process holds the run's report (one test suite, the tasks with their trees of
sections, the plugin entries) and answers one JSON object per line. Clients send one request
per line and wait for its answer. Nothing received is ever evaluated or unpickled.
"""

import contextlib
import datetime
import gc
import json
import logging
import os
import select
import shutil
import signal
import socket
import tempfile
import xml.etree.ElementTree as ET

from kovra.datastructures import NestedAttrDict
from kovra.results import Errored, Passed, Result, ResultCounter, from_name
from kovra.utils.sig_handlers import GROUP_SIGNALS

__all__ = ["ReportServer", "ReportClient", "Explorer", "ReportError"]

SOCKET_NAME = "report.sock"
# AF_UNIX paths are limited to about 108 bytes; longer ones go to a private directory
MAX_SOCKET_PATH = 100
MAX_LINE = 16 * 1024 * 1024
SELECT_TIMEOUT = 1.0
STOP_TIMEOUT = 5.0
LOST_REASON = "reporting connection closed while open"
REPORT_FILE = "results.json"
DETAILS_XML = "ResultsDetails.xml"
SUMMARY_XML = "ResultsSummary.xml"
SUMMARY_KEYS = ("passed", "aborted", "passx", "failed", "blocked", "skipped", "errored",
                "unknown", "never_ran", "total", "success_rate")


class ReportError(Exception):
    """A report call that the service refused or could not carry."""


# ---------------------------------------------------------------------------- wire values

def _encode(value):
    """A JSON-ready copy: results and date-times tagged, tuples as lists, the rest as text."""
    if isinstance(value, Result):
        return {"__result__": value.name, "reason": _encode(value.reason),
                "data": _encode(value.data)}
    if isinstance(value, datetime.datetime):
        return {"__datetime__": value.isoformat()}
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, dict):
        return {str(k): _encode(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_encode(v) for v in value]
    return str(value)


def _untag(value):
    """The inverse of `_encode` for one mapping, whose members are already decoded: tagged
    mappings back into results and date-times."""
    if "__result__" in value and value.keys() <= {"__result__", "reason", "data"}:
        base = from_name(value["__result__"])
        reason, data = value.get("reason"), value.get("data")
        return base if reason is None and data is None else base.clone(reason, data)
    if len(value) == 1 and "__datetime__" in value:
        return datetime.datetime.fromisoformat(value["__datetime__"])
    return value


@contextlib.contextmanager
def _no_collection():
    # a snapshot and its view are a great many small objects without cycles: no collection
    # while they are made, each of which would walk everything the process holds
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def _parse(raw):
    with _no_collection():
        return json.loads(raw, object_hook=_untag)


def _line(obj):
    return json.dumps(obj).encode("utf-8") + b"\n"


def _now():
    return datetime.datetime.now().astimezone()


def count_results(tasks):
    """Counts over a snapshot's tasks: one per top-level section, a task without any once."""
    counts = {}
    for task in tasks:
        for result in [s["result"] for s in task["sections"]] or [task["result"]]:
            if result is not None:
                counts[result.name] = counts.get(result.name, 0) + 1
    counter = ResultCounter()
    counter.update(counts)
    return counter


# ---------------------------------------------------------------------------- server state

class _Node:
    """One reporting context: the test suite, a task, a section or a plugin entry."""

    def __init__(self, kind, fields, parent=None, conn=None):
        self.kind = kind
        self.fields = dict(fields)
        self.parent = parent
        self.conn = conn
        self.sections = []
        self.extra = {}
        self.details = []
        self.result = None      # recorded result: the roll-up of closed children until stopped
        self.text = None        # a task's or plugin entry's encoded dump, until it changes
        self.open = True
        self.starttime = _now()
        self.stoptime = None

    def dump(self):
        return {"kind": self.kind, "fields": dict(self.fields), "result": self.result,
                "open": self.open, "starttime": self.starttime, "stoptime": self.stoptime,
                "extra": dict(self.extra), "details": list(self.details),
                "sections": [s.dump() for s in self.sections]}


class _State:
    """The report as the server process holds it; every operation gets the caller's connection."""

    def __init__(self, runtimedir):
        self.runtimedir = runtimedir
        self.suite = _Node("testsuite", {})
        self.suite.open = False
        self.suite.starttime = None
        self.tasks = []
        self.plugins = []
        self.stacks = {}        # connection -> open contexts, innermost last

    # helpers
    def _stack(self, conn):
        return self.stacks.setdefault(conn, [])

    def _push(self, conn, node):
        self._stack(conn).append(node)
        self._touch(node)
        return node

    @staticmethod
    def _touch(node):
        while node.parent is not None:
            node = node.parent
        node.text = None

    def _innermost(self, conn, kind, id_=None):
        for node in reversed(self._stack(conn)):
            if node.kind == kind and (id_ is None or node.fields.get("id") == id_):
                return node
        return None

    def _finish(self, node, result=None):
        """Close `node`; without a result it takes the roll-up of its children, else Passed."""
        self._touch(node)
        node.result = result if result is not None else (node.result or Passed)
        node.open = False
        node.stoptime = _now()
        stack = self.stacks.get(node.conn)
        if stack and node in stack:
            stack.remove(node)
        parent = node.parent
        if parent is not None and parent.kind != "testsuite" and parent.open:
            parent.result = node.result if parent.result is None else parent.result + node.result
        if parent is None:
            self._text(node)    # now, while the run goes on, rather than all at its end

    def _close_upto(self, conn, target, result=None):
        stack = self._stack(conn)
        while stack[-1] is not target:
            self._finish(stack[-1])
        self._finish(target, result)

    def _current(self, conn):
        stack = self._stack(conn)
        return stack[-1] if stack else self.suite

    def connection_lost(self, conn):
        stack = self.stacks.get(conn, [])
        while stack:
            self._finish(stack[-1], Errored.clone(reason=LOST_REASON))
        self.stacks.pop(conn, None)

    # test suite
    def start_testsuite(self, conn, /, **fields):
        if self.suite.starttime is not None:
            raise ReportError("the test suite was already started")
        self.suite.fields.update(fields)
        self.suite.open = True
        self.suite.starttime = _now()

    def add_testsuite_extra(self, conn, /, **fields):
        self.suite.extra.update(fields)

    def stop_testsuite(self, conn, /, **fields):
        if not self.suite.open:
            raise ReportError("no open test suite to stop")
        self.suite.fields.update(fields)
        self.suite.open = False
        self.suite.stoptime = _now()

    def stop_open_contexts(self, conn, /):
        for stack in self.stacks.values():
            while stack:
                self._finish(stack[-1])
        if self.suite.open:
            self.suite.open = False
            self.suite.stoptime = _now()

    # contexts
    def start_task(self, conn, /, **fields):
        self.tasks.append(self._push(conn, _Node("task", fields, conn=conn)))

    def start_plugin(self, conn, /, **fields):
        self.plugins.append(self._push(conn, _Node("plugin", fields, conn=conn)))

    def start_section(self, conn, /, **fields):
        parent = self._current(conn)
        node = _Node("section", fields, parent=parent, conn=conn)
        parent.sections.append(node)
        self._push(conn, node)

    def _stop(self, conn, kind, id_, fields):
        target = self._innermost(conn, kind, id_)
        if target is None:
            which = "" if id_ is None else " %r" % (id_,)
            raise ReportError("no open %s%s on this connection" % (kind, which))
        result = fields.pop("result", None)
        target.fields.update(fields)
        self._close_upto(conn, target, result)

    def stop_task(self, conn, /, **fields):
        self._stop(conn, "task", fields.get("id"), fields)

    def stop_plugin(self, conn, /, **fields):
        self._stop(conn, "plugin", None, fields)

    def stop_section(self, conn, /, **fields):
        self._stop(conn, "section", fields.get("id"), fields)

    def get_section(self, conn, /):
        node = self._innermost(conn, "section")
        if node is None:
            return {}
        return dict(node.fields, result=node.result)

    def add_extra(self, conn, /, **fields):
        node = self._current(conn)
        self._touch(node)
        node.extra.update(fields)

    def add_detail(self, conn, /, detail):
        node = self._current(conn)
        self._touch(node)
        node.details.append(detail)

    def finalize_task(self, conn, /, id, result, detail=None):
        task = next((t for t in reversed(self.tasks) if t.fields.get("id") == id), None)
        if task is None:
            task = _Node("task", {"id": id, "name": id})
            self.tasks.append(task)
        pending = []

        def walk(node):
            for child in node.sections:
                if child.open:
                    pending.append(child)
                walk(child)
        walk(task)
        for node in reversed(pending):
            self._finish(node, result)
        if task.open:
            self._finish(task, result)
        else:
            task.result = result
        if detail is not None:
            task.details.append(detail)
        self._touch(task)

    # views and files
    def plugin_entries(self, conn=None, /):
        return [p.dump() for p in self.plugins]

    @staticmethod
    def _text(node):
        # a finished task is encoded once, not again at every later snapshot
        if node.text is None:
            node.text = json.dumps(_encode(node.dump()))
        return node.text

    def snapshot_text(self):
        """The encoded snapshot, as JSON text."""
        suite = self.suite.dump()
        suite.pop("kind")
        return '{"suite": %s, "tasks": [%s], "plugins": [%s]}' % (
            json.dumps(_encode(suite)), ", ".join(map(self._text, self.tasks)),
            ", ".join(map(self._text, self.plugins)))

    def generate_report(self, conn, /):
        path = os.path.join(self.runtimedir, REPORT_FILE)
        with open(path, "w", encoding="utf-8") as f:
            f.write(self.snapshot_text())
        return path

    def generate_xml(self, conn, /):
        # straight from the nodes, with no copy of the report and no collection meanwhile
        with _no_collection():
            return self._write_xml()

    def _write_xml(self):
        def text(value):
            return "" if value is None else str(value)

        def add_section(parent, node):
            el = ET.SubElement(parent, "section", {
                k: text(node.fields.get(k)) for k in ("id", "name", "type")})
            el.set("result", text(node.result))
            for sub in node.sections:
                add_section(el, sub)

        fields = self.suite.fields
        details = ET.Element("ResultsDetails")
        suite = ET.SubElement(details, "testsuite", {
            "name": text(fields.get("name")), "id": text(fields.get("id")),
            "starttime": text(self.suite.starttime), "stoptime": text(self.suite.stoptime)})
        for task in self.tasks:
            el = ET.SubElement(suite, "task", {
                k: text(task.fields.get(k)) for k in ("id", "name", "testscript", "logfile")})
            el.set("result", text(task.result or Passed))
            for sec in task.sections:
                add_section(el, sec)

        counts = count_results({"sections": [{"result": s.result} for s in t.sections],
                                "result": t.result} for t in self.tasks)
        summary = ET.Element("ResultsSummary")
        for key in SUMMARY_KEYS:
            ET.SubElement(summary, key).text = text(counts.get(key, 0))

        paths = []
        for name, root in ((DETAILS_XML, details), (SUMMARY_XML, summary)):
            path = os.path.join(self.runtimedir, name)
            ET.ElementTree(root).write(path, encoding="utf-8", xml_declaration=True)
            paths.append(path)
        return paths


_OPERATIONS = ("start_testsuite", "add_testsuite_extra", "stop_testsuite", "stop_open_contexts",
               "start_task", "stop_task", "start_plugin", "stop_plugin", "start_section",
               "stop_section", "get_section", "add_extra", "add_detail", "finalize_task",
               "plugin_entries", "generate_report", "generate_xml")


def _handle(state, conn, raw):
    """One request line in, one answer line out; the loop stops on "shutdown"."""
    try:
        request = _parse(raw)
        if not isinstance(request, dict) or not isinstance(request.get("op"), str):
            raise ReportError("malformed request: an object with a text 'op' is required")
        args = request.get("args", {})
        if not isinstance(args, dict):
            raise ReportError("malformed request: 'args' must be an object")
        op = request["op"]
        if op == "shutdown":
            return _line({"ok": True, "value": None}), True
        if op == "snapshot" and not args:
            return ('{"ok": true, "value": %s}\n' % state.snapshot_text()).encode("ascii"), False
        if op not in _OPERATIONS:
            raise ReportError("unknown report operation %r" % (op,))
        value = getattr(state, op)(conn, **args)
        return _line({"ok": True, "value": _encode(value)}), False
    except Exception as e:
        return _line({"ok": False, "error": str(e) or type(e).__name__}), False


def _drain(sock, flags=0):
    """Everything the peer has sent so far, and whether it has hung up. The first read
    blocks unless `flags` say otherwise: select said the socket is readable."""
    data = bytearray()
    while True:
        try:
            chunk = sock.recv(65536, flags)
        except (BlockingIOError, InterruptedError):
            return data, False
        except OSError:
            return data, True
        if not chunk:
            return data, True
        data += chunk
        if len(data) > MAX_LINE:
            return data, False
        flags = socket.MSG_DONTWAIT


def _serve(listener, runtimedir, parent):
    state = _State(runtimedir)
    buffers = {}

    def drop(conn):
        buffers.pop(conn, None)
        state.connection_lost(conn)
        conn.close()

    def serve_lines(sock):
        """Answer the complete lines of `sock`; False once "shutdown" was asked."""
        buf = buffers[sock]
        while sock in buffers:
            end = buf.find(b"\n")
            if end < 0 or end > MAX_LINE:
                if end > MAX_LINE or len(buf) > MAX_LINE:
                    drop(sock)
                return True
            raw = bytes(buf[:end])
            del buf[:end + 1]
            answer, stop = _handle(state, sock, raw)
            try:
                sock.sendall(answer)
            except OSError:
                drop(sock)
            if stop:
                return False
        return True

    while os.getppid() == parent:
        readable, _, _ = select.select([listener, *buffers], [], [], SELECT_TIMEOUT)
        hung_up, live = [], []
        for sock in readable:
            flags = 0
            if sock is listener:
                sock, _ = listener.accept()
                buffers[sock] = bytearray()
                # a client sends its first request as soon as it is connected: take what
                # is there now rather than a round later
                flags = socket.MSG_DONTWAIT
            data, gone = _drain(sock, flags)
            buffers[sock] += data
            (hung_up if gone else live).append(sock)
        # a peer that hung up did so before anything it could have caused to be sent now:
        # its closing comes first, so a process that saw it exit sees its contexts closed
        for sock in hung_up:
            if not serve_lines(sock):
                return
            if sock in buffers:
                drop(sock)
        for sock in live:
            if sock in buffers and not serve_lines(sock):
                return


def _exited_within(pid, timeout):
    """Waits at most `timeout` seconds for the child `pid` to end, without reaping it; the
    wait ends as soon as it does."""
    try:
        pidfd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([pidfd], [], [], timeout)[0])
    finally:
        os.close(pidfd)


class ReportServer:
    """Starts and stops the run's report server process in `runtimedir`."""

    def __init__(self, runtimedir):
        self.runtimedir = runtimedir
        self._socketpath = None
        self._tmpdir = None
        self._pid = None
        self._owner = None

    def start_server(self):
        if self._pid is not None:
            raise ReportError("the report server is already running")
        path = os.path.abspath(os.path.join(self.runtimedir, SOCKET_NAME))
        if len(os.fsencode(path)) >= MAX_SOCKET_PATH:
            self._tmpdir = tempfile.mkdtemp(prefix="kovra-report-")     # mode 0700
            path = os.path.join(self._tmpdir, SOCKET_NAME)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        old = os.umask(0o177)
        try:
            listener.bind(path)
        except OSError as e:
            listener.close()
            self._remove(None)
            raise ReportError("cannot bind the report socket %s: %s" % (path, e)) from e
        finally:
            os.umask(old)
        # A Ctrl-C, a hang-up or a SIGTERM sent to the whole process group reaches the server as
        # well: they stay blocked from before the fork until the server ignores them, or one
        # coming right after the fork would end it before the runner has its report.
        held = signal.pthread_sigmask(signal.SIG_BLOCK, GROUP_SIGNALS)
        try:
            os.chmod(path, 0o600)
            listener.listen(64)
            parent = os.getpid()
            pid = os.fork()
        except BaseException:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
            listener.close()
            self._remove(path)
            raise
        if pid == 0:
            try:
                for signum in GROUP_SIGNALS:
                    signal.signal(signum, signal.SIG_IGN)
                signal.pthread_sigmask(signal.SIG_SETMASK, held)
                logging.disable(logging.CRITICAL)
                null = os.open(os.devnull, os.O_RDWR)
                for fd in (0, 1, 2):
                    os.dup2(null, fd)
                # keep no inherited descriptor: a copy of some client's socket or of a pipe
                # would hide its end from the other side
                keep = listener.fileno()
                os.closerange(3, keep)
                os.closerange(keep + 1, os.sysconf("SC_OPEN_MAX"))
                _serve(listener, os.path.abspath(self.runtimedir), parent)
            finally:
                os._exit(0)
        listener.close()
        self._pid, self._owner, self._socketpath = pid, os.getpid(), path
        signal.pthread_sigmask(signal.SIG_SETMASK, held)  # a signal held meanwhile comes now

    def _remove(self, path):
        if path is not None:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
        if self._tmpdir:
            shutil.rmtree(self._tmpdir, ignore_errors=True)
            self._tmpdir = None

    def stop_server(self):
        if self._pid is None:
            return
        if os.getpid() != self._owner:
            raise ReportError("the report server can only be stopped by the process that started it")
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.settimeout(STOP_TIMEOUT)
                sock.connect(self._socketpath)
                sock.sendall(_line({"op": "shutdown", "args": {}}))
                sock.recv(4096)
        except OSError:
            pass            # already gone: reap it below
        try:
            if not _exited_within(self._pid, STOP_TIMEOUT):
                os.kill(self._pid, signal.SIGKILL)
            os.waitpid(self._pid, 0)
        except ChildProcessError:
            pass
        finally:
            self._pid = None
            self._remove(self._socketpath)


# ---------------------------------------------------------------------------- client

class ReportClient:
    """Synchronous client; in forked mode every process uses a connection of its own."""

    def __init__(self, socketpath):
        self.socketpath = socketpath
        self._sock = None
        self._pid = None
        self._forked = False
        self._buf = bytearray()
        self._unanswered = 0
        self._final = None

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(self.socketpath)
        except OSError as e:
            sock.close()
            raise ReportError("cannot connect to the report server at %s: %s"
                              % (self.socketpath, e)) from e
        if self._sock is not None and self._pid == os.getpid():
            self._sock.close()
        self._sock, self._pid = sock, os.getpid()
        self._buf, self._unanswered = bytearray(), 0

    def enable_forked(self):
        self._forked = True

    def disable_forked(self):
        self._forked = False

    def _socket(self):
        if self._sock is None:
            raise ReportError("the report client is not connected")
        if self._pid != os.getpid():
            if not self._forked:
                raise ReportError("the report client belongs to process %d; forked mode is off"
                                  % self._pid)
            # the inherited socket stays the parent's: close only this process's descriptor
            self._sock.close()
            self.connect()
        return self._sock

    def _read_answer(self):
        start = 0
        while (end := self._buf.find(b"\n", start)) < 0:
            start = len(self._buf)
            chunk = self._sock.recv(65536)
            if not chunk:
                raise ReportError("the report server closed the connection")
            self._buf += chunk
        raw = bytes(self._buf[:end])
        del self._buf[:end + 1]
        self._unanswered -= 1
        return raw

    def _request(self, op, args):
        """The answer line of one call, not yet parsed."""
        sock = self._socket()
        try:
            # an answer left unread by an interrupted call comes first
            while self._unanswered:
                self._read_answer()
            sock.sendall(_line({"op": op, "args": _encode(args)}))
            self._unanswered += 1
            return self._read_answer()
        except OSError as e:
            raise ReportError("report call %s failed: %s" % (op, e)) from e

    @staticmethod
    def _value(op, raw):
        try:
            answer = _parse(raw)
        except ValueError as e:
            raise ReportError("report call %s failed: %s" % (op, e)) from e
        if not answer.get("ok"):
            raise ReportError(answer.get("error") or "report call %s was refused" % op)
        return answer.get("value")

    def _call(self, op, **args):
        return self._value(op, self._request(op, args))

    def close(self):
        """Close this process's connection, keeping a final snapshot for later views; it is
        parsed when a view asks for it, anew each time."""
        if self._sock is None:
            return
        try:
            self._final = self._request("snapshot", {})
        finally:
            if self._sock is not None and self._pid == os.getpid():
                self._sock.close()
            self._sock = None

    def snapshot(self):
        if self._sock is None and self._final is not None:
            return self._value("snapshot", self._final)
        return self._call("snapshot")

    def plugin_entries(self):
        """The plugin entries of the report, as in a snapshot."""
        if self._sock is None and self._final is not None:
            return self.snapshot()["plugins"]
        return self._call("plugin_entries")

    def add_detail(self, detail):
        return self._call("add_detail", detail=detail)

    def finalize_task(self, id, result, detail=None):
        return self._call("finalize_task", id=id, result=result, detail=detail)

    def stop_open_contexts(self):
        return self._call("stop_open_contexts")

    def get_section(self):
        return self._call("get_section")

    def generate_report(self):
        return self._call("generate_report")

    def generate_xml(self):
        return self._call("generate_xml")


def _fields_call(op):
    def call(self, **fields):
        return self._call(op, **fields)
    call.__name__ = call.__qualname__ = op
    return call


for _op in ("start_testsuite", "add_testsuite_extra", "stop_testsuite", "start_task",
            "stop_task", "start_plugin", "stop_plugin", "start_section", "stop_section",
            "add_extra"):
    setattr(ReportClient, _op, _fields_call(_op))
del _op


# ---------------------------------------------------------------------------- summary view

class _Entry:
    """A plain object of the view; accepts new attributes."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)

    def __repr__(self):
        return "<%s %s %s>" % (type(self).__name__, getattr(self, "id", ""),
                               getattr(self, "result", ""))


class TaskEntry(_Entry):
    pass


class SectionEntry(_Entry):
    pass


def _seconds(node):
    if node["starttime"] is None or node["stoptime"] is None:
        return 0.0
    return (node["stoptime"] - node["starttime"]).total_seconds()


def _section(node, path):
    fields = node["fields"]
    uid = fields.get("id")
    ids = path + [str(uid)]
    entry = SectionEntry(
        id=uid, name=fields.get("name", uid), type=fields.get("type"), result=node["result"],
        runtime=_seconds(node), logfile=fields.get("logfile"),
        fullid=fields.get("fullid") or ".".join(ids), extra=node["extra"],
        description=fields.get("description"),
        sections=[_section(s, ids) for s in node["sections"]])
    if "logs" in fields:
        entry.logs = fields["logs"]
    return entry


def _task(node):
    fields = node["fields"]
    uid = fields.get("id")
    entry = TaskEntry(
        id=uid, name=fields.get("name", uid), result=node["result"] or Passed,
        logfile=fields.get("logfile"), extra=node["extra"], details=node["details"],
        sections=[_section(s, [str(uid)]) for s in node["sections"]])
    if "testscript" in fields:
        entry.testscript = fields["testscript"]
    return entry


class Explorer:
    """A view of everything reported so far, made from one snapshot."""

    def __init__(self, client):
        with _no_collection():
            self._view(client.snapshot())

    def _view(self, state):
        suite = state["suite"]
        self.name = suite["fields"].get("name")
        self.starttime = suite["starttime"]
        self.stoptime = suite["stoptime"]
        self.runtime = _seconds(suite)
        self.tasks = [_task(t) for t in state["tasks"]]
        self.summary = NestedAttrDict(count_results(state["tasks"]))
