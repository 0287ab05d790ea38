// A small module built only for the tests: it uses each part of the toolkit
// the way the system's modules do.
#include "kovra_core.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const kc::Module mod("toolkit_demo", {
                                         kc::logger_here(),
                                         {"Base", "toolkit_base:Base"},
                                         {"sep", "os:sep"},
                                         kc::fresh("current", "toolkit_base:current"),
                                         kc::optional("absent", "toolkit_no_such_module:thing", "HAS_ABSENT"),
                                         kc::optional("present", "toolkit_base:Meta", "HAS_PRESENT"),
                                     });
const kc::Logger &log = mod.logger;
kc::ClassRef widget_cls;

void widget_init(py::object self, py::object runtime, py::object name) {
    widget_cls.super(self).attr("__init__")(runtime);
    self.attr("name") = kc::truth(name) ? name : py::str("widget");
    self.attr("calls") = py::list();
}

py::object pre_job(py::object self, py::object job, py::object reporter) {
    self.attr("calls").attr("append")(py::make_tuple(job, reporter));
    return py::none();
}

py::object describe(py::object self) {
    return kc::percent("%s:%r",
                       py::make_tuple(self.attr("name"), kc::getattr_or(self, "missing", py::str("-"))));
}

py::object make(py::object cls, py::object runtime) { return cls(runtime, "made"); }

int twice(int x) { return 2 * x; }

py::object gather(py::object first, py::args rest, py::object sep, py::kwargs extra) {
    return py::make_tuple(first, rest, sep, extra);
}

// Runs body() inside try/finally with cleanup(); both are Python callables.
void guarded(py::object body, py::object cleanup) {
    kc::try_finally([&] { body(); }, [&] { cleanup(); });
}

// Catches an ordinary error, logs it with its traceback and returns its text;
// interrupts and exit requests pass.
py::object swallow(py::object body) {
    return kc::try_except(
        [&] {
            body();
            return py::object(py::str(""));
        },
        [&](const py::error_already_set &e) {
            log.exception("caught %s", kc::str(e.value()));
            return py::object(kc::format_exception(e));
        });
}

// Only a KeyError is absorbed (re-raised from the handler when asked).
py::object lookup(py::object mapping, py::object key, bool reraise) {
    return kc::try_except(
        {PyExc_KeyError}, [&] { return py::object(mapping[key]); },
        [&](const py::error_already_set &) -> py::object {
            if (reraise) throw;
            return py::none();
        });
}

// Logs the error of body() at `level` with its traceback, outside any handler.
void log_failure(py::object body, const char *level) {
    try {
        body();
    } catch (py::error_already_set &e) {
        log.with_traceback(level, e, "failed: %s", kc::str(e.value()));
    }
}

// Logs and raises with a text built from `name`, which may be any Python text.
void refuse(py::object name) {
    log.warning(kc::percent("refusing %s", py::make_tuple(name)));
    kc::raise(PyExc_ValueError, kc::percent("bad name: %s", py::make_tuple(name)));
}

py::object texts(py::object obj) { return py::make_tuple(kc::str(obj), kc::repr(obj)); }

// (a == b, b in a, a[1:], a[:-1], a[1:2], a += b), in that order.
py::object operators(py::object a, py::object b) {
    py::list out;
    out.append(kc::equals(a, b));
    out.append(kc::contains(a, b));
    out.append(kc::slice(a, 1));
    out.append(kc::slice(a, {}, -1));
    out.append(kc::slice(a, 1, 2));
    out.append(kc::iadd(a, b));
    return py::tuple(out);
}

// Runs body() with SIGUSR1 blocked, then after() with the mask from before.
void masked(py::object body, py::object after) {
    kc::SignalMask held({SIGUSR1});
    body();
    held.restore();
    after();
}

// The two ends of a new pipe, handed on to the caller.
py::tuple pipe_ends() {
    kc::Pipe pipe = kc::make_pipe();
    return py::make_tuple(pipe.read.release(), pipe.write.release());
}

std::vector<kc::Option> demo_options() {
    return {
        {"Demo", "jobfile", "jobfile", "jobfile", py::dict("type"_a = kc::import("builtins", "str")),
         "the job file"},
        {"Demo", "-demo_uid", "--demo-uid", "demo_uid", py::dict("default"_a = py::none()),
         "uid of the demo"},
        {"Demo", "-demo_flag", "--demo-flag", "demo_flag", py::dict("action"_a = "store_true"),
         "a flag (%(default)s)"},
        {"Other", "-testbed_file", "--testbed-file -t", "testbed_file", py::dict(), ""},
        {"Other", "-legacy_only", "", "legacy_only", py::dict(), ""},
    };
}

}  // namespace

PYBIND11_MODULE(toolkit_demo, m) {
    mod.init(m);
    kc::ClassBuilder(m, "Widget", {mod.get("Base")}, kc::import("toolkit_base", "Meta"))
        .method("__init__", &widget_init, py::arg("runtime"), py::arg("name") = py::none())
        .method("pre_job", &pre_job, py::arg("job"), py::arg("reporter"))
        .method("describe", &describe)
        .classmethod("make", &make, py::arg("runtime"))
        .configure_parser(&demo_options, kc::Returns::group)
        .staticmethod("twice", &twice, py::arg("x"))
        .staticmethod("gather", &gather, py::arg("first"), py::arg("sep") = "-")
        .property("upper", [](py::object self) { return kc::str(self.attr("name")) + py::str("!"); })
        .attr("KIND", py::str("demo"))
        .finish(&widget_cls);

    kc::enum_builder(m, "Colour", {{"red", py::str("red")}, {"blue", py::str("blue")}})
        .property("loud", [](py::object self) { return kc::str(self.attr("value")) + py::str("!"); })
        .finish();

    kc::def(m, "guarded", &guarded, py::arg("body"), py::arg("cleanup"));
    kc::def(m, "swallow", &swallow, py::arg("body"));
    kc::def(m, "lookup", &lookup, py::arg("mapping"), py::arg("key"), py::kw_only(),
            py::arg("reraise") = false);
    kc::def(m, "log_failure", &log_failure, py::arg("body"), py::arg("level"));
    kc::def(m, "refuse", &refuse, py::arg("name"));
    kc::def(m, "texts", &texts, py::arg("obj"));
    kc::def(m, "operators", &operators, py::arg("a"), py::arg("b"));
    kc::def(m, "current", [] { return mod.get("current"); });
    kc::def(m, "masked", &masked, py::arg("body"), py::arg("after"));
    kc::def(m, "pipe_ends", &pipe_ends);
    kc::def(
        m, "close_fd", [](int fd) { kc::Fd(fd).close(); }, py::arg("fd"));
    kc::def(m, "dispatch_params", &kc::dispatch_params, py::arg("func"));
    // A text made by hand that says more than dispatch takes.
    {
        py::options opts;
        opts.disable_function_signatures();
        std::string drifting = kc::text_signature("drifting", "(a, b=1)", "");
        m.attr("drifting") = py::cpp_function([](py::object a) { return a; }, py::name("drifting"),
                                              py::doc(drifting.c_str()), py::arg("a"));
    }
    kc::def(
        m, "attr_or",
        [](py::object obj, const char *name, py::object dflt) { return kc::getattr_or(obj, name, dflt); },
        py::arg("obj"), py::arg("name"), py::arg("default"));
}
