// The toolkit every extension module of kovra.tarpo is written with.
// Read src/core/README.md first: it lists each helper with a module using it.
//
// Most classes of the system derive from Python classes of the framework and
// some use a Python metaclass, which py::class_ cannot do. ClassBuilder makes
// such a class one line per member, with the signature inspect reads built
// from the same argument declarations pybind11 dispatches on; Module holds
// what a module takes from outside; the helpers below give C++ code the
// Python semantics it needs (truth, operators, texts, loggers, exception
// handling with context chaining, option tables).
#pragma once

#include <pybind11/pybind11.h>
#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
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
// A fixed text of the system's own may be a std::string; anything holding
// outside text (paths, ids, messages) is passed as a Python text.
[[noreturn]] void raise(PyObject *type, const std::string &message);
[[noreturn]] void raise(py::handle type, const std::string &message);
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

// try: return body()  except Exception as e: return handler(e)
// The handler runs with `e` being handled (see Handling); interrupts and exit
// requests pass untouched. `throw;` in the handler re-raises `e`.
template <typename B, typename H>
auto try_except(B &&body, H &&handler) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        Handling h(e);
        return handler(e);
    }
}
// The same for errors of the given classes only (PyExc_KeyError, ...).
template <typename B, typename H>
auto try_except(std::initializer_list<PyObject *> types, B &&body, H &&handler) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        bool match = false;
        for (PyObject *t : types) match = match || e.matches(t);
        if (!match) throw;
        Handling h(e);
        return handler(e);
    }
}

// try/finally: `cleanup` runs whether `body` returns or raises; while a Python
// error leaves the body, the clean-up runs with that error being handled, and
// an error of the clean-up replaces it (chained).
void try_finally(const std::function<void()> &body, const std::function<void()> &cleanup);

// Give Ctrl-C and Python signal handlers their turn inside a native wait.
void check_signals();

// OSError (the subclass of its errno: FileNotFoundError, PermissionError, ...) for a
// failed system call, as the os module raises it.
[[noreturn]] void raise_errno(int err);
// Waits at most `timeout` seconds in all (a signal's handler runs and the wait goes
// on) until one of `fds` is readable (a byte, end of file or an error); its index, or
// -1 when the time is up. Negative descriptors are skipped; a closed one raises
// OSError(EBADF). The GIL is released meanwhile.
int wait_readable(std::initializer_list<int> fds, double timeout);

// ---------------------------------------------------------------- descriptors

// A native descriptor with one owner. It is closed when the owner goes (quietly, as on
// an error's way out) or by close(), whose failure raises OSError; release() hands it
// on to whoever closes it from then on. Empty (-1) once closed or handed on.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void close();
    void reset() noexcept;

  private:
    int fd_ = -1;
};

// Both ends of a new pipe, close-on-exec: a child keeps an end only when it is passed on.
struct Pipe {
    Fd read;
    Fd write;
};
Pipe make_pipe();

// A descriptor that turns readable when process `pid` ends, without reaping it;
// empty where the system has none.
Fd process_end(pid_t pid);

// Blocks signals in the calling thread while alive; restore() puts the mask from
// before back at once (async-signal-safe, so a forked child may call it), the end of
// the scope otherwise. Handlers of signals let through run at the next
// kc::check_signals().
class SignalMask {
  public:
    struct All {};
    static constexpr All all{};
    explicit SignalMask(std::initializer_list<int> signals);
    explicit SignalMask(All);
    ~SignalMask() { restore(); }
    SignalMask(const SignalMask &) = delete;
    SignalMask &operator=(const SignalMask &) = delete;
    void restore() noexcept;

  private:
    void block(const sigset_t &set);
    sigset_t previous_;
    bool blocked_ = false;
};

// ---------------------------------------------------------------- semantics

inline bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// getattr(obj, name, dflt): only a missing attribute gives the default; any
// other error (a failing property, an unreachable proxy) propagates.
py::object getattr_or(py::handle obj, const char *name, py::handle dflt = py::none());
// isinstance against a Python class object.
inline bool isinstance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// a == b
bool equals(py::handle a, py::handle b);
// item in container
bool contains(py::handle container, py::handle item);
// a += b; returns the result, to be bound in place of `a`.
py::object iadd(py::handle a, py::handle b);
// obj[start:stop]; an empty bound is open, as in Python.
py::object slice(py::handle obj, std::optional<Py_ssize_t> start, std::optional<Py_ssize_t> stop = {});

// ---------------------------------------------------------------- texts

