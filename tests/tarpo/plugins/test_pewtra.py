import datetime
import html.parser
import logging
import os

import jinja2.environment
import pytest

from kovra.results import Aborted, Blocked, Errored, Failed, Passed
from kovra.tarpo.plugins import pewtra
from kovra.utils.parser import Parser
from result_files_support import (NASTY, NASTY_TEXT, Job, TaskLog, run_hook,
                                  run_in_ascii_locale, section, summary, summary_counts, task)

LOGGER = "kovra.tarpo.plugins.pewtra"
PAGE = "TaskLog.demo_job.html"
HELP = ("Directory to generate HTML logs in addition to any existing log files. \n"
        "Note - will increase archive size due to log duplication.")


@pytest.fixture
def rendered(monkeypatch):
    """Every `page_info` the template is rendered with, the real rendering kept."""
    seen = []
    real = jinja2.environment.Template.render

    def render(self, *args, **kwargs):
        seen.append((self.name, args, kwargs))
        return real(self, *args, **kwargs)
    monkeypatch.setattr(jinja2.environment.Template, "render", render)
    return seen


@pytest.fixture
def plugin_for(tarpo_runtime):
    """The plugin on the runner's runtime parsed from `argv`, its run directory `rundir`."""
    def make(*argv, legacy_cli=False):
        return pewtra.PewtraPlugin(runtime=tarpo_runtime(*argv, legacy_cli=legacy_cli))
    return make


def page_text(directory):
    with open(os.path.join(directory, PAGE), encoding="utf-8") as stream:
        return stream.read()


class Visible(html.parser.HTMLParser):
    """The text of a page and the elements in it, as a browser builds them."""

    def __init__(self, text):
        super().__init__()
        self.tags, self.pieces = [], []
        self.feed(text)
        self.close()
        self.text = "".join(self.pieces)

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)

    def handle_data(self, data):
        self.pieces.append(data)


# ---------------------------------------------------------------- options

@pytest.mark.parametrize("legacy, form", [(True, "-html_logs"), (False, "--html-logs")])
@pytest.mark.parametrize("words, value", [([], False), (["FORM"], None), (["FORM", "out"], "out"),
                                          (["FORM", ""], "")])
def test_option_forms(legacy, form, words, value):
    parser = Parser(prog="kovra run job")
    assert pewtra.PewtraPlugin.configure_parser(parser, legacy) is parser
    args = parser.parse_args([form if w == "FORM" else w for w in words])
    assert vars(args) == {"html_logs": value}
    group, = [g for g in parser._action_groups if g.title == "HTML Logging"]
    action, = group._group_actions
    assert (action.option_strings, action.metavar, action.nargs, action.help) == (
        [form], "DIR", "?", HELP)


def test_configure_parser_defaults_to_the_legacy_form():
    parser = Parser(prog="kovra run job")
    pewtra.PewtraPlugin.configure_parser(parser=parser)
    assert parser.parse_args(["-html_logs"]).html_logs is None


# ---------------------------------------------------------------- the request

@pytest.mark.parametrize("legacy", [False, True])
@pytest.mark.parametrize("words, resolved, copied", [
    ([], False, False), (["FORM", ""], "", False), (["FORM"], True, False),
    (["FORM", "D"], "D", True)])
def test_request_resolution(tmp_path, rundir, plugin_for, monkeypatch, caplog, legacy, words,
                            resolved, copied):
    monkeypatch.chdir(tmp_path)  # a relative directory is taken from here
    form = "-html_logs" if legacy else "--html-logs"
    plugin = plugin_for(*[form if w == "FORM" else w for w in words], legacy_cli=legacy)
    job = Job(summary([]))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert plugin.post_job(job=job) is None
    assert plugin.html_logs == resolved and type(plugin.html_logs) is type(resolved)
    written = resolved is not False and resolved != ""
    assert os.listdir(rundir) == ([PAGE] if written else [])
    assert [r.getMessage() for r in caplog.records] == (
        ["Generating HTML report file"] if written else [])
    assert job.details_calls == (1 if written else 0)
    assert os.path.exists(tmp_path / "D" / PAGE) == copied
    if copied:
        assert (tmp_path / "D" / PAGE).read_text() == page_text(rundir)


def test_copy_replaces_an_existing_page_and_keeps_its_mode(plugin_for, tmp_path, rundir):
    target = tmp_path / "html"
    target.mkdir()
    (target / PAGE).write_text("stale")
    os.chmod(target / PAGE, 0o600)
    plugin_for("--html-logs", str(target)).post_job(Job(summary([])))
    assert (target / PAGE).read_text() == page_text(rundir)
    assert os.stat(target / PAGE).st_mode & 0o777 == 0o600


def test_copy_into_a_dangling_link_fails_after_the_page(plugin_for, tmp_path, rundir):
    link = tmp_path / "gone"
    os.symlink(tmp_path / "nowhere", link)
    assert run_hook(plugin_for("--html-logs", str(link)), Job(summary([]))) is True
    assert os.listdir(rundir) == [PAGE]


