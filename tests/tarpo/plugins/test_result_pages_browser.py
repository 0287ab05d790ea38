"""The result files of a real run as a person opens them: `kovra run job` with the JUnit-XML
and HTML options, then both pages in headless Chromium."""
import html
import html.parser
import os
import shutil
import struct
import subprocess
import sys
import textwrap
import zlib

import pytest
import yaml

from result_files_support import read_junit

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
CHROMIUM = "/usr/bin/chromium"
PAYLOAD = "</pre><script>document.body.dataset.owned = 'yes'</script>"
LOG_URL = 'https://logs.example.com/view?run=7&x="><script>document.body.dataset.owned="yes"</script>'

pytestmark = pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="needs Debian's chromium")

SCRIPT = '''\
import logging

from kovra.zelnic import Testcase

log = logging.getLogger(__name__)


def common_setup(section):
    log.info("connecting to the testbed")


class tc_interfaces(Testcase):
    def test_mtu(self, section):
        log.info("Grüße – 测试 ✓\\r\\nCRLF line\\rlone CR line")
        log.info("{payload}")
        assert 1500 == 9000, "jumbo frames are not enabled"

    def test_speed(self, section):
        log.info("speed is 10G")


def common_cleanup(section):
    log.info("disconnected")
'''

JOB = '''\
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def main(runtime):
    runtime.tasks.run(os.path.join(HERE, "interfaces.py"), taskid="interfaces", max_runtime=120)
    runtime.tasks.run(os.path.join(HERE, "interfaces.py"), taskid="again", max_runtime=120)
'''


def png(path, size=48):
    """A one-colour PNG, the report icon of the snippet."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + b"\x2e\x7d\x32" * size for _ in range(size))
    with open(path, "wb") as stream:
        stream.write(b"\x89PNG\r\n\x1a\n"
                     + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """One finished run with both result files; returns its run directory."""
    work = tmp_path_factory.mktemp("pages")
    (work / "interfaces.py").write_text(SCRIPT.format(payload=PAYLOAD.replace("'", "\\'")))
    (work / "web_job.py").write_text(JOB)
    png(str(work / "icon.png"))
    config = {"calbo": {"log_url": LOG_URL},
              "grelt": {"report_icon_url": (work / "icon.png").as_uri()}}
    (work / "kovra.yaml").write_text(yaml.safe_dump(config))
    rundir = work / "run"
    process = subprocess.run(
        [sys.executable, "-m", "kovra", "run", "job", str(work / "web_job.py"), "--no-mail",
         "--no-archive", "--grelt", "--grelt-include-logs", "--html-logs",
         "--kovra-configuration", str(work / "kovra.yaml"), "--calbo-dir", str(rundir)],
        cwd=str(work), env=dict(os.environ, PYTHONPATH=REPO), capture_output=True, text=True,
        timeout=120)
    assert process.returncode == 1, process.stderr  # a test case fails on purpose
    assert "Caught error in plugin" not in process.stderr, process.stderr
    return rundir


def chromium(profile, *args):
    command = [CHROMIUM, "--headless", "--no-sandbox", "--disable-background-networking",
               "--disable-gpu", "--user-data-dir=%s" % profile, *args]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


class Dom(html.parser.HTMLParser):
    """Tags and attributes of a DOM that Chromium dumped."""

    def __init__(self, text):
        super().__init__()
        self.elements = []
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.elements.append((tag, dict(attrs)))


def seen(tmp_path, page):
    """The page after Chromium ran it: its DOM, and the text that it shows a person
    (`innerText` of the page in a frame, read by a wrapper page)."""
    dom = chromium(tmp_path / "profile", "--dump-dom", page.as_uri())
    wrapper = tmp_path / "wrapper.html"
    wrapper.write_text(textwrap.dedent("""\
        <!DOCTYPE html><html><body>
        <iframe id="page" src="%s" width="1200" height="900"
          onload="document.body.dataset.seen = this.contentDocument.body.innerText"></iframe>
        </body></html>""" % html.escape(page.as_uri())))
    shown = chromium(tmp_path / "profile", "--allow-file-access-from-files",
                     "--virtual-time-budget=5000", "--dump-dom", wrapper.as_uri())
    body = [attrs for tag, attrs in Dom(shown).elements if tag == "body"][0]
    return Dom(dom), body.get("data-seen", "")


def test_log_page_shows_results_totals_and_logs_and_runs_no_script(run, tmp_path):
    dom, text = seen(tmp_path, run / "TaskLog.web_job.html")
    assert all(tag != "script" for tag, _ in dom.elements)
    assert all("data-owned" not in attrs for _, attrs in dom.elements)
    assert "web_job" in text and "Result: FAILED" in text
    assert "Passed: 4" in text and "Failed: 2" in text
    assert "tc_interfaces" in text and "test_mtu" in text and "common_cleanup" in text
    # the log as it was written: every character, one line per line end, markup as text
    assert "Grüße – 测试 ✓\nCRLF line\nlone CR line" in text
    assert PAYLOAD in text
    assert "jumbo frames are not enabled" in text
    shutil.copy(run / "TaskLog.web_job.html", tmp_path / "page.html")
    chromium(tmp_path / "profile", "--window-size=1280,1600",
             "--screenshot=%s" % (tmp_path / "page.png"), (tmp_path / "page.html").as_uri())
    assert os.path.getsize(tmp_path / "page.png") > 0


def test_snippet_shows_counts_and_one_link(run, tmp_path):
    dom, text = seen(tmp_path, run / "report.html")
    assert all(tag != "script" for tag, _ in dom.elements)
    links = [attrs for tag, attrs in dom.elements if tag == "a"]
    assert links == [{"href": LOG_URL.replace('"', "%22")}] or links == [{"href": LOG_URL}]
    images = [attrs for tag, attrs in dom.elements if tag == "img"]
    assert len(images) == 1
    assert " ".join(text.split()) == ("web_job (P: 4, Px: 0, F: 2, S: 0, B: 0, E: 0, A: 0) "
                                      "Success Rate: 66.67%")


def test_junit_document_of_the_run(run):
    suites = read_junit(str(run / "grelt.xml"))
    assert list(suites) == ["1_interfaces", "2_again"]
    for cases in suites.values():
        names = [name for name, _ in cases]
        assert names == ["001_common_setup", "002_tc_interfaces", "003_common_cleanup"]
        setup, interfaces, cleanup = (case for _, case in cases)
        assert "connecting to the testbed" in setup.find("system-out").text
        assert interfaces.find("failure").get("message") == "Test failed"
        out = interfaces.find("system-out").text
        assert "Grüße – 测试 ✓\nCRLF line\nlone CR line" in out and PAYLOAD in out
        assert "speed is 10G" in out and "disconnected" not in out