// Outside text stays Python text (it may hold undecodable bytes as surrogate
// escapes, which a UTF-8 std::string cannot): these take and give py::str.
inline py::str str(py::handle obj) { return py::str(obj); }
inline py::str repr(py::handle obj) { return py::repr(obj); }
// "%"-formatting of a format text with a tuple (or one object) of arguments.
py::str percent(py::handle fmt, py::handle args);
inline py::str percent(const char *fmt, py::handle args) { return percent(py::str(fmt), args); }
inline py::str percent(const std::string &fmt, py::handle args) { return percent(py::str(fmt), args); }
// The traceback text of an error, as traceback.format_exception gives it.
py::str format_exception(const py::error_already_set &e);
// A UTF-8 std::string, for the system's own fixed texts only (enum values,
// option forms); an undecodable text raises UnicodeEncodeError.
inline std::string utf8(py::handle obj) { return py::str(obj).cast<std::string>(); }

// ---------------------------------------------------------------- loggers

// A logger looked up on each use, so no Python object outlives the
// interpreter: `logging.getLogger(name)`, or for a Module's logger the
// module's attribute `logger` (which a test may replace).
class Logger {
  public:
    explicit Logger(std::string name, std::string module = "", std::string attr = "logger")
        : name_(std::move(name)), module_(std::move(module)), attr_(std::move(attr)) {}
    py::object get() const;
    const std::string &name() const { return name_; }

    // `msg` is a text (C++ for fixed texts, Python for outside ones); with
    // %-arguments they are passed on to the logger, so handlers see them.
    template <typename M, typename... A>
    void debug(const M &msg, A &&...a) const {
        log("debug", msg, std::forward<A>(a)...);
    }
    template <typename M, typename... A>
    void info(const M &msg, A &&...a) const {
        log("info", msg, std::forward<A>(a)...);
    }
    template <typename M, typename... A>
    void warning(const M &msg, A &&...a) const {
        log("warning", msg, std::forward<A>(a)...);
    }
    template <typename M, typename... A>
    void error(const M &msg, A &&...a) const {
        log("error", msg, std::forward<A>(a)...);
    }
    // Error level with the traceback of the error being handled (see Handling).
    template <typename M, typename... A>
    void exception(const M &msg, A &&...a) const {
        log("exception", msg, std::forward<A>(a)...);
    }
    // At `level` ("debug" .. "error") with the traceback of `e`.
    template <typename M, typename... A>
    void with_traceback(const char *level, const py::error_already_set &e, const M &msg, A &&...a) const {
        get().attr(level)(text(msg), std::forward<A>(a)..., "exc_info"_a = with_trace(e));
    }
    // Error level with the traceback of `e`.
    template <typename M, typename... A>
    void exception(const py::error_already_set &e, const M &msg, A &&...a) const {
        with_traceback("error", e, msg, std::forward<A>(a)...);
    }

  private:
    static py::object with_trace(const py::error_already_set &e);
    static py::object text(const std::string &msg) { return py::str(msg); }
    static py::object text(const char *msg) { return py::str(msg); }
    static py::object text(py::handle msg) { return py::reinterpret_borrow<py::object>(msg); }
    template <typename M, typename... A>
    void log(const char *level, const M &msg, A &&...a) const {
        get().attr(level)(text(msg), std::forward<A>(a)...);
    }
    std::string name_;
    std::string module_;
    std::string attr_;
};

// ---------------------------------------------------------------- module context

// One entry of a module's table: a name it takes from outside (the module
// attribute `attr` and its source "module" (the module itself) or
// "module:member"), or one of its own names the context binds (logger, marker).
struct Outside {
    enum Kind { imported, fresh, optional, logger, marker };
    std::string attr;
    std::string source;
    Kind kind = imported;
    std::string flag = "";  // optional: the module attribute telling whether it was found
};
// Imported into the module at init, read from the module at each use (so a
// test patches it in one place): {"ReportServer", "kovra.reporter:ReportServer"}.
// Read afresh from its source at each use (rebound elsewhere at run time).
inline Outside fresh(std::string attr, std::string source) {
    return {std::move(attr), std::move(source), Outside::fresh, ""};
}
// A component that may be absent: its absence sets the attribute to None and
// the module attribute `flag` to False (else True).
inline Outside optional(std::string attr, std::string source, std::string flag) {
    return {std::move(attr), std::move(source), Outside::optional, std::move(flag)};
}

