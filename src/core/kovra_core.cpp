/*
 * Gives C++ extension code the behaviour of Python statements: raising and handling errors with
 * context, try/finally, operators, logging, imports, class statements and option registration.
 * Errors travel as py::error_already_set, and the calls that touch Python objects need the GIL. A
 * Module binds its table at init and serves it through get. A ClassBuilder takes a namespace from
 * the metaclass, fills it member by member and calls the metaclass in finish, so all members must
 * be put before that. The argument declarations feed both pybind11's dispatch and the signature
 * text that inspect parses. Descriptors and signal masks are owned by scope objects that undo
 * themselves.
 */
#include "kovra_core.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

namespace kc {

py::object import(const char *module) { return py::module_::import(module); }

py::object import(const char *module, const char *attr) { return py::module_::import(module).attr(attr); }

// ---------------------------------------------------------------- errors

void raise(PyObject *type, const std::string &message) {
    // The error must be pending before the throw, because error_already_set fetches it from the
    // interpreter when constructed.
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise(py::handle type, const std::string &message) { raise(type.ptr(), message); }

void raise(PyObject *type, py::handle message) {
    // PyErr_SetObject builds the exception from the value as `type(value)` would, but a tuple is
    // spread into separate constructor arguments.
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

void raise_instance(py::handle exc, py::handle cause) {
    // A null cause leaves the exception's __cause__ as it is.
    if (cause) {
        // PyException_SetCause steals a reference.
        PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    }
    // The type is read from the instance, so the pair handed to the interpreter always agrees.
    // Setting the error also links the exception being handled as __context__.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

bool is_ordinary(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// As a Python `except` does: the error carries its traceback, which
// sys.exc_info() and logger.exception() read from it.
static void attach_traceback(const py::error_already_set &e) {
    // A traceback already on the exception is left alone; the one captured by pybind11 is a
    // fallback for an exception that has none.
    PyObject *tb = PyException_GetTraceback(e.value().ptr());  // new reference or NULL
    if (tb)
        Py_DECREF(tb);
    else if (e.trace())
        PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
}

// The delegated constructor publishes e.value() first; the traceback is then set on that same
// object, so readers of the handled exception see it.
Handling::Handling(const py::error_already_set &e) : Handling(e.value()) { attach_traceback(e); }

Handling::Handling(py::handle exc) {
    // The exception handled until now is kept so that scopes can nest. They must end in reverse
    // order of creation, which block scoping ensures.
    previous_ = PyErr_GetHandledException();  // new reference or NULL
    PyErr_SetHandledException(exc.ptr());
}

Handling::~Handling() {
    // PyErr_SetHandledException takes its own reference, so ours is dropped afterwards. A null
    // previous_ means nothing was being handled and clears the state again.
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

// cleanup runs once on each way out: the call after the try block lies outside it, so an error
// raised there does not lead back into a handler that would clean up again.
void try_finally(const std::function<void()> &body, const std::function<void()> &cleanup) {
    try {
        body();
    } catch (py::error_already_set &e) {
        {
            // The inner block ends this scope before the rethrow, so the earlier handled exception
            // is back in place when e leaves.
            Handling h(e);
            cleanup();  // an error here replaces e, chained to it
        }
        throw;
    } catch (...) {
        // A plain C++ exception has no Python object to publish, so cleanup runs without a
        // Handling scope.
        cleanup();
        throw;
    }
    cleanup();
}

void check_signals() {
    // A Python signal handler may raise, KeyboardInterrupt for example; that error is then pending
    // and leaves from here.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void raise_errno(int err) {
    // PyErr_SetFromErrno reads the global errno, so the saved code is put back first; calls made
    // since the failure may have changed it.
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

static double monotonic_seconds() {
    // The monotonic clock does not jump when the wall time is set, so a deadline built on it keeps
    // its length.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

int wait_readable(std::initializer_list<int> fds, double timeout) {
    std::vector<struct pollfd> polled;
    // poll ignores an entry with a negative descriptor but keeps its place, so the returned index
    // still matches the caller's list.
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    // The deadline is fixed once; a wait resumed after a signal gets the time that is left, not
    // the full timeout again.
    double deadline = monotonic_seconds() + timeout;
    for (;;) {
        double left = deadline - monotonic_seconds();
        int r;
        {
            py::gil_scoped_release nogil;
            // The time left is rounded up to whole milliseconds: 0.0004 s gives 0.4 + 0.999 =
            // 1.399, so 1 ms, where plain truncation would give 0 and end the wait early. Past the
            // deadline, 0 makes poll look once without blocking.
            r = poll(polled.data(), polled.size(), left > 0 ? static_cast<int>(left * 1000 + 0.999) : 0);
        }
        if (r == 0) return -1;
        if (r < 0) {
            // EINTR means a signal arrived: its Python handler runs with the GIL held again, and
            // an error it raises ends the wait.
            if (errno != EINTR) raise_errno(errno);
            check_signals();
            continue;
        }
        // The first ready descriptor in list order wins, so callers list the one that matters most
        // first.
        for (size_t i = 0; i < polled.size(); ++i) {
            // This test comes before the general one, which would otherwise report a closed
            // descriptor as readable.
            if (polled[i].revents & POLLNVAL) raise_errno(EBADF);
            // Any event counts, not just POLLIN: the end of a pipe can arrive as POLLHUP alone,
            // and a caller waiting for it must wake.
            if (polled[i].revents) return static_cast<int>(i);
        }
    }
}

// ---------------------------------------------------------------- descriptors

void Fd::close() {
    if (fd_ < 0) return;
    // Ownership is given up before the call, so when close fails and raises, the destructor does
    // not close the same number again. That number might by then belong to another descriptor.
    int r = ::close(release());
    if (r < 0) raise_errno(errno);
}

void Fd::reset() noexcept {
    if (fd_ >= 0) ::close(release());
}

Pipe make_pipe() {
    int fds[2];
    // The flag is set as the pipe is created, leaving no moment in which another thread could fork
    // and exec with the ends still inheritable.
    if (pipe2(fds, O_CLOEXEC) < 0) raise_errno(errno);
    return {Fd(fds[0]), Fd(fds[1])};
}

// A failing call returns -1, which is an empty Fd, so no error is raised here. wait_readable skips
// a negative descriptor, so the result can be passed to it unchecked.
Fd process_end(pid_t pid) { return Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))); }

SignalMask::SignalMask(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    // SIG_BLOCK adds these signals to the thread's mask; signals blocked before stay blocked.
    for (int signum : signals) sigaddset(&set, signum);
    block(set);
}

SignalMask::SignalMask(All) {
    sigset_t set;
    // The system does not let SIGKILL and SIGSTOP be blocked, so they still get through.
    sigfillset(&set);
    block(set);
}

void SignalMask::block(const sigset_t &set) {
    // pthread_sigmask returns the error number instead of setting errno, hence raise_errno(err).
    int err = pthread_sigmask(SIG_BLOCK, &set, &previous_);
    if (err) raise_errno(err);
    // Set after success, so restore() does not install a previous_ that was never filled in.
    blocked_ = true;
}

void SignalMask::restore() noexcept {
    // Makes a second call do nothing, so the destructor does not undo mask changes made after an
    // early restore().
    if (!blocked_) return;
    // SIG_SETMASK replaces the whole mask of the calling thread. Nested masks must therefore be
    // restored innermost first, and in the thread that made them.
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    blocked_ = false;
}

// ---------------------------------------------------------------- semantics

py::object getattr_or(py::handle obj, const char *name, py::handle dflt) {
    PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
    if (r) return py::reinterpret_steal<py::object>(r);
    // With a null dflt the result is a null object, which Logger::get and record use to tell a
    // missing attribute from one holding None.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(dflt);
}

static py::object steal(PyObject *r) {
    // A NULL result from the C API means that an error is pending, and the throw picks it up.
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool equals(py::handle a, py::handle b) {
    // The comparison may return any object, so its truth is tested separately and may itself
    // raise. Identity is no shortcut here: a NaN does not equal itself.
    return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object iadd(py::handle a, py::handle b) { return steal(PyNumber_InPlaceAdd(a.ptr(), b.ptr())); }

py::object slice(py::handle obj, std::optional<Py_ssize_t> start, std::optional<Py_ssize_t> stop) {
    // A missing bound becomes None, so negative numbers keep their Python meaning of counting from
    // the end.
    auto bound = [](std::optional<Py_ssize_t> v) -> py::object {
        return v ? py::object(py::int_(*v)) : py::object(py::none());
    };
    py::object s = steal(PySlice_New(bound(start).ptr(), bound(stop).ptr(), nullptr));
    return steal(PyObject_GetItem(obj.ptr(), s.ptr()));
}

// ---------------------------------------------------------------- texts

py::str percent(py::handle fmt, py::handle args) {
    // The cast is unchecked: PyUnicode_Format gives a text or NULL, and steal turns NULL into the
    // pending error.
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Format(fmt.ptr(), args.ptr())).release());
}

py::str format_exception(const py::error_already_set &e) {
    // An error raised by C code called straight from C++ has no traceback.
    py::object tb = e.trace() ? e.trace() : py::none();
    // The lines come with their own line ends, so they are joined without a separator.
    py::object lines = import("traceback", "format_exception")(e.type(), e.value(), tb);
    return py::str("").attr("join")(lines);
}

// ---------------------------------------------------------------- loggers

py::object Logger::with_trace(const py::error_already_set &e) {
    // logging reads the traceback from the exception instance passed as exc_info, so it must be
    // attached before the instance is handed over.
    attach_traceback(e);
    return e.value();
}

py::object Logger::get() const {
    if (!module_.empty()) {
        // Looks in sys.modules without importing: logging from a module that is not loaded must
        // not load it.
        PyObject *m = PyImport_GetModule(py::str(module_).ptr());  // new reference or NULL
        if (m) {
            py::object mod = py::reinterpret_steal<py::object>(m);
            // When the module lacks the attribute, for instance while its init is still running,
            // the lookup falls through to logging.getLogger.
            py::object own = getattr_or(mod, attr_.c_str(), py::handle());
            if (own) return own;
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    return import("logging", "getLogger")(name_);
}

// ---------------------------------------------------------------- module context

// "module" or "module:member.member"
static py::object resolve(const std::string &source) {
    // "kovra.tarpo:runtime" imports kovra.tarpo and takes its runtime. Without a colon, find gives
    // npos and substr(0, npos) is the whole text, so the module itself is returned.
    size_t colon = source.find(':');
    py::object obj = import(source.substr(0, colon).c_str());
    if (colon == std::string::npos) return obj;
    std::istringstream members(source.substr(colon + 1));
    std::string member;
    while (std::getline(members, member, '.')) obj = obj.attr(member.c_str());
    return obj;
}

static std::string logger_attr(const std::vector<Outside> &names) {
    // The first logger entry decides the attribute name.
    for (const Outside &o : names)
        if (o.kind == Outside::logger) return o.attr;
    return "logger";
}

// Members are initialised in the order the class declares them, logger first, so name and names
// are still whole when it copies from them. Declaring logger below the other two would make it
// read moved-from values.
Module::Module(std::string name, std::vector<Outside> names)
    : logger(name, name, logger_attr(names)), name_(std::move(name)), names_(std::move(names)) {}

void Module::init(py::module_ &m) const {
    // Entries of kind fresh match no branch and are not bound here; get resolves them on each use.
    for (const Outside &o : names_) {
        if (o.kind == Outside::logger) {
            m.attr(o.attr.c_str()) = import("logging", "getLogger")(name_);
        } else if (o.kind == Outside::marker) {
            m.attr(o.attr.c_str()) = true;
        } else if (o.kind == Outside::imported) {
            // as `from module import name` does, a missing name is an ImportError
            m.attr(o.attr.c_str()) = try_except(
                {PyExc_AttributeError}, [&] { return resolve(o.source); },
                [&](const py::error_already_set &) -> py::object {
                    // This runs with the AttributeError being handled, so the ImportError carries
                    // it as __context__. An ImportError from resolve is not in the list and passes
                    // unchanged.
                    size_t colon = o.source.find(':');
                    raise(PyExc_ImportError, "cannot import name '" + o.source.substr(colon + 1) +
                                                 "' from '" + o.source.substr(0, colon) + "'");
                });
        } else if (o.kind == Outside::optional) {
            // A missing module and a missing member both count as absent; other errors raised by
            // the import still propagate.
            py::object value = try_except(
                {PyExc_ImportError, PyExc_AttributeError}, [&] { return resolve(o.source); },
                [](const py::error_already_set &) { return py::object(py::none()); });
            m.attr(o.attr.c_str()) = value;
            // The flag is derived from the value, so a member that exists but is None also gives
            // False.
            m.attr(o.flag.c_str()) = py::bool_(!value.is_none());
        }
    }
    // The module object lives as long as the process; the reference is kept on purpose.
    module_ = m.inc_ref().ptr();
}

py::object Module::get(const char *attr) const {
    // Fresh names are looked up first and need no module object, so they can be read even before
    // init.
    for (const Outside &o : names_)
        if (o.kind == Outside::fresh && o.attr == attr) return resolve(o.source);
    if (!module_) raise(PyExc_RuntimeError, name_ + ": module context used before init");
    return py::handle(module_).attr(attr);
}

// ---------------------------------------------------------------- signatures

static const char *const KIND_NAMES[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL",
                                         "KEYWORD_ONLY", "VAR_KEYWORD"};

namespace detail {

// Pairs the C++ parameters with the py::arg declarations in order, applying markers on the way.
// For self, job, pos_only, kw_only, name, the third call of next first turns self and job
// positional-only, then switches to keyword-only and returns name, which gives "(self, job, /, *,
// name)".
std::vector<Param> params(const std::vector<Slot> &slots, const std::vector<Decl> &decls) {
    std::vector<Param> out;
    size_t d = 0;
    bool kw_only = false;
    // A pos_only marker acts backwards on parameters already collected, whereas kw_only acts on
    // those that follow.
    auto mark_pos_only = [&] {
        for (Param &p : out)
            if (p.kind == Param::positional_or_keyword) p.kind = Param::positional_only;
    };
    auto next = [&]() -> const Decl * {
        for (; d < decls.size(); ++d) {
            const Decl &x = decls[d];
            if (x.kind == Decl::kw_only) kw_only = true;
            if (x.kind == Decl::pos_only) mark_pos_only();
            // d moves past the returned declaration, so the next call starts behind it.
            if (x.kind == Decl::arg) return &decls[d++];
        }
        return nullptr;
    };
    for (Slot slot : slots) {
        if (slot == Slot::args) {
            out.push_back({"args", Param::var_positional, py::object()});
            kw_only = true;  // pybind11 takes what follows *args by keyword only
        } else if (slot == Slot::kwargs) {
            out.push_back({"kwargs", Param::var_keyword, py::object()});
        } else {
            const Decl *x = next();
            if (!x) raise(PyExc_RuntimeError, "a parameter has no py::arg declaration");
            out.push_back(
                {x->name, kw_only ? Param::keyword_only : Param::positional_or_keyword, x->default_});
        }
    }
    // Declarations left over are checked too: a trailing pos_only still has to mark what precedes
    // it, and an extra py::arg is an error.
    for (; d < decls.size(); ++d) {
        if (decls[d].kind == Decl::pos_only) mark_pos_only();
        if (decls[d].kind == Decl::arg)
            raise(PyExc_RuntimeError, "py::arg(\"" + decls[d].name + "\") names no parameter");
    }
    return out;
}

std::string signature_text(const std::vector<Param> &params) {
    std::string s = "(";
    bool star = false;
    for (size_t i = 0; i < params.size(); ++i) {
        const Param &p = params[i];
        std::string item;
        if (p.kind == Param::var_positional) {
            item = "*" + p.name;
            star = true;
        } else if (p.kind == Param::var_keyword) {
            item = "**" + p.name;
        } else {
            // The bare "*" is written once, before the first keyword-only parameter, and omitted
            // when *args has already separated them.
            if (p.kind == Param::keyword_only && !star) {
                item = "*, ";
                star = true;
            }
            item += p.name;
            // A null default_ means no default, while a None default is a real object and is
            // written as "=None".
            if (p.default_) item += "=" + utf8(py::repr(p.default_));
        }
        if (i) s += ", ";
        s += item;
        // "/" goes after the last positional-only parameter, whether another kind follows or the
        // list ends there.
        bool last_pos_only = p.kind == Param::positional_only &&
                             (i + 1 == params.size() || params[i + 1].kind != Param::positional_only);
        if (last_pos_only) s += ", /";
    }
    return s + ")";
}

void record(py::handle module, const std::string &qualname, const std::vector<Param> &params) {
    py::object registry = getattr_or(module, "__signatures__", py::handle());
    if (!registry) {
        registry = py::dict();
        module.attr("__signatures__") = registry;
    }
    // Parameter.empty stands for "no default", so that a default of None stays distinguishable in
    // the registry.
    py::object empty = import("inspect", "Parameter").attr("empty");
    py::list decls;
    // KIND_NAMES is indexed by the enum value, so its order must match Param::Kind.
    for (const Param &p : params)
        decls.append(py::make_tuple(p.name, KIND_NAMES[p.kind], p.default_ ? p.default_ : empty));
    // Recording the same qualname again replaces the earlier entry.
    registry[py::str(qualname)] = py::tuple(decls);
}

py::cpp_function make_text(const char *name, const char *sig,
                           const std::function<py::cpp_function(py::name, py::doc)> &build,
                           const char *doc_text) {
    // The setting is global to pybind11 and is put back when opts goes out of scope, so opts must
    // live until build has run.
    py::options opts;
    opts.disable_function_signatures();
    // pybind11 takes a function named exactly "__init__" or "__setstate__"
    // for its own constructor protocol; a dotted name keeps ours plain
    // (inspect reads the signature after the last dot).
    bool reserved = std::strcmp(name, "__init__") == 0 || std::strcmp(name, "__setstate__") == 0;
    std::string fname = reserved ? std::string("tarpo.") + name : std::string(name);
    // CPython takes the text signature from a docstring that starts with the name and "(" and has
    // the "--" line after it. pybind11's own signature line in front would break that, hence the
    // option above.
    std::string doc = std::string(name) + sig + "\n--\n\n" + doc_text;
    // py::name and py::doc hold bare pointers, so fname and doc must stay alive throughout the
    // call.
    return build(py::name(fname.c_str()), py::doc(doc.c_str()));
}

py::cpp_function make(const char *name, const std::vector<Param> &params,
                      const std::function<py::cpp_function(py::name, py::doc)> &build, const char *doc) {
    return make_text(name, signature_text(params).c_str(), build, doc);
}

}  // namespace detail

py::object dispatch_params(py::handle func) {
    // Unwraps bound and instance methods to reach the underlying builtin function.
    py::handle f = py::detail::get_function(func);
    if (!f || !PyCFunction_Check(f.ptr())) return py::none();
    py::handle self = PyCFunction_GET_SELF(f.ptr());
    if (!self || !py::isinstance<py::capsule>(self)) return py::none();
    auto cap = py::reinterpret_borrow<py::capsule>(self);
    // A capsule can hold any pointer, so its identity is checked before the pointer is read as a
    // function record.
    if (!py::detail::is_function_record_capsule(cap)) return py::none();
    auto *rec = cap.get_pointer<py::detail::function_record>();
    if (rec->next) return py::none();  // overloads have no one signature
    py::object empty = import("inspect", "Parameter").attr("empty");
    py::list out;
    auto put = [&](const char *name, Param::Kind kind, py::handle dflt) {
        out.append(
            py::make_tuple(name, KIND_NAMES[kind], dflt ? py::reinterpret_borrow<py::object>(dflt) : empty));
    };
    // py::args and py::kwargs have a record of their own only when declared.
    size_t n = rec->args.size();
    // For f(self, *args, name) with two declarations, n is 2 and nargs is 3, so *args has no
    // record. It is inserted at i == nargs_pos == 1, before name, which comes out keyword-only.
    bool own_records = n == rec->nargs;
    for (size_t i = 0; i < n; ++i) {
        const auto &a = rec->args[i];
        if (!own_records && rec->has_args && i == rec->nargs_pos)
            put("args", Param::var_positional, py::handle());
        Param::Kind kind = Param::keyword_only;
        if (i < rec->nargs_pos_only)
            kind = Param::positional_only;
        else if (i < rec->nargs_pos)
            kind = Param::positional_or_keyword;
        else if (own_records && rec->has_args && i == rec->nargs_pos)
            kind = Param::var_positional;
        else if (own_records && rec->has_kwargs && i + 1 == n)
            kind = Param::var_keyword;
        put(a.name ? a.name : "", kind, a.value);
    }
    // When no record follows the positional ones, the loop ends before reaching nargs_pos, so
    // *args is added here.
    if (!own_records && rec->has_args && n == rec->nargs_pos)
        put("args", Param::var_positional, py::handle());
    if (!own_records && rec->has_kwargs) put("kwargs", Param::var_keyword, py::handle());
    return py::tuple(out);
}

std::string text_signature(const char *name, const char *sig, const char *doc) {
    return std::string(name) + sig + "\n--\n\n" + doc;
}

// ---------------------------------------------------------------- classes

py::object ClassRef::super(py::handle self) const {
    // C++ has no implicit class cell, so super gets both arguments. The reference must have been
    // set, by finish for instance, before a method uses this.
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PySuper_Type))(get(), self);
}

// The text is also the method name under which ClassBuilder::hook puts the hook in the class.
const char *stage_name(Stage stage) {
    switch (stage) {
        case Stage::pre_job:
            return "pre_job";
        case Stage::post_job:
            return "post_job";
        case Stage::pre_task:
            return "pre_task";
        case Stage::post_task:
            return "post_task";
    }
    return "";
}

ClassBuilder::ClassBuilder(py::module_ module, const char *name, std::initializer_list<py::object> bases,
                           py::object metaclass)
    : module_(std::move(module)), name_(name) {
    py::tuple t(bases.size());
    size_t i = 0;
    for (const auto &b : bases) t[i++] = b;
    init(t, std::move(metaclass));
}

ClassBuilder::ClassBuilder(py::module_ module, const char *name, py::tuple bases, py::object metaclass)
    : module_(std::move(module)), name_(name) {
    init(std::move(bases), std::move(metaclass));
}

void ClassBuilder::init(py::tuple bases, py::object metaclass) {
    bases_ = std::move(bases);
    // types.prepare_class picks the most derived metaclass and calls its
    // __prepare__, exactly as a class statement does.
    py::dict kwds;
    // Without an explicit metaclass the key is left out, and prepare_class derives one from the
    // bases.
    if (metaclass && !metaclass.is_none()) kwds["metaclass"] = metaclass;
    py::tuple prepared = import("types", "prepare_class")(name_, bases_, kwds);
    meta_ = prepared[0];
    ns_ = prepared[1];
    put("__module__", module_.attr("__name__"));
    put("__qualname__", py::str(name_));
}

// Goes through the namespace's own __setitem__ because __prepare__ may return a special mapping:
// Enum's records its members there, and a direct dict store would bypass that.
void ClassBuilder::put(const char *name, py::object value) { ns_.attr("__setitem__")(name, value); }

void ClassBuilder::check_hook(Stage stage, const std::vector<Param> &params) const {
    // What the plugin manager passes a hook, by keyword.
    bool task_stage = stage == Stage::pre_task || stage == Stage::post_task;
    std::vector<std::string> passed = {"job", "reporter"};
    // Gives job, task, reporter for task stages. A pre_job hook that declares task is refused with
    // "it passes job, reporter".
    if (task_stage) passed.insert(passed.begin() + 1, "task");
    // Starts at 1 because the first parameter is self.
    for (size_t i = 1; i < params.size(); ++i) {
        const Param &p = params[i];
        // *args and **kwargs can name nothing wrong, so they are accepted in any hook.
        if (p.kind == Param::var_positional || p.kind == Param::var_keyword) continue;
        bool known = false;
        for (const std::string &n : passed) known = known || n == p.name;
        if (known) continue;
        std::string offered;
        for (const std::string &n : passed) offered += (offered.empty() ? "" : ", ") + n;
        raise(PyExc_TypeError, "plugin " + name_ + ": hook " + stage_name(stage) + " takes '" + p.name +
                                   "', which the plugin manager does not pass (it passes " + offered + ")");
    }
}

ClassBuilder &ClassBuilder::configure_parser(OptionTable table, Returns returns,
                                             std::function<void(py::object, py::object, py::object)> then) {
    PyObject *module = module_.ptr();  // a module lives as long as its functions
    std::string cls_name = name_;
    auto body = [table, returns, then, module, cls_name](py::object cls, py::object parser,
                                                         py::object legacy_cli) -> py::object {
        // The rows are made anew on each call, so their settings dicts are not shared between
        // parsers.
        std::vector<Option> rows = table();
        py::dict groups;
        py::object from_base = py::none();
        if (returns == Returns::base) {
            // The class does not exist yet when this function is built, so it is looked up by name
            // at call time. It must be this class and not cls: for a subclass, super(cls, cls)
            // would find this same method again and recurse.
            py::object own = py::handle(module).attr(cls_name.c_str());
            py::object super =
                py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PySuper_Type));
            from_base = super(own, cls).attr("configure_parser")(parser, legacy_cli);
            // Enters the base's group under the first row's title, so register_options adds those
            // rows to it instead of making a second group.
            if (!rows.empty()) groups[py::str(rows[0].group)] = from_base;
        }
        groups = register_options(parser, truth(legacy_cli), rows, groups);
        if (then) then(cls, parser, legacy_cli);
        switch (returns) {
            case Returns::parser:
                return parser;
            case Returns::group:
                // The first row's group must have gained an option in the chosen set, because a
                // group whose rows were all skipped is not in the dict.
                return rows.empty() ? py::object(py::none()) : py::object(groups[py::str(rows[0].group)]);
            case Returns::nothing:
                return py::none();
            case Returns::base:
                return from_base;
        }
        return py::none();
    };
    return classmethod("configure_parser", body, py::arg("parser"), py::arg("legacy_cli") = true);
}

py::object ClassBuilder::instance_method(const py::cpp_function &f) {
    // Builtin functions do not bind self when read from an instance; the instancemethod wrapper
    // does.
    PyObject *m = PyInstanceMethod_New(f.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

py::object ClassBuilder::abstract_instance_method(const py::cpp_function &f) {
    // A builtin function takes no attributes, so abc.abstractmethod marks a
    // partial of it; the instancemethod forwards the attribute lookup to it.
    py::object marked = import("abc", "abstractmethod")(import("functools", "partial")(f));
    PyObject *m = PyInstanceMethod_New(marked.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

py::object ClassBuilder::builtin(const char *name) { return import("builtins", name); }

// inspect.signature(cls) passes over a builtin __init__, so the class answers
// through `__signature__`: for itself and for subclasses that keep its __init__;
// instances and subclasses with a constructor of their own see no such attribute.
void ClassBuilder::answer_signature() {
    py::object init = ns_.attr("get")("__init__", py::none());
    // Covers a class without an __init__ of its own, where init is None, and one whose __init__
    // was not put as an instance method.
    if (!PyInstanceMethod_Check(init.ptr())) return;
    py::object func = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(init.ptr()));
    py::cpp_function get = function(
        "__get__",
        [func](py::object, py::object instance, py::object owner) -> py::object {
            // Read on a class, the instancemethod gives back func itself, so the identity test
            // holds for this class and for subclasses that inherit the constructor. In other cases
            // the AttributeError makes the attribute look absent.
            if (!instance.is_none() || !getattr_or(owner, "__init__").is(func))
                raise(PyExc_AttributeError, "__signature__");
            py::object signature = import("inspect", "signature")(func);
            py::list params(signature.attr("parameters").attr("values")());
            // Drops self, which a caller of the class does not pass.
            return signature.attr("replace")("parameters"_a = slice(params, 1));
        },
        py::arg("self"), py::arg("instance"), py::arg("owner") = py::none());
    py::dict ns("__module__"_a = module_.attr("__name__"), "__slots__"_a = py::tuple(),
                "__get__"_a = instance_method(get));
    // An instance of the small type is stored, since Python looks up __get__ on the type of a
    // class attribute.
    put("__signature__", builtin("type")("constructor_signature", py::tuple(), ns)());
}

py::object ClassBuilder::finish(ClassRef *ref) {
    // Must come before the metaclass call: the class takes its members from the namespace at that
    // moment, and later additions to ns_ do not reach it.
    answer_signature();
    py::object cls = meta_(name_, bases_, ns_);
    module_.attr(name_.c_str()) = cls;
    if (ref) ref->set(cls);
    return cls;
}

ClassBuilder plugin_class(py::module_ module, const char *name) {
    return ClassBuilder(std::move(module), name, {import("kovra.tarpo.plugins.bases", "BasePlugin")});
}

ClassBuilder calbo_class(py::module_ module, const char *name, py::object base) {
    if (!base) base = import("kovra.tarpo.calbo.base", "Calbo");
    return ClassBuilder(std::move(module), name, {base});
}

ClassBuilder enum_builder(py::module_ module, const char *name,
                          const std::vector<std::pair<const char *, py::object>> &members) {
    // The metaclass comes from the Enum base through prepare_class, so the namespace already
    // treats plain values as members, in the order given.
    ClassBuilder b(std::move(module), name, {import("enum", "Enum")});
    for (const auto &[member, value] : members) b.attr(member, value);
    return b;
}

// ---------------------------------------------------------------- options

static std::vector<std::string> split_forms(const std::string &forms) {
    std::vector<std::string> out;
    std::istringstream in(forms);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

py::dict register_options(py::handle parser, bool legacy_cli, const std::vector<Option> &options,
                          py::dict groups) {
    for (const auto &opt : options) {
        std::vector<std::string> forms = split_forms(legacy_cli ? opt.legacy : opt.modern);
        // Skipping before the group is looked up avoids an empty group in the help when none of
        // its options belong to the chosen set.
        if (forms.empty()) continue;
        py::str title(opt.group);
        if (!groups.contains(title)) groups[title] = parser.attr("add_argument_group")(title);
        py::tuple args(forms.size());
        for (size_t i = 0; i < forms.size(); ++i) args[i] = py::str(forms[i]);
        py::dict kwargs;
        // Copied into a new dict, so adding dest and help leaves the row's own settings untouched;
        // where both give a key, the row's field wins.
        for (auto item : opt.settings) kwargs[item.first] = item.second;
        // Extracted words hold at least one character, so the index is valid. "-p --port" is an
        // option, "path" a positional.
        bool positional = forms[0][0] != '-';
        // argparse refuses a separate dest for a positional, whose name already serves as its
        // destination.
        if (!positional && !opt.dest.empty()) kwargs["dest"] = opt.dest;
        if (!opt.help.empty()) kwargs["help"] = opt.help;
        groups[title].attr("add_argument")(*args, **kwargs);
    }
    return groups;
}

}  // namespace kc
