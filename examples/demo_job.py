"""Demo job: three tasks over small test scripts that pass, fail and error.

Run it with `make run`, or from the repository root:

    bin/kovra run job examples/demo_job.py --no-mail --testbed-file examples/testbed.yaml
"""
import os

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts")


def script(name):
    return os.path.join(SCRIPTS, name + ".py")


def main(runtime):
    # two tasks side by side...
    tasks = [runtime.tasks.Task(script(name), taskid=name) for name in ("passing", "failing")]
    for task in tasks:
        task.start()
    for task in tasks:
        task.wait(max_runtime=300)
    # ...and one more, started and waited for in one call
    runtime.tasks.run(script("erroring"), taskid="erroring", max_runtime=300)
