// The clean and bring-up plugin: device clean before the job or each task,
// dynamic topology bring-up and teardown, clean-generated testbed
// configuration and topology graphs.
#include "kovra_core.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Short names for the Python objects used below, fetched with mod.get. The two optional entries
// carry a third name, a flag that tells whether the import worked; code must test that flag before
// it fetches the object.
const kc::Module mod(
    "kovra.tarpo.plugins.purvo",
    {
        {"BasePlugin", "kovra.tarpo.plugins.bases:BasePlugin"},
        {"BringUp", "kovra.bringup:BringUp"},
        {"testbed_config_contains_logical_routers",
         "kovra.clean.utils:testbed_config_contains_logical_routers"},
        {"get_image_sets", "kovra.clean.utils:get_image_sets"},
        {"save_clean_config_to_file", "kovra.clean.utils:save_clean_config_to_file"},
        {"update_cleandefs_with_actual_device_names",
         "kovra.clean.utils:update_cleandefs_with_actual_device_names"},
        {"validate_clean_devices", "kovra.clean.utils:validate_clean_devices"},
        {"PurvoFileLoader", "kovra.clean.loader:PurvoFileLoader"},
        {"loader", "kovra.topology:loader"},
        {"PurvoEngine", "kovra.purvo.engine:PurvoEngine"},
        {"TestbedConfigCollector", "kovra.purvo.testbed_config:TestbedConfigCollector"},
        {"TestbedConfigError", "kovra.purvo.testbed_config:TestbedConfigError"},
        {"generated_testbed_artifact_paths", "kovra.purvo.testbed_config:generated_testbed_artifact_paths"},
        {"merge_testbed_config", "kovra.purvo.testbed_config:merge_testbed_config"},
        {"write_generated_testbed_config", "kovra.purvo.testbed_config:write_generated_testbed_config"},
        {"write_merged_testbed_config", "kovra.purvo.testbed_config:write_merged_testbed_config"},
        {"managed_handlers", "kovra.log:managed_handlers"},
        {"banner", "kovra.log.utils:banner"},
        {"SUPPRESS", "kovra.utils.parser:SUPPRESS"},
        {"smart_convert", "kovra.utils.utils:smart_convert"},
        {"recursive_update", "kovra.utils.dicts:recursive_update"},
        {"get_entry_points", "kovra.utils.import_utils:get_entry_points"},
        kc::optional("TopologyGrapher", "voveviziduz:TopologyGrapher", "grapher_available"),
        kc::optional("add_clean_usage_data", "fenwa.libs.orvane.telemetry:add_clean_usage_data", "INTERNAL"),
        kc::logger_here(),
    });
const kc::Logger &logger = mod.logger;

const char *const JOB_SCOPE = "job";
const char *const TASK_SCOPE = "task";
const char *const IGNORE_TEMPLATE = "ignore";
const char *const MERGE_TEMPLATE = "merge";
const char *const OVERRIDE_TEMPLATE = "override";
const char *const RUZOVOZ_WORKER_ENTRYPOINT = "ruzovoz.worker";
// Base name that marks one of the user's clean files as the just-in-time file;
// choose_jit_clean_file compares it exactly, case included.
const char *const EXPECTED_FILENAME = "clean.extra.yaml";

// Filled in by finish at the end of the module's initialisation and read by plugin_init to reach
// the base class, so no plugin object can be built before that point.
kc::ClassRef plugin_cls;

py::object args_of(py::handle self) { return self.attr("runtime").attr("args"); }

py::object os_path(const char *fn) { return kc::import("os.path", fn); }

// The multi-line rendering of a clean configuration: sorted keys, 80 columns.
py::object pretty(py::handle value) { return kc::import("pprint", "pformat")(value) + py::str("\n"); }

// ---------------------------------------------------------------- options