// The module's `logger`, made at this place of the table: a module's attribute
// order is part of its interface, and a table without one binds no logger.
inline Outside logger_here() { return {"logger", "", Outside::logger, ""}; }
// The same under another attribute name, for a module whose logger is not `logger`.
inline Outside logger_as(std::string attr) { return {std::move(attr), "", Outside::logger, ""}; }
// The marker `__tarpo_infra__` = True of the job, task, e-mail and stage modules, at this place.
inline Outside infra_marker() { return {"__tarpo_infra__", "", Outside::marker, ""}; }

// What a module takes from outside, in one place at the module's top:
//
//   const kc::Module mod("kovra.tarpo.reporter.quv", {
//       kc::logger_here(),
//       {"ReportServer", "kovra.reporter:ReportServer"},
//       kc::fresh("runtime", "kovra.tarpo:runtime"),
//   });
//   ... mod.get("ReportServer")(...); mod.logger.info("...");
//   PYBIND11_MODULE(quv, m) { mod.init(m); ... }
class Module {
  public:
    Module(std::string name, std::vector<Outside> names = {});
    // The module's logger, named as the module (see logger_here).
    const Logger logger;
    // Binds the table's names as module attributes, in the table's order.
    void init(py::module_ &m) const;
    // The module attribute `attr` now (fresh names: from their source now).
    py::object get(const char *attr) const;
    const std::string &name() const { return name_; }

  private:
    std::string name_;
    std::vector<Outside> names_;
    mutable PyObject *module_ = nullptr;
};

// ---------------------------------------------------------------- signatures

// One declared parameter, as inspect.Parameter shows it.
struct Param {
    enum Kind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };
    std::string name;
    Kind kind;
    py::object default_;  // null: no default
};

namespace detail {
template <typename T>
struct fn_traits : fn_traits<decltype(&T::operator())> {};
template <typename R, typename... A>
struct fn_traits<R (*)(A...)> {
    using params = std::tuple<A...>;
};
template <typename R, typename C, typename... A>
struct fn_traits<R (C::*)(A...) const> {
    using params = std::tuple<A...>;
};
template <typename R, typename C, typename... A>
struct fn_traits<R (C::*)(A...)> {
    using params = std::tuple<A...>;
};
enum class Slot { plain, args, kwargs };
template <typename A>
constexpr Slot slot_of() {
    using D = std::decay_t<A>;
    if constexpr (std::is_same_v<D, py::args>) return Slot::args;
    if constexpr (std::is_same_v<D, py::kwargs>) return Slot::kwargs;
    return Slot::plain;
}
template <typename... A>
std::vector<Slot> slots(std::tuple<A...> *) {
    return {slot_of<A>()...};
}
template <typename F>
std::vector<Slot> slots_of() {
    return slots(static_cast<typename fn_traits<std::decay_t<F>>::params *>(nullptr));
}

// One pybind11 attribute read as a declaration (others, e.g. keep_alive, add nothing).
struct Decl {
    enum Kind { arg, kw_only, pos_only, none } kind = none;
    std::string name;
    py::object default_;
};
inline Decl decl(const py::arg_v &a) { return {Decl::arg, a.name, a.value}; }
inline Decl decl(const py::arg &a) { return {Decl::arg, a.name, py::object()}; }
inline Decl decl(const py::kw_only &) { return {Decl::kw_only, "", py::object()}; }
inline Decl decl(const py::pos_only &) { return {Decl::pos_only, "", py::object()}; }
template <typename T>
Decl decl(const T &) {
    return {};
}

// The parameters from the C++ parameters (py::args, py::kwargs) and the declarations.
std::vector<Param> params(const std::vector<Slot> &slots, const std::vector<Decl> &decls);
// "(self, job, *args, name=None, **kwargs)"
std::string signature_text(const std::vector<Param> &params);
// Records the declarations in the module's `__signatures__` under `qualname`.
void record(py::handle module, const std::string &qualname, const std::vector<Param> &params);
// A plain function with that signature as text signature.
py::cpp_function make(const char *name, const std::vector<Param> &params,
                      const std::function<py::cpp_function(py::name, py::doc)> &build, const char *doc = "");
// A function built from a signature text.
py::cpp_function make_text(const char *name, const char *sig,
                           const std::function<py::cpp_function(py::name, py::doc)> &build,
                           const char *doc = "");
template <typename F, typename... Extra>
std::vector<Param> params_of(const Extra &...extra) {
    return params(slots_of<F>(), {decl(extra)...});
}
}  // namespace detail

