import logging
import os
import stat
import sys

import pytest

from kovra.configuration import configuration
from kovra.tarpo.plugins import grelt
from kovra.utils.parser import Parser
from result_files_support import (NASTY, NASTY_TEXT, Job, TaskLog, read_junit,
                                  run_in_ascii_locale, run_hook, section, summary, task)

LOGGER = "kovra.tarpo.plugins.grelt"
STDERR = "# FIXME: fill this with the STDERR of the test run"
LINK_TEXT = " Please see the palundo link to view the log: "
ICON = "file:///icons/report.png"


@pytest.fixture(autouse=True)
def icon():
    with configuration.override({"grelt.report_icon_url": ICON}):
        yield


@pytest.fixture(autouse=True)
def every_document_reads_back(tmp_path):
    """Whatever a test wrote, every grelt.xml must read back as a CI server reads it."""
    yield
    for path in tmp_path.rglob("grelt.xml"):
        read_junit(str(path))


@pytest.fixture
def plugin_for(tarpo_runtime):
    """The plugin on the runner's runtime parsed from `argv`, its run directory `rundir`."""
    def make(*argv, legacy_cli=False, log_url=None):
        runtime = tarpo_runtime(*argv, legacy_cli=legacy_cli)
        if log_url is not None:
            runtime.calbo.log_url = log_url
        return grelt.GreltPlugin(runtime=runtime)
    return make


def files(directory):
    return sorted(os.listdir(directory)) if os.path.isdir(directory) else None


def parse(argv, legacy_cli):
    parser = Parser(prog="kovra run job")
    assert grelt.GreltPlugin.configure_parser(parser, legacy_cli=legacy_cli) is parser
    return parser, parser.parse_args(argv)


# ---------------------------------------------------------------- options

@pytest.mark.parametrize("legacy, argv, expected", [
    (False, [], {"grelt": False, "grelt_include_logs": False}),
    (False, ["--grelt"], {"grelt": None, "grelt_include_logs": False}),
    (False, ["--grelt", "out/ci", "--grelt-include-logs"],
     {"grelt": "out/ci", "grelt_include_logs": True}),
    (True, [], {"grelt": False, "grelt_include_logs": False}),
    (True, ["-grelt", "-grelt_include_logs"], {"grelt": True, "grelt_include_logs": True}),
    (True, ["-grelt_dir", "out/ci"],
     {"grelt": False, "grelt_include_logs": False, "grelt_directory": "out/ci"}),
])
def test_option_forms(legacy, argv, expected):
    _, args = parse(argv, legacy)
    assert vars(args) == expected


@pytest.mark.parametrize("legacy, words", [(False, ["-grelt"]), (False, ["-grelt_dir", "x"]),
                                           (True, ["--grelt"]),
                                           (True, ["--grelt-include-logs"])])
def test_each_set_refuses_the_other_forms(legacy, words, capsys):
    with pytest.raises(SystemExit):
        parse(words, legacy)


@pytest.mark.parametrize("legacy, expected", [
    (True, [("-grelt", None, "Generate grelt report"),
            ("-grelt_dir", "", "Specify an alternative location for the grelt file"),
            ("-grelt_include_logs", None, "Include test logs in grelt report")]),
    (False, [("--grelt", "DIR", "Generate grelt report in the provided location. If used as a "
              "flag, generates grelt reports runtime directory"),
             ("--grelt-include-logs", None, "Include test logs in grelt report")]),
])
def test_options_stand_in_the_grelt_group(legacy, expected):
    parser, _ = parse([], legacy)
    group, = [g for g in parser._action_groups if g.title == "grelt"]
    assert [(a.option_strings[0], a.metavar, a.help) for a in group._group_actions] == expected


# ---------------------------------------------------------------- the request

def one_task_summary(**counts):
    return summary([task("Task-1", [section("common_setup", type="CommonSetup"),
                                    section("tc_one", "failed")])],
                   passed=1, failed=1, **counts)