std::vector<kc::Option> options() {
    py::object text = kc::import("builtins", "str");
    py::object SUPPRESS = mod.get("SUPPRESS");
    // Builds a new dict on each call, which lets images and hidden add keys without changing
    // another option's settings. A null nargs leaves the key out, so the option would take exactly
    // one value.
    auto value = [&](const char *nargs) {
        py::dict d("type"_a = text, "metavar"_a = "", "default"_a = py::none());
        if (nargs) d["nargs"] = nargs;
        return d;
    };
    // "+" together with append yields a list of lists, one inner list per use of the flag:
    // "--clean-os-image a:/x b:/y --clean-os-image c:/z" gives [["a:/x", "b:/y"], ["c:/z"]].
    auto images = [&] {
        py::dict d = value("+");
        d["action"] = "append";
        return d;
    };
    // Keeps a deprecated or internal option working while its SUPPRESS help leaves it out of the
    // help output. The two deprecated image options store under names of their own, which is how
    // prepare_clean knows to warn about them.
    auto hidden = [&](py::dict d) {
        d["help"] = SUPPRESS;
        return d;
    };
    const char *c = "Clean";
    const char *b = "Bringup";
    // argparse runs help texts through % formatting, so a literal percent sign has to be doubled,
    // as in "100%%". The defaults matter later: None for clean_devices means "not given", while an
    // empty list is a selection made by the user.
    std::vector<kc::Option> options = {
        {c, "-clean_file", "--clean-file", "clean_files", py::dict("nargs"_a = "+", "metavar"_a = "FILE"),
         "Specify clean file location(s). Multiple clean files can be specified by separating them "
         "with spaces."},
        {c, "-clean_devices", "--clean-devices", "clean_devices", value("*"),
         "Specify list of devices to clean, separated by spaces.  To clean groups of devices "
         "sequentially, specify as \"[[dev1, dev2], dev3]\"."},
        {c, "-clean_scope", "--clean-scope", "clean_scope",
         py::dict("choices"_a = py::make_tuple(JOB_SCOPE, TASK_SCOPE), "default"_a = JOB_SCOPE),
         "Specify whether clean runs before job or per task"},
        {c, "-invoke_clean", "--invoke-clean", "invoke_clean", py::dict("action"_a = "store_true"),
         "Clean is only invoked if this parameter is specified."},
        {c, "-clean_template_action", "--clean-template-action", "clean_template_action",
         py::dict("choices"_a = py::make_tuple(MERGE_TEMPLATE, OVERRIDE_TEMPLATE, IGNORE_TEMPLATE),
                  "default"_a = OVERRIDE_TEMPLATE),
         "Specify whether to merge the user clean configuration on top of the template,override the "
         "user clean configuration with the template or ignore the template."},
        {c, "-clean_image", "--clean-image", "device_image_deprecated", hidden(images()), ""},
        {c, "-clean_platform", "--clean-platform", "os_image_deprecated", hidden(images()), ""},
        {c, "-clean_separator", "--clean-separator", "clean_separator",
         hidden(py::dict("type"_a = text, "metavar"_a = "", "default"_a = ":")), ""},
        {c, "-clean_device_image", "--clean-device-image", "device_image", images(),
         "list of clean images per device in format device:/path/to/image.bin"},
        {c, "-clean_os_image", "--clean-os-image", "os_image", images(),
         "list of clean images per OS in format os:/path/to/image.bin"},
        {c, "-clean_group_image", "--clean-group-image", "group_image", images(),
         "list of clean images per group in format group:/path/to/image.bin"},
        {c, "-clean_platform_image", "--clean-platform-image", "platform_image", images(),
         "list of clean images per platform in format platform:/path/to/image.bin"},
        {c, "-clean_model_image", "--clean-model-image", "model_image", images(),
         "list of clean images per model in format model:/path/to/image.bin"},
        {c, "-clean_image_json", "--clean-image-json", "image_set", images(),
         "dictionary of clean images in JSON string"},
        {c, "-clean_config_override", "--clean-config-override", "config_override", value("+"),
         "list of config overrides in format path__to__some_key=value."},
        {b, "-logical_testbed_file", "--logical-testbed-file", "logical_testbed_file",
         py::dict("action"_a = "store", "type"_a = text, "metavar"_a = ""),
         "Specify logical testbed file location"},
        {b, "-skip_teardown", "--skip-teardown", "skip_teardown",
         py::dict("action"_a = "store_true", "default"_a = false), "Skip teardown of the topology"},
        {b, "-skip_teardown_on_failure", "--skip-teardown-on-failure", "skip_teardown_on_failure",
         py::dict("action"_a = "store_true", "default"_a = false),
         "Skip teardown of the topology only if success rate is not 100%%"},
    };
    return options;
}

// Each dynamic topology worker adds its own options; a failing one is
// skipped, and what it added before failing stays.
void worker_options(py::object cls, py::object parser, py::object legacy_cli) {
    for (py::handle entry : mod.get("get_entry_points")(RUZOVOZ_WORKER_ENTRYPOINT)) {
        kc::try_except([&] { entry.attr("load")().attr("configure_parser")(parser, legacy_cli); },
                       [](const py::error_already_set &) {});
    }
}

// ---------------------------------------------------------------- construction

void plugin_init(py::object self, py::args args, py::kwargs kwargs) {
    plugin_cls.super(self).attr("__init__")(*args, **kwargs);
    self.attr("bringup") = py::none();
    self.attr("clean_config") = py::none();
    self.attr("clean_devices") = py::none();
    bool debug = false;
    // Looks for the exact word "-pdb" on the command line; the result is handed to both the
    // bring-up and the clean engine.
    for (py::handle word : kc::import("sys", "argv"))
        if (kc::equals(word, py::str("-pdb"))) debug = true;
    self.attr("debug") = debug;
}

// ---------------------------------------------------------------- overrides

// Walks "a__b__c" into the configuration, creating missing mappings; the
// value goes through smart_convert, which never runs text as code.
void apply_override(py::object self, py::str override_text, bool do_log) {
    // Splits at the first "=" only, so the value may contain more of them: "a__b=x=y" sets key b
    // under a from the text "x=y". Without any "=" the middle part is empty and a ValueError is
    // raised, which perform_config_override reports.
    py::tuple parts = override_text.attr("partition")("=");
    if (!kc::truth(parts[1])) kc::raise(PyExc_ValueError, "no '=' in the override");
    py::list keys = parts[0].attr("split")("__");
    py::object current = self.attr("clean_config");
    // Splitting with a separator yields at least one item, so this cannot wrap below zero. For
    // "devices__r1__timeout=30" there are three keys and last is 2: the loop steps into devices
    // and r1, then timeout is set on the mapping reached.
    size_t last = keys.size() - 1;
    for (size_t i = 0; i < last; ++i) current = current.attr("setdefault")(keys[i], py::dict());
    // Read before the assignment for the log line; it is None when the key is new.
    py::object old = current.attr("get")(keys[last]);
    current[keys[last]] = mod.get("smart_convert")(parts[2]);
    if (do_log)
        logger.info(py::str("Config override applied: ") + override_text + py::str(". Old value: ") +
                    kc::str(old));
}

