"""Logging handlers (stand-in): `FORMAT`, `TaskLogHandler`, `managed_handlers`.

Log files may be shared by several processes: each is opened with O_APPEND and each record
is written with one `os.write`. Importing this module opens nothing and attaches nothing.
"""
import logging
import os
import sys

__all__ = ["FORMAT", "TaskLogHandler", "ManagedTaskLogHandler", "managed_handlers"]

FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"

_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC


class TaskLogHandler(logging.Handler):
    """Writes each formatted record + "\\n" to `path` with one `os.write`."""

    def __init__(self, path=None, level=logging.NOTSET):
        super().__init__(level)
        self.setFormatter(logging.Formatter(FORMAT))
        self.fd = None
        self.logfile = None
        if path is not None:
            self._open(path)

    def _open(self, path):
        self.fd = os.open(path, _FLAGS, 0o644)
        self.logfile = path

    def _close_fd(self):
        fd, self.fd = self.fd, None
        if fd is not None:
            try:
                os.close(fd)
            except OSError:
                pass

    def emit(self, record):
        if self.fd is None:
            return
        try:
            data = (self.format(record) + "\n").encode("utf-8", "backslashreplace")
            view = memoryview(data)
            while view:
                written = os.write(self.fd, view)
                view = view[written:]
        except Exception:
            self.handleError(record)

    def close(self):
        self._close_fd()
        super().close()

    def __repr__(self):
        return "<%s %s>" % (type(self).__name__, self.logfile)


class ManagedTaskLogHandler(TaskLogHandler):
    """The process's shared task-log handler: starts without a file (records are
    dropped), `changeFile` points it at a file, forked mode gives each forked process a
    file of its own (`logfile + "." + pid`)."""

    _hook_registered = False

    def __init__(self):
        super().__init__(None)
        self.forked = False

    def changeFile(self, path):
        self.acquire()
        try:
            self._close_fd()
            self._open(path)
        finally:
            self.release()

    def enableForked(self):
        self.forked = True
        if not ManagedTaskLogHandler._hook_registered:
            os.register_at_fork(after_in_child=_after_fork_in_child)
            ManagedTaskLogHandler._hook_registered = True

    def disableForked(self):
        self.forked = False

    def close(self):
        # keeps `logfile`; the handler stays usable for a later `changeFile`
        self._close_fd()

    def _switch_after_fork(self):
        if self.forked and self.logfile:
            self._close_fd()
            try:
                self._open("%s.%d" % (self.logfile, os.getpid()))
            except OSError:
                self.fd = None


class _ManagedHandlers:
    """One per process: `tasklog` (shared task-log handler) and `screen`."""

    def __init__(self):
        self.tasklog = ManagedTaskLogHandler()
        self.screen = logging.StreamHandler(sys.stderr)
        self.screen.setFormatter(logging.Formatter(FORMAT))


managed_handlers = _ManagedHandlers()


def _after_fork_in_child():
    managed_handlers.tasklog._switch_after_fork()