@pytest.mark.parametrize("legacy, argv, written, copied, resolved", [
    (False, [], False, False, False),
    (False, ["--grelt"], True, False, True),
    (True, ["-grelt"], True, False, True),
    (False, ["--grelt", "D"], True, True, "D"),
    (True, ["-grelt", "-grelt_dir", "D"], True, True, "D"),
    (True, ["-grelt_dir", "D"], False, False, False),
    (False, ["--grelt", ""], False, False, ""),
    (True, ["-grelt", "-grelt_dir", ""], False, False, ""),
], ids=["absent", "bare", "legacy flag", "dir", "legacy dir", "dir without flag", "empty",
        "empty legacy dir"])
def test_request_resolution(tmp_path, rundir, plugin_for, monkeypatch, legacy, argv, written,
                            copied, resolved):
    monkeypatch.chdir(tmp_path)  # a relative directory is taken from here
    plugin = plugin_for(*argv, legacy_cli=legacy)
    job = Job(one_task_summary())
    plugin.post_job(job=job)
    assert plugin.grelt == resolved and type(plugin.grelt) is type(resolved)
    assert files(rundir) == (["grelt.xml", "report.html"] if written else [])
    assert files(str(tmp_path / "D")) == (["grelt.xml", "report.html"] if copied else None)
    assert job.details_calls == (1 if written else 0)
    if written:
        read_junit(os.path.join(rundir, "grelt.xml"))


def test_only_the_exact_true_takes_the_legacy_directory(tmp_path, rundir, plugin_for):
    plugin = plugin_for("--grelt", str(tmp_path / "D"))
    plugin.runtime.args.grelt_directory = str(tmp_path / "E")
    plugin.post_job(Job(one_task_summary()))
    assert plugin.grelt == str(tmp_path / "D")
    assert files(str(tmp_path / "D")) == ["grelt.xml", "report.html"]
    assert not os.path.exists(tmp_path / "E")


def test_missing_writer_logs_one_error_and_writes_nothing(tmp_path, rundir, plugin_for, monkeypatch,
                                                         caplog):
    monkeypatch.setitem(sys.modules, "junit_xml", None)  # import junit_xml now fails
    plugin = plugin_for("--grelt", str(tmp_path / "D"))
    job = Job(one_task_summary())
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert not run_hook(plugin, job)
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        (LOGGER, "ERROR",
         "Cannot enable grelt xml generation when junit-xml package is not installed.")]
    assert files(rundir) == [] and not os.path.exists(tmp_path / "D")
    assert job.details_calls == 0


# ---------------------------------------------------------------- the document

def test_suites_per_task_and_cases_per_top_level_section(plugin_for, rundir, caplog):
    tasks = [task("Task-%d" % n, [section("common_setup", type="CommonSetup")]) for n in range(1, 13)]
    tasks[1].sections = [section("sec%d" % n, sections=[section("inner")]) for n in range(1, 11)]
    tasks[2].sections = []
    plugin = plugin_for("--grelt")
    with caplog.at_level(logging.INFO, logger=LOGGER):
        plugin.post_job(Job(summary(tasks)))
    assert [r.getMessage() for r in caplog.records] == ["Generating grelt report files"]
    suites = read_junit(os.path.join(rundir, "grelt.xml"))
    assert list(suites) == ["%d_Task-%d" % (n, n) for n in range(1, 13)]
    assert [name for name, _ in suites["2_Task-2"]] == ["%03d_sec%d" % (n, n) for n in range(1, 11)]
    assert suites["3_Task-3"] == []
    assert suites["12_Task-12"][0][0] == "001_common_setup"
    for cases in suites.values():
        for _, case in cases:
            assert case.get("classname") is None
            assert case.find("system-err").text == STDERR
            assert case.find("system-out") is None


@pytest.mark.parametrize("result, element", [
    ("failed", "failure"), ("errored", "error"), ("aborted", "error"), ("skipped", "skipped"),
    ("blocked", "skipped"), ("passed", None), ("passx", None)])
