"""Fixtures of the plugin tests: the run-information directory, and the clean plugin on the
runner's runtime."""
import pytest

from kovra.tarpo.job import Job
from kovra.tarpo.plugins import purvo


@pytest.fixture
def rundir(tmp_path):
    """The run-information directory of the runner's runtimes that a test makes."""
    path = tmp_path / "runinfo"
    path.mkdir()
    return str(path)


@pytest.fixture
def make_plugin(tarpo_runtime, jobfile):
    """make_plugin(base, words=(), testbed=None, testbed_file=None): the clean plugin on the
    runner's runtime of the options `words`, its run-information directory base/run, its job
    made and holding that testbed."""
    def make(base, words=(), testbed=None, testbed_file=None):
        runtime = tarpo_runtime(jobfile, "--calbo-dir", str(base / "run"), *words)
        runtime.job = Job(runtime)
        runtime.job.testbed, runtime.job.testbed_file = testbed, testbed_file
        return purvo.PurvoPlugin(runtime=runtime)
    return make
