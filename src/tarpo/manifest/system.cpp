// The manifest launcher's main under this module's own path.
#include "kovra_core.hpp"

namespace {

const kc::Module mod("kovra.tarpo.manifest.system", {
                                                        {"main", "kovra.tarpo.manifest.quarn:main"},
                                                    });

}  // namespace

PYBIND11_MODULE(system, m) { mod.init(m); }