@pytest.mark.parametrize("log_url", [None, "", "https://logs.example.com/run/7"])
def test_result_information(plugin_for, rundir, result, element, log_url):
    plugin = plugin_for("--grelt", log_url=log_url)
    plugin.post_job(Job(summary([task("Task-1", [section("tc", result, runtime=2.25)])])))
    (_, case), = read_junit(os.path.join(rundir, "grelt.xml"))["1_Task-1"]
    assert float(case.get("time")) == 2.25
    infos = [child for child in case if child.tag in ("failure", "error", "skipped")]
    if element is None:
        assert infos == []
        return
    info, = infos
    assert info.tag == element and info.get("message") == "Test " + result
    assert info.text == LINK_TEXT + (log_url or "")


def test_undecodable_bytes_from_the_run_keep_both_files(plugin_for, rundir):
    odd = section("tc_caf\udce9", "failed")
    odd_result = section("tc_two")
    odd_result.result = "pass\udce9d"  # a result text of its own is no result of the table
    ts = summary([task("Task-caf\udce9", [odd, odd_result])], name="job_caf\udce9")
    assert run_hook(plugin_for("--grelt", log_url="https://logs.example.com/caf\udce9"),
                    Job(ts)) is False
    suites = read_junit(os.path.join(rundir, "grelt.xml"))
    (suite, cases), = suites.items()
    assert suite == "1_Task-caf\ufffd"
    assert [name for name, _ in cases] == ["001_tc_caf\ufffd", "002_tc_two"]
    assert cases[0][1].find("failure").text == LINK_TEXT + "https://logs.example.com/caf\ufffd"
    assert [child.tag for child in cases[1][1]] == ["system-err"]
    with open(os.path.join(rundir, "report.html"), "rb") as stream:
        text = stream.read()
    assert b'<a href="https://logs.example.com/caf\xe9">job_caf\xe9</a>' in text


def test_files_are_utf8_as_declared_under_an_ascii_locale(rundir):
    run = run_in_ascii_locale("""if True:
        import sys
        from result_files_support import Job, runner_runtime, section, summary, task
        from kovra.tarpo.plugins import grelt
        runtime = runner_runtime("--grelt", "--calbo-dir", sys.argv[1])
        ts = summary([task("Grüße", [section("测试 ✓")])], name="jöb")
        grelt.GreltPlugin(runtime=runtime).post_job(Job(ts))
        runtime.synchro.shutdown()
        """, rundir)
    assert run.returncode == 0, run.stderr
    with open(os.path.join(rundir, "grelt.xml"), "rb") as stream:
        assert stream.read().startswith(b'<?xml version="1.0" encoding="UTF-8"?>')
    assert [name for name, _ in read_junit(os.path.join(rundir, "grelt.xml"))["1_Grüße"]] == [
        "001_测试 ✓"]
    with open(os.path.join(rundir, "report.html"), encoding="utf-8") as stream:
        assert "                jöb (P: 0," in stream.read()


def test_pad_number():
    assert [grelt.pad_number(n) for n in (7, 42, 100, 12345)] == ["007", "042", "100", "12345"]
    assert grelt.pad_number(number=3) == "003"


# ---------------------------------------------------------------- logs in the document

def logged_summary(rundir, pieces, logfile=None):
    """One task whose sections hold the given log pieces in one task log."""
    log = TaskLog(rundir)
    sections = []
    for n, piece in enumerate(pieces, 1):
        sections.append(section("tc%d" % n, "failed" if n == 2 else "passed",
                                logfile=logfile or log.path, logs=log.append(piece)))
    return log, summary([task("Task-1", sections)])


def stdout_of(rundir):
    cases = read_junit(os.path.join(rundir, "grelt.xml"))["1_Task-1"]
    return {name: (case.find("system-out").text if case.find("system-out") is not None else None)
            for name, case in cases}


