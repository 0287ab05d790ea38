"""The run's synchronisation manager (stand-in): namespaces shared by the runner main process
and the task processes it forks.

The manager's process holds every namespace's values as pickled bytes that it never unpickles;
each read, write or delete is one request to it, answered once it is done, so a read sees the
last completed write and a writer killed mid-request leaves nothing of that request behind.
Each process and thread has its own connection to it, made anew after a fork. The listener
sockets live in a private directory (mode 0700) that the manager's process removes when it
stops; a later run removes one whose runner is gone.
"""
import multiprocessing
import multiprocessing.util
import os
import pickle
import re
import shutil
import signal
import socket
import stat
import struct
import sys
import tempfile
import threading
from multiprocessing import connection
from multiprocessing.managers import Server, SyncManager

from kovra.utils.sig_handlers import GROUP_SIGNALS, ask_for_parent_death

__all__ = ["SynchroManager", "SharedNamespace", "NamespaceValueError", "start_synchro"]

_SWITCH_INTERVAL = 0.00005
PREFIX = "kovra-synchro-"
# pid and start time of the run that made the directory, then mkdtemp's own random part
_LEFTOVER = re.compile(re.escape(PREFIX) + r"(\d+)-(\d+)-[^/]+\Z")
_LISTENER = "listener"
# the namespaces' own: a peer of this user's, and nothing it sends is unpickled here
_NAMESPACES = "values"
_SOCKET_PATH = 107      # a socket address's path, less its closing NUL
_PARENT_DEATH = signal.SIGUSR1


class NamespaceValueError(RuntimeError):
    """A namespace value that this process cannot unpickle; not an AttributeError, which would
    read as an absent value."""


# ---------------------------------------------------------------- the wire
# A namespace connection carries one request at a time: an operation byte, the namespace's key,
# the attribute's name and the pickled value, which the manager keeps as bytes and never
# unpickles. The answer is a status byte and a payload. Nothing on it is run or unpickled by
# the manager, so its peer check is the directory's mode and the peer's user, not the
# manager's handshake, which would cost every task process two round trips.

_KEY = 8
_HEAD = struct.Struct("<c8sH")
_ITEM = struct.Struct("<HQ")
_HELD = struct.Struct("<Q")
_NO, _YES, _ERROR = b"\x00", b"\x01", b"\x02"
_PEER = struct.Struct("3i")      # SO_PEERCRED: pid, uid, gid


def _name_bytes(name):
    return name.encode("utf-8", "surrogatepass")


def _request(op, key, name=b"", data=b""):
    return _HEAD.pack(op, key, len(name)) + name + data


def _pack_items(items):
    return b"".join(_ITEM.pack(len(name), len(data)) + name + data for name, data in items)


def _unpack_items(payload):
    items, used = [], 0
    while used < len(payload):
        size, length = _ITEM.unpack_from(payload, used)
        used += _ITEM.size
        name = payload[used:used + size].decode("utf-8", "surrogatepass")
        items.append((name, payload[used + size:used + size + length]))
        used += size + length
    return items


# ---------------------------------------------------------------- the manager's process

class _Store:
    """Every namespace's values, in the manager's process: name -> pickled bytes, per key.
    A namespace's values go when its last owner releases it."""

    def __init__(self):
        self._spaces = {}
        self._owners = {}       # owners beyond the maker, who is not counted here
        self._lock = threading.Lock()
        self.operations = {b"G": self.get, b"S": self.set, b"D": self.delete, b"I": self.items,
                           b"A": self.acquire, b"R": self.release, b"H": self.held}

    def get(self, key, name, data):
        value = self._spaces.get(key, {}).get(name)
        return _NO if value is None else _YES + value

    def set(self, key, name, data):
        with self._lock:
            self._spaces.setdefault(key, {})[name] = data
        return _YES

    def delete(self, key, name, data):
        with self._lock:
            return _NO if self._spaces.get(key, {}).pop(name, None) is None else _YES

    def items(self, key, name, data):
        return _YES + _pack_items(sorted(self._spaces.get(key, {}).items()))

    def acquire(self, key, name, data):
        with self._lock:
            self._owners[key] = self._owners.get(key, 0) + 1
        return _YES

    def release(self, key, name, data):
        with self._lock:
            others = self._owners.pop(key, 0)
            if others:
                self._owners[key] = others - 1
            else:
                self._spaces.pop(key, None)
        return _YES

    def held(self, key, name, data):
        """Bytes of the values held, for the checks that the space stays bounded."""
        with self._lock:
            total = sum(len(value) for values in self._spaces.values() for value in values.values())
        return _YES + _HELD.pack(total)

    def answer(self, request):
        op, key, size = _HEAD.unpack_from(request)
        name = bytes(request[_HEAD.size:_HEAD.size + size])
        operation = self.operations.get(op)
        if operation is None:
            return _ERROR + b"unknown namespace operation %r" % op
        return operation(key, name, request[_HEAD.size + size:])


