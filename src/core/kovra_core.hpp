// The toolkit every extension module of kovra.tarpo is written with.
//
// Most classes of the system derive from Python classes of the framework and
// some use a Python metaclass, which py::class_ cannot do. ClassBuilder makes
// such a class one line per member; the helpers below give C++ code the
// Python semantics it needs (truth, getattr with default, loggers, exception
// handling with context chaining, option tables).
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kc {

namespace py = pybind11;
using namespace pybind11::literals;

// ---------------------------------------------------------------- imports

// `import name` and optionally `from name import attr`.
py::object import(const char *module);
py::object import(const char *module, const char *attr);

// ---------------------------------------------------------------- errors

// Raise a Python exception of `type` with `message` (the exception leaves
// through pybind11 as error_already_set, so it chains like a Python raise).
[[noreturn]] void raise(PyObject *type, const std::string &message);
[[noreturn]] void raise(py::handle type, const std::string &message);
// The same with a Python text, which may hold undecodable bytes (surrogate
// escapes of paths and device output) that a UTF-8 std::string cannot.
[[noreturn]] void raise(PyObject *type, py::handle message);
// Raise a ready-made exception instance, optionally `from cause`.
[[noreturn]] void raise_instance(py::handle exc, py::handle cause = py::handle());

// True for errors of the ordinary error class (Exception); a keyboard
// interrupt or an exit request is not one.
bool is_ordinary(const py::error_already_set &e);

// While alive, `e` is the exception being handled: sys.exc_info() sees it,
// logger.exception() gets its traceback and an error raised meanwhile gets it
// as __context__, as inside a Python `except` block.
class Handling {
  public:
    explicit Handling(const py::error_already_set &e);
    explicit Handling(py::handle exc);
    ~Handling();
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

  private:
    PyObject *previous_;
};

// try/finally: `cleanup` runs whether `body` returns or raises; while a Python
// error leaves the body, the clean-up runs with that error being handled, and
// an error of the clean-up replaces it (chained).
void try_finally(const std::function<void()> &body, const std::function<void()> &cleanup);

// The traceback text of an error, as traceback.format_exception gives it.
std::string format_exception(const py::error_already_set &e);

// Give Ctrl-C and Python signal handlers their turn inside a native wait.
void check_signals();

// ---------------------------------------------------------------- semantics

inline bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// getattr(obj, name, dflt): only a missing attribute gives the default; any
// other error (a failing property, an unreachable proxy) propagates.
py::object getattr_or(py::handle obj, const char *name, py::handle dflt = py::none());
inline std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }
inline std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }
// isinstance against a Python class object.
inline bool isinstance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// "%"-formatting of a Python format text. The result stays a Python text:
// paths, ids and error texts may hold undecodable bytes.
inline py::str percent(const std::string &fmt, py::handle args) {
    return py::str(fmt).attr("__mod__")(args);
}

// ---------------------------------------------------------------- loggers

// The module logger `logging.getLogger(name)`, looked up on each use so no
// Python object outlives the interpreter.
class Logger {
  public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    py::object get() const;

    // Preformatted text (a C++ text or a Python one, see percent), or a
    // format text with %-arguments passed on to the logger (so handlers see
    // the arguments).
    template <typename M, typename... A> void debug(const M &msg, A &&...a) const {
        log("debug", msg, std::forward<A>(a)...);
    }
    template <typename M, typename... A> void info(const M &msg, A &&...a) const {
        log("info", msg, std::forward<A>(a)...);
    }
    template <typename M, typename... A> void warning(const M &msg, A &&...a) const {
        log("warning", msg, std::forward<A>(a)...);
    }
    template <typename M, typename... A> void error(const M &msg, A &&...a) const {
        log("error", msg, std::forward<A>(a)...);
    }
    // Error level with the traceback of the error being handled (see Handling).
    template <typename M, typename... A> void exception(const M &msg, A &&...a) const {
        log("exception", msg, std::forward<A>(a)...);
    }
    // Error level with the traceback of `e`.
    template <typename M, typename... A>
    void exception(const py::error_already_set &e, const M &msg, A &&...a) const {
        get().attr("error")(text(msg), std::forward<A>(a)..., "exc_info"_a = e.value());
    }

  private:
    static py::object text(const std::string &msg) { return py::str(msg); }
    static py::object text(const char *msg) { return py::str(msg); }
    static py::object text(py::handle msg) { return py::reinterpret_borrow<py::object>(msg); }
    template <typename M, typename... A>
    void log(const char *level, const M &msg, A &&...a) const {
        get().attr(level)(text(msg), std::forward<A>(a)...);
    }
    std::string name_;
};

// ---------------------------------------------------------------- classes

// A class object kept for the life of the process (the reference is leaked on
// purpose: a static py::object would be destroyed after the interpreter).
class ClassRef {
  public:
    void set(py::handle cls) {
        Py_XINCREF(cls.ptr());
        ptr_ = cls.ptr();
    }
    py::handle get() const { return py::handle(ptr_); }
    operator py::handle() const { return get(); }
    // super(cls, self)
    py::object super(py::handle self) const;

  private:
    PyObject *ptr_ = nullptr;
};

// The docstring form that inspect.signature reads from a builtin function:
// "name(self, job)\n--\n\ndoc".
std::string text_signature(const char *name, const char *sig, const char *doc);

