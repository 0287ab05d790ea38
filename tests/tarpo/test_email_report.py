import argparse
import email as std_email
import email.policy
import inspect
import logging
import os
import socket
import subprocess
import sys

import jinja2
import pytest
import yaml

from kovra.configuration import configuration
from kovra.datastructures import OrderableDict
from kovra.log.utils import banner
from kovra.results import Errored, ResultCounter
from kovra.tarpo import email as mail
from kovra.tarpo.utils import filter_exception
from kovra.utils import email as email_utils
from kovra.utils.parser import Parser

from tasks_support import script

TEMPLATES = os.path.join(os.path.dirname(mail.__file__), "templates")
LOGGER = "kovra.tarpo.email"

ENV_TEXT = [
    "Kovra Instance   : /opt/kovra",
    "Python Version   : CPython-3.11.2 (64bit)",
    "CLI Arguments    : kovra run job nightly.py",
    "User             : ops",
    "Host Server      : lab1",
    "Host OS Version  : Debian GNU/Linux 12 (bookworm) (x86_64)",
]


def counter(**counts):
    c = ResultCounter()
    c.update(counts)
    return c


@pytest.fixture
def runtime(mail_runtime):
    return mail_runtime()


@pytest.fixture
def made(monkeypatch):
    """The keywords of every EmailMsg the module builds."""
    calls = []

    class Recording(email_utils.EmailMsg):
        def __init__(self, **kwargs):
            calls.append(kwargs)
            super().__init__(**kwargs)

    monkeypatch.setattr(mail, "_EmailMsg", Recording)
    return calls


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def page(runtime, directory=TEMPLATES, name="email_template.html"):
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(directory))
    return env.get_template(name).render(runtime=runtime)


def fragment(name, title, body):
    with open(os.path.join(TEMPLATES, name), encoding="utf-8") as stream:
        return stream.read().format(section_title=title, custom=body)


# ---------------------------------------------------------------- texts

def test_module_constants_in_creation_order():
    names = [n for n in vars(mail) if not n.startswith("_")]
    assert names == ["logger", "EMAIL_SUBJECT_CFG", "TEST_RESULT_ROW", "ERROR_SUBJECT",
                     "PLUGIN_ERROR_SUBJECT", "ERROR_BODY", "DEFAULT_SUBJECT", "DEFAULT_CONTENT",
                     "MailBot", "AbstractEmailReport", "ExceptionEmailReport", "TextEmailReport"]
    assert mail.__file__.endswith(".so") and mail.__tarpo_infra__ is True
    assert mail.logger is logging.getLogger(LOGGER)
    assert mail.EMAIL_SUBJECT_CFG == "email.subject"
    assert mail.TEST_RESULT_ROW == "{name:<{max_len}s}{result:>10s}"
    assert mail.ERROR_SUBJECT == ("Kovra Report - job: {runtime.job.name} by: {runtime.env.user}, "
                                  "!!! an exception occurred !!!")
    assert mail.PLUGIN_ERROR_SUBJECT == (
        "Kovra Report - job: {runtime.job.name} by: {runtime.env.user}, "
        "!!! exceptions occurred in Tarpo plugins !!!")
    assert type(mail.DEFAULT_CONTENT) is OrderableDict
    assert list(mail.DEFAULT_CONTENT) == ["Tarpo Report"]


def test_run_summary_body_is_exact(runtime):
    lines = ENV_TEXT + [
        "",
        "Job Information",
        "    Name         : nightly",
        "    Result       : FAILED",
        "    Start time   : 2024-05-01 10:00:00",
        "    Stop time    : 2024-05-01 10:01:05",
        "    Elapsed time : 0:01:05",
        "    Archive      : /srv/archive/nightly.zip",
        "",
        "Total Tasks    : 3 ",
        "",
        "Overall Stats",
        "    Passed     : 6",
        "    Passx      : 1",
        "    Failed     : 1",
        "    Aborted    : 0",
        "    Blocked    : 0",
        "    Skipped    : 0",
        "    Errored    : 0",
        "",
        "    TOTAL      : 8",
        "",
        "Success Rate   : 87.50 %",
        "",
        "Section Stats",
        "    Passed     : 4",
        "    Passx      : 0",
        "    Failed     : 0",
        "    Aborted    : 0",
        "    Blocked    : 0",
        "    Skipped    : 0",
        "    Errored    : 0",
        "",
        "    TOTAL      : 4",
        "",
        "Section Success Rate   : 100.00 %",
    ]
    assert runtime.mail_report.format_content() == banner("Tarpo Report") + "\n" + "\n".join(lines)