// Applies the overrides to whatever clean_config currently holds. Loading a configuration replaces
// that object and loses them, so this has to run again after each load; the repeats pass do_log
// false so each override is logged once per preparation.
void perform_config_override(py::object self, py::object do_log) {
    py::object overrides = kc::getattr_or(args_of(self), "config_override");
    if (!kc::truth(overrides)) return;
    bool log_applied = kc::truth(do_log);
    for (py::handle item : overrides) {
        py::str override_text = py::reinterpret_borrow<py::object>(item);
        // Just ValueError is absorbed, so one malformed override is logged and the rest still
        // apply. Other errors, such as a path that leads through a value that is not a mapping, go
        // up to the caller.
        kc::try_except(
            {PyExc_ValueError}, [&] { apply_override(self, override_text, log_applied); },
            [&](const py::error_already_set &) {
                logger.error(py::str("Invalid config override format: ") + override_text);
            });
    }
}

// ---------------------------------------------------------------- clean preparation

// The regular-file and read checks of one input file.
void check_readable(py::handle path, const char *what) {
    if (!kc::truth(os_path("isfile")(path)))
        kc::raise(
            PyExc_FileNotFoundError,
            kc::percent(std::string("the provided ") + what + " %s does not exist", py::make_tuple(path)));
    py::object os = kc::import("os");
    if (!kc::truth(os.attr("access")(path, os.attr("R_OK"))))
        kc::raise(
            PyExc_PermissionError,
            kc::percent(std::string("the provided ") + what + " %s is not readable", py::make_tuple(path)));
}

// Replaces a file of the same name already in the run directory, so callers keep names apart by
// the task suffix and, for clean files, the number.
void copy_into_rundir(py::object self, py::handle path, py::handle name) {
    py::object target = os_path("join")(self.attr("runtime").attr("directory"), name);
    kc::import("shutil", "copyfile")(path, target);
}

// The copy is a record of what the run used: the attribute keeps the original path, and the
// loaders and the bring-up read that one. A suffix of "_T1" gives "testbed_T1.logical.yaml".
void prepare_logical_testbed(py::object self, py::str suffix) {
    py::object path = self.attr("logical_testbed_file");
    if (!kc::truth(path)) return;
    logger.debug("Verifying logical testbed file...");
    check_readable(path, "logical testbed file");
    logger.info("The logical testbed file exists and is readable.");
    copy_into_rundir(self, path, kc::percent("testbed%s.logical.yaml", py::make_tuple(suffix)));
}

void prepare_clean_files(py::object self, py::str suffix) {
    py::object files = self.attr("clean_files");
    if (!kc::truth(files)) return;
    logger.debug("Verifying clean files...");
    size_t count = py::len(files);
    size_t i = 0;
    for (py::handle entry : files) {
        // Counted before the skip below, so the number in a copy's name is the entry's place in
        // the list. Of three entries with a URL in second place, the copies are "clean1" and
        // "clean3".
        ++i;
        // Entries that start with "http" are not local files: they are neither checked nor copied,
        // and reach the loader as they stand.
        if (kc::truth(py::str(entry).attr("startswith")("http"))) continue;
        check_readable(entry, "clean file");
        logger.info("Clean file %s exists and is readable.", entry);
        py::str name = count == 1 ? kc::percent("testbed%s.clean.yaml", py::make_tuple(suffix))
                                  : kc::percent("testbed%s.clean%d.yaml", py::make_tuple(suffix, i));
        copy_into_rundir(self, entry, name);
    }
}

// Turns None or an empty list into an empty tuple, because the result is unpacked with * in the
// loader calls and None cannot be.
py::object positional(py::handle files) {
    return kc::truth(files) ? py::tuple(py::reinterpret_borrow<py::object>(files)) : py::tuple();
}

// A selection from the option wins, even an empty one; else the clean file's
// entry, as the one text the option would have delivered.
py::object device_selection(py::object self) {
    // Needs clean_config to be loaded, even when the option wins in the end.
    py::object configured = self.attr("clean_config").attr("get")("clean_devices");
    py::object option = args_of(self).attr("clean_devices");
    if (!option.is_none()) return option;
    if (configured.is_none()) return py::none();
    // do_clean joins the selection with spaces, so both sources must be lists of text. The shell
    // splits [[r1, r2], r3] into three words that the join puts back together; a configured value
    // is wrapped whole as a single item.
    py::list one;
    one.append(kc::str(configured));
    return one;
}

