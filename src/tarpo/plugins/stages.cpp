// The points of a run at which plugins act, and the scopes they belong to.
#include "kovra_core.hpp"

namespace py = pybind11;

namespace {

kc::ClassRef scope_cls;

std::string value_of(py::handle stage) { return kc::str(stage.attr("value")); }

bool starts_with(const std::string &s, const char *prefix) {
    return s.rfind(prefix, 0) == 0;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

bool is_pre(py::object self) { return starts_with(value_of(self), "pre"); }
bool is_post(py::object self) { return starts_with(value_of(self), "post"); }

py::object scope(py::object self) {
    std::string v = value_of(self);
    return scope_cls.get()(v.substr(v.rfind('_') + 1));
}

py::object counterpart(py::object self) {
    std::string v = value_of(self);
    std::string other = is_pre(self) ? replace_all(v, "pre", "post") : replace_all(v, "post", "pre");
    return py::type::of(self)(other);
}

} // namespace

PYBIND11_MODULE(stages, m) {
    kc::mark_infra(m);
    kc::enum_builder(m, "Scope", {{"job", py::str("job")}, {"task", py::str("task")}})
        .finish(&scope_cls);
    kc::enum_builder(m, "PluginStage",
                     {{"pre_job", py::str("pre_job")},
                      {"post_job", py::str("post_job")},
                      {"pre_task", py::str("pre_task")},
                      {"post_task", py::str("post_task")}})
        .property("is_pre", &is_pre)
        .property("is_post", &is_post)
        .property("scope", &scope)
        .property("counterpart", &counterpart)
        .finish();
}