class _Server(Server):
    """The manager's server, which also serves the namespace connections."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.store = _Store()
        self.namespaces = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.namespaces.bind(os.path.join(os.path.dirname(self.address), _NAMESPACES))
        self.namespaces.listen(128)

    def serve_forever(self):
        threading.Thread(target=self.accept_namespaces, daemon=True).start()
        super().serve_forever()

    def accept_namespaces(self):
        uid = os.getuid()
        while True:
            try:
                sock, _ = self.namespaces.accept()
            except OSError:
                continue
            _, peer, _ = _PEER.unpack(sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                      _PEER.size))
            if peer != uid:
                sock.close()
                continue
            threading.Thread(target=self.serve_namespaces,
                             args=(connection.Connection(sock.detach()),), daemon=True).start()

    def serve_namespaces(self, conn):
        answer = self.store.answer
        # until the client goes; a shutdown ends the process, and these daemon threads with it
        with conn:
            while True:
                try:
                    request = conn.recv_bytes()
                except (EOFError, OSError):
                    return      # the client went
                try:
                    reply = answer(request)
                except Exception as error:
                    reply = _ERROR + repr(error).encode("utf-8", "backslashreplace")
                try:
                    conn.send_bytes(reply)
                except OSError:
                    return


def _remove(directory):
    shutil.rmtree(directory, ignore_errors=True)


def _end_on_parent_death(signum, frame):
    # once: under a subreaper the parent dies twice, the runner and then the reaper, and a
    # second one would cut the clean-up short
    signal.signal(_PARENT_DEATH, signal.SIG_IGN)
    sys.exit(0)


def _prepare_manager(directory, runner, mask, initializer, initargs):
    """First code of the manager's process, where the group signals are still blocked."""
    for signum in GROUP_SIGNALS:
        signal.signal(signum, signal.SIG_IGN)
    multiprocessing.util.Finalize(None, _remove, args=(directory,), exitpriority=0)
    signal.signal(_PARENT_DEATH, _end_on_parent_death)
    ask_for_parent_death(_PARENT_DEATH, runner)
    signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    # One thread per connection: a request arriving while another thread runs would wait
    # out the whole default switch interval (5 ms) for the interpreter lock.
    sys.setswitchinterval(_SWITCH_INTERVAL)
    if initializer is not None:
        initializer(*initargs)


# ---------------------------------------------------------------- clients

class _Client:
    """The store as this process reaches it: one connection per process and thread, so that
    no socket is ever shared by two processes or two threads."""

    def __init__(self, address, runner=None):
        self.address = address
        self.runner = runner        # the process whose children connect as they start
        self.closed = False
        self._local = threading.local()

    def call(self, op, key, name="", data=b""):
        """The answer's payload; None when the answer is no."""
        request = _request(op, key, _name_bytes(name), data)
        local = self._local
        opened = getattr(local, "pid", None) == os.getpid()
        conn = local.conn if opened else self._connect()
        if not opened:
            # a forked child drops its parent's without closing it: the parent uses it
            local.conn, local.pid = conn, os.getpid()
        try:
            conn.send_bytes(request)
            reply = conn.recv_bytes()
        except BaseException:
            # an interrupted request leaves its answer unread: the next one would take it
            local.pid = None
            conn.close()
            raise
        status = reply[:1]
        if status == _ERROR:
            raise RuntimeError("the synchronisation manager failed: %s"
                               % reply[1:].decode("utf-8", "backslashreplace"))
        return reply[1:] if status == _YES else None

    def _connect(self):
        early, self._local.early = getattr(self._local, "early", None), None
        if early is not None and early[0] == os.getpid():
            return early[1]
        return connection.SocketClient(self.address)

    def connect_early(self):
        """Starts this process's connection, which its first request then takes on: the
        manager accepts it meanwhile."""
        try:
            self._local.early = (os.getpid(), connection.SocketClient(self.address))
        except OSError:
            pass        # the first request tries again and tells what failed


_clients = {}       # address -> _Client, for namespaces rebuilt from a pickle


def _client_at(address):
    client = _clients.get(address)
    if client is None:
        client = _clients[address] = _Client(address)
    return client


def _connect_early():
    # a task process makes its connection at its start, so that the manager's accepting it
    # overlaps the rest of the start rather than delaying the first write
    for client in list(_clients.values()):
        if client.runner == os.getppid() and not client.closed:
            client.connect_early()


os.register_at_fork(after_in_child=_connect_early)


def _load(name, data):
    try:
        return pickle.loads(data)
    except Exception as error:
        raise NamespaceValueError("cannot read the namespace value %r in this process: %s: %s"
                                  % (name, type(error).__name__, error)) from error


def _rebuild(address, key):
    client = _client_at(address)
    client.call(b"A", key)
    return SharedNamespace(client, key)