// Fills the state the later steps read from self: the input files, image_sets, clean_config,
// file_name and clean_devices. It must finish before do_bringup_clean_logic starts. It serves both
// scopes, and a task of None means the job as a whole.
void prepare_clean(py::object self, py::object job, py::object task, py::object reporter) {
    logger.debug("Preparing clean");
    py::object args = args_of(self);
    py::object clean_files = args.attr("clean_files");
    py::object logical = args.attr("logical_testbed_file");
    py::str suffix("");
    if (!task.is_none()) {
        py::object kwargs = task.attr("kwargs");
        // A task's own arguments take precedence over the command line, and the command line value
        // is the fallback when the task does not have the key.
        clean_files = kwargs.attr("get")("clean_files", clean_files);
        logical = kwargs.attr("get")("logical_testbed_file", logical);
        // Goes into the name of each file this preparation writes, so tasks sharing a run
        // directory do not overwrite each other's. At job scope it is empty and the names stay
        // plain.
        suffix = kc::percent("_%s", py::make_tuple(task.attr("taskid")));
    }
    self.attr("clean_files") = clean_files;
    self.attr("logical_testbed_file") = logical;
    prepare_logical_testbed(self, suffix);
    prepare_clean_files(self, suffix);

    if (kc::truth(args.attr("device_image_deprecated")))
        logger.warning("DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead");
    if (kc::truth(args.attr("os_image_deprecated")))
        logger.warning("DeprecationWarning: --clean-platform is deprecated. Use --clean-os-image instead");
    // Kept on self because prepare_engine loads the configuration a second time and must pass the
    // same image sets.
    self.attr("image_sets") = mod.get("get_image_sets")(args);

    py::object loader =
        mod.get("PurvoFileLoader")("testbed"_a = self.attr("runtime").attr("job").attr("testbed"),
                                   "logical_testbed_file"_a = self.attr("logical_testbed_file"),
                                   "invoke_clean"_a = args.attr("invoke_clean"));
    // First of two loads. This one supplies the bring-up section and the cleaners; prepare_engine
    // loads again once the bring-up is over and replaces this object.
    self.attr("clean_config") =
        loader.attr("load")(*positional(self.attr("clean_files")), "image_sets"_a = self.attr("image_sets"),
                            "clean_separator"_a = args.attr("clean_separator"));
    logger.info(mod.get("banner")("Bringup/Clean Information"));
    perform_config_override(self, py::bool_(true));
    logger.info(pretty(self.attr("clean_config")));

    // The deep copy keeps anything the saving step does to its argument away from the live
    // configuration, which the bring-up reads next.
    py::object extended = kc::import("copy", "deepcopy")(self.attr("clean_config"));
    // Remembered because prepare_engine saves under the same name after the second load, so the
    // file ends up showing the configuration with the template action applied.
    self.attr("file_name") = kc::percent("testbed%s.clean.extended.yaml", py::make_tuple(suffix));
    mod.get("save_clean_config_to_file")(extended, self.attr("runtime").attr("directory"),
                                         "file_name"_a = self.attr("file_name"));
    // Comes after the load and the overrides, so an override of clean_devices counts here. The
    // second load does not recompute the selection.
    self.attr("clean_devices") = device_selection(self);
}

// ---------------------------------------------------------------- bring-up

// The bring-up's just-in-time clean file. Each task of a task-scope run has
// its own, so tasks running at once never read one another's.
py::object jit_clean_path(py::object self, py::object task) {
    py::str name("testbed.jit_clean.yaml");
    if (!task.is_none()) name = kc::percent("testbed_%s.jit_clean.yaml", py::make_tuple(task.attr("taskid")));
    return os_path("join")(self.attr("runtime").attr("directory"), name);
}

bool secret_name(py::handle key) {
    // Matches anywhere in the lower-cased name, so "API_Token" and "db_password_file" both count.
    // The key is turned into text first because mapping keys need not be strings.
    py::object lowered = kc::str(key).attr("lower")();
    for (const char *word : {"token", "password", "secret"})
        if (kc::contains(lowered, py::str(word))) return true;
    return false;
}

// A copy for display only: every value under a secret-looking name, at any
// depth of mappings, namespaces and sequences, shows as "***". `open` holds
// the containers being copied, so a container holding itself ends the walk.
py::object masked(py::handle value, py::set &open) {
    // {"user": "x", "db": {"Password": "y"}} comes back as {"user": "x", "db": {"Password":
    // "***"}}. Containers are rebuilt, never changed in place, since the bring-up is given the
    // originals.
    py::object obj = py::reinterpret_borrow<py::object>(value);
    bool mapping = kc::isinstance(obj, kc::import("collections.abc", "Mapping"));
    bool ns = kc::isinstance(obj, kc::import("argparse", "Namespace")) ||
              kc::isinstance(obj, kc::import("types", "SimpleNamespace"));
    bool sequence = PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr());
    // Text is not treated as a sequence here, so strings, numbers and other plain values are
    // returned as the same object.
    if (!mapping && !ns && !sequence) return obj;
    // Containers are tracked by address, because lists and dicts cannot be hashed and two equal
    // containers are still separate ones.
    py::int_ id(reinterpret_cast<uintptr_t>(obj.ptr()));
    if (open.contains(id)) return py::str("...");
    open.add(id);
    py::object copy;
    if (sequence) {
        py::list items;
        for (py::handle item : obj) items.append(masked(item, open));
        copy = PyTuple_Check(obj.ptr()) ? py::object(py::tuple(items)) : py::object(items);
    } else {
        py::dict entries;
        py::object source = ns ? kc::import("builtins", "vars")(obj) : obj;
        // A secret name hides its whole value, even a nested mapping, without walking into it. For
        // namespaces the entries come from vars, so the keys are attribute names and can be passed
        // back as keyword arguments to rebuild the same type.
        for (py::handle key : source)
            entries[key] = secret_name(key) ? py::str("***") : masked(source[key], open);
        copy = ns ? py::type::of(obj)(**entries) : py::object(entries);
    }
    // Taken out again once the container is finished, so only a container inside itself shows as
    // "...". One that merely appears twice side by side is copied in full both times.
    open.attr("discard")(id);
    return copy;
}

// The configuration of the first worker named under "bringup".
py::object bringup_config(py::object self) {
    // The listed errors cover the ways the section can be unusable: no "bringup" key, no worker in
    // it, or a value that is not a mapping. Each ends in an empty configuration, so the bring-up
    // still goes ahead. "First" means the mapping's own key order.
    return kc::try_except(
        {PyExc_KeyError, PyExc_StopIteration, PyExc_TypeError, PyExc_AttributeError},
        [&]() -> py::object {
            py::object section = self.attr("clean_config")[py::str("bringup")];
            py::object worker =
                kc::import("builtins", "next")(kc::import("builtins", "iter")(section.attr("keys")()));
            return section[worker];
        },
        [](const py::error_already_set &) -> py::object {
            logger.debug("Could not find bringup configuration.");
            return py::dict();
        });
}