def test_log_slices_are_byte_ranges_decoded_and_normalised(plugin_for, rundir):
    _, ts = logged_summary(rundir, [NASTY, "ünïcode only\r\n", "plain last line\n"])
    plugin = plugin_for("--grelt", "--grelt-include-logs")
    plugin.post_job(Job(ts))
    assert plugin.grelt_include_logs is True
    # the writer drops the characters XML cannot hold; nothing runs into the next section
    assert stdout_of(rundir) == {
        "001_tc1": NASTY_TEXT.replace("\x07", "").replace("\x1b", "").replace("\x00", ""),
        "002_tc2": "ünïcode only\n",
        "003_tc3": "plain last line\n"}


def test_slice_starting_inside_a_character_is_replaced_not_fatal(plugin_for, rundir, caplog):
    log, ts = logged_summary(rundir, ["€uro\n"])
    ts.tasks[0].sections[0].logs = {"file": log.name, "begin": 1, "size": 6}
    plugin_for("--grelt", "--grelt-include-logs").post_job(Job(ts))
    assert stdout_of(rundir) == {"001_tc1": "\ufffd\ufffduro\n"}
    assert not caplog.records


@pytest.mark.parametrize("logs, expected", [
    ({"begin": 5}, "two\nthree\n"),
    ({}, "one\ntwo\nthree\n"),
    ({"begin": 5, "size": -1}, "two\nthree\n"),
    ({"begin": 5, "size": 1000}, "two\nthree\n"),
    ({"begin": 500, "size": 10}, ""),
])
def test_missing_or_negative_size_reads_the_rest(plugin_for, rundir, logs, expected):
    path = os.path.join(rundir, "TaskLog.Task-1")
    with open(path, "wb") as stream:
        stream.write(b"one\r\ntwo\nthree\n")
    ts = summary([task("Task-1", [section("tc1", logfile=path, logs=logs)])])
    plugin_for("--grelt", "--grelt-include-logs").post_job(Job(ts))
    assert stdout_of(rundir) == {"001_tc1": expected or None}


def test_unreadable_or_never_run_sections_keep_their_test_case(plugin_for, rundir, caplog):
    log, ts = logged_summary(rundir, ["first\n", "second\n", "third\n", "fourth\n"])
    first, missing, never_ran, bad_offset = ts.tasks[0].sections
    missing.logfile = os.path.join(rundir, "no-such-log")
    del never_ran.logfile, never_ran.logs
    bad_offset.logs = {"begin": -3, "size": 2}
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        plugin_for("--grelt", "--grelt-include-logs").post_job(Job(ts))
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0::2] == ["Could not access the log file of %s testcase due to following "
                              "reasons:" % name for name in ("tc2", "tc3", "tc4")]
    assert "No such file or directory" in messages[1] and "no-such-log" in messages[1]
    assert "logfile" in messages[3]
    assert all(r.levelname == "WARNING" for r in caplog.records)
    assert stdout_of(rundir) == {"001_tc1": "first\n", "002_tc2": None, "003_tc3": None,
                                 "004_tc4": None}
    cases = dict(read_junit(os.path.join(rundir, "grelt.xml"))["1_Task-1"])
    assert cases["002_tc2"].find("failure").get("message") == "Test failed"


def test_without_logs_no_log_is_read(plugin_for, rundir, caplog):
    _, ts = logged_summary(rundir, ["a\n", "b\n"], logfile=os.path.join(rundir, "absent"))
    plugin = plugin_for("--grelt")
    plugin.post_job(Job(ts))
    assert plugin.grelt_include_logs is False
    assert stdout_of(rundir) == {"001_tc1": None, "002_tc2": None}
    assert not caplog.records


# ---------------------------------------------------------------- the snippet

def snippet(title, counts, rate, icon=ICON):
    lines = [
        "<style type='text/css'>",
        "    div#main-panel-content>table table{min-width:580px;}",
        "    div#main-panel-content>table table tbody td.tdFirst{width:141px;}",
        "    div#main-panel-content>table.tblReport {margin-top: 1em; margin-left: 1em;}",
        "</style>",
        "<table class='tblReport'>",
        "    <tbody>",
        "        <tr>",
        "            <td class='tdFirst'>",
        '                <img style="width: 48px; height: 48px;',
        '                           "src=',
        '                           "%s"' % icon,
        "                />",
        "            </td>",
        "            <td>",
        "                %s (P: %s, Px: %s," % (title, counts[0], counts[1]),
        "                         F: %s," % counts[2],
        "                         S: %s, B: %s," % (counts[3], counts[4]),
        "                         E: %s, A: %s)" % (counts[5], counts[6]),
        "                <br /><b>Success Rate</b>: %s%%" % rate,
        "            </td>",
        "        </tr>",
        "    </tbody>",
        "</table>"]
    return "\n".join(lines)


