// The points of a run at which plugins act, and the scopes they belong to.
#include "kovra_core.hpp"

namespace py = pybind11;

namespace {

// Defines two Python enums and derives the facts about a stage from its text value. The part
// before the underscore tells whether the stage comes before or after, and the part behind it
// names a Scope member, so a new stage has to keep that form. Module initialisation stores the
// Scope class in scope_cls, which the scope property reads later.
const kc::Module mod("kovra.tarpo.plugins.stages", {kc::infra_marker()});
kc::ClassRef scope_cls;

py::object value_of(py::handle stage) { return stage.attr("value"); }

bool is_pre(py::object self) { return kc::truth(value_of(self).attr("startswith")("pre")); }
bool is_post(py::object self) { return kc::truth(value_of(self).attr("startswith")("post")); }

// "pre_task" -> Scope.task
py::object scope(py::object self) {
    // Calling the enum class looks a member up by value, so a suffix that is no Scope value raises
    // ValueError.
    return scope_cls.get()(value_of(self).attr("rsplit")("_", 1)[py::int_(-1)]);
}

// "pre_task" <-> "post_task"
py::object counterpart(py::object self) {
    py::object v = value_of(self);
    py::object other = is_pre(self) ? v.attr("replace")("pre", "post") : v.attr("replace")("post", "pre");
    // Using the type of self yields a member of the same enum.
    return py::type::of(self)(other);
}

}  // namespace

PYBIND11_MODULE(stages, m) {
    mod.init(m);
    kc::enum_builder(m, "Scope", {{"job", py::str("job")}, {"task", py::str("task")}}).finish(&scope_cls);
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