class SharedNamespace:
    """Attributes set in one process are read in the other; a missing one is an ordinary
    missing attribute. Every read gives a fresh copy of the value."""

    __slots__ = ("_client", "_key", "_owner")

    def __init__(self, client, key):
        object.__setattr__(self, "_client", client)
        object.__setattr__(self, "_key", key)
        object.__setattr__(self, "_owner", os.getpid())

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        data = self._client.call(b"G", self._key, name)
        if data is None:
            raise AttributeError("'Namespace' object has no attribute %r" % name)
        return _load(name, data)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            raise AttributeError("cannot set %r on a shared namespace" % name)
        self._client.call(b"S", self._key, name, pickle.dumps(value, pickle.HIGHEST_PROTOCOL))

    def __delattr__(self, name):
        if name.startswith("_") or self._client.call(b"D", self._key, name) is None:
            raise AttributeError(name)

    def __repr__(self):
        try:
            items = _unpack_items(self._client.call(b"I", self._key))
            return "Namespace(%s)" % ", ".join("%s=%r" % (name, _load(name, data))
                                              for name, data in items)
        except Exception:
            return "Namespace(<unreadable>)"

    def __copy__(self):
        # another owner of the same values, as a proxy's copy is another reference
        self._client.call(b"A", self._key)
        return SharedNamespace(self._client, self._key)

    def __deepcopy__(self, memo):
        return self.__copy__()

    def __reduce__(self):
        # the address, never the key that opens the manager
        return _rebuild, (self._client.address, self._key)

    def __del__(self):
        # a forked child's copy going away leaves the values to their owner
        try:
            if self._owner == os.getpid() and not self._client.closed:
                self._client.call(b"R", self._key)
        except Exception:
            pass


# ---------------------------------------------------------------- leftovers of earlier runs

def _start_time(pid):
    """The start time of process `pid` in clock ticks since boot; None when there is none."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as stream:
            fields = stream.read().rpartition(b")")[2].split()
    except OSError:
        return None
    return int(fields[19])      # field 22; the fields after the name begin at the third


def _remove_leftovers(base):
    """Removes the directories that runs killed outright left in `base`, once their maker is
    gone; only this user's, and only under the project's prefix."""
    try:
        names = [name for name in os.listdir(base) if name.startswith(PREFIX)]
    except OSError:
        return
    for name in names:
        match = _LEFTOVER.match(name)
        if match is None:
            continue
        pid, started = int(match.group(1)), int(match.group(2))
        path = os.path.join(base, name)
        try:
            status = os.lstat(path)
        except OSError:
            continue
        if (stat.S_ISDIR(status.st_mode) and status.st_uid == os.getuid()
                and _start_time(pid) != started):
            _remove(path)


def _private_directory():
    """A new directory of this run's, in the temporary directory or, where the listeners'
    paths would not fit in a socket address there, in /tmp."""
    pid = os.getpid()
    prefix = "%s%d-%d-" % (PREFIX, pid, _start_time(pid))
    for base in dict.fromkeys((tempfile.gettempdir(), "/tmp")):
        _remove_leftovers(base)
        directory = tempfile.mkdtemp(prefix=prefix, dir=base)      # mode 0700
        longest = max(_LISTENER, _NAMESPACES, key=len)
        if len(os.fsencode(os.path.join(directory, longest))) <= _SOCKET_PATH:
            return directory
        _remove(directory)
    raise OSError("no temporary directory has a path short enough for the synchronisation "
                  "manager's socket")


# ---------------------------------------------------------------- the manager

def _stop(client, shutdown, directory):
    client.closed = True
    try:
        shutdown()
    finally:
        _remove(directory)      # the manager's process may have ended without its clean-up


class SynchroManager(SyncManager):
    """A `SyncManager` whose `Namespace()` gives `SharedNamespace` objects."""

    _Server = _Server

    def start(self, initializer=None, initargs=()):
        directory = _private_directory()
        self._address = os.path.join(directory, _LISTENER)
        # blocked from before the fork until the manager ignores them, or one sent to the
        # group right after the fork would end it; one held meanwhile reaches this process
        # afterwards
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, GROUP_SIGNALS)
        try:
            super().start(_prepare_manager,
                          (directory, os.getpid(), mask, initializer, initargs))
        except BaseException:
            _remove(directory)
            raise
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        self._directory = directory
        namespaces = os.path.join(directory, _NAMESPACES)
        self._client = _clients[namespaces] = _Client(namespaces, os.getpid())
        self.shutdown = multiprocessing.util.Finalize(
            self, _stop, args=(self._client, self.shutdown, directory), exitpriority=0)

    def Namespace(self):
        # random keys: a forked child may make namespaces too
        return SharedNamespace(self._client, os.urandom(_KEY))


def start_synchro():
    """The run's manager, of the fork context, started so that it ignores SIGINT, SIGTERM and
    SIGHUP and ends when the runner stops it or dies."""
    manager = SynchroManager(ctx=multiprocessing.get_context("fork"))
    manager.start()
    return manager
