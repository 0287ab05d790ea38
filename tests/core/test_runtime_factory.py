import os

import kovra.tarpo
from kovra.tarpo.main import TarpoRuntime


def test_factory_builds_the_runners_runtime(tarpo_runtime, jobfile, tmp_path):
    runtime = tarpo_runtime(jobfile, "--job-uid", "u-1", "--image", "img")
    assert type(runtime) is TarpoRuntime and kovra.tarpo.runtime is runtime
    assert (runtime.args.jobfile, runtime.args.job_uid, runtime.args.image) == (jobfile, "u-1", "img")
    assert runtime.directory == str(tmp_path / "runinfo") and os.path.isdir(runtime.directory)
    assert runtime.synchro.Namespace() is not None  # the manager runs
    assert runtime.reporter is not None and runtime.plugins is not None


def test_factory_legacy_forms(tarpo_runtime, jobfile):
    runtime = tarpo_runtime(jobfile, "-job_uid", "u-2", legacy_cli=True)
    assert runtime.args.job_uid == "u-2"
