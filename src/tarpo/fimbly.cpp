// Test support: a runner-free runtime with default options, the package-level
// runtime reset, and file and result checks for the package's own tests.
#include "kovra_core.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const char *const MODULE = "kovra.tarpo.fimbly";

// Module attributes are read at the time of use, so a test may replace them.
py::object mod(const char *name) { return kc::import(MODULE, name); }

py::object builtin(const char *name) { return kc::import("builtins", name); }

// with open(path) as f: return f.read()
py::object read_text(py::handle path) {
    py::object stream = builtin("open")(path, "r");
    py::object content;
    kc::try_finally([&] { content = stream.attr("read")(); }, [&] { stream.attr("close")(); });
    return content;
}

// ---------------------------------------------------------------- runtime preparation

py::dict default_options(py::object jobfile) {
    py::object none = py::none();
    py::dict d;
    for (const char *dest : {"archive_dir", "archive_name", "branch", "product", "component",
                             "feature", "owner", "suite_name", "test_suite", "label",
                             "clean_devices", "clean_files"})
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
    d["rerun_condition"] = py::make_tuple("FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED");
    d["rerun_condition"] = py::list(d["rerun_condition"]);
    d["rerun_file"] = none;
    d["rerun_tasks"] = py::list();
    d["calbo_dir"] = none;
    d["subject"] = none;
    d["submitter"] = mod("getpass").attr("getuser")();
    d["testbed_file"] = none;
    d["to_addrs"] = none;
    d["grelt"] = false;
    return d;
}

void init_runtime(py::object runtime, py::object jobfile) {
    py::object namespace_ = runtime.attr("args").attr("__dict__");
    namespace_.attr("update")(default_options(jobfile));
    runtime.attr("synchro") = mod("multiprocessing").attr("Manager")();
    py::object report = mod("mock").attr("Mock")();
    runtime.attr("mail_report") = report;
    report.attr("contents") = mod("OrderableDict")();
}

void reset_global_tarpo() {
    py::object modules = mod("sys").attr("modules");
    py::object runtime = modules["kovra.tarpo.main"].attr("TarpoRuntime")();
    py::object package = modules["kovra.tarpo"];
    package.attr("runtime") = runtime;
    package.attr("Task") = runtime.attr("tasks").attr("Task");
    package.attr("run") = runtime.attr("tasks").attr("run");
}

// ---------------------------------------------------------------- file checks

bool file_contains_str(py::object file, py::object text) {
    return read_text(file).contains(text);
}

bool file_contains_regex(py::object file, py::object regex, py::object n_times) {
    py::object content = read_text(file);
    py::object pattern = kc::percent("%s", py::make_tuple(regex));
    py::object matches = mod("re").attr("findall")(pattern, content);
    if (n_times.equal(py::str("unlimited"))) return py::len(matches) > 0;
    return py::int_(py::len(matches)).equal(n_times);
}

void empty_dir(py::object path) {
    py::object os = mod("os");
    py::object join = os.attr("path").attr("join");
    for (py::handle name : os.attr("listdir")(path)) {
        py::object entry = join(path, name);
        try {
            if (kc::truth(os.attr("path").attr("isfile")(entry))) os.attr("unlink")(entry);
        } catch (py::error_already_set &e) {
            if (!kc::is_ordinary(e)) throw;
            builtin("print")(e.value());
        }
    }
}

void copytree(py::object src, py::object dst, py::object symlinks, py::object ignore) {
    py::object os = mod("os");
    py::object path = os.attr("path");
    if (!kc::truth(path.attr("exists")(dst))) os.attr("makedirs")(dst);
    for (py::handle name : os.attr("listdir")(src)) {
        py::object source = path.attr("join")(src, name);
        py::object target = path.attr("join")(dst, name);
        if (kc::truth(path.attr("isdir")(source)))
            mod("copytree")(source, target, symlinks, ignore);
        else
            mod("shutil").attr("copy2")(source, target);
    }
}

const char *const COUNTERS[] = {"passed", "aborted", "passx",   "failed",   "blocked",
                                "skipped", "errored", "unknown", "never_ran"};

py::dict get_results_summary(py::object path) {
    py::object os = mod("os");
    if (mod("sys").attr("flags").attr("optimize").cast<int>() == 0 &&
        !kc::truth(os.attr("access")(path, os.attr("R_OK"))))
        kc::raise_instance(builtin("AssertionError")());
    py::object root = mod("ET").attr("parse")(path).attr("getroot")();
    py::dict counters;
    for (const char *key : COUNTERS) counters[key] = 0;
    for (py::handle child : root) {
        py::object tag = child.attr("tag");
        if (counters.contains(tag)) counters[tag] = builtin("int")(child.attr("text"));
    }
    return counters;
}

} // namespace

PYBIND11_MODULE(fimbly, m) {
    m.attr("getpass") = kc::import("getpass");
    py::object mp = kc::import("multiprocessing");
    m.attr("mp") = mp;
    kc::import("multiprocessing.util");
    m.attr("multiprocessing") = mp;
    mp.attr("util").attr("abstract_sockets_supported") = false;
    m.attr("multiprocessing") = mp.attr("get_context")("fork");
    for (const char *name : {"os", "shutil", "subprocess", "glob", "zipfile"})
        m.attr(name) = kc::import(name);
    m.attr("datetime") = kc::import("datetime", "datetime");
    m.attr("ET") = kc::import("xml.etree.ElementTree");
    m.attr("re") = kc::import("re");
    m.attr("sys") = kc::import("sys");
    m.attr("mock") = kc::import("unittest.mock");
    m.attr("OrderableDict") = kc::import("kovra.datastructures", "OrderableDict");

    kc::def(m, "file_contains_str", "(_file, _str)", &file_contains_str, py::arg("_file"),
            py::arg("_str"));
    kc::def(m, "file_contains_regex", "(_file, _regex, n_times='unlimited')",
            &file_contains_regex, py::arg("_file"), py::arg("_regex"),
            py::arg("n_times") = "unlimited");
    kc::def(m, "empty_dir", "(path)", &empty_dir, py::arg("path"));
    kc::def(m, "copytree", "(src, dst, symlinks=False, ignore=None)", &copytree, py::arg("src"),
            py::arg("dst"), py::arg("symlinks") = false, py::arg("ignore") = py::none());
    kc::def(m, "get_results_summary", "(path)", &get_results_summary, py::arg("path"));
    kc::def(m, "reset_global_tarpo", "()", &reset_global_tarpo);
    kc::def(m, "init_runtime", "(runtime, jobfile=None)", &init_runtime, py::arg("runtime"),
            py::arg("jobfile") = py::none());
}
