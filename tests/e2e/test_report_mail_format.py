"""The report e-mail of a real run, as a local SMTP server receives it: well formed under the
strict policy, its Subject the rendered subject, with a Message-ID."""
import email
import email.policy
import getpass
import os

import pytest
from aiosmtpd.controller import Controller

from e2e_support import REPO, free_port

PASSING = os.path.join(REPO, "examples", "scripts", "passing.py")


class RawInbox:
    def __init__(self):
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        self.messages.append(envelope.content)
        return "250 OK"


@pytest.fixture
def raw_inbox():
    inbox = RawInbox()
    controller = Controller(inbox, hostname="127.0.0.1", port=free_port())
    controller.start()
    yield controller.port, inbox.messages
    controller.stop()


def strict(raw):
    """The message parsed under the strict policy, which raises at a defect of its structure;
    header defects are only recorded, so they are checked here."""
    message = email.message_from_bytes(raw, policy=email.policy.strict)
    for part in message.walk():
        assert part.defects == []
        for name in part.keys():
            assert part[name].defects == (), name
    return message


LONG = "Nightly regression of the core routers " + " ".join("step%d" % n for n in range(40))


@pytest.mark.parametrize("subject, sender", [
    (None, "tarpo@example.com"),
    ("Nightly sanity", "tarpo@example.com"),
    ("Prüfung der Geräte – ✓, 東京", "tarpo@example.com"),
    (LONG, None),
], ids=["default", "plain", "non-ascii", "over-long-no-sender"])
def test_report_mail_is_well_formed(kovra, write, config, raw_inbox, subject, sender):
    port, received = raw_inbox
    settings = {"smtp": {"host": "127.0.0.1", "port": port, "timeout": 10},
                "default_domain": "example.com"}
    if subject is not None:
        settings["subject"] = subject
    if sender is not None:
        settings["from"] = sender
    job = write("mailed.py", "def main(runtime):\n    runtime.tasks.run(%r)\n" % PASSING)
    run = kovra(job, configuration=config(email=settings))
    assert run.returncode == 0, run.stderr
    [raw] = received
    message = strict(raw)
    rendered = subject or "Kovra Report - job: mailed by: %s, total: 3 (P:3, PX:0, F:0 ...)" \
        % getpass.getuser()
    assert message["Subject"] == rendered
    message_id = message["Message-ID"]
    assert message_id.startswith("<") and message_id.endswith(">")
    if sender:
        assert message_id.endswith("@example.com>")