def test_failed_tasks_on_the_task_line(runtime):
    for _ in range(2):
        task = runtime.tasks.Task(script("passing"))
        task.error, task.result = "it broke", Errored
    assert "\nTotal Tasks    : 5 (2 failed to run)\n" in runtime.mail_report.format_content()


def test_default_subject(runtime):
    runtime.job.results = counter(passed=10, passx=0, failed=2)
    assert runtime.mail_report.format_subject() == \
        "Kovra Report - job: nightly by: ops, total: 12 (P:10, PX:0, F:2 ...)"


@pytest.mark.parametrize("name, result, row", [
    ("tc_ping", "passed", "tc_ping   " + "    passed"),
    ("a_much_longer_name", "errored_badly", "a_much_longer_nameerrored_badly"),
])
def test_result_row(name, result, row):
    assert mail.TEST_RESULT_ROW.format(name=name, max_len=10, result=result) == row


def test_error_body_with_empty_traceback(runtime):
    text = mail.ERROR_BODY.format(traceback="", runtime=runtime)
    lines = text.split("\n")
    assert len(lines) == 24 and lines[13] == "-" * 80 and lines[15:21] == ENV_TEXT
    assert lines[0] == "!!! an unhandled exception has interrupted execution !!!"
    assert lines[11] == ("Please investigate the traceback below before raising issue to "
                         "kovra-support.")
    assert text.endswith(ENV_TEXT[-1] + "\n\n\n")
    assert lines[:15] == [
        "!!! an unhandled exception has interrupted execution !!!",
        "",
        "This may be caused by:",
        "    - keyboard interrupts (ctrl+c)",
        "    - job file issues",
        "    - unexpected exceptions from your plugins",
        "",
        "As a consequence:",
        "    - execution crashed and the environment may not be cleaned up",
        "    - PRANX/VEXT uploading will likely not occur",
        "",
        "Please investigate the traceback below before raising issue to kovra-support.",
        "",
        "-" * 80,
        "",
    ] and lines[21:] == ["", "", ""]


# ---------------------------------------------------------------- report classes

def test_contents_given_or_copied(runtime):
    given = OrderableDict(A="a")
    report = mail.TextEmailReport(runtime, contents=given)
    given["B"] = "b"
    assert report.contents is given and list(report.contents) == ["A", "B"]
    one = mail.TextEmailReport(runtime, contents=OrderableDict())
    two = mail.TextEmailReport(runtime)
    one.contents["Extra"] = "x"
    assert list(two.contents) == list(mail.DEFAULT_CONTENT) == ["Tarpo Report"]
    assert (one.runtime, one.attachment, one.custom_template) == (runtime, None, None)


def test_subject_defaults_are_taken_when_the_classes_are_made(runtime, monkeypatch):
    original = mail.DEFAULT_SUBJECT
    monkeypatch.setattr(mail, "DEFAULT_SUBJECT", "other")
    assert mail.TextEmailReport(runtime).subject == original
    params = inspect.signature(mail.ExceptionEmailReport.__init__).parameters
    assert list(params) == ["self", "runtime", "subject", "contents", "attachment"]
    assert params["subject"].default == mail.ERROR_SUBJECT


@pytest.mark.parametrize("body", [
    "a lone { brace",
    "empty {} braces",
    "{other.field}",
    "{runtime.no_such_attribute}",
    "{runtime.job.name:d}",
    'Traceback (most recent call last):\n  File "<module>", line 1\n    d = {runtime.x}\n',
    # device output must not walk from the runtime to the runner's settings
    "{runtime.__init__.__globals__}",
    "{runtime.job._secret}",
    "{runtime.env[_hidden]}",
])
def test_a_body_that_cannot_be_formatted_is_shown_as_it_stands(runtime, body):
    report = mail.TextEmailReport(runtime, contents=OrderableDict(
        [("A", body), ("B", "job {runtime.job.name}")]))
    assert report.format_content() == (banner("A") + "\n" + body + "\n\n"
                                       + banner("B") + "\njob nightly")