// Failing to keep the just-in-time configuration never fails the bring-up.
// The safe writer: the file is read back with the safe reader.
void save_jit_clean_config(py::object self, py::object task, py::object config) {
    kc::try_except(
        [&] {
            logger.debug(mod.get("banner")("JIT Clean Information"));
            logger.debug(pretty(config));
            py::object stream = kc::import("builtins", "open")(jit_clean_path(self, task), "w");
            // The file is closed on failure as well as on success. Closing also flushes it, which
            // must happen before choose_jit_clean_file offers the path to the loader.
            kc::try_finally([&] { kc::import("yaml", "safe_dump")(config, stream); },
                            [&] { stream.attr("close")(); });
        },
        [](const py::error_already_set &e) {
            logger.exception(py::str("Just-in-time clean configuration could not be saved : {}.")
                                 .attr("format")(kc::str(e.value())));
        });
}

// Two cheap exits come first: no logical testbed, or one without logical devices, leaves bringup
// as None and the job's testbed as it was. Otherwise it starts the topology, swaps in the testbed
// it produced and saves any clean configuration the bring-up returned.
void do_bringup_if_required(py::object self, py::object task) {
    py::object logical = self.attr("logical_testbed_file");
    if (!kc::truth(logical)) {
        logger.debug("Skipping dynamic bringup since no logical testbed has been specified.");
        return;
    }
    if (!kc::truth(mod.get("testbed_config_contains_logical_routers")(logical))) {
        logger.debug("Skipping dynamic bringup since the logical testbed contains no logical devices.");
        return;
    }
    py::object taskid = py::none();
    if (kc::truth(task)) taskid = task.attr("taskid");
    py::object bringup_clean_config = bringup_config(self);
    py::object runtime = self.attr("runtime");
    py::dict core;
    core["taskid"] = taskid;
    core["skip_teardown"] = runtime.attr("args").attr("skip_teardown");
    core["tarpo"] = true;
    core["bringup_clean_config"] = bringup_clean_config;
    core["clean_config"] = self.attr("clean_config");
    core["testbed_file"] = runtime.attr("job").attr("testbed_file");
    core["logical_testbed_file"] = self.attr("logical_testbed_file");
    core["calbo_dir"] = runtime.attr("directory");
    core["debug"] = self.attr("debug");
    core["cli_args"] = runtime.attr("args");
    // At job scope the task is None, so this falls back to an empty dict and no per-task override
    // applies.
    py::object task_kwargs = kc::getattr_or(task, "kwargs", py::dict());
    py::object overrides = task_kwargs.attr("get")("bringup_override_kwargs", py::dict());
    py::object bringup_kwargs = mod.get("recursive_update")(overrides, core);
    py::set seen;
    // Only the masked copy is logged, because the arguments carry the full clean configuration and
    // all command line options.
    logger.debug(py::str("BringUp kwargs: ") + py::str(masked(bringup_kwargs, seen)));

    // Stored before __enter__ is called, so that when entering fails, do_bringup_clean_logic finds
    // the object and calls its __exit__ on what was already started.
    self.attr("bringup") = mod.get("BringUp")(**bringup_kwargs);
    self.attr("bringup").attr("__enter__")();
    // Must follow __enter__ because it reads topology_config from the running bring-up. Calling
    // through self lets a Python subclass replace the step.
    self.attr("load_actual_testbed_configuration")();
    py::object jit = self.attr("bringup").attr("output_clean_config");
    if (!kc::truth(jit)) return;
    logger.info("Just-in-time clean configuration detected.");
    save_jit_clean_config(self, task, jit);
}

void load_actual_testbed_configuration(py::object self) {
    logger.debug("Bringup phase complete. Now loading testbed config.");
    py::object runtime = self.attr("runtime");
    runtime.attr("job").attr("testbed") =
        mod.get("loader").attr("load")(self.attr("bringup").attr("topology_config"));
    // Called after the testbed has been replaced, so the deadline is taken with the launched
    // topology in place.
    runtime.attr("tasks").attr("set_runtime_deadline_from_testbed")();
}

void undo_bringup_if_required(py::object self) {
    py::object bringup = self.attr("bringup");
    // Three None values are what a with statement passes on a normal exit, so the bring-up is not
    // told of an error even when this runs because of one. Without a bring-up the call does
    // nothing, which lets the hooks call it unconditionally.
    if (kc::truth(bringup)) bringup.attr("__exit__")(py::none(), py::none(), py::none());
}

// ---------------------------------------------------------------- device clean

py::list device_groups(py::handle names_by_group, py::handle devices) {
    py::list groups;
    for (py::handle names : names_by_group) {
        py::list group;
        for (py::handle name : names)
            if (devices.contains(name)) group.append(devices[name]);
        groups.append(group);
    }
    return groups;
}

// Needs the engine that prepare_engine creates, so it may only run after that returned true.
void do_clean(py::object self, py::object task) {
    py::object runtime = self.attr("runtime");
    if (!kc::truth(runtime.attr("testbed"))) {
        logger.debug("Skipping clean since no testbed was found.");
        return;
    }
    logger.debug(mod.get("banner")("Clean Information"));
    self.attr("perform_config_override")("do_log"_a = false);
    logger.debug(pretty(self.attr("clean_config")));
    py::object engine = self.attr("engine");
    py::object selection = self.attr("clean_devices");
    // None means nobody chose devices, and the whole testbed is cleaned. An empty list is not None
    // and takes the path below.
    if (selection.is_none()) {
        engine.attr("clean_testbed")(runtime.attr("testbed"), "task"_a = task, "lcl_logger"_a = logger.get());
        return;
    }
    // Joins the words back into the one text the user typed, since the shell splits a grouped list
    // at its spaces. A None result ends the method without a clean.
    py::object names = mod.get("validate_clean_devices")(py::str(" ").attr("join")(selection));
    if (names.is_none()) return;
    py::list groups = device_groups(names, runtime.attr("testbed").attr("devices"));
    engine.attr("clean")("devices"_a = groups, "task"_a = task, "lcl_logger"_a = logger.get());
}

