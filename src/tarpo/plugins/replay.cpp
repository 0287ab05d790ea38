// The replay plugin: copies the request item and the meta fields of the
// runner's environment into extra fields of the job's test-suite report.
#include "kovra_core.hpp"

#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const char *const MODULE = "kovra.tarpo.plugins.replay";
const kc::Logger logger(MODULE);

const char *const REQUEST_MARKER = "_REQUEST_ITEM_ID";
// meta entry -> report field, in the order they are sent
const std::vector<std::pair<const char *, const char *>> META_FIELDS = {
    {"ssr_sanity", "suite_id"}, {"ssr_source_id", "source_id"}, {"instance_url", "instance_url"}};

kc::ClassRef plugin_cls;

// Outside names stand in the module and are read back at each use.
py::object global(const char *name) { return py::module_::import(MODULE).attr(name); }

// request_id and backend from the first variable, in environment order, whose name holds the marker.
void add_request(py::dict &data, py::handle environ) {
    py::str marker(REQUEST_MARKER);
    for (auto name : environ) {
        if (!kc::truth(name.attr("__contains__")(marker))) continue;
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
    py::object environ = kc::import("os", "environ");
    add_request(data, environ);
    py::object meta = environ.attr("get")("meta");
    if (kc::truth(meta)) {
        py::object meta_dict;
        try {
            meta_dict = global("load_dict_from_kv_string")(meta);
        } catch (py::error_already_set &e) {
            if (!kc::is_ordinary(e)) throw;
            kc::Handling h(e);
            logger.exception(py::str("Could not load meta from ") + py::str(meta));
            return;
        }
        for (const auto &field : META_FIELDS) {
            py::object value = meta_dict.attr("get")(field.first);
            if (kc::truth(value)) data[field.second] = value;
        }
    }
    reporter.attr("client").attr("add_testsuite_extra")(**data);
}

} // namespace

PYBIND11_MODULE(replay, m) {
    m.attr("logger") = logger.get();
    m.attr("load_dict_from_kv_string") = kc::import("kovra.utils.dicts", "load_dict_from_kv_string");

    kc::ClassBuilder(m, "ReplayPlugin", {kc::import("kovra.tarpo.plugins.bases", "BasePlugin")})
        .doc("Replay metadata: the request item and meta fields of the environment, added to the "
             "job's test-suite report.")
        .method("post_job", "(self, job, reporter)", &post_job, py::arg("self"), py::arg("job"),
                py::arg("reporter"))
        .finish(&plugin_cls);
}
