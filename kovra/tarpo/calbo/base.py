"""`Calbo`: the run-information object `runtime.calbo` (stand-in)."""
import os

from kovra.configuration import configuration
from kovra.utils.utils import get_time

__all__ = ["Calbo"]


def _outermost_missing(path):
    """The outermost directory of `path` that does not exist yet; None when `path` exists."""
    missing = None
    path = os.path.abspath(path)
    while not os.path.isdir(path):
        missing = path
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    return missing


class Calbo:
    @classmethod
    def configure_parser(cls, parser, legacy_cli=True):
        group = parser.add_argument_group("Run Information")

        def option(legacy, modern, **settings):
            group.add_argument(legacy if legacy_cli else modern, **settings)

        option("-archive_dir", "--archive-dir", dest="archive_dir", metavar="",
               default=None, help="directory of the run archive")
        option("-calbo_dir", "--calbo-dir", dest="calbo_dir", metavar="", default=None,
               help="run-information directory")
        option("-no_archive", "--no-archive", dest="no_archive", action="store_true",
               help="do not write the run archive")
        return group

    def __init__(self, runtime=None, archive_dir=None, calbo_dir=None, **kwargs):
        self.runtime = runtime
        args = getattr(runtime, "args", None)
        self.archive_dir = (archive_dir or getattr(args, "archive_dir", None)
                            or os.path.join(os.getcwd(), "archive"))
        self.calbo_dir = (calbo_dir or getattr(args, "calbo_dir", None)
                          or self._default_calbo_dir(getattr(args, "jobfile", None)))
        # a run that never starts removes the directory only when it made it, and the
        # parents it made with it (runinfo/) once they are empty
        self.made_from = _outermost_missing(self.calbo_dir)
        self.made_calbo_dir = self.made_from is not None
        os.makedirs(self.calbo_dir, exist_ok=True)
        base = os.path.basename(os.path.normpath(self.calbo_dir))
        self.archive_file = os.path.join(self.archive_dir, base + ".zip")
        self.no_archive = bool(getattr(args, "no_archive", False))
        log_url = configuration.get("calbo.log_url")
        if log_url is not None:
            self.log_url = str(log_url)

    @staticmethod
    def _default_calbo_dir(jobfile):
        job = os.path.splitext(os.path.basename(jobfile))[0] if jobfile else "job"
        stamp = get_time().strftime("%Y%b%d_%H:%M:%S")
        base = os.path.join(os.getcwd(), "runinfo", "%s.%s" % (job or "job", stamp))
        path, n = base, 0
        while os.path.exists(path):
            n += 1
            path = "%s_%d" % (base, n)
        return path

    def cleanup(self):
        """Nothing to do; the runner writes the archive before calling this."""