// ---------------------------------------------------------------- generated testbed

void apply_generated_testbed_config(py::object self, py::object task) {
    py::object generated = kc::getattr_or(self.attr("engine"), "output_testbed_config");
    // Nothing is applied unless the clean left a collector that is truthy; the job then keeps the
    // testbed it had.
    if (!kc::isinstance(generated, mod.get("TestbedConfigCollector")) || !kc::truth(generated)) return;
    py::object runtime = self.attr("runtime");
    py::object job = runtime.attr("job");
    py::object testbed = job.attr("testbed");
    py::object taskid = kc::getattr_or(task, "taskid");
    py::list paths(
        mod.get("generated_testbed_artifact_paths")(runtime.attr("directory"), "taskid"_a = taskid));
    // The two paths are taken by position, generated first and merged second, so the count is
    // checked before indexing.
    if (paths.size() != 2)
        kc::raise(PyExc_ValueError,
                  "expected exactly 2 generated testbed paths, got " + std::to_string(paths.size()));
    py::object generated_path = paths[0], merged_path = paths[1];
    // The generated part is written before merging, so it is on disk for inspection even if the
    // merge fails. The new testbed is loaded from the merged object in memory, not read back from
    // the file.
    py::object merged_testbed = kc::try_except(
        [&] {
            mod.get("write_generated_testbed_config")(generated, generated_path);
            py::object merged = mod.get("merge_testbed_config")(testbed.attr("raw_config"), generated,
                                                                "lcl_logger"_a = logger.get());
            mod.get("write_merged_testbed_config")(merged, merged_path);
            return mod.get("loader").attr("load")(merged);
        },
        [](const py::error_already_set &e) -> py::object {
            py::object error_type = mod.get("TestbedConfigError");
            // An error that already has the right type goes on unchanged; others are wrapped in it
            // with the original error attached, so callers have one type to deal with.
            if (e.matches(error_type.ptr())) throw;
            py::object text = py::str("Unable to apply clean-generated testbed config: {}")
                                  .attr("format")(kc::str(e.value()));
            kc::raise_instance(error_type(text), e.value());
        });
    // Assigned only after each step above has succeeded, so a failure leaves both the testbed and
    // its file path as they were.
    job.attr("testbed") = merged_testbed;
    job.attr("testbed_file") = merged_path;
}

// ---------------------------------------------------------------- orchestration

bool is_scope(py::object self, const char *scope) {
    return kc::equals(args_of(self).attr("clean_scope"), py::str(scope));
}

// The just-in-time clean file: the bring-up's in the run directory, unless a
// clean file named EXPECTED_FILENAME takes its place.
py::object choose_jit_clean_file(py::object self, py::object task) {
    py::object jit_clean_file = jit_clean_path(self, task);
    // The generated file goes to the front, ahead of the user's files. It stays in the list even
    // if a file named EXPECTED_FILENAME is then returned as the just-in-time file.
    if (kc::truth(os_path("isfile")(jit_clean_file))) {
        // A missing list gets one, so the launched topology is still cleaned.
        if (self.attr("clean_files").is_none()) self.attr("clean_files") = py::list();
        self.attr("clean_files").attr("insert")(0, jit_clean_file);
    }
    py::object files = self.attr("clean_files");
    if (!kc::truth(files)) return jit_clean_file;
    for (py::handle entry : files) {
        // Takes the text after the last "/": "/cfg/clean.extra.yaml" gives "clean.extra.yaml". An
        // entry without a slash is its own base name.
        py::object base = py::str(entry).attr("rsplit")("/", 1)[py::int_(-1)];
        if (kc::equals(base, py::str(EXPECTED_FILENAME))) {
            py::object chosen = py::reinterpret_borrow<py::object>(entry);
            // Taken off the list so that the same file is not loaded both as an ordinary clean
            // file and as the just-in-time one. Returning straight away matters, as the loop is
            // running over the list being changed; chosen holds its own reference and outlives the
            // removal.
            files.attr("remove")(chosen);
            return chosen;
        }
    }
    return jit_clean_file;
}

