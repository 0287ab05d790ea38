import http.server
import os
import socket
import sys
import threading

import pytest

from kovra.configuration import configuration
from kovra.tarpo import utils
from kovra.tarpo.utils import DownloadError, download_file_contents


def test_filter_exception():
    assert utils.filter_exception(None, None, None) == "NoneType: None\n"
    try:
        raise ValueError("bad thing")
    except ValueError:
        text = utils.filter_exception(*sys.exc_info())
    assert text.startswith("Traceback (most recent call last):")
    assert text.endswith("ValueError: bad thing\n")


def test_request_and_suite_ids(monkeypatch):
    monkeypatch.delenv("KOVRA_REQUEST_ID", raising=False)
    monkeypatch.delenv("KOVRA_REQUEST_BACKEND", raising=False)
    assert utils.get_request_id() == (None, None)
    monkeypatch.setenv("KOVRA_REQUEST_ID", "R1")
    monkeypatch.setenv("KOVRA_REQUEST_BACKEND", "ci")
    assert utils.get_request_id() == ("R1", "ci")
    assert utils.get_suite_id() is None
    with configuration.override({"tarpo": {"suite_id": "S9"}}):
        assert utils.get_suite_id("job.py", runtime=None) == "S9"


def test_makedirs(tmp_path):
    assert utils.makedirs(str(tmp_path), "a", "b") == str(tmp_path / "a" / "b")
    assert os.path.isdir(tmp_path / "a" / "b")
    assert utils.makedirs(str(tmp_path / "c")) == str(tmp_path / "c")
    assert utils.makedirs(str(tmp_path / "c")) == str(tmp_path / "c")
    (tmp_path / "f").write_text("")
    with pytest.raises(OSError):
        utils.makedirs(str(tmp_path / "f"), "x")


class _Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.seen.append((self.path, self.headers.get("Authorization")))
        if self.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/file")
            self.end_headers()
            return
        bodies = {"/file": b"rerun: results\n", "/empty": b"", "/big": b"x" * 100}
        if self.path.split("?")[0] not in bodies:
            self.send_error(404)
            return
        body = bodies[self.path.split("?")[0]]
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture
def http_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    server.seen = []
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    yield server, "http://127.0.0.1:%d" % server.server_address[1]
    server.shutdown()
    server.server_close()


def test_download(http_server, tmp_path):
    server, base = http_server
    out = tmp_path / "out"
    assert download_file_contents(url=base + "/file", filename=str(out)) is True
    assert out.read_bytes() == b"rerun: results\n"
    assert download_file_contents(url=base + "/empty", filename=str(out)) is False
    assert download_file_contents(url=base + "/file", filename=str(out),
                                  auth_token="tok") is True
    assert server.seen[-1] == ("/file", "Bearer tok")


def test_token_not_forwarded_on_redirect(http_server, tmp_path):
    server, base = http_server
    assert download_file_contents(url=base + "/redirect", filename=str(tmp_path / "o"),
                                  auth_token="tok")
    assert server.seen == [("/redirect", "Bearer tok"), ("/file", None)]


def test_user_part_refused_or_dropped(http_server, tmp_path):
    server, base = http_server
    url = base.replace("http://", "http://bob:hunter2@") + "/file"
    with pytest.raises(ValueError) as info:
        download_file_contents(url=url, filename=str(tmp_path / "o"))
    assert "hunter2" not in str(info.value) and "bob" not in str(info.value)
    assert base + "/file" in str(info.value)
    assert server.seen == []
    assert download_file_contents(url=url, filename=str(tmp_path / "o"), auth_token="t")
    assert server.seen == [("/file", "Bearer t")]


def test_failures_are_download_errors(http_server, tmp_path, monkeypatch):
    server, base = http_server
    out = str(tmp_path / "o")
    with pytest.raises(DownloadError) as info:
        download_file_contents(url=base + "/missing?token=abc", filename=out)
    assert "404" in str(info.value) and "abc" not in str(info.value)
    assert info.value.__cause__ is None and info.value.__suppress_context__
    with pytest.raises(DownloadError):
        download_file_contents(url="ftp://127.0.0.1/x", filename=out)
    with pytest.raises(DownloadError):
        download_file_contents(url="file:///etc/passwd", filename=out)
    monkeypatch.setattr(utils, "DOWNLOAD_LIMIT", 10)
    with pytest.raises(DownloadError, match="larger than 10 bytes"):
        download_file_contents(url=base + "/big", filename=out)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    with pytest.raises(DownloadError) as info:
        download_file_contents(url="http://u:pw999@127.0.0.1:%d/x" % port, filename=out,
                               auth_token="secret-token")
    assert "pw999" not in str(info.value) and "secret-token" not in str(info.value)
    assert "127.0.0.1:%d/x" % port in str(info.value)
