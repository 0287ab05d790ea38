"""Modules whose interface fixes the order of their module-level names bind them in that order.

Imported names may stand before or between them; a module whose list has no `logger` has none.
"""
import pytest

from built_modules import built_modules, import_built

ORDERS = {
    "kovra.tarpo.plugins.stages": ("__tarpo_infra__", "Scope", "PluginStage"),
    "kovra.tarpo.job": ("__tarpo_infra__", "logger", "MODULE_PREFIX", "Job"),
    "kovra.tarpo.tasks": (
        "multiprocessing", "__tarpo_infra__", "logger", "DEFAULT_TASK_WAIT_POLL_INTERVAL",
        "DEFAULT_POST_TASK_EXIT_GRACE_PERIOD", "DEFAULT_RUNTIME_DEADLINE_GUARD_SECONDS",
        "RUNTIME_DEADLINE_GUARD_SECONDS_CFG", "TaskManager", "Task", "_parse_runtime_deadline", "run"),
    "kovra.tarpo.email": (
        "logger", "__tarpo_infra__", "EMAIL_SUBJECT_CFG", "TEST_RESULT_ROW", "ERROR_SUBJECT",
        "PLUGIN_ERROR_SUBJECT", "ERROR_BODY", "DEFAULT_SUBJECT", "DEFAULT_CONTENT", "MailBot",
        "AbstractEmailReport", "ExceptionEmailReport", "TextEmailReport"),
    "kovra.tarpo.plugins.purvo": (
        "grapher_available", "INTERNAL", "logger", "JOB_SCOPE", "TASK_SCOPE", "IGNORE_TEMPLATE",
        "MERGE_TEMPLATE", "OVERRIDE_TEMPLATE", "RUZOVOZ_WORKER_ENTRYPOINT", "EXPECTED_FILENAME",
        "PurvoPlugin"),
    "kovra.tarpo.manifest.quarn": (
        "os", "pathlib", "tempfile", "logging", "json", "OrderedDict", "NestedAttrDict", "parse_cli_args",
        "generate_argument_string", "normalize_arguments", "combine_cli_args_and_script_arguments",
        "_korvel", "logger", "SCRIPT_DEFAULTS", "update_runtime_ixia", "main"),
    "kovra.tarpo.manifest.system": ("main",),
    "kovra.tarpo.manifest._doltek": (
        "os", "select", "signal", "subprocess", "sys", "READY", "SIGINT_RECEIVED", "FORWARD_SIGINT",
        "FORWARD_SIGTERM", "START", "_exit_with_returncode", "_start_job",
        "run_noninteractive_signal_relay", "run_interactive_signal_relay"),
    "kovra.tarpo.manifest._korvel": (
        "logging", "os", "select", "signal", "subprocess", "sys", "time", "_doltek", "logger",
        "MANIFEST_SHUTDOWN_TIMEOUT", "MANIFEST_KILL_TIMEOUT", "_ManifestInterrupt", "_signal_process_group",
        "_process_group_exists", "_wait_for_process_group", "_terminate_starting_relay",
        "_start_noninteractive_relay", "_start_interactive_relay", "run_job"),
    "kovra.tarpo.fimbly": (
        "getpass", "mp", "multiprocessing", "os", "shutil", "subprocess", "glob", "zipfile", "datetime",
        "ET", "re", "sys", "mock", "OrderableDict", "file_contains_str", "file_contains_regex",
        "empty_dir", "copytree", "get_results_summary", "reset_global_tarpo", "init_runtime"),
}


def test_every_listed_module_is_built():
    assert sorted(set(ORDERS) - set(built_modules())) == []


@pytest.mark.parametrize("name", sorted(ORDERS))
def test_names_stand_in_their_order(name):
    names = ORDERS[name]
    module = import_built(name)
    assert [n for n in vars(module) if n in names] == list(names)
    assert ("logger" in vars(module)) == ("logger" in names)