def test_copy_into_the_run_directory_itself(plugin_for, rundir):
    assert run_hook(plugin_for("--html-logs", rundir), Job(summary([]))) is False
    assert os.listdir(rundir) == [PAGE]


# ---------------------------------------------------------------- page data

def test_logs_map_metadata_and_totals(plugin_for, rundir, rendered):
    log = TaskLog(rundir)
    other = TaskLog(rundir, "TaskLog.Task-2")
    tc1 = section("tc1", "failed", extra={"tstversion": "t4", "hwversion": "h2", "other": 1,
                                          "swversion": "s1"},
                  sections=[section("setup", fullid="Task-1.tc1.setup",
                                    logs=log.append("one line no feed")),
                            section("test_a", fullid="Task-1.tc1.test_a",
                                    logs=log.append("a\nb\nc\n")),
                            section("no_logs", fullid="Task-1.tc1.no_logs")],
                  logs=log.append("the test case's own log is not read"))
    tc2 = section("tc2", extra={"hwversion": "h9"},
                  sections=[section("test_b", fullid="Task-1.tc1.test_a",
                                    logs=log.append("later\n"))])
    tc3 = section("tc3", sections=[section("test_c", fullid="Task-2.tc3.test_c",
                                           logs=dict(other.append("x\n"), begin=10 ** 6))])
    ts = summary([task("Task-1", [tc1, tc2]), task("Task-2", [tc3])],
                 stoptime=datetime.datetime(2026, 1, 2, 23, 59, 59),
                 passed=3, passx=2, failed=1, errored=1, aborted=1, blocked=1, skipped=5)
    plugin_for("--html-logs").post_job(Job(ts))
    (name, args, kwargs), = rendered
    assert name == "log_view_template.html" and kwargs == {}
    page_info, = args
    assert list(page_info) == ["testsuite", "logs", "date", "overall_result", "total_pass",
                               "total_fail"]
    assert page_info["testsuite"] is ts
    assert page_info["logs"] == {
        "Task-1.tc1.setup": {"data": "one line no feed", "height": 28},
        "Task-1.tc1.test_a": {"data": "later\n", "height": 42},
        "Task-2.tc3.test_c": {"data": "", "height": 28}}
    assert list(page_info["logs"]) == ["Task-1.tc1.setup", "Task-1.tc1.test_a",
                                       "Task-2.tc3.test_c"]
    assert page_info["date"] == "2026-01-02"
    assert page_info["overall_result"] == "ERRORED"
    assert (page_info["total_pass"], page_info["total_fail"]) == (5, 4)
    assert list(tc1.metadata.items()) == [("swversion", "s1"), ("hwversion", "h2"),
                                          ("tstversion", "t4")]
    assert tc2.metadata == {"hwversion": "h9"}
    assert not hasattr(tc3, "metadata")
    text = page_text(rundir)
    assert "0:01:05" in text and 'style="height: 42px"' in text


def test_counts_made_on_each_read_are_read_left_to_right(plugin_for, rundir, rendered):
    """A report view may make its counts anew on each access: each count is read from a fresh
    `summary`, the totals added left to right."""
    reads = []

    class Counts:
        def __init__(self, values):
            self.values = values

        def __getattr__(self, name):
            reads.append(name)
            return self.values[name]

    class View(type(summary([]))):
        @property
        def summary(self):
            return Counts(dict(summary_counts(passed=3, passx=2, failed=1, blocked=4)))

    ts = View(**{k: v for k, v in vars(summary([])).items() if k != "summary"})
    assert run_hook(plugin_for("--html-logs"), Job(ts)) is False
    page_info = rendered[0][1][0]
    assert (page_info["overall_result"], page_info["total_pass"], page_info["total_fail"]) == (
        "BLOCKED", 5, 5)
    # the roll-up, then the two totals; the page's own reads follow
    assert reads[:11] == ["failed", "errored", "aborted", "blocked", "skipped",
                          "passed", "passx", "failed", "errored", "aborted", "blocked"]


def test_three_line_feeds_give_seventy(plugin_for, rundir, rendered):
    log = TaskLog(rundir)
    ts = summary([task("T", [section("tc", sections=[section("s", logs=log.append("1\n2\n3\n"))])])])
    plugin_for("--html-logs").post_job(Job(ts))
    assert rendered[0][1][0]["logs"] == {"s": {"data": "1\n2\n3\n", "height": 70}}


