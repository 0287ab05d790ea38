// The testbed plugin: loads the testbed named on the command line into the job
// and draws its topology graph after the job when the grapher is installed.
#include "kovra_core.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const kc::Logger logger("kovra.tarpo.plugins.testbed");

const char *const SOURCE_PREFIX = "source:";
const char *const STATIC_COPY = "testbed.static.yaml";

py::object os_path(const char *fn) { return kc::import("os.path", fn); }

// ---------------------------------------------------------------- TestbedPlugin

py::object configure_parser(py::object cls, py::object parser, py::object legacy_cli) {
    std::vector<kc::Option> options = {
        {"Testbed", "-testbed_file", "-t --testbed-file", "testbed_file",
         py::dict("action"_a = "store", "metavar"_a = ""), "Specify testbed file location"},
    };
    py::dict groups = kc::register_options(parser, kc::truth(legacy_cli), options);
    return groups["Testbed"];
}

// A local file must be there and readable before anything is copied or loaded.
void check_local_file(py::handle value) {
    py::object os = kc::import("os");
    if (!kc::truth(os_path("exists")(value)))
        kc::raise(PyExc_FileNotFoundError,
                  kc::percent("the provided testbed file %s does not exist", py::make_tuple(value)));
    if (!kc::truth(os.attr("access")(value, os.attr("R_OK"))))
        kc::raise(PyExc_PermissionError,
                  kc::percent("the provided testbed file %s is not readable", py::make_tuple(value)));
}

void dump_raw_config(py::handle testbed, py::handle path) {
    py::object stream = kc::import("builtins", "open")(path, "w");
    kc::try_finally([&] { kc::import("yaml", "dump")(testbed.attr("raw_config"), stream); },
                    [&] { stream.attr("close")(); });
}

void pre_job(py::object self, py::object job) {
    py::object runtime = self.attr("runtime");
    py::object value = runtime.attr("args").attr("testbed_file");
    if (!kc::truth(value)) {
        runtime.attr("job").attr("testbed") = py::none();
        return;
    }
    logger.debug("Verifying testbed file...");
    py::object loader = kc::import("kovra.topology", "loader");

    if (kc::truth(value.attr("startswith")(SOURCE_PREFIX))) {
        py::object name = value.attr("replace")(SOURCE_PREFIX, "");
        logger.debug("Using testbed loader '%s'.", name);
        runtime.attr("job").attr("testbed") = loader.attr("load")("source"_a = name);
        return;
    }

    py::object copy = os_path("join")(runtime.attr("directory"), STATIC_COPY);
    if (!kc::truth(value.attr("startswith")("http"))) {
        check_local_file(value);
        kc::import("shutil", "copyfile")(value, copy);
    }
    py::object job_ = runtime.attr("job");
    job_.attr("testbed") = loader.attr("load")(value);
    job_.attr("testbed_file") = value;
    // A network testbed has no file to copy: its configuration is written instead.
    if (!kc::truth(os_path("isfile")(copy))) dump_raw_config(job_.attr("testbed"), copy);
}

bool grapher_available() {
    return kc::truth(kc::import("kovra.tarpo.plugins.testbed").attr("grapher_available"));
}

void post_job(py::object self, py::object job) {
    if (!grapher_available()) return;
    try {
        py::object runtime = self.attr("runtime");
        py::object testbed = runtime.attr("job").attr("testbed");
        if (kc::truth(testbed)) {
            py::object grapher = kc::import("voveviziduz", "TopologyGrapher")(
                testbed, "save_dir"_a = runtime.attr("directory"), "clean_dot"_a = true,
                "file_format"_a = "pdf");
            grapher.attr("topo_grapher")();
        }
    } catch (py::error_already_set &e) {
        if (!kc::is_ordinary(e)) throw;
        logger.warning("The grapher has failed, if any files are created, they are corrupted");
    }
}

// Fixed once at import: only a failed import switches the graphs off.
bool import_grapher() {
    try {
        kc::import("voveviziduz", "TopologyGrapher");
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return false;
    }
}

} // namespace

PYBIND11_MODULE(testbed, m) {
    m.attr("logger") = logger.get();
    m.attr("grapher_available") = py::bool_(import_grapher());

    kc::ClassBuilder(m, "TestbedPlugin", {kc::import("kovra.tarpo.plugins.bases", "BasePlugin")})
        .doc("Loads the provided testbed YAML file into kovra.topology.Testbed objects and makes\n"
             "them available as test-script parameters in task processes.")
        .classmethod("configure_parser", "(cls, parser, legacy_cli=True)", &configure_parser,
                     py::arg("cls"), py::arg("parser"), py::arg("legacy_cli") = py::bool_(true))
        .method("pre_job", "(self, job)", &pre_job, py::arg("self"), py::arg("job"))
        .method("post_job", "(self, job)", &post_job, py::arg("self"), py::arg("job"))
        .finish();
}
