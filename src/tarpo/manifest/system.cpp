// The manifest launcher's main under this module's own path.
#include "kovra_core.hpp"

PYBIND11_MODULE(system, m) {
    pybind11::str package = pybind11::str(m.attr("__name__")).attr("rpartition")(".")[pybind11::int_(0)];
    m.attr("main") = kc::import("importlib", "import_module")(".quarn", package).attr("main");
}
