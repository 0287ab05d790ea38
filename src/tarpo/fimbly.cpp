// Test support: a runner-free runtime with default options, the package-level
// runtime reset, and file and result checks for the package's own tests.
#include "kovra_core.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// `multiprocessing` is rebound to the fork context at import; `datetime` is the class.
const kc::Module mod("kovra.tarpo.fimbly", {
                                               {"getpass", "getpass"},
                                               {"mp", "multiprocessing"},
                                               {"multiprocessing", "multiprocessing"},
                                               {"os", "os"},
                                               {"shutil", "shutil"},
                                               {"subprocess", "subprocess"},
                                               {"glob", "glob"},
                                               {"zipfile", "zipfile"},
                                               {"datetime", "datetime:datetime"},
                                               {"ET", "xml.etree.ElementTree"},
                                               {"re", "re"},
                                               {"sys", "sys"},
                                               {"mock", "unittest.mock"},
                                               {"OrderableDict", "kovra.datastructures:OrderableDict"},
                                           });

py::object builtin(const char *name) { return kc::import("builtins", name); }

// with open(path) as f: return f.read()
py::object read_text(py::handle path) {
    // If open fails there is no stream yet, so only the read needs the guard that closes it.
    py::object stream = builtin("open")(path, "r");
    py::object content;
    kc::try_finally([&] { content = stream.attr("read")(); }, [&] { stream.attr("close")(); });
    return content;
}

// ---------------------------------------------------------------- runtime preparation

py::dict default_options(py::object jobfile) {
    // Builds a new dict on each call; init_runtime writes it into a runtime's args, so each key
    // here becomes an attribute there.
    py::object none = py::none();
    py::dict d;
    for (const char *dest : {"archive_dir", "archive_name", "branch", "product", "component", "feature",
                             "owner", "suite_name", "test_suite", "label", "clean_devices", "clean_files"})
        d[dest] = none;
    d["clean_scope"] = "job";
    d["html_logs"] = false;
    d["image"] = none;
    d["invoke_clean"] = false;
    d["source_id"] = none;
    d["job_uid"] = none;
    d["jobfile"] = jobfile;
    d["logical_testbed_file"] = none;
    d["loglevel"] = 20;
    d["mailhtml"] = false;
    d["meta"] = none;
    for (const char *dest : {"no_archive", "no_archive_subdir", "no_upload", "no_upload_zimba",
                             "no_upload_palundo", "no_xml_report", "nomail"})
        d[dest] = false;
    d["release"] = none;
    // The tuple is turned into a new list each time, so a test that edits it does not change the
    // next runtime's defaults.
    d["rerun_condition"] = py::list(py::make_tuple("FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"));
    d["rerun_file"] = none;
    d["rerun_tasks"] = py::list();
    d["calbo_dir"] = none;
    d["subject"] = none;
    d["submitter"] = mod.get("getpass").attr("getuser")();
    d["testbed_file"] = none;
    d["to_addrs"] = none;
    d["grelt"] = false;
    return d;
}

// Prepares an existing runtime in place. Its args keep the options that default_options does not
// name, while those it does name are overwritten, even if they were already set.
void init_runtime(py::object runtime, py::object jobfile) {
    py::object namespace_ = runtime.attr("args").attr("__dict__");
    namespace_.attr("update")(default_options(jobfile));
    // Manager() starts a server process, here through the fork context set at import and not the
    // platform's default start method.
    runtime.attr("synchro") = mod.get("multiprocessing").attr("Manager")();
    py::object report = mod.get("mock").attr("Mock")();
    runtime.attr("mail_report") = report;
    // The mock accepts other attributes and calls as they come, but `contents` has to be a real
    // ordered mapping: the job code inserts titled sections at its front, and tests can read them
    // back.
    report.attr("contents") = mod.get("OrderableDict")();
}

// Replaces the runtime together with the two names taken from its tasks; all three have to come
// from the same new runtime. Code that copied these names before the reset keeps the old objects.
void reset_global_tarpo() {
    // Both modules are looked up, not imported, so they must be loaded already; otherwise the
    // lookup raises KeyError.
    py::object modules = mod.get("sys").attr("modules");
    py::object runtime = modules["kovra.tarpo.main"].attr("TarpoRuntime")();
    py::object package = modules["kovra.tarpo"];
    package.attr("runtime") = runtime;
    package.attr("Task") = runtime.attr("tasks").attr("Task");
    package.attr("run") = runtime.attr("tasks").attr("run");
}

// ---------------------------------------------------------------- file checks

