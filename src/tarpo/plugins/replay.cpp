// The replay plugin: copies the request item and the meta fields of the
// runner's environment into extra fields of the job's test-suite report.
#include "kovra_core.hpp"

#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const kc::Module mod("kovra.tarpo.plugins.replay",
                     {
                         kc::logger_here(),
                         {"environ", "os:environ"},
                         {"load_dict_from_kv_string", "kovra.utils.dicts:load_dict_from_kv_string"},
                     });
const kc::Logger &logger = mod.logger;

const char *const REQUEST_MARKER = "_REQUEST_ITEM_ID";
// meta entry -> report field, in the order they are sent
const std::vector<std::pair<const char *, const char *>> META_FIELDS = {
    {"ssr_sanity", "suite_id"}, {"ssr_source_id", "source_id"}, {"instance_url", "instance_url"}};

// request_id and backend from the first variable, in environment order, whose
// name holds the marker.
void add_request(py::dict &data, py::handle environ) {
    py::str marker(REQUEST_MARKER);
    for (auto name : environ) {
        if (!kc::contains(name, marker)) continue;
        py::object item_id = environ[name];
        if (!kc::truth(item_id)) return;
        py::object backend = name.attr("replace")(marker, "").attr("lower")();
        data["request_id"] = item_id;
        if (kc::truth(backend)) data["backend"] = backend;
        return;
    }
}

void post_job(py::object self, py::object job, py::object reporter) {
    py::dict data;
    py::object environ = mod.get("environ");
    add_request(data, environ);
    py::object meta = environ.attr("get")("meta");
    if (kc::truth(meta)) {
        py::object meta_dict =
            kc::try_except([&] { return mod.get("load_dict_from_kv_string")(meta); },
                           [&](const py::error_already_set &) {
                               logger.exception(py::str("Could not load meta from ") + kc::str(meta));
                               return py::object();
                           });
        if (!meta_dict) return;  // nothing is sent
        for (const auto &field : META_FIELDS) {
            py::object value = meta_dict.attr("get")(field.first);
            if (kc::truth(value)) data[field.second] = value;
        }
    }
    reporter.attr("client").attr("add_testsuite_extra")(**data);
}

}  // namespace

PYBIND11_MODULE(replay, m) {
    mod.init(m);
    kc::plugin_class(m, "ReplayPlugin")
        .doc(
            "Replay metadata: the request item and meta fields of the environment, added to the job's "
            "test-suite report.")
        .hook(kc::Stage::post_job, &post_job, py::arg("job"), py::arg("reporter"))
        .finish();
}
