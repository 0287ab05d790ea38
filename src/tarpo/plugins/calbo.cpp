// Run-directory plugins: a link named after the job beside the run-information
// directory, and its "taskresults" scratch directory, for the length of the job.
#include "kovra_core.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const kc::Module mod("kovra.tarpo.plugins.calbo", {
                                                      kc::logger_here(),
                                                      {"makedirs", "kovra.tarpo.utils:makedirs"},
                                                      {"shutil", "shutil"},
                                                      {"os", "os"},
                                                  });
const kc::Logger &log = mod.logger;

const char *const TASKRESULTS = "taskresults";

py::object os_fn(const char *fn) { return mod.get("os").attr(fn); }
py::object os_path(const char *fn) { return mod.get("os").attr("path").attr(fn); }

py::object calbo_dir(py::handle self) { return self.attr("runtime").attr("calbo").attr("calbo_dir"); }

// Runs `body`; an ordinary error ends in three debug records (what failed,
// the traceback, and that the job goes on) instead of failing the hook.
void not_a_big_deal(const char *what, const std::function<void()> &body) {
    kc::try_except(body, [what](const py::error_already_set &e) {
        log.debug(what);
        log.debug(kc::format_exception(e));
        log.debug("Not a big deal...");
    });
}

// ---------------------------------------------------------------- link place

// The directory text without its trailing separators; the root stays the root.
py::object without_trailing_sep(py::handle directory) {
    py::object text = py::str(directory);
    py::object stripped = text.attr("rstrip")("/");
    return kc::truth(stripped) ? stripped : text;
}

// The part of `path` up to its last separator, without trailing separators
// unless it is all separators; empty when `path` has none.
py::object parent_of(py::handle path) {
    py::object text = py::reinterpret_borrow<py::object>(path);
    Py_ssize_t cut = text.attr("rfind")("/").cast<Py_ssize_t>();
    if (cut < 0) return py::str("");
    return without_trailing_sep(kc::slice(text, 0, cut + 1));
}

py::object link_path(py::handle parent, py::handle name) {
    if (!kc::truth(parent)) return py::str(name);
    return os_path("join")(parent, name);
}

// An absolute directory is linked as it is; a relative one by its path from
// the link's own directory, so the link resolves wherever the run was started.
py::object link_target(py::handle directory, py::handle stripped, py::handle parent) {
    if (kc::truth(os_path("isabs")(directory))) return py::reinterpret_borrow<py::object>(directory);
    return os_path("relpath")(stripped, kc::truth(parent) ? parent : py::str("."));
}

// ---------------------------------------------------------------- CalboSymlinkPlugin

void symlink_pre_job(py::object self, py::object job) {
    py::object directory = calbo_dir(self);
    py::object stripped = without_trailing_sep(directory);
    py::object parent = parent_of(stripped);
    py::object link = link_path(parent, job.attr("name"));
    self.attr("calbo_symlink") = link;

    not_a_big_deal("Caught error creating calbo symlink:", [&] {
        if (kc::truth(os_path("islink")(link))) os_fn("unlink")(link);
        os_fn("symlink")(link_target(calbo_dir(self), stripped, parent), link);
    });
}

void symlink_post_job(py::object self) {
    not_a_big_deal("Caught error removing calbo symlink:", [&] {
        py::object link = self.attr("calbo_symlink");
        if (kc::truth(os_path("islink")(link))) os_fn("unlink")(link);
    });
}

// ---------------------------------------------------------------- TaskResultsPlugin

void results_pre_job(py::object self, py::object job) { mod.get("makedirs")(calbo_dir(self), TASKRESULTS); }

// A "taskresults" link goes by itself: nothing it points at is touched.
void results_post_job(py::object self, py::object job) {
    py::object scratch = os_path("join")(calbo_dir(self), TASKRESULTS);
    if (kc::truth(os_path("islink")(scratch)))
        os_fn("unlink")(scratch);
    else if (kc::truth(os_path("isdir")(scratch)))
        mod.get("shutil").attr("rmtree")(scratch);
}

}  // namespace

PYBIND11_MODULE(calbo, m) {
    mod.init(m);
    kc::plugin_class(m, "CalboSymlinkPlugin")
        .doc(
            "Links the job's name to its run-information directory for the length of the job,\n"
            "for example basic_example -> basic_example.2015Aug31_10:47:31")
        .hook(kc::Stage::pre_job, &symlink_pre_job, py::arg("job"))
        .hook(kc::Stage::post_job, &symlink_post_job)
        .finish();

    kc::plugin_class(m, "TaskResultsPlugin")
        .doc(
            "Makes the \"taskresults\" directory in the run-information directory before the job\n"
            "and removes it after the job.")
        .hook(kc::Stage::pre_job, &results_pre_job, py::arg("job"))
        .hook(kc::Stage::post_job, &results_post_job, py::arg("job"))
        .finish();
}
