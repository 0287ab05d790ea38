"""Replay metadata from the environment in the report's test-suite extra fields; the plugin
runs in a child interpreter so that the environment (and its order) is exactly the test's."""
import inspect
import json
import os
import subprocess
import sys

import pytest

from kovra.tarpo.plugins import replay
from kovra.tarpo.plugins.bases import BasePlugin

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

# Runs post_job with a client that records its calls; prints them and the log records.
CHILD = """
import json, logging, types
from kovra.tarpo.plugins.replay import ReplayPlugin
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.levelname, record.getMessage(), record.exc_info is not None])
logging.getLogger("kovra.tarpo.plugins.replay").addHandler(Keep())
calls = []
class Client:
    def add_testsuite_extra(self, *args, **fields):
        calls.append([list(args), list(fields.items())])
ReplayPlugin(runtime=None).post_job(job=None, reporter=types.SimpleNamespace(client=Client()))
print(json.dumps({"calls": calls, "records": records}))
"""


def run_with(variables):
    """post_job in a child whose environment is `variables` in this order (plus PYTHONPATH)."""
    env = {"PYTHONPATH": REPO}
    env.update(variables)
    out = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True,
                         check=True).stdout
    got = json.loads(out)
    return got["calls"], got["records"]


@pytest.mark.parametrize("variables, fields", [
    ({}, []),
    ({"A_REQUEST_ITEM_ID": ""}, []),
    ({"A_REQUEST_ITEM_ID": "r-1"}, [["request_id", "r-1"], ["backend", "a"]]),
    ({"_REQUEST_ITEM_ID": "r-1"}, [["request_id", "r-1"]]),
    ({"XY_REQUEST_ITEM_ID_Z": "r-2"}, [["request_id", "r-2"], ["backend", "xy_z"]]),
    ({"A_REQUEST_ITEM_ID_REQUEST_ITEM_ID": "r"}, [["request_id", "r"], ["backend", "a"]]),
    ({"CI_REQUEST_ITEM_ID": "first", "QA_REQUEST_ITEM_ID": "second"},
     [["request_id", "first"], ["backend", "ci"]]),
    ({"QA_REQUEST_ITEM_ID": "", "CI_REQUEST_ITEM_ID": "second"}, []),
    ({"ci_request_item_id": "r", "Meta": "ssr_sanity=1", "META": "ssr_sanity=1"}, []),
    ({"meta": ""}, []),
    ({"meta": "ssr_sanity=s1,ssr_source_id=src;instance_url=http://ci/x"},
     [["suite_id", "s1"], ["source_id", "src"], ["instance_url", "http://ci/x"]]),
    ({"meta": "instance_url=u other=1 ssr_sanity=s"}, [["suite_id", "s"], ["instance_url", "u"]]),
    ({"meta": "ssr_sanity= ssr_source_id=0", "B_REQUEST_ITEM_ID": "r"},
     [["request_id", "r"], ["backend", "b"], ["source_id", "0"]]),
    ({"B_REQUEST_ITEM_ID": "r", "meta": "other=1"}, [["request_id", "r"], ["backend", "b"]]),
])
def test_fields_sent(variables, fields):
    calls, records = run_with(variables)
    assert calls == [[[], fields]] and records == []


def test_unparsable_meta_sends_nothing():
    calls, records = run_with({"CI_REQUEST_ITEM_ID": "r", "meta": "ssr_sanity=1 broken"})
    assert calls == []
    assert records == [["ERROR", "Could not load meta from ssr_sanity=1 broken", True]]


def test_hook_shape():
    assert issubclass(replay.ReplayPlugin, BasePlugin)
    assert str(inspect.signature(replay.ReplayPlugin.post_job)) == "(self, job, reporter)"
    assert not hasattr(replay.ReplayPlugin, "configure_parser")
    assert replay.logger.name == "kovra.tarpo.plugins.replay"


def test_client_error_propagates(monkeypatch):
    class Client:
        def add_testsuite_extra(self, **fields):
            raise RuntimeError("report gone")
    monkeypatch.delenv("meta", raising=False)
    with pytest.raises(RuntimeError, match="report gone"):
        replay.ReplayPlugin(runtime=None).post_job(None, type("R", (), {"client": Client()})())