// The parameters pybind11 dispatches a function on, read from its function
// record, as (name, kind, default) tuples like `__signatures__` holds; None
// for anything that is not a single pybind11 function. For tests.
py::object dispatch_params(py::handle func);

// A plain function `f` named `name`; its signature comes from `extra`
// (py::arg("job"), py::arg("name") = py::none(), py::kw_only()) and from
// py::args / py::kwargs parameters of `f`. Use def or ClassBuilder, which
// also record the declarations for the signature test.
template <typename F, typename... Extra, typename = std::enable_if_t<!std::is_convertible_v<F, const char *>>>
py::cpp_function function(const char *name, F &&f, const Extra &...extra) {
    auto params = detail::params_of<F>(extra...);
    return detail::make(name, params, [&](py::name n, py::doc d) {
        return py::cpp_function(std::forward<F>(f), n, d, extra...);
    });
}

// The docstring inspect reads a signature from, "name(self, job)\n--\n\ndoc",
// for a function made by hand; the builders above make it from the declarations.
std::string text_signature(const char *name, const char *sig, const char *doc);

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

// The points of a run at which plugin hooks run.
enum class Stage { pre_job, post_job, pre_task, post_task };
const char *stage_name(Stage stage);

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
// The table is made when configure_parser runs (settings hold Python objects).
using OptionTable = std::vector<Option> (*)();

// What a generated configure_parser returns.
enum class Returns {
    parser,   // the parser
    group,    // the group of the table's first row
    nothing,  // None
    base,     // what the base class's configure_parser(parser, legacy_cli) returned; it
              // is called first and receives the rows of its group (the first row's)
};

// A method's documentation text (its __doc__ after the signature lines).
struct Doc {
    const char *text;
};

// Builds a Python class on Python bases, through its metaclass's
// __prepare__ and call, from C++ members. The signature inspect reads is
// built from the argument declarations; `self` and `cls` are added here.
//
//   kc::ClassBuilder(m, "Job", {component}, metaclass)
//       .method("__init__", &job_init, py::arg("runtime"), py::arg("jobfile") = py::none())
//       .property("report", &report)
//       .finish(&job_cls);
class ClassBuilder {
  public:
    ClassBuilder(py::module_ module, const char *name, std::initializer_list<py::object> bases = {},
                 py::object metaclass = py::object());
    ClassBuilder(py::module_ module, const char *name, py::tuple bases, py::object metaclass = py::object());

    // Instance method: the first C++ parameter receives `self`.
    template <typename F, typename... Extra,
              typename = std::enable_if_t<!std::is_convertible_v<F, const char *>>>
    ClassBuilder &method(const char *name, F &&f, const Extra &...extra) {
        put(name, instance_method(member(name, std::forward<F>(f), py::arg("self"), extra...)));
        return *this;
    }
    // The same with a documentation text: .method("stop", kc::Doc{"Stops it."}, &stop)
    template <typename F, typename... Extra>
    ClassBuilder &method(const char *name, Doc doc, F &&f, const Extra &...extra) {
        put(name, instance_method(member(name, std::forward<F>(f), doc.text, py::arg("self"), extra...)));
        return *this;
    }
    // Abstract instance method of a class made with abc.ABCMeta; `f` is the
    // body a subclass reaches through super().
    template <typename F, typename... Extra,
              typename = std::enable_if_t<!std::is_convertible_v<F, const char *>>>
    ClassBuilder &abstract_method(const char *name, F &&f, const Extra &...extra) {
        put(name, abstract_instance_method(member(name, std::forward<F>(f), py::arg("self"), extra...)));
        return *this;
    }
    // Class method: the first C++ parameter receives `cls`.
    template <typename F, typename... Extra,
              typename = std::enable_if_t<!std::is_convertible_v<F, const char *>>>
    ClassBuilder &classmethod(const char *name, F &&f, const Extra &...extra) {
        put(name, builtin("classmethod")(member(name, std::forward<F>(f), py::arg("cls"), extra...)));
        return *this;
    }
    template <typename F, typename... Extra,
              typename = std::enable_if_t<!std::is_convertible_v<F, const char *>>>
    ClassBuilder &staticmethod(const char *name, F &&f, const Extra &...extra) {
        put(name, builtin("staticmethod")(member(name, std::forward<F>(f), extra...)));
        return *this;
    }
    // A plugin hook, named by its stage. Its parameters must be among those
    // the plugin manager passes (job, reporter; task for task stages): any
    // other name fails the module's import, naming plugin, hook and name.
    template <typename F, typename... Extra>
    ClassBuilder &hook(Stage stage, F &&f, const Extra &...extra) {
        check_hook(stage, detail::params_of<F>(py::arg("self"), extra...));
        return method(stage_name(stage), std::forward<F>(f), extra...);
    }
    // The same with a documentation text.
    template <typename F, typename... Extra>
    ClassBuilder &hook(Stage stage, Doc doc, F &&f, const Extra &...extra) {
        check_hook(stage, detail::params_of<F>(py::arg("self"), extra...));
        return method(stage_name(stage), doc, std::forward<F>(f), extra...);
    }
    // The class method configure_parser(parser, legacy_cli=True): registers
    // the table's rows of the set chosen by legacy_cli, then runs `then`
    // (cls, parser, legacy_cli) when given, and returns as `returns` says.
    ClassBuilder &configure_parser(OptionTable table, Returns returns,
                                   std::function<void(py::object, py::object, py::object)> then = nullptr);

