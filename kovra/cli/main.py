"""The `kovra` command program: `run job`, `run manifest` and `logs view`."""
import json
import os
import sys
import time

from kovra.utils.parser import Parser

PROG = "kovra"
# The commands under each first word, in the order the usage shows them.
COMMANDS = {
    "run": ("kovra run job [--legacy-cli] [options] [JOBFILE]",
            "kovra run manifest [--profile NAME] MANIFEST [TOKENS...]"),
    "logs": ("kovra logs view (RUNDIR | --archive ARCHIVE) [options]",),
}


def _usage_of(lines):
    return "usage: " + "\n       ".join(lines) + "\n"


USAGE = _usage_of([line for lines in COMMANDS.values() for line in lines])
LEGACY_CLI = "--legacy-cli"
LOGVIEW_RECORD_ENV = "KOVRA_LOGVIEW_RECORD"
# The run's exit status, left by the runner for the viewer that takes it over at exit.
RUN_STATUS_ENV = "KOVRA_RUN_STATUS"
# How often a live viewer checks that the process that started it is still there.
LIVEVIEW_POLL_INTERVAL = 1.0


HELP_WORDS = (["--help"], ["-h"], ["help"])


def _help():
    sys.stdout.write(USAGE)
    return 0


def _usage(words):
    if len(words) == 1 and words[0] in COMMANDS:
        sys.stderr.write(_usage_of(COMMANDS[words[0]]))
        sys.stderr.write("%s %s: error: missing command\n" % (PROG, words[0]))
        return 2
    sys.stderr.write(USAGE)
    if words:
        sys.stderr.write("%s: error: unknown command: %r\n" % (PROG, " ".join(words[:2])))
    return 2


def _command_help(words):
    """`kovra run --help`: the commands under that word; None when `words` ask for no help."""
    if words[:1] and words[0] in COMMANDS and words[1:] in HELP_WORDS:
        sys.stdout.write(_usage_of(COMMANDS[words[0]]))
        return 0
    return None


def run_job(words):
    """`kovra run job`: "--legacy-cli", anywhere, selects the single-dash option set."""
    legacy_cli = LEGACY_CLI in words
    rest = [word for word in words if word != LEGACY_CLI]
    from kovra.tarpo.main import main as run
    try:
        return run(rest, legacy_cli)
    except KeyboardInterrupt:
        return 130


def _logs_view_parser():
    parser = Parser(prog="kovra logs view")
    parser.add_argument("rundir", nargs="?", metavar="RUNDIR",
                        help="run-information directory to follow")
    parser.add_argument("--archive", metavar="ARCHIVE", help="archive of a finished run")
    parser.add_argument("--liveview", action="store_true", help="follow a running job")
    parser.add_argument("--host", default="localhost")
    parser.add_argument("--port", default="")
    parser.add_argument("--reuse-port", action="store_true")
    parser.add_argument("--hostname", default="")
    parser.add_argument("--displayed-url", default="")
    parser.add_argument("--callback-url")
    parser.add_argument("--no-browser", action="store_true")
    parser.add_argument("--callback-token")
    parser.add_argument("--job-uid")
    parser.add_argument("-q", dest="quiet", action="store_true", help="print nothing")
    return parser


def logs_view(words):
    """`kovra logs view`: accepts the viewer's arguments; serves nothing."""
    # Read first: a parent that ends while the viewer starts would otherwise go unnoticed.
    parent = os.getppid()
    parser = _logs_view_parser()
    args = parser.parse_args(words)
    if (args.rundir is None) == (args.archive is None):
        parser.error("give either a run directory or --archive")
    record = os.environ.get(LOGVIEW_RECORD_ENV)
    if record:
        from kovra.tarpo.main import mask_secrets
        with open(record, "a", encoding="utf-8") as stream:
            stream.write(json.dumps(mask_secrets(words)) + "\n")
    if not args.quiet:
        print("kovra logs view: %s on %s:%s (no server in this build)"
              % (args.archive or args.rundir, args.hostname or args.host, args.port), flush=True)
    if args.liveview:
        while os.getppid() == parent:
            time.sleep(LIVEVIEW_POLL_INTERVAL)
        return 0
    return _run_status()


def _run_status():
    """The status of the run whose process this viewer took over, else 0."""
    text = os.environ.get(RUN_STATUS_ENV, "")
    return int(text) if text.isdigit() else 0


def main(argv=None):
    words = list(sys.argv[1:] if argv is None else argv)
    if words[:2] == ["run", "job"]:
        return run_job(words[2:])
    if words[:2] == ["run", "manifest"]:
        from kovra.manifest.manifest import run_manifest
        return run_manifest(words[2:])
    if words[:2] == ["logs", "view"]:
        return logs_view(words[2:])
    if words in HELP_WORDS:
        return _help()
    status = _command_help(words)
    return _usage(words) if status is None else status
