"""The run's synchronisation manager (stand-in): namespaces shared by the runner main process
and the task processes it forks.

A `multiprocessing` proxy re-registers itself in every forked child (an incref on a new
connection at fork, a decref on another at the child's exit), so a fork costs a round trip per
live proxy. Here every namespace is an entry of one store object in the manager's process, and
a namespace object holds only the entry's number: a forked child inherits it for free and
sends nothing unless it uses a namespace. Each read and write is still one request, answered
before the next.

A child needs a connection of its own, and opening one (connect, two challenges, a server
thread) is a good part of a short task's time. The process that started the manager keeps one
spare connection, opened while the previous child runs; a child forked from it takes the spare
as its connection, and the parent opens the next one.
"""
import itertools
import os
import signal
import sys
import multiprocessing
import multiprocessing.managers
import weakref
from multiprocessing.managers import SyncManager, convert_to_error

__all__ = ["SynchroManager", "SharedNamespace", "start_synchro"]


class _NamespaceStore:
    """Lives in the manager's process: the attributes of every namespace, by entry number.
    `released` carries entries whose namespace object the main process has freed."""

    def __init__(self):
        self._spaces = {}
        self._numbers = itertools.count(1)

    def _drop(self, released):
        for number in released:
            self._spaces.pop(number, None)

    def new(self, released=()):
        self._drop(released)
        number = next(self._numbers)
        self._spaces[number] = {}
        return number

    def get(self, number, name, released=()):
        self._drop(released)
        space = self._spaces[number]
        return (True, space[name]) if name in space else (False, None)

    def set(self, number, name, value, released=()):
        self._drop(released)
        self._spaces[number][name] = value

    def delete(self, number, name, released=()):
        self._drop(released)
        return self._spaces[number].pop(name, _MISSING) is not _MISSING

    def items(self, number, released=()):
        self._drop(released)
        return sorted(self._spaces[number].items())


_MISSING = object()
_SWITCH_INTERVAL = 0.0002


class _StoreClient:
    """One connection per process to the manager's store, opened at its first use there."""

    def __init__(self, manager, number):
        self._client = manager._Client
        self._address = manager._address
        self._authkey = manager._authkey
        self._number = number
        self._manager_process = manager._process
        self._owner = os.getpid()
        self._conn = None
        self._pid = None
        self._released = []
        self._spare = None
        _CLIENTS.add(self)

    def _open(self):
        conn = self._client(self._address, authkey=self._authkey)
        multiprocessing.managers.dispatch(conn, None, "accept_connection", ("store",))
        return conn

    def _connection(self):
        if self._pid != os.getpid():
            # the inherited connection and releases stay the parent's; dropping the object
            # closes only this process's copy of the descriptor
            self._conn = None
            self._released = []
            self._conn, self._pid = self._open(), os.getpid()
        return self._conn

    def refill(self):
        """Opens the spare connection for the next child, in the manager's owner only."""
        if os.getpid() != self._owner or self._spare is not None:
            return
        try:
            self._spare = self._open()
        except Exception:
            self._spare = None      # the child opens its own, as it would anyway

    def _forked_child(self):
        if self._spare is not None:
            self._conn, self._pid, self._released = self._spare, os.getpid(), []
            self._spare = None

    def _forked_parent(self):
        if self._spare is None:
            return
        spare, self._spare = self._spare, None
        spare.close()               # this process's copy; the child keeps its own
        # Opened while the new child runs, the next spare costs a task run one at a time
        # nothing; with other children running it would only hold up the next start, and
        # they open their own connections side by side.
        if not any(p is not self._manager_process for p in multiprocessing.process._children):
            self.refill()

    def close(self):
        for conn in (self._spare, self._conn):
            if conn is not None and os.getpid() == self._owner:
                conn.close()
        self._spare = self._conn = None

    def call(self, method, *args):
        conn = self._connection()
        kwds = {}
        if self._released:
            kwds["released"], self._released = tuple(self._released), []
        try:
            conn.send((self._number, method, args, kwds))
            kind, result = conn.recv()
        except BaseException:
            # an answer left unread (an interrupt between send and receive) must not become
            # the answer of the next request
            self._conn, self._pid = None, None
            conn.close()
            raise
        if kind == "#RETURN":
            return result
        raise convert_to_error(kind, result)

    def release(self, number):
        # Called from a finalizer: no request here, it goes with the next one.
        if os.getpid() == self._owner:
            self._released.append(number)


_CLIENTS = weakref.WeakSet()


def _after_fork_in_child():
    for client in list(_CLIENTS):
        client._forked_child()


def _after_fork_in_parent():
    for client in list(_CLIENTS):
        client._forked_parent()


os.register_at_fork(after_in_child=_after_fork_in_child, after_in_parent=_after_fork_in_parent)


class SharedNamespace:
    """Attributes set in one process are read in the other; a missing one is an ordinary
    missing attribute."""

    __slots__ = ("_store", "_number")

    def __init__(self, store):
        object.__setattr__(self, "_store", store)
        object.__setattr__(self, "_number", store.call("new"))

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        found, value = self._store.call("get", self._number, name)
        if not found:
            raise AttributeError("'Namespace' object has no attribute %r" % name)
        return value

    def __setattr__(self, name, value):
        if name.startswith("_"):
            raise AttributeError("cannot set %r on a shared namespace" % name)
        self._store.call("set", self._number, name, value)

    def __delattr__(self, name):
        if name.startswith("_") or not self._store.call("delete", self._number, name):
            raise AttributeError(name)

    def __repr__(self):
        try:
            items = self._store.call("items", self._number)
        except Exception:
            return "Namespace(<unreachable>)"
        return "Namespace(%s)" % ", ".join("%s=%r" % item for item in items)

    def __del__(self):
        try:
            self._store.release(self._number)
        except Exception:
            pass


class SynchroManager(SyncManager):
    """A `SyncManager` whose `Namespace()` gives `SharedNamespace` objects."""

    def start(self, initializer=None, initargs=()):
        super().start(initializer, initargs)
        # The one reference taken at creation is held until the manager shuts down.
        token, _ = self._create("_NamespaceStore")
        self._store = _StoreClient(self, token.id)
        self._store.refill()

    def shutdown(self):
        store = getattr(self, "_store", None)
        if store is not None:
            store.close()
        super().shutdown()

    def Namespace(self):
        return SharedNamespace(self._store)


SynchroManager.register("_NamespaceStore", _NamespaceStore, create_method=False)


def _prepare_manager():
    # A terminal Ctrl-C reaches the whole process group; the manager must outlive it so
    # that the job can still read its tasks' results.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    # One thread per connection: a request arriving while another thread runs would wait
    # out the whole default switch interval (5 ms) for the interpreter lock.
    sys.setswitchinterval(_SWITCH_INTERVAL)


def start_synchro():
    """The run's manager, of the fork context, started and ignoring SIGINT."""
    manager = SynchroManager(ctx=multiprocessing.get_context("fork"))
    # SIGINT stays blocked from before the fork until the manager ignores it, or a Ctrl-C
    # right after the fork would end it; one held meanwhile reaches this process afterwards.
    held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        manager.start(_prepare_manager)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
    return manager
