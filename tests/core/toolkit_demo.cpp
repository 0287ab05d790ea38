// A small module built only for the tests: it uses each part of the toolkit
// the way the system's modules do.
#include "kovra_core.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

kc::ClassRef widget_cls;
const kc::Logger log("kovra.tarpo.toolkit_demo");

void widget_init(py::object self, py::object runtime, py::object name) {
    widget_cls.super(self).attr("__init__")(runtime);
    self.attr("name") = kc::truth(name) ? name : py::str("widget");
    self.attr("calls") = py::list();
}

py::object pre_job(py::object self, py::object job, py::object reporter) {
    self.attr("calls").attr("append")(py::make_tuple(job, reporter));
    return py::none();
}

std::string describe(py::object self) {
    return kc::str(self.attr("name")) + ":" + kc::repr(kc::getattr_or(self, "missing", py::str("-")));
}

py::object make(py::object cls, py::object runtime) { return cls(runtime, "made"); }

int twice(int x) { return 2 * x; }

// Runs body() inside try/finally with cleanup(); both are Python callables.
void guarded(py::object body, py::object cleanup) {
    kc::try_finally([&] { body(); }, [&] { cleanup(); });
}

// Catches an ordinary error, logs it with its traceback and returns its text;
// interrupts and exit requests pass.
std::string swallow(py::object body) {
    try {
        body();
        return "";
    } catch (py::error_already_set &e) {
        if (!kc::is_ordinary(e)) throw;
        kc::Handling h(e);
        log.exception("caught %s", kc::str(e.value()));
        return kc::format_exception(e);
    }
}

// Logs and raises with a text built from `name`, which may be any Python text.
void refuse(py::object name) {
    log.warning(kc::percent("refusing %s", py::make_tuple(name)));
    kc::raise(PyExc_ValueError, kc::percent("bad name: %s", py::make_tuple(name)));
}

py::object configure_parser(py::object cls, py::object parser, bool legacy_cli) {
    std::vector<kc::Option> opts = {
        {"Demo", "jobfile", "jobfile", "jobfile", py::dict("type"_a = kc::import("builtins", "str")), "the job file"},
        {"Demo", "-demo_uid", "--demo-uid", "demo_uid", py::dict("default"_a = py::none()),
         "uid of the demo"},
        {"Demo", "-demo_flag", "--demo-flag", "demo_flag", py::dict("action"_a = "store_true"),
         "a flag (%(default)s)"},
        {"Other", "-testbed_file", "--testbed-file -t", "testbed_file", py::dict(), ""},
        {"Other", "-legacy_only", "", "legacy_only", py::dict(), ""},
    };
    py::dict groups = kc::register_options(parser, legacy_cli, opts);
    return groups["Demo"];
}

} // namespace

PYBIND11_MODULE(toolkit_demo, m) {
    py::object base = kc::import("toolkit_base", "Base");
    py::object meta = kc::import("toolkit_base", "Meta");
    kc::ClassBuilder(m, "Widget", {base}, meta)
        .method("__init__", "(self, runtime, name=None)", &widget_init, py::arg("self"),
                py::arg("runtime"), py::arg("name") = py::none())
        .method("pre_job", "(self, job, reporter)", &pre_job, py::arg("self"), py::arg("job"),
                py::arg("reporter"))
        .method("describe", "(self)", &describe, py::arg("self"))
        .classmethod("make", "(cls, runtime)", &make, py::arg("cls"), py::arg("runtime"))
        .classmethod("configure_parser", "(cls, parser, legacy_cli=True)", &configure_parser,
                     py::arg("cls"), py::arg("parser"), py::arg("legacy_cli") = true)
        .staticmethod("twice", "(x)", &twice, py::arg("x"))
        .property("upper", [](py::object self) { return kc::str(self.attr("name")) + "!"; })
        .attr("KIND", py::str("demo"))
        .finish(&widget_cls);

    kc::enum_builder(m, "Colour", {{"red", py::str("red")}, {"blue", py::str("blue")}})
        .property("loud", [](py::object self) { return kc::str(self.attr("value")) + "!"; })
        .finish();

    kc::def(m, "guarded", "(body, cleanup)", &guarded, py::arg("body"), py::arg("cleanup"));
    kc::def(m, "swallow", "(body)", &swallow, py::arg("body"));
    kc::def(m, "refuse", "(name)", &refuse, py::arg("name"));
    kc::def(m, "attr_or", "(obj, name, default)",
            [](py::object obj, const char *name, py::object dflt) {
                return kc::getattr_or(obj, name, dflt);
            },
            py::arg("obj"), py::arg("name"), py::arg("default"));
}
