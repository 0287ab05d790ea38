"""The run's synchronisation manager: namespaces shared with forked children."""
import copy
import ctypes
import gc
import multiprocessing
import multiprocessing.util
import os
import pickle
import resource
import signal
import stat
import sys
import tempfile
import threading
import types
from multiprocessing import connection

import pytest

from kovra.reporter import _exited_within
from kovra.results import Errored, Passed
from kovra.tarpo import synchro as synchro_module
from kovra.tarpo.synchro import NamespaceValueError, start_synchro

FORK = multiprocessing.get_context("fork")
NOBODY = 65534
BIG = 8 * 1024 * 1024
PR_SET_CHILD_SUBREAPER = 36
GROUP_SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


@pytest.fixture(scope="module")
def manager():
    started = start_synchro()
    yield started
    started.shutdown()


@pytest.fixture
def own_manager():
    started = start_synchro()
    yield started
    started.shutdown()


def in_child(function, *args):
    """Runs `function` in a forked child; returns its exit code."""
    child = FORK.Process(target=function, args=args)
    child.start()
    child.join(120)
    return child.exitcode


def held(manager):
    """Bytes of values that the manager's process holds."""
    return synchro_module._HELD.unpack(manager._client.call(b"H", bytes(8)))[0]


def wait_for_end(pid, timeout=30):
    """Waits for process `pid`, not a child of this one, to end; True when it did."""
    return _exited_within(pid, timeout)


def test_values_cross_the_fork_both_ways(manager):
    ns, other = manager.Namespace(), manager.Namespace()
    ns.result = Passed

    def child():
        assert ns.result is Passed
        ns.result = Errored.clone("died", data="trace")
        ns.finalized = True
        del ns.result
        ns.result = Errored.clone("again")

    assert in_child(child) == 0
    assert ns.result == Errored and ns.result.reason == "again" and ns.finalized is True
    with pytest.raises(AttributeError, match="no attribute 'finalized'"):
        other.finalized
    assert getattr(other, "error", None) is None
    assert repr(ns) == "Namespace(finalized=True, result=Errored(reason='again'))"
    with pytest.raises(AttributeError):
        del other.result


# ---------------------------------------------------------------- the guarantees

def readers_against_a_writer(manager):
    """Two reader threads against a writer process: every read gives a completed write, never
    an older one than the last read, and the last write once the writer is done."""
    ns = manager.Namespace()
    ns.count = -1
    writes = 20000
    done = threading.Event()
    faults = []

    def write():
        for number in range(writes):
            ns.count = number

    def read():
        last = -1
        while not done.is_set():
            value = ns.count
            if value < last:
                faults.append((last, value))
            last = value
        faults.extend([] if ns.count == writes - 1 else [("last", ns.count)])

    writer = FORK.Process(target=write)
    readers = [threading.Thread(target=read) for _ in range(2)]
    writer.start()
    for reader in readers:
        reader.start()
    writer.join(120)
    done.set()
    for reader in readers:
        reader.join(120)
    assert writer.exitcode == 0 and not faults
    assert not any(reader.is_alive() for reader in readers)


