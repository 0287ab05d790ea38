// Run-directory plugins: a link named after the job beside the run-information
// directory, and its "taskresults" scratch directory, for the length of the job.
#include "kovra_core.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const kc::Logger logger("kovra.tarpo.plugins.calbo");

const char *const TASKRESULTS = "taskresults";

py::object os_fn(const char *fn) { return kc::import("os", fn); }
py::object os_path(const char *fn) { return kc::import("os.path", fn); }

py::object calbo_dir(py::handle self) {
    return self.attr("runtime").attr("calbo").attr("calbo_dir");
}

// Three debug records: what failed, the traceback, and that the job goes on.
void log_not_a_big_deal(const char *what, const py::error_already_set &e) {
    logger.debug(what);
    py::object tb = e.trace() ? e.trace() : py::none();
    logger.debug(py::str("").attr("join")(
        kc::import("traceback", "format_exception")(e.type(), e.value(), tb)));
    logger.debug("Not a big deal...");
}

// Runs `body`; an ordinary error ends in the three debug records.
void not_a_big_deal(const char *what, const std::function<void()> &body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        if (!kc::is_ordinary(e)) throw;
        kc::Handling h(e);
        log_not_a_big_deal(what, e);
    }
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
    py::ssize_t cut = text.attr("rfind")("/").cast<py::ssize_t>();
    if (cut < 0) return py::str("");
    return without_trailing_sep(text[py::slice(0, cut + 1, 1)]);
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

void results_pre_job(py::object self, py::object job) {
    kc::import("kovra.tarpo.utils", "makedirs")(calbo_dir(self), TASKRESULTS);
}

// A "taskresults" link goes by itself: nothing it points at is touched.
void results_post_job(py::object self, py::object job) {
    py::object scratch = os_path("join")(calbo_dir(self), TASKRESULTS);
    if (kc::truth(os_path("islink")(scratch)))
        os_fn("unlink")(scratch);
    else if (kc::truth(os_path("isdir")(scratch)))
        kc::import("shutil", "rmtree")(scratch);
}

} // namespace

PYBIND11_MODULE(calbo, m) {
    m.attr("logger") = logger.get();
    py::object base = kc::import("kovra.tarpo.plugins.bases", "BasePlugin");

    kc::ClassBuilder(m, "CalboSymlinkPlugin", {base})
        .doc("Links the job's name to its run-information directory for the length of the job,\n"
             "for example basic_example -> basic_example.2015Aug31_10:47:31")
        .method("pre_job", "(self, job)", &symlink_pre_job, py::arg("self"), py::arg("job"))
        .method("post_job", "(self)", &symlink_post_job, py::arg("self"))
        .finish();

    kc::ClassBuilder(m, "TaskResultsPlugin", {base})
        .doc("Makes the \"taskresults\" directory in the run-information directory before the job\n"
             "and removes it after the job.")
        .method("pre_job", "(self, job)", &results_pre_job, py::arg("self"), py::arg("job"))
        .method("post_job", "(self, job)", &results_post_job, py::arg("self"), py::arg("job"))
        .finish();
}
