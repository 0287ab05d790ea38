"""The run's synchronisation manager (stand-in): namespaces shared by the runner main process
and the task processes it forks.

A namespace is a file of records in a private directory (mode 0700, on tmpfs where there is
one) that the manager's process removes when it stops. A write appends one length-prefixed
record with a single O_APPEND write, so it is complete and readable by every process once the
write returns; a delete appends a tombstone; a read applies the records added since this
process last read them and ignores a trailing record whose write has not returned yet.
Nothing listens and nothing is asked of the manager's process: a forked child inherits a path,
no connection, and no descriptor stays open between two calls.
"""
import errno
import os
import pickle
import shutil
import signal
import struct
import sys
import tempfile
import multiprocessing
import multiprocessing.util
from multiprocessing.managers import SyncManager

__all__ = ["SynchroManager", "SharedNamespace", "start_synchro"]

_SWITCH_INTERVAL = 0.0002
_LENGTH = struct.Struct("<Q")
# tmpfs: a write and the reads after it never wait for a disk
_SHARED_MEMORY = "/dev/shm"


def _append(path, name, value):
    """One record, or a tombstone for a `value` of None, in a single write."""
    record = pickle.dumps((name, value), pickle.HIGHEST_PROTOCOL)
    data = _LENGTH.pack(len(record)) + record
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        written = os.write(fd, data)
        if written != len(data):
            # a cut-off record would hide every later one from the readers
            os.ftruncate(fd, os.lseek(fd, 0, os.SEEK_CUR) - written)
            raise OSError(errno.ENOSPC, "namespace record cut off", path)
    finally:
        os.close(fd)


def _tail(path, offset):
    """The bytes of the file from `offset` on; none when it does not exist yet."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return b""
    try:
        size = os.fstat(fd).st_size
        return os.pread(fd, size - offset, offset) if size > offset else b""
    finally:
        os.close(fd)


def _apply(data, values):
    """Applies the whole records at the start of `data` to `values`; returns their length."""
    used = 0
    while len(data) - used >= _LENGTH.size:
        (length,) = _LENGTH.unpack_from(data, used)
        end = used + _LENGTH.size + length
        if end > len(data):
            break
        name, value = pickle.loads(data[used + _LENGTH.size:end])
        if value is None:
            values.pop(name, None)
        else:
            values[name] = value
        used = end
    return used


class SharedNamespace:
    """Attributes set in one process are read in the other; a missing one is an ordinary
    missing attribute. Values are kept pickled, so that every read gives a fresh copy."""

    __slots__ = ("_path", "_owner", "_offset", "_values")

    def __init__(self, path):
        object.__setattr__(self, "_path", path)
        object.__setattr__(self, "_owner", os.getpid())
        object.__setattr__(self, "_offset", 0)
        object.__setattr__(self, "_values", {})

    def _read(self):
        # the file only grows: what an earlier read (or the parent's, before the fork) saw
        # stays true, and only the records after it are parsed
        data = _tail(self._path, self._offset)
        if data:
            values = dict(self._values)
            object.__setattr__(self, "_offset", self._offset + _apply(data, values))
            object.__setattr__(self, "_values", values)
        return self._values

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        value = self._read().get(name)
        if value is None:
            raise AttributeError("'Namespace' object has no attribute %r" % name)
        return pickle.loads(value)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            raise AttributeError("cannot set %r on a shared namespace" % name)
        _append(self._path, name, pickle.dumps(value, pickle.HIGHEST_PROTOCOL))

    def __delattr__(self, name):
        if name.startswith("_") or name not in self._read():
            raise AttributeError(name)
        _append(self._path, name, None)

    def __repr__(self):
        try:
            items = sorted(self._read().items())
        except Exception:
            return "Namespace(<unreadable>)"
        return "Namespace(%s)" % ", ".join("%s=%r" % (name, pickle.loads(value))
                                          for name, value in items)

    def __del__(self):
        # a forked child's copy going away leaves the namespace to its maker
        if os.getpid() == self._owner:
            try:
                os.unlink(self._path)
            except OSError:
                pass


def _private_directory():
    base = _SHARED_MEMORY if os.access(_SHARED_MEMORY, os.W_OK | os.X_OK) else None
    return tempfile.mkdtemp(prefix="kovra-synchro-", dir=base)    # mode 0700


def _remove(directory):
    shutil.rmtree(directory, ignore_errors=True)


def _exit_on_sigterm(signum, frame):
    # once: a second one (under a subreaper the manager's parent dies twice, the runner and
    # then the reaper) would cut the clean-up short
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    sys.exit(0)


def _own_directory(directory, initializer, initargs):
    # runs in the manager's process, which removes the namespaces when it stops; a SIGTERM
    # (the runner died, or a shutdown that timed out) must end it through that clean-up too
    multiprocessing.util.Finalize(None, _remove, args=(directory,), exitpriority=0)
    signal.signal(signal.SIGTERM, _exit_on_sigterm)
    if initializer is not None:
        initializer(*initargs)


def _stop(shutdown, directory):
    try:
        shutdown()
    finally:
        _remove(directory)      # the manager's process may have ended without its clean-up


class SynchroManager(SyncManager):
    """A `SyncManager` whose `Namespace()` gives `SharedNamespace` objects."""

    def start(self, initializer=None, initargs=()):
        directory = _private_directory()
        try:
            super().start(_own_directory, (directory, initializer, initargs))
        except BaseException:
            _remove(directory)
            raise
        self._directory = directory
        self.shutdown = multiprocessing.util.Finalize(
            self, _stop, args=(self.shutdown, directory), exitpriority=0)

    def Namespace(self):
        # random names: a forked child may make namespaces too
        return SharedNamespace(os.path.join(self._directory, os.urandom(8).hex()))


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
