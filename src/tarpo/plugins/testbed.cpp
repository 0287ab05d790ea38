// The testbed plugin: loads the testbed named on the command line into the job
// and draws its topology graph after the job when the grapher is installed.
#include "kovra_core.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Resolves the --testbed-file value into runtime.job.testbed before the job and leaves a static
// copy of the configuration in the run directory for a file or network testbed. pre_job handles an
// absent value, a "source:" loader name, a network address and a local path, each in its own way.
// post_job later reads the same job.testbed and passes it to the grapher, so it depends on what
// pre_job stored.
const kc::Module mod("kovra.tarpo.plugins.testbed",
                     {
                         kc::logger_here(),
                         {"loader", "kovra.topology:loader"},
                         kc::optional("TopologyGrapher", "voveviziduz:TopologyGrapher", "grapher_available"),
                         {"yaml", "yaml"},
                         {"shutil", "shutil"},
                         {"os", "os"},
                     });
const kc::Logger &log = mod.logger;

const char *const SOURCE_PREFIX = "source:";
const char *const STATIC_COPY = "testbed.static.yaml";

py::object os_path(const char *fn) { return mod.get("os").attr("path").attr(fn); }

// ---------------------------------------------------------------- TestbedPlugin

std::vector<kc::Option> options() {
    return {{"Testbed", "-testbed_file", "-t --testbed-file", "testbed_file",
             py::dict("action"_a = "store", "metavar"_a = ""), "Specify testbed file location"}};
}

// A local file must be there and readable before anything is copied or loaded.
void check_local_file(py::handle value) {
    py::object os = mod.get("os");
    // Existence is tested before access, because os.access also gives false for a missing path and
    // the user would then be told about permissions.
    if (!kc::truth(os_path("exists")(value)))
        kc::raise(PyExc_FileNotFoundError, kc::percent("the provided testbed file %s does not exist", value));
    if (!kc::truth(os.attr("access")(value, os.attr("R_OK"))))
        kc::raise(PyExc_PermissionError, kc::percent("the provided testbed file %s is not readable", value));
}

void dump_raw_config(py::handle testbed, py::handle path) {
    py::object stream = kc::import("builtins", "open")(path, "w");
    // The stream is closed even when the YAML dump raises, and the error still reaches the caller.
    kc::try_finally([&] { mod.get("yaml").attr("dump")(testbed.attr("raw_config"), stream); },
                    [&] { stream.attr("close")(); });
}

void pre_job(py::object self, py::object job) {
    py::object runtime = self.attr("runtime");
    py::object value = runtime.attr("args").attr("testbed_file");
    if (!kc::truth(value)) {
        // An explicit None lets later readers of job.testbed, post_job among them, test the
        // attribute without it being missing.
        runtime.attr("job").attr("testbed") = py::none();
        return;
    }
    log.debug("Verifying testbed file...");
    py::object loader = mod.get("loader");

    if (kc::truth(value.attr("startswith")(SOURCE_PREFIX))) {
        // "source:lab" loads with source="lab". This branch returns early, so it writes no static
        // copy and does not set job.testbed_file.
        py::object name = value.attr("replace")(SOURCE_PREFIX, "");
        log.debug("Using testbed loader '%s'.", name);
        runtime.attr("job").attr("testbed") = loader.attr("load")("source"_a = name);
        return;
    }

    py::object copy = os_path("join")(runtime.attr("directory"), STATIC_COPY);
    if (!kc::truth(value.attr("startswith")("http"))) {
        check_local_file(value);
        mod.get("shutil").attr("copyfile")(value, copy);
    }
    py::object the_job = runtime.attr("job");
    // Loading uses the value as given and not the copy, so the loader sees the original location.
    // The copy was taken before this step, so it holds the file as it stood before loading.
    the_job.attr("testbed") = loader.attr("load")(value);
    the_job.attr("testbed_file") = value;
    // A network testbed has no file to copy: its configuration is written instead.
    if (!kc::truth(os_path("isfile")(copy))) dump_raw_config(the_job.attr("testbed"), copy);
}

void post_job(py::object self, py::object job) {
    // The flag belongs to the optional import of TopologyGrapher; without this test the lookup
    // below would depend on a package that may not be installed.
    if (!kc::truth(mod.get("grapher_available"))) return;
    kc::try_except(
        [&] {
            py::object runtime = self.attr("runtime");
            py::object testbed = runtime.attr("job").attr("testbed");
            // Leaves just the lambda; a job without a testbed has nothing to draw.
            if (!kc::truth(testbed)) return;
            mod.get("TopologyGrapher")(testbed, "save_dir"_a = runtime.attr("directory"),
                                       "clean_dot"_a = true, "file_format"_a = "pdf")
                .attr("topo_grapher")();
        },
        [](const py::error_already_set &) {
            // Drawing is an extra after the job, so a failure handled here becomes a warning and
            // does not turn into an error of the job.
            log.warning("The grapher has failed, if any files are created, they are corrupted");
        });
}

}  // namespace

PYBIND11_MODULE(testbed, m) {
    mod.init(m);
    kc::plugin_class(m, "TestbedPlugin")
        .doc(
            "TestbedPlugin\n\n"
            "Loads the provided testbed YAML file into kovra.topology.Testbed objects and makes\n"
            "them available as test-script parameters in task processes.")
        .configure_parser(&options, kc::Returns::group)
        .hook(kc::Stage::pre_job, &pre_job, py::arg("job"))
        .hook(kc::Stage::post_job, &post_job, py::arg("job"))
        .finish();
}
