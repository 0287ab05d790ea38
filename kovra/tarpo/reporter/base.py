"""`Reporter`: base of the run's reporter (stand-in)."""
import getpass
import os

__all__ = ["Reporter"]


def _user():
    try:
        return getpass.getuser()
    except (KeyError, OSError):
        return str(os.getuid())


class Reporter:
    def __init__(self, runtime=None, *args, **kwargs):
        self.runtime = runtime
        submitter = getattr(getattr(runtime, "args", None), "submitter", None)
        self.submitter = submitter if submitter else _user()

    @classmethod
    def configure_parser(cls, parser, legacy_cli=True):
        return parser.add_argument_group("Reporting")