bool file_contains_str(py::object file, py::object text) { return kc::contains(read_text(file), text); }

// With "unlimited" one match is enough; a number asks for exactly that many. For the text "ab ab"
// and the regex "ab", 2 and "unlimited" hold while 1 does not, and 0 checks that there is no match
// at all.
bool file_contains_regex(py::object file, py::object regex, py::object n_times) {
    py::object content = read_text(file);
    py::object pattern = kc::percent("%s", py::make_tuple(regex));
    py::object matches = mod.get("re").attr("findall")(pattern, content);
    if (kc::equals(n_times, py::str("unlimited"))) return py::len(matches) > 0;
    return kc::equals(py::int_(py::len(matches)), n_times);
}

// Regular files and links to them go; a failure is printed and the rest goes on.
void empty_dir(py::object path) {
    py::object os = mod.get("os");
    for (py::handle name : os.attr("listdir")(path)) {
        py::object entry = os.attr("path").attr("join")(path, name);
        kc::try_except(
            [&] {
                // isfile follows links but unlink removes the link itself, so the target stays.
                // Subdirectories and broken links do not pass the test and are left.
                if (kc::truth(os.attr("path").attr("isfile")(entry))) os.attr("unlink")(entry);
            },
            [&](const py::error_already_set &e) { builtin("print")(e.value()); });
    }
}

// Merges `src` into `dst`, level by level through the module's own `copytree`.
void copytree(py::object src, py::object dst, py::object symlinks, py::object ignore) {
    py::object os = mod.get("os");
    py::object path = os.attr("path");
    // An existing target is fine, and files found only there are kept; those with the same name
    // are overwritten by copy2.
    if (!kc::truth(path.attr("exists")(dst))) os.attr("makedirs")(dst);
    for (py::handle name : os.attr("listdir")(src)) {
        py::object source = path.attr("join")(src, name);
        py::object target = path.attr("join")(dst, name);
        if (kc::truth(path.attr("isdir")(source)))
            mod.get("copytree")(source, target, symlinks, ignore);
        else
            mod.get("shutil").attr("copy2")(source, target);
    }
}

// Both the keys of the summary, in this order, and the filter for the tags that are read.
const char *const COUNTERS[] = {"passed",  "aborted", "passx",   "failed",   "blocked",
                                "skipped", "errored", "unknown", "never_ran"};

py::dict get_results_summary(py::object path) {
    py::object os = mod.get("os");
    // Behaves like a Python assert: under -O the check is skipped, and an unreadable file then
    // fails in the parser.
    if (mod.get("sys").attr("flags").attr("optimize").cast<int>() == 0 &&
        !kc::truth(os.attr("access")(path, os.attr("R_OK"))))
        kc::raise_instance(builtin("AssertionError")());
    py::object root = mod.get("ET").attr("parse")(path).attr("getroot")();
    py::dict counters;
    for (const char *key : COUNTERS) counters[key] = 0;
    // Only direct children of the root count. A root with passed 3 and total 5 gives passed 3 and
    // leaves the other counters at 0, since total is not a known key; a repeated tag keeps its
    // last value, and text that is not a whole number makes int() raise.
    for (py::handle child : root) {
        py::object tag = child.attr("tag");
        if (counters.contains(tag)) counters[tag] = builtin("int")(child.attr("text"));
    }
    return counters;
}

}  // namespace

PYBIND11_MODULE(fimbly, m) {
    mod.init(m);
    kc::import("multiprocessing.util");
    py::object mp = m.attr("mp");
    // No abstract-namespace sockets anywhere in the process from now on.
    mp.attr("util").attr("abstract_sockets_supported") = false;
    // From here on `multiprocessing` is a context, while `mp` is still the plain module.
    m.attr("multiprocessing") = mp.attr("get_context")("fork");

    kc::def(m, "file_contains_str", &file_contains_str, py::arg("_file"), py::arg("_str"));
    kc::def(m, "file_contains_regex", &file_contains_regex, py::arg("_file"), py::arg("_regex"),
            py::arg("n_times") = "unlimited");
    kc::def(m, "empty_dir", &empty_dir, py::arg("path"));
    kc::def(m, "copytree", &copytree, py::arg("src"), py::arg("dst"), py::arg("symlinks") = false,
            py::arg("ignore") = py::none());
    kc::def(m, "get_results_summary", &get_results_summary, py::arg("path"));
    kc::def(m, "reset_global_tarpo", &reset_global_tarpo);
    kc::def(m, "init_runtime", &init_runtime, py::arg("runtime"), py::arg("jobfile") = py::none());
}
