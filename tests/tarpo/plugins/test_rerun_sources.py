"""Where a previous run's results come from: a file, a run archive, an address served by a
local HTTP server."""
import logging
import os
import re
import tempfile
import zipfile

import pytest
import yaml

from kovra.tarpo.plugins import rerun

LOGGER = "kovra.tarpo.plugins.rerun"
REPORT = {"Task-1": {"testscript": "/s/a.py", "testcases": [{"name": "tc", "result": "FAILED"}]}}
EVERYTHING = "Everything will run."
PASSWORD = "s3cr3t-Pa55"


@pytest.fixture
def plugin(tarpo_runtime):
    """plugin(): the plugin on the runner's runtime."""
    return lambda: rerun.RerunPlugin(runtime=tarpo_runtime())


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records]


def zip_with(path, members):
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return str(path)


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    return caplog


# ---------------------------------------------------------------- files and archives

@pytest.mark.parametrize("name, content", [
    ("rerun.results", yaml.safe_dump(REPORT)),
    ("any.name", yaml.safe_dump(REPORT)),
])
def test_file_source(tmp_path, logs, name, content, plugin):
    path = tmp_path / name
    path.write_text(content)
    assert plugin().get_file_rerun_report(str(path)) == REPORT
    assert plugin().get_file_rerun_report(filename=str(path)) == REPORT
    assert logs.records == []


@pytest.mark.parametrize("name", ["run.zip", "run.ZIP", "run.Zip"])
def test_archive_source(tmp_path, logs, name, plugin):
    path = zip_with(tmp_path / name, {"rerun.results": yaml.safe_dump(REPORT), "other": "x"})
    assert plugin().get_file_rerun_report(path) == REPORT
    assert logs.records == []


def test_empty_file_gives_null(tmp_path, logs, plugin):
    (tmp_path / "empty").write_text("")
    assert plugin().get_file_rerun_report(str(tmp_path / "empty")) is None
    assert logs.records == []


def bad_zip(tmp_path):
    (tmp_path / "bad.zip").write_text("not a zip")
    return str(tmp_path / "bad.zip")


@pytest.mark.parametrize("make", [
    lambda d: zip_with(d / "run.zip", {"other.txt": "x"}),                       # no member
    lambda d: zip_with(d / "run.zip", {"runinfo/rerun.results": "{}"}),          # nested member
    lambda d: zip_with(d / "run.zip", {"rerun.results": "a: [1\n"}),              # bad YAML inside
    lambda d: zip_with(d / "archive.bin", {"rerun.results": "{}"}),              # read as YAML text
    bad_zip,
    lambda d: (d / "bad.yaml").write_text("a: [1\n") and str(d / "bad.yaml"),
    lambda d: (d / "bytes").write_bytes(b"a: \xff\xfe\n") and str(d / "bytes"),
    lambda d: (d / "tagged").write_text("!!python/object:os.system {}\n") and str(d / "tagged"),
])
def test_unreadable_file_runs_everything(tmp_path, logs, make, plugin):
    path = make(tmp_path)
    assert plugin().get_file_rerun_report(path) == {}
    [first, second] = logs.records
    assert (first.levelname, first.getMessage()) == (
        "WARNING", "Unable to read rerun file: %s. There might be a problem with the yaml format or "
        "the archive that contains it." % path)
    assert first.exc_info is not None
    assert (second.levelname, second.getMessage(), second.exc_info) == ("WARNING", EVERYTHING, None)


@pytest.mark.parametrize("make", [lambda d: str(d / "missing.results"), lambda d: str(d)])
def test_missing_file_or_directory(tmp_path, logs, make, plugin):
    path = make(tmp_path)
    assert plugin().get_file_rerun_report(path) == {}
    assert messages(logs) == [("WARNING", "Rerun file: %s does not exist.\n%s" % (path, EVERYTHING))]


def test_symbolic_link_is_followed(tmp_path, plugin):
    (tmp_path / "real").write_text(yaml.safe_dump(REPORT))
    os.symlink(tmp_path / "real", tmp_path / "link")
    assert plugin().get_file_rerun_report(str(tmp_path / "link")) == REPORT


# ---------------------------------------------------------------- addresses

def zip_bytes(tmp_path, members):
    zip_with(tmp_path / "made.zip", members)
    return (tmp_path / "made.zip").read_bytes()


@pytest.fixture
def downloads(monkeypatch):
    """Every download file: none may remain after a call."""
    made = []
    original = tempfile.NamedTemporaryFile

    def recording(*args, **kwargs):
        made.append(original(*args, **kwargs))
        return made[-1]
    monkeypatch.setattr(rerun.tempfile, "NamedTemporaryFile", recording)
    yield made
    for f in made:
        assert f.closed and not os.path.exists(f.name)


def test_served_results_file(http_files, logs, downloads, plugin):
    base, files = http_files
    files["/rerun.results"] = yaml.safe_dump(REPORT).encode()
    assert plugin().get_http_rerun_report(base + "/rerun.results") == REPORT
    assert messages(logs) == [("INFO", "Downloading rerun results file")]
    assert len(downloads) == 1


def test_served_archive(http_files, logs, downloads, tmp_path, plugin):
    base, files = http_files
    files["/run.zip"] = zip_bytes(tmp_path, {"rerun.results": yaml.safe_dump(REPORT)})
    assert plugin().get_http_rerun_report(url=base + "/run.zip") == REPORT
    assert messages(logs) == [("INFO", "Downloading rerun results file"),
                              ("INFO", "Extracting rerun.results file")]


