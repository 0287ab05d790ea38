"""A plugin made with the toolkit's plugin builder in a whole run."""
import os

from e2e_support import REPO


def test_built_plugin_runs_in_a_whole_job(kovra, write, config, workdir):
    script = os.path.join(REPO, "examples", "scripts", "passing.py")
    job = write("job.py", """\
        from kovra.tarpo import run

        def main(runtime):
            run(%r, taskid="Task-7")
    """ % script)
    log = workdir + "/hooks.log"
    run = kovra(job, "--toolkit-plugin-log", log, configuration=config(
        tarpo={"plugins": ["toolkit_plugin:NotingPlugin"]}))
    assert run.returncode == 0, run.stderr
    with open(log) as stream:
        assert stream.read().splitlines() == [
            "pre_job job", "pre_task Task-7", "post_task job Task-7", "post_job job True"]