def _cut_big_sends():
    """This process dies by SIGKILL halfway through sending its next big request."""
    send = connection.Connection._send

    def cut(self, buf, write=os.write):
        if len(buf) >= BIG:
            write(self._handle, bytes(buf[:len(buf) // 2]))
            os.kill(os.getpid(), signal.SIGKILL)
        send(self, buf)

    connection.Connection._send = cut


def writer_killed_inside_a_big_value(manager):
    """The cut write is absent; the earlier ones and the forced end's writes read back."""
    ns, other = manager.Namespace(), manager.Namespace()

    def child():
        ns.finalized = False
        ns.result = Passed
        _cut_big_sends()
        ns.result = b"x" * BIG

    assert in_child(child) == -signal.SIGKILL
    ns.error = "killed by signal 9"
    ns.result = Errored.clone("killed")
    other.value = 1
    assert (ns.finalized, ns.error, ns.result.reason, other.value) == (
        False, "killed by signal 9", "killed", 1)


def many_updates_of_one_name(manager):
    """The space held is that of the live values, however often they are written."""
    ns = manager.Namespace()
    before = held(manager)

    def write(first):
        for number in range(first, first + 50000):
            ns.value = b"%06d" % number * 170      # about 1 KB

    writers = [FORK.Process(target=write, args=(first,)) for first in range(0, 200000, 50000)]
    for writer in writers:
        writer.start()
    for writer in writers:
        writer.join(300)
    assert [writer.exitcode for writer in writers] == [0] * 4
    assert len(ns.value) == 1020
    assert held(manager) - before < 2048
    assert sorted(os.listdir(manager._directory)) == ["listener", "values"]


def a_full_store(manager):
    """No file takes a byte: a run, its manager included, where every file write fails (and
    SIGXFSZ ends the writer) keeps its namespaces as before."""
    def child():
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
        started = start_synchro()
        try:
            ns = started.Namespace()
            ns.result = Passed
            assert in_child(lambda: setattr(ns, "big", b"y" * BIG)) == 0
            assert (ns.result, len(ns.big)) == (Passed, BIG)
        finally:
            started.shutdown()

    assert in_child(child) == 0


class OnlyInTheTask:
    pass


def _value_of_a_missing_module():
    module = types.ModuleType("only_in_the_task")
    OnlyInTheTask.__module__ = module.__name__
    module.OnlyInTheTask = OnlyInTheTask
    sys.modules[module.__name__] = module
    return OnlyInTheTask()


def _value_of_a_missing_class():
    OnlyInTheTask.__qualname__ = "MadeByTheTask"
    globals()["MadeByTheTask"] = OnlyInTheTask
    return OnlyInTheTask()


@pytest.mark.parametrize("make", [_value_of_a_missing_module, _value_of_a_missing_class])
def test_a_value_the_reader_cannot_unpickle_fails_its_reads_only(manager, make):
    ns = manager.Namespace()

    def child():
        ns.result = make()
        ns.error = "trace"

    assert in_child(child) == 0
    for read in (lambda: ns.result, lambda: hasattr(ns, "result"),
                 lambda: getattr(ns, "result", None)):
        with pytest.raises(NamespaceValueError, match="'result'.*(only_in_the_task|MadeBy)"):
            read()
    assert not issubclass(NamespaceValueError, AttributeError)
    assert ns.error == "trace"
    assert repr(ns) == "Namespace(<unreadable>)"


def copies_and_pickles_share_the_values(manager):
    """As a proxy: copies reach the same values, which stay while any of them does."""
    ns = manager.Namespace()
    ns.value = "kept"
    data = pickle.dumps(ns)
    assert bytes(manager._authkey) not in data
    copies = [copy.copy(ns), copy.deepcopy(ns), pickle.loads(data)]
    copies[0].value = "changed"
    assert [space.value for space in [ns] + copies] == ["changed"] * 4
    key, before = ns._key, held(manager)
    del ns
    gc.collect()
    assert copies[2].value == "changed"
    copies.clear()
    gc.collect()
    assert held(manager) < before
    fresh = synchro_module.SharedNamespace(manager._client, key)
    assert getattr(fresh, "value", None) is None


@pytest.mark.parametrize("guarantee", [
    readers_against_a_writer, writer_killed_inside_a_big_value, many_updates_of_one_name,
    a_full_store, copies_and_pickles_share_the_values,
], ids=lambda guarantee: guarantee.__name__)
def test_namespace_guarantee(own_manager, capfd, guarantee):
    guarantee(own_manager)
    gc.collect()
    assert capfd.readouterr().err == ""


# ---------------------------------------------------------------- connections

def test_a_raw_fork_child_makes_its_own_connection(manager):
    ns = manager.Namespace()
    ns.parent = "parent"        # this thread's connection exists before the fork
    pid = os.fork()
    if pid == 0:
        try:
            for number in range(2000):
                ns.child = number
            os._exit(0 if ns.child == 1999 else 1)
        finally:
            os._exit(2)
    reads = [ns.parent for _ in range(2000)]
    assert os.waitpid(pid, 0)[1] == 0
    assert reads == ["parent"] * 2000 and ns.child == 1999


def test_threads_keep_to_their_own_answers(manager):
    spaces = [manager.Namespace() for _ in range(8)]
    faults = []

    def work(number):
        for value in range(300):
            spaces[number].value = (number, value)
            if spaces[number].value != (number, value):
                faults.append(number)

    threads = [threading.Thread(target=work, args=(number,)) for number in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not faults


def test_one_connection_per_thread_not_per_namespace(manager):
    manager.Namespace().value = 0
    before = set(os.listdir("/proc/self/fd"))
    spaces = [manager.Namespace() for _ in range(200)]
    for number, ns in enumerate(spaces):
        ns.value = number
    assert [ns.value for ns in spaces] == list(range(200))
    # earlier tests' objects may close theirs meanwhile; none is added
    assert set(os.listdir("/proc/self/fd")) <= before


def test_the_manager_keeps_no_dead_connection():
    """Under a limit of 64 descriptors, 300 task processes in turn all reach the manager."""
    def runner():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(
            resource.RLIMIT_NOFILE)[1]))
        started = start_synchro()
        try:
            ns = started.Namespace()
            for number in range(300):
                assert in_child(setattr, ns, "value", number) == 0
            assert ns.value == 299
        finally:
            started.shutdown()

    assert in_child(runner) == 0


def test_an_interrupted_request_does_not_shift_the_answers(manager, monkeypatch):
    ns = manager.Namespace()
    ns.first, ns.second = "first", "second"

    def interrupted(self, *args):
        monkeypatch.undo()
        raise KeyboardInterrupt

    monkeypatch.setattr(connection.Connection, "recv_bytes", interrupted)
    with pytest.raises(KeyboardInterrupt):
        ns.first
    assert (ns.second, ns.first) == ("second", "first")


def test_child_dropping_a_namespace_keeps_it_for_the_parent(manager):
    box = [manager.Namespace()]
    box[0].kept = "yes"

    def child():
        box.clear()
        gc.collect()
        manager.Namespace().other = 1

    assert in_child(child) == 0
    assert box[0].kept == "yes"


def test_freed_namespace_frees_its_values(own_manager):
    ns = own_manager.Namespace()
    ns.value = b"v" * 4096
    assert held(own_manager) >= 4096
    del ns
    gc.collect()
    assert held(own_manager) == 0


# ---------------------------------------------------------------- the store's directory

@pytest.mark.parametrize("manager_killed", [False, True])
def test_shutdown_removes_the_directory_and_leaves_nothing_behind(tmp_path, monkeypatch,
                                                                  manager_killed):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    started = start_synchro()
    directory = started._directory
    assert os.path.dirname(directory) == str(tmp_path)
    assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
    assert sorted(os.listdir(directory)) == ["listener", "values"]
    started.Namespace().result = Passed
    if manager_killed:
        started._process.kill()
        started._process.join(10)
    started.shutdown()
    assert os.listdir(tmp_path) == []


def _gone_pid():
    child = FORK.Process(target=os._exit, args=(0,))
    child.start()
    child.join()
    return child.pid


@pytest.mark.parametrize("name, kind, removed", [
    ("kovra-synchro-{gone}-100-abc", "dir", True),
    ("kovra-synchro-{own}-{other_start}-abc", "dir", True),
    ("kovra-synchro-{own}-{own_start}-abc", "dir", False),
    ("kovra-synchro-x1y2z3ab", "dir", False),
    ("pymp-{gone}-100-abc", "dir", False),
    ("kovra-synchro-{gone}-100-abc", "file", False),
    ("kovra-synchro-{gone}-100-abc", "link", False),
])
def test_only_a_gone_run_s_directory_is_removed(tmp_path, name, kind, removed):
    base, target = tmp_path / "base", tmp_path / "target"
    base.mkdir()
    target.mkdir()
    own_start = synchro_module._start_time(os.getpid())
    path = base / name.format(gone=_gone_pid(), own=os.getpid(), own_start=own_start,
                              other_start=own_start - 1)
    if kind == "dir":
        (path / "listener").mkdir(parents=True)
    elif kind == "file":
        path.write_text("")
    else:
        path.symlink_to(target)
    synchro_module._remove_leftovers(str(base))
    assert path.exists() is not removed
    assert target.exists()


def _start_and_report(write_end, reaper, held):
    """In a raw fork: starts a manager (through a reaper that dies after the runner when
    `reaper`), reports its pid and directory, and dies by SIGKILL, at once or, when `held`,
    when it is sent one."""
    try:
        if reaper:
            ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
            runner = os.fork()
            if runner:
                os.waitpid(runner, 0)
                os._exit(0)
        started = start_synchro()
        os.write(write_end, b"%d %d %s\n" % (os.getpid(), started._process.pid,
                                             started._directory.encode()))
        os.close(write_end)
        while held:
            signal.pause()
        os.kill(os.getpid(), signal.SIGKILL)
    finally:
        os._exit(1)


def run_a_runner(reaper=False, held=False):
    """A runner that dies by SIGKILL; its pid, and the pid and directory of its manager."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        _start_and_report(write_end, reaper, held)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as stream:     # the manager holds the write end too
        runner_pid, manager_pid, directory = stream.readline().rstrip(b"\n").split(b" ", 2)
    if not held:
        os.waitpid(pid, 0)
    return int(runner_pid), int(manager_pid), directory.decode()


@pytest.mark.parametrize("reaper", [False, True], ids=["runner", "runner and reaper"])
def test_the_runner_s_death_ends_the_manager_through_its_clean_up(reaper):
    _, manager_pid, directory = run_a_runner(reaper)
    assert wait_for_end(manager_pid)
    assert not os.path.exists(directory)


def test_further_parent_death_signals_do_not_cut_the_clean_up_short(own_manager):
    # under a subreaper the manager's parent dies twice: the runner, then the reaper
    directory = own_manager._directory
    spaces = [own_manager.Namespace() for _ in range(2000)]
    for ns in spaces:
        ns.result = Passed
    pid = own_manager._process.pid
    while own_manager._process.exitcode is None:
        os.kill(pid, signal.SIGUSR1)    # a zombie still takes it
    assert own_manager._process.exitcode == 0
    assert not os.path.exists(directory)


def test_a_later_run_removes_what_a_group_killed_outright_left(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    runner_pid, manager_pid, directory = run_a_runner(held=True)
    for pid in (manager_pid, runner_pid):      # as a SIGKILL to the group reaches them
        os.kill(pid, signal.SIGKILL)
    os.waitpid(runner_pid, 0)
    assert wait_for_end(manager_pid) and os.path.exists(directory)
    started = start_synchro()
    try:
        assert os.listdir(tmp_path) == [os.path.basename(started._directory)]
    finally:
        started.shutdown()


# ---------------------------------------------------------------- signals

@pytest.mark.parametrize("signum", GROUP_SIGNALS, ids=lambda signum: signal.Signals(signum).name)
def test_a_group_signal_leaves_the_manager_serving(own_manager, signum):
    ns = own_manager.Namespace()
    os.kill(own_manager._process.pid, signum)
    ns.result = Passed
    assert ns.result == Passed and own_manager._process.is_alive()


class _SignalAtFork:
    """Sends the forked child `signum` from its after-fork hooks, while set."""
    signum = None

    def __call__(self, _):
        if self.signum is not None:
            os.kill(os.getpid(), self.signum)


_signal_at_fork = _SignalAtFork()
multiprocessing.util.register_after_fork(_signal_at_fork, _signal_at_fork)


@pytest.mark.parametrize("signum", GROUP_SIGNALS, ids=lambda signum: signal.Signals(signum).name)
def test_a_group_signal_right_after_the_fork_does_not_end_the_manager(signum):
    _signal_at_fork.signum = signum
    try:
        started = start_synchro()
    finally:
        _signal_at_fork.signum = None
    try:
        namespace = started.Namespace()
        namespace.result = Passed
        assert namespace.result == Passed
    finally:
        started.shutdown()


def test_runner_starts_this_manager():
    from kovra.tarpo import main
    started = main._start_synchro()
    try:
        assert isinstance(started, synchro_module.SynchroManager)
        ns = started.Namespace()
        ns.x = os.getpid()
        assert ns.x == os.getpid()
    finally:
        started.shutdown()


def test_a_peer_of_another_user_is_refused(manager):
    """Behind the private directory's mode, the manager checks who connects: here the
    directory and the socket are opened up to show the second check alone."""
    path = os.path.join(manager._directory, "values")
    os.chmod(manager._directory, 0o711)
    os.chmod(path, 0o777)
    try:
        def stranger():
            os.setgid(NOBODY)
            os.setgroups([])
            os.setuid(NOBODY)
            with pytest.raises((EOFError, ConnectionError)):
                synchro_module._Client(path).call(b"G", bytes(8), "result")

        assert in_child(stranger) == 0
    finally:
        os.chmod(manager._directory, 0o700)
    ns = manager.Namespace()
    ns.result = Passed
    assert ns.result == Passed


def test_a_temporary_directory_too_deep_for_a_socket_gives_way_to_tmp(tmp_path, monkeypatch):
    deep = tmp_path / ("d" * 100)
    deep.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(deep))
    started = start_synchro()
    try:
        assert os.path.dirname(started._directory) == "/tmp"
        ns = started.Namespace()
        ns.result = Passed
        assert ns.result == Passed
    finally:
        started.shutdown()
    assert os.listdir(deep) == [] and not os.path.exists(started._directory)