// Steps after the bring-up up to the engine's creation; false when the
// clean is not invoked.
bool prepare_engine(py::object self, py::object task, py::object reporter) {
    py::object runtime = self.attr("runtime");
    py::object args = runtime.attr("args");
    // Taken from the first load, before clean_config is replaced below; these same objects go to
    // from_cleandefs at the end. A configuration without "cleaners" raises KeyError here, which
    // the caller turns into a skipped clean.
    py::list cleandefs(self.attr("clean_config")[py::str("cleaners")].attr("values")());
    mod.get("update_cleandefs_with_actual_device_names")(runtime.attr("testbed"), *cleandefs);
    py::object jit_clean_file = choose_jit_clean_file(self, task);

    py::object loader = mod.get("PurvoFileLoader")(
        "testbed"_a = runtime.attr("testbed"), "logical_testbed_file"_a = self.attr("logical_testbed_file"),
        "jit_clean_file"_a = jit_clean_file);
    py::object action = args.attr("clean_template_action");
    // Second load, now with the launched topology's testbed, the just-in-time file and the
    // template action. It discards the earlier object and with it the overrides, which is why they
    // are applied again below.
    self.attr("clean_config") =
        loader.attr("load")(*positional(self.attr("clean_files")), "image_sets"_a = self.attr("image_sets"),
                            "clean_template_action"_a = action);
    // Decides the wording of the banner and nothing else: "override" and "merge" announce
    // templates, "ignore" gives the merged wording.
    bool templated =
        !kc::equals(action, py::str(IGNORE_TEMPLATE)) &&
        (kc::equals(action, py::str(OVERRIDE_TEMPLATE)) || kc::equals(action, py::str(MERGE_TEMPLATE)));
    logger.info(mod.get("banner")(templated ? "Bringup/Clean Information after applying clean templates"
                                            : "Merged Clean Information"));
    self.attr("perform_config_override")("do_log"_a = false);
    logger.info(pretty(self.attr("clean_config")));
    mod.get("save_clean_config_to_file")(self.attr("clean_config"), runtime.attr("directory"),
                                         "file_name"_a = self.attr("file_name"));
    // Unpacked as keyword arguments, so the device names must be strings. A missing "devices" key
    // raises KeyError and skips the clean.
    py::dict devices(self.attr("clean_config")[py::str("devices")]);
    mod.get("PurvoEngine").attr("update_testbed")(runtime.attr("testbed"), **devices);

    // Tested this late on purpose of order: without the flag the topology is still launched, the
    // final configuration saved and the testbed updated, and only the reporter and the engine are
    // left out.
    if (!kc::truth(args.attr("invoke_clean"))) {
        logger.debug("Skipping clean since the -invoke_clean parameter was not specified.");
        return false;
    }
    reporter.attr("start")();
    py::object files = self.attr("clean_files");
    if (kc::truth(files)) reporter.attr("client").attr("add_extra")("clean_files"_a = files);
    self.attr("engine") =
        mod.get("PurvoEngine")
            .attr("from_cleandefs")(*cleandefs, "debug_"_a = self.attr("debug"), "reporter"_a = reporter);
    return true;
}

// Up to the engine, a key, type or attribute error only skips the clean; the
// clean itself and the generated testbed fall under the teardown rule, so a
// failed device clean fails the hook.
void do_bringup_clean_logic(py::object self, py::object task, py::object reporter) {
    kc::try_except(
        [&] {
            self.attr("do_bringup_if_required")(task);
            // The inner guard covers the preparation alone. An error of the same type from the
            // bring-up above or the clean below is not swallowed but reaches the outer handler.
            bool invoked = kc::try_except(
                {PyExc_KeyError, PyExc_TypeError, PyExc_AttributeError},
                [&] { return prepare_engine(self, task, reporter); },
                [](const py::error_already_set &) {
                    logger.exception("Skipping clean since no cleaners have been defined in the clean_file.");
                    return false;
                });
            // Not a failure, so there is no teardown: a launched topology stays up for the tests,
            // and the post hook of the same scope takes it down.
            if (!invoked) return;
            // The order is fixed: the clean fills the engine's output_testbed_config, which the
            // next call reads.
            self.attr("do_clean")("task"_a = task);
            self.attr("apply_generated_testbed_config")("task"_a = task);
        },
        [&](const py::error_already_set &) {
            // a failing teardown keeps the error being handled as its context
            self.attr("undo_bringup_if_required")();
            throw;
        });
}

// The preparation has to precede the bring-up logic, which reads clean_config and
// logical_testbed_file from self. No task is passed on, so file names carry no task suffix.
void pre_job(py::object self, py::object job, py::object reporter) {
    if (!is_scope(self, JOB_SCOPE)) return;
    self.attr("prepare_clean")("job"_a = job, "reporter"_a = reporter);
    // A run without a job log has no file to name: no base name either.
    py::object logfile = mod.get("managed_handlers").attr("tasklog").attr("logfile");
    self.attr("logfile") = logfile.is_none() ? logfile : os_path("basename")(logfile);
    self.attr("do_bringup_clean_logic")("reporter"_a = reporter);
}

void pre_task(py::object self, py::object task, py::object reporter) {
    if (!is_scope(self, TASK_SCOPE)) return;
    self.attr("prepare_clean")("task"_a = task, "reporter"_a = reporter);
    // At task scope the log file is kept as the handler gives it, not cut to its base name as in
    // pre_job.
    self.attr("logfile") = mod.get("managed_handlers").attr("tasklog").attr("logfile");
    self.attr("do_bringup_clean_logic")("task"_a = task, "reporter"_a = reporter);
}

// ---------------------------------------------------------------- post hooks

void create_topology_graph(py::object self, py::object taskid) {
    if (!kc::truth(mod.get("grapher_available"))) return;
    py::object runtime = self.attr("runtime");
    kc::try_except(
        [&] {
            if (!kc::truth(runtime.attr("job").attr("testbed"))) return;
            py::object grapher = mod.get("TopologyGrapher")(
                runtime.attr("job").attr("testbed"), "task_id"_a = taskid, "view_graph"_a = false,
                "save_dir"_a = runtime.attr("directory"), "clean_dot"_a = true, "file_format"_a = "pdf");
            grapher.attr("topo_grapher")();
        },
        [&](const py::error_already_set &) {
            // Building this path reads the testbed's name and can itself raise. Such an error
            // leaves the method, which is why both post hooks guard the call as well.
            py::object path =
                os_path("join")(runtime.attr("directory"), runtime.attr("job").attr("testbed").attr("name"));
            logger.warning(
                py::str("The grapher has failed, if any files named {} were created, they are corrupted")
                    .attr("format")(path));
        });
}