@pytest.mark.parametrize("name, log_url, title", [
    ("demo_job", None, "demo_job"),
    ("demo_job", "", "demo_job"),
    ("demo_job", "https://logs.example.com/run/7", '<a href="https://logs.example.com/run/7">demo_job</a>'),
    # what comes from the run is escaped: the link stays one link, the name stays text
    ("<b>job</b> & co", 'https://logs.example.com/?a=1&b="><script>x()</script>',
     '<a href="https://logs.example.com/?a=1&amp;b=&quot;&gt;&lt;script&gt;x()&lt;/script&gt;">'
     "&lt;b&gt;job&lt;/b&gt; &amp; co</a>"),
])
def test_snippet_text(plugin_for, rundir, name, log_url, title):
    ts = summary([], name=name, passed=7, passx=0, failed=1, skipped=0, blocked=2, errored=0,
                 aborted=0, success_rate=87.5)
    plugin_for("--grelt", log_url=log_url).post_job(Job(ts))
    with open(os.path.join(rundir, "report.html")) as stream:
        text = stream.read()
    assert text == snippet(title, (7, 0, 1, 0, 2, 0, 0), "87.50")


def test_snippet_rate_and_icon_address_escaped(plugin_for, rundir):
    with configuration.override({"grelt.report_icon_url": 'https://ci.example.com/i.png?"x"'}):
        plugin_for("--grelt").post_job(Job(summary([], passed=3, success_rate=100)))
    with open(os.path.join(rundir, "report.html")) as stream:
        text = stream.read()
    assert text == snippet("demo_job", (3, 0, 0, 0, 0, 0, 0), "100.00",
                           icon="https://ci.example.com/i.png?&quot;x&quot;")


# ---------------------------------------------------------------- copies

def test_copies_into_a_new_and_an_existing_directory(plugin_for, tmp_path, rundir):
    target = tmp_path / "ci" / "results"
    plugin_for("--grelt", str(target)).post_job(Job(one_task_summary()))
    assert files(str(target)) == ["grelt.xml", "report.html"]
    for name in ("grelt.xml", "report.html"):
        os.chmod(os.path.join(rundir, name), 0o600)
        with open(target / name, "w") as stream:
            stream.write("stale")
    plugin_for("--grelt", str(target)).post_job(Job(one_task_summary()))
    for name in ("grelt.xml", "report.html"):
        with open(os.path.join(rundir, name)) as a, open(target / name) as b:
            assert a.read() == b.read()
        assert stat.S_IMODE(os.stat(target / name).st_mode) == 0o600
    read_junit(str(target / "grelt.xml"))


def test_copy_into_a_dangling_link_fails_after_the_run_files(plugin_for, tmp_path, rundir):
    link = tmp_path / "gone"
    os.symlink(tmp_path / "nowhere", link)
    plugin = plugin_for("--grelt", str(link))
    assert run_hook(plugin, Job(one_task_summary())) is True
    assert files(rundir) == ["grelt.xml", "report.html"]
    assert os.path.islink(link) and not os.path.exists(tmp_path / "nowhere")


def test_copy_into_the_run_directory_itself(plugin_for, rundir):
    plugin = plugin_for("--grelt", rundir)
    assert run_hook(plugin, Job(one_task_summary())) is False
    assert files(rundir) == ["grelt.xml", "report.html"]
    read_junit(os.path.join(rundir, "grelt.xml"))


def test_no_summary_fails_before_any_file(plugin_for, rundir):
    assert run_hook(plugin_for("--grelt"), Job(None)) is True
    assert files(rundir) == []