@pytest.mark.parametrize("name, content, reason", [
    ("empty.results", b"", "ValueError: Empty file - no bytes downloaded"),
    ("missing.results", None, "HTTP 404"),
    ("bad.results", b"a: [1\n", "yaml.parser.ParserError"),
    ("bytes.results", b"a: \xff\xfe\n", "UnicodeDecodeError"),
    ("broken.zip", None, "Error"),
])
def test_served_failures_run_everything(http_files, logs, downloads, tmp_path, name, content,
                                       reason, plugin):
    base, files = http_files
    extracting = []
    if name == "broken.zip":
        # the member opens but does not load; the archive is then no YAML text either
        files["/" + name] = zip_bytes(tmp_path, {"rerun.results": "a: [1\n"})
        extracting = [("INFO", "Extracting rerun.results file")]
    elif content is not None:
        files["/" + name] = content
    address = base + "/" + name
    assert plugin().get_http_rerun_report(address) == {}
    assert messages(logs) == [("INFO", "Downloading rerun results file")] + extracting + [
        ("WARNING", "Unable to fetch/read rerun from address %s." % address),
        ("WARNING", EVERYTHING)]
    assert logs.records[-2].exc_info is not None and reason in logs.text
    assert len(downloads) == 1


@pytest.mark.parametrize("form", [
    "http://admin:{pw}@127.0.0.1:{port}/rerun.results",
    "http://{pw}@127.0.0.1:{port}/rerun.results",          # a token beside a port: not taken
    "http://admin:{pw}@127.0.0.1:{port}/run.zip?x=1",
    # address parsers drop tabs and line breaks, so they hide no user part
    "http:/\t/admin:{pw}@127.0.0.1:{port}/rerun.results",
    "http\r\n://admin:{pw}@127.0.0.1:{port}/rerun.results",
    # the last "@" lies in the query: no token, and the host is never the query's
    "http://{pw}@reports.invalid/rerun.results?to=a@b",
])
def test_address_with_credentials_is_not_downloaded(http_files, logs, downloads, monkeypatch,
                                                    form, plugin):
    base, files = http_files
    files["/rerun.results"] = yaml.safe_dump(REPORT).encode()
    port = base.rsplit(":", 1)[1]
    calls = []
    monkeypatch.setattr(rerun, "download_file_contents", lambda **kw: calls.append(kw))
    address = form.format(pw=PASSWORD, port=port)
    assert plugin().get_http_rerun_report(address) == {}
    assert calls == [] and downloads == []
    shown = re.sub(r"//[^@]*@", "//", re.sub(r"[\t\r\n]", "", address))
    assert messages(logs) == [
        ("INFO", "Downloading rerun results file"),
        ("WARNING", "Unable to fetch/read rerun from address %s." % shown),
        ("WARNING", EVERYTHING)]
    assert PASSWORD not in logs.text and "admin" not in logs.text


RESULTS_ADDRESS = "https://reports.invalid/a/rerun.results"


@pytest.mark.parametrize("address, url, token", [
    ("https://t0ken@reports.invalid/a/rerun.results", RESULTS_ADDRESS, "t0ken"),
    ("https://a+b(c)*[d]$^@reports.invalid/a/rerun.results", RESULTS_ADDRESS, "a+b(c)*[d]$^"),
    ("https://to@ken@reports.invalid/a/rerun.results", RESULTS_ADDRESS, "to@ken"),
    # an "@" in the path makes no token
    ("https://reports.invalid/run@2/rerun.results", "https://reports.invalid/run@2/rerun.results",
     None),
])
def test_token_goes_to_the_download_alone(logs, downloads, monkeypatch, address, url, token, plugin):
    calls = []

    def download(**kwargs):
        calls.append(kwargs)
        with open(kwargs["filename"], "w") as stream:
            stream.write(yaml.safe_dump(REPORT))
        return True
    monkeypatch.setattr(rerun, "download_file_contents", download)
    assert plugin().get_http_rerun_report(address) == REPORT
    assert calls == [{"url": url, "filename": downloads[0].name, "auth_token": token}]
    assert token is None or token not in logs.text


def test_token_is_not_in_a_failure(logs, downloads, monkeypatch, plugin):
    def download(**kwargs):
        raise OSError("refused by %s" % kwargs["url"])
    monkeypatch.setattr(rerun, "download_file_contents", download)
    assert plugin().get_http_rerun_report("https://tok3n@reports.invalid/r") == {}
    assert messages(logs)[1] == ("WARNING", "Unable to fetch/read rerun from address "
                                            "https://reports.invalid/r.")
    assert "OSError: refused by https://reports.invalid/r" in logs.text
    assert "tok3n" not in logs.text


def test_temporary_file_that_cannot_be_made(logs, monkeypatch, plugin):
    def refuse(*args, **kwargs):
        raise OSError("no space left")
    monkeypatch.setattr(rerun.tempfile, "NamedTemporaryFile", refuse)
    assert plugin().get_http_rerun_report("http://127.0.0.1:9/r") == {}
    assert [m for _, m in messages(logs)][1:] == [
        "Unable to fetch/read rerun from address http://127.0.0.1:9/r.", EVERYTHING]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupt_during_the_download_leaves_no_file(logs, downloads, monkeypatch, error, plugin):
    def download(**kwargs):
        with open(kwargs["filename"], "w") as stream:
            stream.write("partial")
        raise error()
    monkeypatch.setattr(rerun, "download_file_contents", download)
    with pytest.raises(error):
        plugin().get_http_rerun_report("http://127.0.0.1:9/r")
    assert len(downloads) == 1