void post_job(py::object self, py::object job) {
    if (!is_scope(self, JOB_SCOPE)) return;
    kc::try_except(
        [&] { self.attr("create_topology_graph")(); },
        [](const py::error_already_set &) { logger.exception("!!! UNABLE TO MAP NETWORK TOPOLOGY !!!"); });
    // A result without success_rate counts as 0, so it is treated as a failure. The comparison is
    // for equality with 100: 100.0 passes, 99.9 does not.
    py::object rate = job.attr("results").attr("get")("success_rate", 0);
    if (kc::truth(args_of(self).attr("skip_teardown_on_failure")) && !kc::equals(rate, py::int_(100))) {
        logger.warning(py::str("Skipping teardown due to failure(s) in the job. Success rate: ") +
                       py::str(rate));
        py::object bringup = self.attr("bringup");
        // The bring-up is only told to leave the topology standing; its __exit__ still runs below,
        // so the flag has to be set first.
        if (kc::truth(bringup)) bringup.attr("set_skip_teardown")();
    }
    self.attr("undo_bringup_if_required")();
}

void post_task(py::object self, py::object task) {
    // Runs for each task at either scope, unlike the rest of the hook. The flag guards the fetch
    // because the helper exists only where its package is installed, and a failure is just logged
    // at debug level.
    if (kc::truth(mod.get("INTERNAL"))) {
        kc::try_except([&] { mod.get("add_clean_usage_data")(self, task); },
                       [](const py::error_already_set &e) {
                           logger.debug(kc::percent(
                               "Encountered an unexpected error while adding clean telemetry data: %s",
                               py::make_tuple(kc::str(e.value()))));
                       });
    }
    if (is_scope(self, TASK_SCOPE)) {
        // A graph that cannot be drawn is noted on the task and goes no further, so the teardown
        // below is still reached.
        kc::try_except([&] { self.attr("create_topology_graph")(task.attr("taskid")); },
                       [&](const py::error_already_set &e) {
                           if (kc::truth(task))
                               task.attr("manager").attr("register_message")(
                                   py::str("!!! UNABLE TO MAP NETWORK TOPOLOGY - EXCEPTION {} !!!")
                                       .attr("format")(kc::str(e.value())));
                       });
    }
    // Unlike a graph failure, a teardown failure is recorded on the task and then raised again, so
    // the hook itself fails.
    kc::try_except(
        [&] {
            if (is_scope(self, TASK_SCOPE)) self.attr("undo_bringup_if_required")();
        },
        [&](const py::error_already_set &) {
            if (kc::truth(task))
                task.attr("manager").attr("register_message")("!!! Bringup Teardown Failed !!!", "");
            throw;
        });
}

// The optional components' names exist only when they were found.
void drop_absent(py::module_ &m, const char *name, const char *flag) {
    // Must run after mod.init, which puts the names and their flags on the module. The flag itself
    // stays, so Python code can test it before using the name.
    if (!kc::truth(m.attr(flag))) py::delattr(m, name);
}

}  // namespace

PYBIND11_MODULE(purvo, m) {
    mod.init(m);
    drop_absent(m, "TopologyGrapher", "grapher_available");
    drop_absent(m, "add_clean_usage_data", "INTERNAL");
    m.attr("JOB_SCOPE") = JOB_SCOPE;
    m.attr("TASK_SCOPE") = TASK_SCOPE;
    m.attr("IGNORE_TEMPLATE") = IGNORE_TEMPLATE;
    m.attr("MERGE_TEMPLATE") = MERGE_TEMPLATE;
    m.attr("OVERRIDE_TEMPLATE") = OVERRIDE_TEMPLATE;
    m.attr("RUZOVOZ_WORKER_ENTRYPOINT") = RUZOVOZ_WORKER_ENTRYPOINT;
    m.attr("EXPECTED_FILENAME") = EXPECTED_FILENAME;

    // Shared default for the arguments below. It lets the job hooks leave out task and the task
    // hooks leave out job, and the methods read None as "the other scope".
    auto none = py::none();
    // The steps are registered as Python methods under the names that the code above calls through
    // self, so a subclass can override one and the rest will use it. Renaming one here means
    // changing those calls too. finish also stores the class in plugin_cls for plugin_init.
    kc::plugin_class(m, "PurvoPlugin")
        .configure_parser(&options, kc::Returns::parser, &worker_options)
        .method("__init__", &plugin_init)
        .method("perform_config_override", &perform_config_override, py::arg("do_log") = true)
        .method("prepare_clean", &prepare_clean, py::arg("job") = none, py::arg("task") = none,
                py::arg("reporter") = none)
        .hook(kc::Stage::pre_job, &pre_job, py::arg("job"), py::arg("reporter"))
        .hook(kc::Stage::post_job, &post_job, py::arg("job"))
        .hook(kc::Stage::pre_task, &pre_task, py::arg("task"), py::arg("reporter"))
        .hook(kc::Stage::post_task, &post_task, py::arg("task"))
        .method("do_bringup_clean_logic", &do_bringup_clean_logic, py::arg("task") = none,
                py::arg("reporter") = none)
        .method("do_bringup_if_required",
                kc::Doc{"Launch a dynamic topology if required, and load testbed config."},
                &do_bringup_if_required, py::arg("task") = none)
        .method("load_actual_testbed_configuration", &load_actual_testbed_configuration)
        .method("create_topology_graph", &create_topology_graph, py::arg("taskid") = "")
        .method("undo_bringup_if_required",
                kc::Doc{"Tear down a dynamic topology if it has been previously launched."},
                &undo_bringup_if_required)
        .method("do_clean", &do_clean, py::arg("task") = none)
        .method("apply_generated_testbed_config", &apply_generated_testbed_config, py::arg("task") = none)
        .finish(&plugin_cls);
}
