import base64
import email
import email.policy
import socket
import socketserver
import threading

import pytest

from kovra.utils.email import EmailMsg, EmailSendError


class _SMTPHandler(socketserver.StreamRequestHandler):
    """A tiny SMTP server: EHLO, AUTH PLAIN, MAIL, RCPT, DATA, QUIT."""

    def handle(self):
        server = self.server
        server.connections += 1

        def reply(text):
            self.wfile.write((text + "\r\n").encode())

        reply("220 test ESMTP")
        envelope = {"from": None, "rcpt": []}
        while True:
            raw = self.rfile.readline()
            if not raw:
                return
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            cmd = line.upper()
            if cmd.startswith("EHLO"):
                reply("250-test")
                reply("250-AUTH PLAIN")
                reply("250 OK")
            elif cmd.startswith("HELO") or cmd in ("RSET", "NOOP"):
                reply("250 OK")
            elif cmd.startswith("AUTH PLAIN "):
                _, user, password = base64.b64decode(line.split()[2]).split(b"\0")
                ok = (user.decode(), password.decode()) == server.credentials
                reply("235 OK" if ok else "535 authentication failed")
            elif cmd.startswith("MAIL FROM:"):
                envelope["from"] = line[10:].strip().strip("<>")
                reply("250 OK")
            elif cmd.startswith("RCPT TO:"):
                envelope["rcpt"].append(line[8:].strip().strip("<>"))
                reply("250 OK")
            elif cmd == "DATA":
                reply("354 end with .")
                data = []
                while True:
                    part = self.rfile.readline()
                    if part in (b".\r\n", b".\n", b""):
                        break
                    data.append(part[1:] if part.startswith(b"..") else part)
                body = b"".join(data).replace(b"\r\n", b"\n")
                server.messages.append(dict(envelope, data=body))
                reply("250 queued")
            elif cmd == "QUIT":
                reply("221 bye")
                return
            else:
                reply("500 unknown")


@pytest.fixture
def smtp_server():
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), _SMTPHandler)
    server.daemon_threads = True
    server.messages, server.connections = [], 0
    server.credentials = ("bob", "right-password")
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def _message(**kw):
    args = dict(from_email="tarpo", to_email="alice, bob@other.org\tcarol",
                subject="Kovra Report - job: demo", body="Plain body line\n",
                attachments=None, html_email=False, html_body="",
                default_domain="example.com")
    args.update(kw)
    return EmailMsg(**args)


def test_send_to_local_server_plain_html_and_attachment(smtp_server, tmp_path):
    att = tmp_path / "results.txt"
    att.write_text("attached text\n")
    msg = _message(html_email=True, html_body="<p>HTML body</p>", attachments=[str(att)])
    msg.send(host="127.0.0.1", port=smtp_server.server_address[1], timeout=5)
    (got,) = smtp_server.messages
    assert got["from"] == "tarpo@example.com"
    assert got["rcpt"] == ["alice@example.com", "bob@other.org", "carol@example.com"]
    parsed = email.message_from_bytes(got["data"], policy=email.policy.default)
    assert parsed["Subject"] == "Kovra Report - job: demo"
    assert parsed["To"] == "alice@example.com, bob@other.org, carol@example.com"
    assert parsed.get_body(("plain",)).get_content() == "Plain body line\n"
    assert parsed.get_body(("html",)).get_content().strip() == "<p>HTML body</p>"
    (attachment,) = list(parsed.iter_attachments())
    assert attachment.get_filename() == "results.txt"
    assert attachment.get_content() == "attached text\n"


def test_plain_only_and_list_addresses(smtp_server):
    msg = _message(to_email=["x@y.z", "plain"], default_domain=None)
    msg.send(host="127.0.0.1", port=smtp_server.server_address[1])
    (got,) = smtp_server.messages
    assert got["rcpt"] == ["x@y.z", "plain"]
    parsed = email.message_from_bytes(got["data"], policy=email.policy.default)
    assert parsed.get_content_type() == "text/plain"
    assert parsed.get_content() == "Plain body line\n"


