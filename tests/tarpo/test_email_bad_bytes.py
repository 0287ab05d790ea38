"""The report e-mail of a run whose texts hold undecodable bytes: it still goes out, with
replacement characters, to a local SMTP server."""
import email as std_email
import email.policy

from kovra.tarpo import email as mail

BAD = b"\xff\xfe".decode("utf-8", "surrogateescape")
SHOWN = "\ufffd\ufffd"


def received(handler):
    (envelope,) = handler.envelopes
    msg = std_email.message_from_bytes(envelope.original_content, policy=email.policy.default)
    return msg, msg.get_body(("plain",)).get_content()


def bot(runtime, port):
    return mail.MailBot(runtime, to_addrs=["dev@lab.test"],
                        smtp={"host": "127.0.0.1", "port": port})


def test_report_email_with_undecodable_name_and_section(smtp_server, mail_runtime):
    handler, port = smtp_server
    runtime = mail_runtime("--mail-html")
    runtime.job.name = "nightly" + BAD
    runtime.mail_report.contents.insert("!!! Exception in Task - dev%s !!!" % BAD,
                                        "device said " + BAD, 0)
    # a traceback whose braces name a private field is shown as it stands
    runtime.mail_report.contents.insert("Trace", "self.{_%s} = x" % BAD, 0)
    with bot(runtime, port) as mailbot:
        pass
    assert mailbot.caught_exception is False
    msg, text = received(handler)
    assert msg["Subject"].startswith("Kovra Report - job: nightly%s by: ops" % SHOWN)
    assert "!!! Exception in Task - dev%s !!!" % SHOWN in text
    assert "device said " + SHOWN in text and "    Name         : nightly" + SHOWN in text
    assert "self.{_%s} = x" % SHOWN in text
    assert "device said " + SHOWN in msg.get_body(("html",)).get_content()


def test_failed_run_with_undecodable_error_text(smtp_server, mail_runtime):
    handler, port = smtp_server
    mailbot = bot(mail_runtime(), port)
    error = RuntimeError("device said " + BAD)
    assert mailbot.__exit__(RuntimeError, error, error.__traceback__) is True
    assert mailbot.caught_exception is True
    msg, text = received(handler)
    assert msg["Subject"] == "Kovra Report - job: nightly by: ops, !!! an exception occurred !!!"
    assert "RuntimeError: device said " + SHOWN in text


def test_notice_with_undecodable_build_error(smtp_server, mail_runtime, monkeypatch):
    handler, port = smtp_server

    def failing(*args):
        raise ValueError("cannot format " + BAD)
    monkeypatch.setattr(mail, "_filter_exception", failing)
    mailbot = bot(mail_runtime(), port)
    try:
        raise RuntimeError("device said " + BAD)
    except RuntimeError as error:
        assert mailbot.__exit__(RuntimeError, error, error.__traceback__) is True
    assert mailbot.caught_exception is True
    msg, text = received(handler)
    assert msg["Subject"] == "Kovra Report - !!! an exception occurred !!!"
    assert "ValueError: cannot format " + SHOWN in text
    assert "RuntimeError: device said " + SHOWN in text