def test_default_content_edits_show_in_later_reports(runtime, made, monkeypatch):
    monkeypatch.setitem(mail.DEFAULT_CONTENT, "Standard", "by {runtime.env.user}")
    report = mail.TextEmailReport(runtime)
    assert list(report.contents) == ["Tarpo Report", "Standard"]
    assert report.format_content().endswith(banner("Standard") + "\nby ops")
    report.create_email("me", "you", True)   # a standard section, not spliced into the page
    assert made[0]["html_body"] == page(runtime)


def test_no_sections_give_an_empty_body(runtime):
    report = mail.TextEmailReport(runtime)
    report.contents.clear()
    assert report.format_content() == ""


@pytest.mark.parametrize("subject, text, exception_text", [
    ("plain {}", "plain {}", "Kovra Report - !!! an exception occurred !!!"),
    ("job {runtime.job.name}", "job nightly", "job nightly"),
    ("lone {", ValueError, "Kovra Report - !!! an exception occurred !!!"),
])
def test_subjects(runtime, subject, text, exception_text):
    report = mail.TextEmailReport(runtime, subject)
    if isinstance(text, str):
        assert report.format_subject() == text
    else:
        with pytest.raises(text):
            report.format_subject()
    assert mail.ExceptionEmailReport(runtime, subject).format_subject() == exception_text


def test_exception_report_body(runtime):
    assert mail.ExceptionEmailReport(runtime).contents == (None, None, None)
    try:
        raise RuntimeError("device <R1> went away")
    except RuntimeError:
        report = mail.ExceptionEmailReport(runtime, attachment=["/tmp/x"])
    assert report.contents[0] is RuntimeError and report.get_attachment() == ["/tmp/x"]
    assert report.format_content() == mail.ERROR_BODY.format(
        traceback=filter_exception(*report.contents), runtime=runtime)
    assert report.format_content().endswith("RuntimeError: device <R1> went away\n\n")
    assert not hasattr(report, "custom_template")


def test_text_form_and_save(runtime, tmp_path):
    target = tmp_path / "report.txt"
    target.write_text("old text that is longer than the new one " * 100)
    report = mail.TextEmailReport(runtime, contents=OrderableDict(A="{runtime.job.name}"))
    assert str(report) == report.format_content() == banner("A") + "\nnightly"
    assert report.save(str(target)) is None
    assert target.read_text() == str(report)
    with pytest.raises(IsADirectoryError):
        report.save(str(tmp_path))


def test_abstract_base():
    with pytest.raises(TypeError, match="abstract"):
        mail.AbstractEmailReport()

    class SubjectOnly(mail.AbstractEmailReport):
        def format_subject(self):
            return super().format_subject()

    with pytest.raises(TypeError, match="abstract"):
        SubjectOnly()

    class Both(SubjectOnly):
        def format_content(self):
            return "body:%s" % super().format_content()

    report = Both()
    assert report.format_subject() is None and str(report) == "body:None"
    assert list(inspect.signature(mail.AbstractEmailReport.create_email).parameters) == \
        ["self", "from_addrs", "to_addrs", "mailhtml", "default_domain"]


# ---------------------------------------------------------------- composition

def test_plain_email_opens_no_template(runtime, made, monkeypatch, tmp_path):
    monkeypatch.setattr(mail, "__file__", str(tmp_path / "email.so"))   # no templates beside it
    runtime.mail_report.custom_template = "/nonexistent/dir/mine.html"
    runtime.mail_report.attachment = None
    msg = runtime.mail_report.create_email(["me@x.test"], "you", 0, "x.test")
    assert made == [dict(from_email=["me@x.test"], to_email="you",
                         subject=runtime.mail_report.format_subject(),
                         body=runtime.mail_report.format_content(), attachments=None,
                         html_email=0, html_body="", default_domain="x.test")]
    assert msg.to_email == ["you@x.test"]


