// A plugin whose hook names a parameter the plugin manager does not pass:
// importing this module fails.
#include "kovra_core.hpp"

namespace py = pybind11;

PYBIND11_MODULE(toolkit_badplugin, m) {
    kc::plugin_class(m, "MisspeltPlugin")
        .hook(
            kc::Stage::pre_task, [](py::object self, py::object job, py::object tsak) {}, py::arg("job"),
            py::arg("tsak"))
        .finish();
}
