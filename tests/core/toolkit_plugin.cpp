// A plugin built with the plugin builder, for the tests: each hook appends a
// line naming itself to the file given by its option, so a whole run shows
// which hooks ran with what.
#include "kovra_core.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const kc::Module mod("toolkit_plugin", {{"path_join", "os.path:join"}});

void note(py::object self, py::object text) {
    py::object path = self.attr("runtime").attr("args").attr("toolkit_plugin_log");
    if (path.is_none()) return;
    py::object stream = kc::import("builtins", "open")(path, "a");
    stream.attr("write")(text + py::str("\n"));
    stream.attr("close")();
}

void pre_job(py::object self, py::object job) { note(self, kc::percent("pre_job %s", job.attr("name"))); }
void post_job(py::object self, py::object job, py::object reporter) {
    note(self, kc::percent("post_job %s %s", py::make_tuple(job.attr("name"), kc::truth(reporter))));
}
void pre_task(py::object self, py::object task) {
    note(self, kc::percent("pre_task %s", task.attr("taskid")));
}
void post_task(py::object self, py::object job, py::object task) {
    note(self, kc::percent("post_task %s %s", py::make_tuple(job.attr("name"), task.attr("taskid"))));
}

std::vector<kc::Option> options() {
    return {{"Toolkit Plugin", "-toolkit_plugin_log", "--toolkit-plugin-log", "toolkit_plugin_log",
             py::dict("default"_a = py::none(), "metavar"_a = ""), "file the hooks note themselves in"}};
}

// Rows of the base class's group land in the group its configure_parser returned.
std::vector<kc::Option> run_information_options() {
    return {{"Run Information", "-keep_days", "--keep-days", "keep_days",
             py::dict("type"_a = kc::import("builtins", "int"), "default"_a = 7), "days the run is kept"}};
}

}  // namespace

PYBIND11_MODULE(toolkit_plugin, m) {
    mod.init(m);
    kc::plugin_class(m, "NotingPlugin")
        .configure_parser(&options, kc::Returns::parser)
        .hook(kc::Stage::pre_job, &pre_job, py::arg("job"))
        .hook(kc::Stage::post_job, &post_job, py::arg("job"), py::arg("reporter"))
        .hook(kc::Stage::pre_task, &pre_task, py::arg("task"))
        .hook(kc::Stage::post_task, &post_task, py::arg("job"), py::arg("task"))
        .finish();
    kc::calbo_class(m, "KeptCalbo").configure_parser(&run_information_options, kc::Returns::base).finish();
}