def test_html_escapes_runtime_values_and_keeps_the_marker_first(runtime, made):
    runtime.job.name = "<b>^night&ly</b>"
    runtime.mail_report.create_email("me", "you", True)
    html = made[0]["html_body"]
    assert made[0]["html_email"] is True
    assert html == page(runtime)
    assert "&lt;b&gt;^night&amp;ly&lt;/b&gt;" in html and "<b>" not in html
    assert html.index("^") == html.index("<!--^-->") + 4


def test_custom_sections_are_spliced_after_the_marker(runtime, made):
    report = runtime.mail_report
    report.contents.insert("A", "Traceback <module>\n  {runtime.job.name}", 0)
    report.contents["Topology"] = "R1 <-> R2"
    report.contents["topology"] = "lower & case"
    report.create_email("me", "you", True)
    rendered = page(runtime)
    point = rendered.index("^") + 4
    assert made[0]["html_body"] == (
        rendered[:point]
        + fragment("custom_section.html", "topology", "lower &amp; case")
        + fragment("custom_topology.html", "Topology", "R1 &lt;-&gt; R2")
        + fragment("custom_section.html", "A", "Traceback &lt;module&gt;\n  {runtime.job.name}")
        + rendered[point:])
    assert "<pre" in fragment("custom_section.html", "t", "b")
    assert made[0]["body"].startswith(banner("A") + "\nTraceback <module>\n  nightly")


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return str(path)


CHILD = ('{% extends "email_template.html" %}'
         '{% block footer %}<p>by {{ runtime.env.user|e }}</p>{% endblock %}')


def test_user_template_that_extends_the_built_in_page(runtime, made, tmp_path, caplog):
    # the directory part splits at "/" only, the template name at a backslash too
    report = runtime.mail_report
    report.custom_template = write(tmp_path / "tpl" / "x\\mine.html", CHILD)
    write(tmp_path / "tpl" / "mine.html", CHILD.replace("by", "from"))
    report.contents["Extra"] = "extra"
    report.create_email("me", "you", True)
    html = made[0]["html_body"]
    assert "<p>from ops</p>" in html and "Job Information" in html
    assert html.index("Extra") > html.index("<!--^-->")
    assert records(caplog) == []


def test_bare_template_name_is_read_from_the_current_directory(runtime, made, tmp_path,
                                                               monkeypatch):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "child.html", CHILD)
    runtime.mail_report.custom_template = "child.html"
    runtime.mail_report.create_email("me", "you", True)
    assert "<p>by ops</p>" in made[0]["html_body"]


@pytest.mark.parametrize("own_page", [False, True])
def test_user_template_without_extends(runtime, made, tmp_path, caplog, own_page):
    report = runtime.mail_report
    report.custom_template = write(tmp_path / "plain.html", "<p>{{ runtime.job.name }}</p>")
    if own_page:
        # no marker: without custom sections none is needed
        write(tmp_path / "email_template.html", "<p>mine {{ runtime.env.user }}</p>")
    report.create_email("me", "you", True)
    expected = page(runtime, str(tmp_path)) if own_page else page(runtime)
    assert made[0]["html_body"] == expected
    assert records(caplog) == [("WARNING", "Did not find an extend tag in customtemplate.")]


@pytest.mark.parametrize("case", ["no marker", "missing template", "exception report"])
def test_when_html_cannot_be_built_the_plain_email_goes_out(runtime, made, tmp_path, caplog,
                                                            case):
    report = runtime.mail_report
    if case == "no marker":
        write(tmp_path / "email_template.html", "<p>no marker here</p>")
        report.custom_template = write(tmp_path / "plain.html", "")
        report.contents["Extra"] = "x"
    elif case == "missing template":
        report.custom_template = str(tmp_path / "absent.html")
    else:
        try:
            raise KeyError("boom")
        except KeyError:
            report = mail.ExceptionEmailReport(runtime)
    msg = report.create_email("me", "you", True)
    assert made[-1]["html_email"] is False and made[-1]["html_body"] == ""
    assert made[-1]["body"] == report.format_content()
    assert "text/html" not in msg.get_content()
    warning = [r for r in caplog.records if r.name == LOGGER and r.levelname == "WARNING"][-1]
    assert warning.getMessage() == ("Could not build the HTML part of the report email; it is "
                                    "sent as plain text.")
    assert warning.exc_info is not None


# ---------------------------------------------------------------- mail bot options