def test_log_text_is_a_byte_range_and_cannot_script_the_page(plugin_for, rundir, rendered):
    log = TaskLog(rundir)
    euros = log.append("€€")
    sections = [section("nasty", fullid="T.tc.nasty", logs=log.append(NASTY)),
                section("next", fullid="T.tc.next", logs=log.append("ünïcode\r\nnext\n")),
                # an offset inside a character
                section("mid", fullid="T.tc.mid", logs=dict(euros, begin=euros["begin"] + 1,
                                                             size=4))]
    ts = summary([task("T<1>", [section("tc", sections=sections)])], name="job</title><script>")
    plugin_for("--html-logs").post_job(Job(ts))
    logs = rendered[0][1][0]["logs"]
    assert logs["T.tc.nasty"] == {"data": NASTY_TEXT, "height": 14 * (NASTY_TEXT.count("\n") + 2)}
    assert logs["T.tc.next"]["data"] == "ünïcode\nnext\n"
    assert logs["T.tc.mid"]["data"] == "€€".encode()[1:5].decode("utf-8", "replace")
    page = Visible(page_text(rundir))
    assert "script" not in page.tags
    assert NASTY_TEXT in page.text and "job</title><script>" in page.text and "T<1>" in page.text


def test_undecodable_bytes_in_a_path_reach_the_page_as_bytes(plugin_for, rundir):
    ts = summary([task("T", testscript="/scripts/caf\udce9.py")])
    plugin_for("--html-logs").post_job(Job(ts))
    with open(os.path.join(rundir, PAGE), "rb") as stream:
        assert b"/scripts/caf\xe9.py" in stream.read()


def test_page_is_utf8_as_declared_under_an_ascii_locale(rundir):
    run = run_in_ascii_locale("""if True:
        import sys
        from result_files_support import Job, TaskLog, runner_runtime, section, summary, task
        from kovra.tarpo.plugins import pewtra
        log = TaskLog(sys.argv[1])
        tc = section("tc", sections=[section("s", logs=log.append("Grüße – 测试 ✓\\n"))])
        runtime = runner_runtime("--html-logs", "--calbo-dir", sys.argv[1])
        pewtra.PewtraPlugin(runtime=runtime).post_job(Job(summary([task("Tâsk", [tc])])))
        runtime.synchro.shutdown()
        """, rundir)
    assert run.returncode == 0, run.stderr
    text = page_text(rundir)
    assert '<meta charset="utf-8">' in text
    assert "Grüße – 测试 ✓\n" in text and "Tâsk" in text


@pytest.mark.parametrize("logs, fails", [
    ({"size": -1}, False),       # a negative size reads the rest of the file
    ({"size": None}, True),      # a missing size is an error for the page
    ({"file": None}, True),
    ({"begin": None}, True),
    ({"file": "no-such-log"}, True),
])
def test_missing_positions_and_files_fail_before_the_page(plugin_for, rundir, rendered, logs, fails):
    log = TaskLog(rundir)
    entry = log.append("first\n")
    log.append("second\n")
    for key, value in logs.items():
        if value is None:
            del entry[key]
        else:
            entry[key] = value
    tc = section("tc", extra={"swversion": "1"}, sections=[section("s", logs=entry)])
    assert run_hook(plugin_for("--html-logs"), Job(summary([task("T", [tc])]))) is fails
    assert os.path.exists(os.path.join(rundir, PAGE)) is not fails
    assert tc.metadata == {"swversion": "1"}
    if not fails:
        assert rendered[0][1][0]["logs"]["s"]["data"] == "first\nsecond\n"


def test_no_summary_fails_before_the_page(plugin_for, rundir):
    assert run_hook(plugin_for("--html-logs"), Job(None)) is True
    assert os.listdir(rundir) == []


# ---------------------------------------------------------------- module functions

@pytest.mark.parametrize("counts, expected", [
    ({}, Passed), ({"passed": 3, "passx": 1}, Passed),
    ({"skipped": 1}, Passed),  # the result values rank skipped below passed
    ({"failed": 1, "skipped": 2}, Failed), ({"blocked": 1, "failed": 4}, Blocked),
    ({"aborted": 1, "blocked": 1}, Aborted), ({"errored": 1, "aborted": 2}, Errored)])
def test_get_overall_result(counts, expected):
    assert pewtra.get_overall_result(summary_counts(**counts)) == expected
    assert pewtra.get_overall_result(summary=summary_counts(**counts)) == expected


@pytest.mark.parametrize("seconds, text", [
    (0, "0:00:00"), (65.5, "0:01:05"), (59.9999996, "0:01:00"), (3661, "1:01:01"),
    (86400, "1 day, 0:00:00"), (360000, "4 days, 4:00:00"), (-1, "-1 day, 23:59:59"),
    (-86401, "-2 days, 23:59:59")])
def test_convert_seconds_to_hhmmss(seconds, text):
    assert pewtra.convert_seconds_to_hhmmss(seconds) == text
    assert pewtra.convert_seconds_to_hhmmss(seconds=seconds) == text


def test_post_job_is_documented():
    assert "Generate HTML logs." in pewtra.PewtraPlugin.post_job.__doc__.splitlines()