// A plain function `f` named `name` with a signature that inspect reads;
// `extra` are pybind11 attributes (py::arg(...) with defaults, ...).
template <typename F, typename... Extra>
py::cpp_function function(const char *name, const char *sig, F &&f, const Extra &...extra) {
    py::options opts;
    opts.disable_function_signatures();
    // pybind11 takes a function named exactly "__init__" or "__setstate__"
    // for its own constructor protocol; a dotted name keeps ours plain
    // (inspect reads the signature after the last dot).
    bool reserved = std::strcmp(name, "__init__") == 0 || std::strcmp(name, "__setstate__") == 0;
    std::string fname = reserved ? std::string("tarpo.") + name : std::string(name);
    std::string sdoc = text_signature(name, sig, "");
    return py::cpp_function(std::forward<F>(f), py::name(fname.c_str()), py::doc(sdoc.c_str()),
                            extra...);
}

// Builds a Python class on Python bases, through its metaclass's
// __prepare__ and call, from C++ members.
//
//   kc::ClassBuilder(m, "Job", {component}, metaclass)
//       .method("__init__", "(self, runtime)", &job_init, py::arg("self"), py::arg("runtime"))
//       .property("name", &get_name)
//       .finish(&job_class);
class ClassBuilder {
  public:
    ClassBuilder(py::module_ module, const char *name, std::initializer_list<py::object> bases = {},
                 py::object metaclass = py::object());
    ClassBuilder(py::module_ module, const char *name, py::tuple bases,
                 py::object metaclass = py::object());

    // Instance method: the first parameter receives `self`.
    template <typename F, typename... Extra>
    ClassBuilder &method(const char *name, const char *sig, F &&f, const Extra &...extra) {
        put(name, instance_method(function(name, sig, std::forward<F>(f), extra...)));
        return *this;
    }
    // Abstract instance method of a class made with abc.ABCMeta; `f` is the
    // body a subclass reaches through super().
    template <typename F, typename... Extra>
    ClassBuilder &abstract_method(const char *name, const char *sig, F &&f, const Extra &...extra) {
        put(name, abstract_instance_method(function(name, sig, std::forward<F>(f), extra...)));
        return *this;
    }
    template <typename F, typename... Extra>
    ClassBuilder &classmethod(const char *name, const char *sig, F &&f, const Extra &...extra) {
        put(name, builtin("classmethod")(function(name, sig, std::forward<F>(f), extra...)));
        return *this;
    }
    template <typename F, typename... Extra>
    ClassBuilder &staticmethod(const char *name, const char *sig, F &&f, const Extra &...extra) {
        put(name, builtin("staticmethod")(function(name, sig, std::forward<F>(f), extra...)));
        return *this;
    }
    // Read-only or read-write property; getter(self), setter(self, value).
    template <typename G>
    ClassBuilder &property(const char *name, G &&getter, const char *doc = "") {
        put(name, builtin("property")(py::cpp_function(std::forward<G>(getter)), py::none(),
                                      py::none(), doc));
        return *this;
    }
    template <typename G, typename S>
    ClassBuilder &property(const char *name, G &&getter, S &&setter, const char *doc = "") {
        put(name, builtin("property")(py::cpp_function(std::forward<G>(getter)),
                                      py::cpp_function(std::forward<S>(setter)), py::none(), doc));
        return *this;
    }
    // Any class attribute (constants, enum members, ready-made descriptors).
    ClassBuilder &attr(const char *name, py::object value) {
        put(name, std::move(value));
        return *this;
    }
    ClassBuilder &doc(const char *text) { return attr("__doc__", py::str(text)); }

    // Creates the class, sets it as a module attribute and, when `ref` is
    // given, keeps it there for base calls.
    py::object finish(ClassRef *ref = nullptr);

  private:
    void init(py::tuple bases, py::object metaclass);
    void put(const char *name, py::object value);
    static py::object instance_method(const py::cpp_function &f);
    static py::object abstract_instance_method(const py::cpp_function &f);
    static py::object builtin(const char *name);

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::object meta_;
    py::object ns_;
};

// A real enum.Enum subclass (lookup by value, members in order, singletons,
// ValueError for unknown values) with the given (name, value) members;
// further members (properties, methods) can be added before finish().
ClassBuilder enum_builder(py::module_ module, const char *name,
                          const std::vector<std::pair<const char *, py::object>> &members);

// A module-level function with a signature that inspect reads.
template <typename F, typename... Extra>
void def(py::module_ &m, const char *name, const char *sig, F &&f, const Extra &...extra) {
    m.attr(name) = function(name, sig, std::forward<F>(f), extra...);
    m.attr(name).attr("__module__") = m.attr("__name__");
}

// The module-level marker of the job, task, e-mail and stage modules.
inline void mark_infra(py::module_ &m) { m.attr("__tarpo_infra__") = true; }

// ---------------------------------------------------------------- options

// One command-line option: its argument group, its form in the legacy
// single-dash set and in the double-dash set (several forms separated by
// blanks; empty when the option is not in that set; a form without a leading
// "-" is positional), its destination, further add_argument settings, help.
struct Option {
    std::string group;
    std::string legacy;
    std::string modern;
    std::string dest;
    py::dict settings;
    std::string help;
};

// Registers the set chosen by `legacy_cli`. Groups are made on the parser by
// title, once per call, unless `groups` already maps the title to a group
// (for example the group a base class's configure_parser returned). Returns
// the groups by title.
py::dict register_options(py::handle parser, bool legacy_cli, const std::vector<Option> &options,
                          py::dict groups = py::dict());

} // namespace kc
