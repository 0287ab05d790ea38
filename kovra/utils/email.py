"""`EmailMsg`: one outgoing e-mail, sent over SMTP (stand-in).

The SMTP settings are given to `send` only; they never appear in the message text, a log
record or an error text. Texts of a run may hold undecodable bytes (as surrogates); each one
becomes U+FFFD in the message, so no byte can cost the e-mail.
"""
import email.message
import email.utils
import mimetypes
import os
import re
import socket

__all__ = ["EmailMsg", "EmailSendError"]


class EmailSendError(Exception):
    """The message could not be sent; the text names the server and the reason only."""


_SURROGATE = re.compile("[\ud800-\udfff]")


def _text(value):
    return _SURROGATE.sub("\ufffd", value) if isinstance(value, str) else value


def _addresses(value, default_domain):
    if not value:
        return []
    items = value if isinstance(value, (list, tuple)) else re.split(r"[,\s]+", str(value))
    result = []
    for item in items:
        item = _text(str(item)).strip()
        if not item:
            continue
        if "@" not in item and default_domain:
            item = "%s@%s" % (item, default_domain)
        result.append(item)
    return result


# A domain that a Message-ID can carry as it stands.
_DOT_ATOM = re.compile(r"^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*$")


def _message_id(senders):
    """A new Message-ID, under the first sender's domain, else under the host name."""
    sender = senders[0] if senders else ""
    domain = sender.rpartition("@")[2] if "@" in sender else ""
    return email.utils.make_msgid(domain=domain if _DOT_ATOM.match(domain)
                                  else socket.gethostname())


def _transfer_encoding(text):
    # 8bit keeps the logged message readable; SMTP limits lines to 998 octets.
    longest = max((len(line.encode()) for line in text.splitlines()), default=0)
    return "8bit" if longest <= 998 else "quoted-printable"


class EmailMsg:
    def __init__(self, from_email=None, to_email=None, subject="", body="",
                 attachments=None, html_email=False, html_body="", default_domain=None):
        self.from_email = _addresses(from_email, default_domain)
        self.to_email = _addresses(to_email, default_domain)
        self.subject = _text(subject or "")
        self.body = _text(body or "")
        self.attachments = list(attachments or [])
        self.html_email = bool(html_email)
        self.html_body = _text(html_body or "")
        self.message = self._build()

    def _build(self):
        msg = email.message.EmailMessage()
        msg["Subject"] = self.subject
        msg["From"] = ", ".join(self.from_email)
        msg["To"] = ", ".join(self.to_email)
        msg["Date"] = email.utils.formatdate(localtime=True)
        msg["Message-ID"] = _message_id(self.from_email)
        msg.set_content(self.body, cte=_transfer_encoding(self.body))
        if self.html_email:
            msg.add_alternative(self.html_body, subtype="html",
                            cte=_transfer_encoding(self.html_body))
        for path in self.attachments:
            ctype, encoding = mimetypes.guess_type(path)
            if ctype is None or encoding is not None:
                ctype = "application/octet-stream"
            maintype, subtype = ctype.split("/", 1)
            with open(path, "rb") as stream:
                data = stream.read()
            msg.add_attachment(data, maintype=maintype, subtype=subtype,
                               filename=_text(os.path.basename(path)))
        return msg

    def get_content(self):
        """The whole message as text (headers and parts), readable: UTF-8 headers and 8bit
        parts stay as they are rather than becoming encoded words and base64."""
        policy = self.message.policy.clone(utf8=True)
        return self.message.as_bytes(policy=policy).decode("utf-8", "replace")

    def send(self, host=None, port=25, ssl=False, starttls=False, username=None,
             password=None, timeout=10):
        """Send through the SMTP server `host`; any failure is an `EmailSendError`."""
        if not host:
            raise ValueError("no SMTP host configured")
        if not self.to_email:
            raise ValueError("no recipients")
        # imported here: every task process is forked from the runner, which stays small
        import smtplib
        import ssl as _ssl
        try:
            port = int(port)
            smtp_class = smtplib.SMTP_SSL if ssl else smtplib.SMTP
            with smtp_class(host, port, timeout=timeout) as smtp:
                if starttls and not ssl:
                    smtp.starttls(context=_ssl.create_default_context())
                if username:
                    smtp.login(username, password or "")
                sender = self.from_email[0] if self.from_email else ""
                smtp.send_message(self.message, sender, self.to_email)
        except Exception as exc:
            reason = "%s: %s" % (type(exc).__name__, exc)
            if password:
                reason = reason.replace(str(password), "***")
            raise EmailSendError("could not send e-mail via %s:%s: %s"
                                 % (host, port, reason)) from None