@pytest.mark.parametrize("legacy, argv", [
    (True, ["-no_mail", "-mailto", "a@x.test b", "-mail_subject", "S {runtime.job.name}",
            "-mail_html"]),
    (False, ["--no-mail", "--mail-to", "a@x.test b", "--mail-subject", "S {runtime.job.name}",
             "--mail-html"]),
])
def test_options_reach_the_mail_bot(legacy, argv, runtime):
    parser = Parser()
    assert mail.MailBot.configure_parser(parser, legacy) is parser
    group = [g for g in parser._action_groups if g.title == "Mailing"][0]
    assert [a.help for a in group._group_actions] == [
        "disable report email notifications", "list of report email recipients",
        "report email subject header", "enable html format report email"]
    assert vars(parser.parse_args([])) == dict(nomail=False, to_addrs=None, subject=None,
                                               mailhtml=False)
    runtime.args = parser.parse_args(argv)
    bot = mail.MailBot(runtime)
    assert (bot.nomail, bot.to_addrs, bot.subject, bot.mailhtml) == \
        (True, "a@x.test b", "S {runtime.job.name}", True)
    other = Parser()
    mail.MailBot.configure_parser(other, not legacy)
    with pytest.raises(SystemExit):
        other.parse_args(argv[:1])


def test_constructor_defaults(runtime):
    bot = mail.MailBot(runtime)
    assert (bot.runtime, bot.subject, bot.nomail, bot.mailhtml) == (runtime, None, False, False)
    assert (bot.from_addrs, bot.to_addrs, bot.smtp, bot.default_domain, bot.caught_exception) == \
        ("ops", "ops", {}, None, False)
    params = inspect.signature(mail.MailBot.__init__).parameters
    assert list(params) == ["self", "runtime", "from_addrs", "to_addrs", "subject", "nomail",
                            "mailhtml", "smtp", "default_domain"]


def test_arguments_win_over_options_and_configuration(mail_runtime):
    runtime = mail_runtime("--mail-subject", "option subject", "--mail-to", "option@x.test")
    smtp = {"host": "127.0.0.1"}
    with configuration.override({"email": {"subject": "configured"}}):
        bot = mail.MailBot(runtime, from_addrs=["me"], to_addrs=["arg@x.test"],
                           subject="arg subject", nomail=True, mailhtml=True, smtp=smtp,
                           default_domain="x.test")
        assert (bot.subject, bot.to_addrs, bot.from_addrs) == \
            ("arg subject", ["arg@x.test"], ["me"])
        assert bot.smtp is smtp and bot.default_domain == "x.test"
        assert mail.MailBot(runtime).subject == "option subject"
        assert mail.MailBot(mail_runtime()).subject == "configured"


def test_an_argument_hides_a_missing_option(runtime):
    runtime.args = argparse.Namespace()  # broken on purpose: no mail option was parsed
    bot = mail.MailBot(runtime, to_addrs="a", subject="s", nomail=True, mailhtml=True)
    assert bot.to_addrs == "a"
    with pytest.raises(AttributeError):
        mail.MailBot(runtime)


def test_mailto_adds_the_user_to_the_same_list(runtime):
    bot = mail.MailBot(runtime)
    addrs = ["a@x.test", "b@x.test"]
    bot.mailto = addrs
    assert bot.mailto is addrs and addrs == ["a@x.test", "b@x.test", "ops"]
    bot.mailto = ["ops"]
    assert bot.to_addrs == ["ops"]


# ---------------------------------------------------------------- leaving the context