def test_login_and_password_never_in_error(smtp_server):
    port = smtp_server.server_address[1]
    _message().send(host="127.0.0.1", port=port, username="bob", password="right-password")
    assert len(smtp_server.messages) == 1
    with pytest.raises(EmailSendError) as info:
        _message().send(host="127.0.0.1", port=port, username="bob",
                        password="wrong-secret-pw")
    assert "wrong-secret-pw" not in str(info.value)
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert len(smtp_server.messages) == 1


def test_send_without_host_makes_no_attempt(smtp_server):
    with pytest.raises(ValueError, match="no SMTP host configured"):
        _message().send()
    with pytest.raises(ValueError):
        _message().send(host="", port=smtp_server.server_address[1])
    assert smtp_server.connections == 0


def test_unreachable_server_is_an_ordinary_error():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    with pytest.raises(EmailSendError) as info:
        _message().send(host="127.0.0.1", port=port, password="pw-123", timeout=2)
    assert "127.0.0.1:%d" % port in str(info.value) and "pw-123" not in str(info.value)


def test_get_content():
    text = _message(html_email=True, html_body="<b>x</b>").get_content()
    assert "Subject: Kovra Report - job: demo" in text
    assert "Plain body line" in text and "<b>x</b>" in text


def test_logged_content_is_readable_and_long_lines_are_encoded():
    from kovra.utils.email import EmailMsg

    short = EmailMsg(from_email="a@x", to_email="b@x", subject="s", attachments=None,
                     body="CLI Arguments : " + "--opt value " * 20, html_email=False,
                     html_body=None, default_domain=None)
    assert "--opt value --opt value" in short.get_content()
    long = EmailMsg(from_email="a@x", to_email="b@x", subject="s", attachments=None,
                    body="x" * 2000, html_email=False, html_body=None, default_domain=None)
    assert max(len(line) for line in long.get_content().splitlines()) <= 998


def test_undecodable_bytes_become_replacement_characters(smtp_server, tmp_path):
    bad = b"\xff\xfe".decode("utf-8", "surrogateescape")
    att = tmp_path / ("log%s.txt" % bad)
    att.write_text("attached\n")
    msg = _message(subject="job: demo" + bad, body="device said " + bad + "\n",
                   html_email=True, html_body="<p>%s</p>" % bad, attachments=[str(att)])
    content = msg.get_content()
    assert "device said \ufffd\ufffd" in content and "<p>\ufffd\ufffd</p>" in content
    assert not any("\ud800" <= char <= "\udfff" for char in content)
    msg.send(host="127.0.0.1", port=smtp_server.server_address[1], timeout=5)
    (got,) = smtp_server.messages
    parsed = email.message_from_bytes(got["data"], policy=email.policy.default)
    assert parsed["Subject"] == "job: demo\ufffd\ufffd"
    assert parsed.get_body(("plain",)).get_content() == "device said \ufffd\ufffd\n"
    assert parsed.get_body(("html",)).get_content().strip() == "<p>\ufffd\ufffd</p>"
    (attachment,) = list(parsed.iter_attachments())
    assert attachment.get_filename() == "log\ufffd\ufffd.txt"


@pytest.mark.parametrize("sender, default_domain, domain", [
    ("tarpo@example.com", None, "example.com"),
    ("tarpo", "lab.example.org", "lab.example.org"),
    ("tarpo", None, socket.gethostname()),
    (None, None, socket.gethostname()),
])
def test_every_message_gets_its_own_message_id(sender, default_domain, domain):
    ids = [EmailMsg(from_email=sender, to_email="b@x.org", subject="s", body="b",
                    default_domain=default_domain).message["Message-ID"] for _ in range(2)]
    assert ids[0] != ids[1]
    assert all(value.startswith("<") and value.endswith("@%s>" % domain) for value in ids)
