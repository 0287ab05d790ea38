"""What the result-file plugin tests share: a job summary built like the report's view, task
logs with byte positions, and the JUnit reader."""
import datetime
import os
import subprocess
import sys
import tempfile
import types
import xml.etree.ElementTree as ET


from kovra.datastructures import NestedAttrDict
from kovra.reporter import SectionEntry, TaskEntry
from kovra.results import from_name
from kovra.tarpo.plugins.bases import PluginManager
from kovra.tarpo.plugins.stages import PluginStage

COUNTS = ("passed", "passx", "failed", "aborted", "blocked", "skipped", "errored")

# A log text that trips every weak spot of a reader: multi-byte characters, CRLF and lone CR
# line ends, markup that would end a <pre> and run a script, control characters.
NASTY = ("Grüße – 测试 ✓\r\nline two\rline three\n"
         "</pre><script>document.title='owned'</script>\n"
         "bell\x07 escape\x1b[31m null\x00 end\n").encode()
NASTY_TEXT = NASTY.decode().replace("\r\n", "\n").replace("\r", "\n")


def summary_counts(**counts):
    values = {name: counts.get(name, 0) for name in COUNTS}
    total = sum(values.values())
    values["total"] = total
    values["success_rate"] = counts.get(
        "success_rate", 100.0 * (values["passed"] + values["passx"]) / total if total else 0.0)
    return NestedAttrDict(values)


def section(name, result="passed", runtime=1.5, sections=(), fullid=None, extra=None, **attrs):
    entry = SectionEntry(id=name, name=name, type=attrs.pop("type", "Testcase"),
                         result=from_name(result), runtime=runtime,
                         fullid=fullid or name, extra=dict(extra or {}),
                         sections=list(sections), description=None)
    entry.__dict__.update(attrs)
    return entry


def task(name, sections=(), result="passed", testscript=None):
    entry = TaskEntry(id=name, name=name, result=from_name(result), logfile=None, extra={},
                      details=[], sections=list(sections))
    if testscript:
        entry.testscript = testscript
    return entry


def summary(tasks=(), name="demo_job", stoptime=None, **counts):
    return types.SimpleNamespace(
        name=name, tasks=list(tasks), summary=summary_counts(**counts),
        starttime=datetime.datetime(2026, 3, 4, 10, 0, 0),
        stoptime=stoptime or datetime.datetime(2026, 3, 4, 10, 1, 5, 500000), runtime=65.5)


class TaskLog:
    """A task log file written piece by piece; `append` gives the piece's `logs` mapping
    with its byte position, as the harness reports it."""

    def __init__(self, directory, name="TaskLog.Task-1"):
        self.name = name
        self.path = os.path.join(directory, name)
        open(self.path, "wb").close()

    def append(self, data):
        if isinstance(data, str):
            data = data.encode()
        begin = os.path.getsize(self.path)
        with open(self.path, "ab") as stream:
            stream.write(data)
        return {"file": self.name, "begin": begin, "size": len(data)}


class Job:
    """The run's job as a post-job hook sees it: `name` and `details()`."""

    def __init__(self, details, name="demo_job"):
        self.name = name
        self._details = details
        self.details_calls = 0

    def details(self):
        self.details_calls += 1
        return self._details


def run_hook(plugin, job):
    """The post-job stage as the runner runs it; True when the hook failed."""
    manager = PluginManager(plugin.runtime, [plugin])
    manager.run(job, stage=PluginStage.post_job)
    return manager.has_errors(stage=PluginStage.post_job)


def read_junit(path):
    """Reads a JUnit-XML file as a CI server does: the document must be well-formed XML
    (expat is strict: a stray control character or bad reference fails it), each suite is
    one task with a unique name, and its test cases are unique by name and add up to the
    suite's counts. Returns {suite name: [(case name, case element), ...]}."""
    with open(path, "rb") as stream:
        raw = stream.read()
    root = ET.fromstring(raw)
    assert root.tag == "testsuites"
    suites = {}
    for suite in root:
        assert suite.tag == "testsuite"
        name = suite.get("name")
        assert name not in suites, "two suites named %r" % name
        cases = [(case.get("name"), case) for case in suite.findall("testcase")]
        names = [case_name for case_name, _ in cases]
        assert len(set(names)) == len(names), "test case names repeat in %r" % name
        assert int(suite.get("tests")) == len(cases)
        for kind, attribute in (("failure", "failures"), ("error", "errors"),
                                ("skipped", "skipped")):
            found = sum(1 for _, case in cases if case.find(kind) is not None)
            assert int(suite.get(attribute, 0)) == found
        suites[name] = cases
    return suites


def runner_runtime(*argv):
    """The runtime that `kovra run job` builds from `argv`, for code in a fresh interpreter,
    where the tarpo_runtime fixture is not."""
    from kovra.tarpo import main
    parser = main.make_parser(False)
    return main.build_runtime(parser.parse_args(list(argv)), parser)


def run_in_ascii_locale(code, *argv):
    """Runs `code` in a fresh interpreter whose default text encoding is ASCII (the C locale
    without UTF-8 mode), with this folder and the repository on its path."""
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(os.path.dirname(os.path.dirname(here)))
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0",
               PYTHONPATH=os.pathsep.join([here, repo]))
    # a source file is read as UTF-8 whatever the locale; a -c argument is not
    with tempfile.NamedTemporaryFile("w", suffix=".py", encoding="utf-8") as script:
        script.write(code)
        script.flush()
        return subprocess.run([sys.executable, script.name, *argv], env=env, capture_output=True,
                              text=True, errors="replace", timeout=60)