def test_normal_end_without_mail(runtime, made, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    bot = mail.MailBot(runtime, nomail=True)
    with bot as entered:
        assert entered is bot
    assert runtime.mail_report.subject == mail.DEFAULT_SUBJECT
    msg_text = records(caplog)
    assert len(made) == 1 and len(msg_text) == 1 and msg_text[0][0] == "INFO"
    assert "Subject: Kovra Report - job: nightly by: ops, total: 8" in msg_text[0][1]
    assert bot.caught_exception is False


def test_mail_bot_subject_replaces_the_report_subject(runtime, made):
    with mail.MailBot(runtime, subject="Run {runtime.job.name}", nomail=True):
        pass
    assert runtime.mail_report.subject == "Run {runtime.job.name}"
    assert made[0]["subject"] == "Run nightly"


def test_an_error_in_the_context_ends_there(runtime, made, caplog):
    bot = mail.MailBot(runtime, nomail=True, mailhtml=True)
    with bot:
        raise ValueError("bad <job> file")
    assert bot.caught_exception is True
    assert made[0]["subject"] == mail.ERROR_SUBJECT.format(runtime=runtime)
    assert made[0]["body"].startswith("!!! an unhandled exception has interrupted execution !!!")
    assert "ValueError: bad <job> file" in made[0]["body"]
    levels = [level for level, _ in records(caplog)]
    assert levels == ["WARNING", "ERROR"]   # no HTML form, then the message text


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_and_exit_requests_pass(runtime, made, caplog, exc):
    caplog.set_level(logging.DEBUG, LOGGER)
    bot = mail.MailBot(runtime)
    with pytest.raises(exc):
        with bot:
            raise exc()
    assert made == [] and records(caplog) == [] and bot.caught_exception is False


@pytest.mark.parametrize("failed", [False, True])
def test_a_build_error_still_sends_a_notice(runtime, made, caplog, failed):
    caplog.set_level(logging.INFO, LOGGER)
    bot = mail.MailBot(runtime, subject="lone { brace", nomail=True)
    if failed:
        del runtime.env["host"]   # the exception report cannot be rendered
    with bot:
        if failed:
            raise RuntimeError("the run's own error")
    assert bot.caught_exception is failed
    notice = made[-1]
    assert notice["subject"] == ("Kovra Report - !!! an exception occurred !!!" if failed else
                                 "Kovra Report - !!! the report email could not be built !!!")
    assert "The report email could not be built:" in notice["body"]
    assert ("RuntimeError: the run's own error" in notice["body"]) is failed
    logged = records(caplog)
    assert logged[0] == ("ERROR", "Could not build the report email; a short notice is sent "
                                  "instead.")
    assert logged[-1][0] == ("ERROR" if failed else "INFO")
    assert "could not be built" in logged[-1][1]


@pytest.mark.parametrize("failed", [False, True])
def test_when_no_email_can_be_built_the_run_still_ends_as_it_would(runtime, monkeypatch, caplog,
                                                                   failed):
    def refuse(**kwargs):
        raise ValueError("no message today")

    monkeypatch.setattr(mail, "_EmailMsg", refuse)
    caplog.set_level(logging.DEBUG, LOGGER)
    bot = mail.MailBot(runtime, smtp={"host": "127.0.0.1", "port": 9})
    assert bot.__exit__(*((RuntimeError, RuntimeError("own"), None) if failed else
                          (None, None, None))) is True
    assert bot.caught_exception is failed
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [
        ("ERROR", "Could not build the report email; a short notice is sent instead."),
        ("ERROR", "Could not build the report email notice; no email is sent."),
    ]


# ---------------------------------------------------------------- sending

def test_report_email_through_a_local_smtp_server(smtp_server, mail_runtime, caplog):
    handler, port = smtp_server
    runtime = mail_runtime("--mail-to", "dev, qa@lab.test", "--mail-html")
    runtime.mail_report.contents.insert("Errors", "Task-1 failed: <timeout>", 0)
    # as the runner makes it, from the e-mail settings
    bot = mail.MailBot(runtime, from_addrs="tarpo", smtp={"host": "127.0.0.1", "port": port},
                       default_domain="lab.test")
    with caplog.at_level(logging.INFO, LOGGER):
        with bot:
            pass
    assert "Sending report email..." in [m for _, m in records(caplog)]
    (envelope,) = handler.envelopes
    assert envelope.mail_from == "tarpo@lab.test"
    assert envelope.rcpt_tos == ["dev@lab.test", "qa@lab.test"]
    msg = std_email.message_from_bytes(envelope.original_content, policy=email.policy.default)
    assert msg["Subject"] == "Kovra Report - job: nightly by: ops, total: 8 (P:6, PX:1, F:1 ...)"
    assert msg.get_body(("plain",)).get_content().replace("\r\n", "\n").rstrip("\n") == \
        runtime.mail_report.format_content()
    html = msg.get_body(("html",)).get_content()
    assert "Task-1 failed: &lt;timeout&gt;" in html and "Job Information" in html


def test_exception_email_through_a_local_smtp_server(smtp_server, runtime):
    handler, port = smtp_server
    with mail.MailBot(runtime, to_addrs=["dev@lab.test"], smtp={"host": "127.0.0.1",
                                                                 "port": port}):
        raise OSError("testbed unreachable")
    msg = std_email.message_from_bytes(handler.envelopes[0].original_content,
                                       policy=email.policy.default)
    assert msg["Subject"] == "Kovra Report - job: nightly by: ops, !!! an exception occurred !!!"
    assert "OSError: testbed unreachable" in msg.get_body(("plain",)).get_content()


@pytest.mark.parametrize("smtp", ["unreachable", {}])
def test_a_failed_send_is_logged_and_the_run_goes_on(runtime, caplog, smtp):
    caplog.set_level(logging.DEBUG, LOGGER)
    with socket.socket() as closed:   # bound, never listening: the connection is refused
        closed.bind(("127.0.0.1", 0))
        if smtp == "unreachable":
            smtp = {"host": "127.0.0.1", "port": closed.getsockname()[1], "timeout": 5}
        bot = mail.MailBot(runtime, smtp=smtp)
        assert bot.__exit__(None, None, None) is True
    logged = [r for r in caplog.records if r.name == LOGGER]
    sending = [r.getMessage() for r in logged].index("Sending report email...")
    after = logged[sending + 1:]
    assert [(r.levelname, r.getMessage()) for r in after] == [
        ("INFO", "Missing SMTP server configuration, or failed to reach/authenticate/send mail. "
                 "Result notification email failed to send."),
        ("DEBUG", "SMTP Failure Cause:"),
    ]
    assert after[1].exc_info is not None


# ---------------------------------------------------------------- a whole run

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.parametrize("words, subject", [
    (["--mail-to", "dev qa", "--mail-html", "--mail-subject", "Given {runtime.job.name}"],
     "Given broken"),
    (["--legacy-cli", "-mailto", "dev qa", "-mail_html"], "Configured broken"),
    (["--mail-to", "dev qa", "--mail-html", "--no-mail"], None),
    (["--legacy-cli", "-mailto", "dev qa", "-no_mail"], None),
])
def test_a_run_ends_with_the_report_email(smtp_server, tmp_path, words, subject):
    handler, port = smtp_server
    (tmp_path / "broken.py").write_text(
        'def main(runtime):\n    raise RuntimeError("device said {runtime.nothing} <oops>")\n')
    (tmp_path / "kovra.yaml").write_text(yaml.safe_dump({
        "tarpo": {"plugins": []},
        "email": {"subject": "Configured {runtime.job.name}", "from": "tarpo",
                  "default_domain": "lab.test", "smtp": {"host": "127.0.0.1", "port": port}}}))
    legacy = "--legacy-cli" in words
    dash = "-" if legacy else "--"
    sep = "_" if legacy else "-"
    argv = [sys.executable, "-m", "kovra", "run", "job", "broken.py"] + words + [
        dash + "kovra" + sep + "configuration", "kovra.yaml",
        dash + "calbo" + sep + "dir", str(tmp_path / "runinfo"),
        dash + "archive" + sep + "dir", str(tmp_path / "archive")]
    run = subprocess.run(argv, cwd=tmp_path, env=dict(os.environ, PYTHONPATH=REPO),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 1, run.stderr  # the job file raised
    if subject is None:
        assert handler.envelopes == [] and "Sending report email..." not in run.stderr
        return
    (envelope,) = handler.envelopes
    assert envelope.mail_from == "tarpo@lab.test"
    assert envelope.rcpt_tos == ["dev@lab.test", "qa@lab.test"]
    msg = std_email.message_from_bytes(envelope.original_content, policy=email.policy.default)
    assert msg["Subject"] == subject
    text = msg.get_body(("plain",)).get_content()
    assert "RuntimeError: device said {runtime.nothing} <oops>" in text
    assert "    Name         : broken" in text
    html = msg.get_body(("html",)).get_content()
    assert "device said {runtime.nothing} &lt;oops&gt;" in html and "<oops>" not in html
