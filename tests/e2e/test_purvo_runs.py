"""The clean and bring-up plugin in whole `kovra run job` runs."""
import subprocess

import pytest


@pytest.mark.parametrize("words, forms", [
    ([], ("  --clean-file FILE [FILE ...]", "  --logical-testbed-file \n", "  --skip-teardown-on-failure")),
    (["--legacy-cli"], ("  -clean_file FILE [FILE ...]", "  -logical_testbed_file \n", "  -skip_teardown_on_failure")),
])
def test_help_lists_the_clean_and_bringup_groups(kovra_bin, words, forms):
    done = subprocess.run([kovra_bin, "run", "job"] + words + ["--help"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    clean = done.stdout.split("\nClean:\n")[1].split("\nBringup:\n")
    assert forms[0] in clean[0]
    assert forms[1] in clean[1] and forms[2] in clean[1]
    assert "-clean_image " not in done.stdout and "--clean-image " not in done.stdout