    // Read-only or read-write property; getter(self), setter(self, value).
    template <typename G>
    ClassBuilder &property(const char *name, G &&getter, const char *doc = "") {
        put(name,
            builtin("property")(py::cpp_function(std::forward<G>(getter)), py::none(), py::none(), doc));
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
    // given, keeps it there for base calls. A class with an `__init__` of its
    // own shows inspect.signature that constructor's parameters, without `self`.
    py::object finish(ClassRef *ref = nullptr);

  private:
    template <typename F, typename... Extra>
    py::cpp_function member(const char *name, F &&f, const Extra &...extra) {
        return member(name, std::forward<F>(f), "", extra...);
    }
    template <typename F, typename... Extra>
    py::cpp_function member(const char *name, F &&f, const char *doc, const Extra &...extra) {
        auto params = detail::params_of<F>(extra...);
        detail::record(module_, name_ + "." + name, params);
        return detail::make(
            name, params,
            [&](py::name n, py::doc d) { return py::cpp_function(std::forward<F>(f), n, d, extra...); }, doc);
    }
    void init(py::tuple bases, py::object metaclass);
    void put(const char *name, py::object value);
    void check_hook(Stage stage, const std::vector<Param> &params) const;
    void answer_signature();
    static py::object instance_method(const py::cpp_function &f);
    static py::object abstract_instance_method(const py::cpp_function &f);
    static py::object builtin(const char *name);

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::object meta_;
    py::object ns_;
};

// A plugin class over the framework's BasePlugin (kovra.tarpo.plugins.bases).
ClassBuilder plugin_class(py::module_ module, const char *name);
// A run-information class over `base` (Calbo of kovra.tarpo.calbo.base by default).
ClassBuilder calbo_class(py::module_ module, const char *name, py::object base = py::object());

// A real enum.Enum subclass (lookup by value, members in order, singletons,
// ValueError for unknown values) with the given (name, value) members;
// further members (properties, methods) can be added before finish().
ClassBuilder enum_builder(py::module_ module, const char *name,
                          const std::vector<std::pair<const char *, py::object>> &members);

// A module-level function; its signature as for ClassBuilder::staticmethod.
template <typename F, typename... Extra, typename = std::enable_if_t<!std::is_convertible_v<F, const char *>>>
void def(py::module_ &m, const char *name, F &&f, const Extra &...extra) {
    auto params = detail::params_of<F>(extra...);
    detail::record(m, name, params);
    m.attr(name) = detail::make(name, params, [&](py::name n, py::doc d) {
        return py::cpp_function(std::forward<F>(f), n, d, extra...);
    });
    m.attr(name).attr("__module__") = m.attr("__name__");
}
// The same with a documentation text: kc::def(m, "run", kc::Doc{"Runs it."}, &run, ...)
template <typename F, typename... Extra>
void def(py::module_ &m, const char *name, Doc doc, F &&f, const Extra &...extra) {
    auto params = detail::params_of<F>(extra...);
    detail::record(m, name, params);
    m.attr(name) = detail::make(
        name, params,
        [&](py::name n, py::doc d) { return py::cpp_function(std::forward<F>(f), n, d, extra...); },
        doc.text);
    m.attr(name).attr("__module__") = m.attr("__name__");
}

// ---------------------------------------------------------------- options

// Registers the set chosen by `legacy_cli`. Groups are made on the parser by
// title, once per call, unless `groups` already maps the title to a group
// (for example the group a base class's configure_parser returned). Returns
// the groups by title.
py::dict register_options(py::handle parser, bool legacy_cli, const std::vector<Option> &options,
                          py::dict groups = py::dict());

}  // namespace kc
