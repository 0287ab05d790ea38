#include "kovra_core.hpp"

#include <sstream>

namespace kc {

py::object import(const char *module) { return py::module_::import(module); }

py::object import(const char *module, const char *attr) {
    return py::module_::import(module).attr(attr);
}

// ---------------------------------------------------------------- errors

void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise(py::handle type, const std::string &message) { raise(type.ptr(), message); }

void raise(PyObject *type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

void raise_instance(py::handle exc, py::handle cause) {
    if (cause) {
        // PyException_SetCause steals a reference.
        PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    }
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

bool is_ordinary(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

Handling::Handling(const py::error_already_set &e) : Handling(e.value()) {
    // As a Python `except` does: the error carries its traceback, which
    // sys.exc_info() and logger.exception() read from it.
    PyObject *tb = PyException_GetTraceback(e.value().ptr());  // new reference or NULL
    if (tb)
        Py_DECREF(tb);
    else if (e.trace())
        PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
}

Handling::Handling(py::handle exc) {
    previous_ = PyErr_GetHandledException();  // new reference or NULL
    PyErr_SetHandledException(exc.ptr());
}

Handling::~Handling() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

void try_finally(const std::function<void()> &body, const std::function<void()> &cleanup) {
    try {
        body();
    } catch (py::error_already_set &e) {
        {
            Handling h(e);
            cleanup();  // an error here replaces e, chained to it
        }
        throw;
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
}

std::string format_exception(const py::error_already_set &e) {
    // An error raised by C code called straight from C++ has no traceback.
    py::object tb = e.trace() ? e.trace() : py::none();
    py::object lines = import("traceback", "format_exception")(e.type(), e.value(), tb);
    return py::str("").attr("join")(lines).cast<std::string>();
}

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// ---------------------------------------------------------------- semantics

py::object getattr_or(py::handle obj, const char *name, py::handle dflt) {
    PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(dflt);
}

// ---------------------------------------------------------------- loggers

py::object Logger::get() const { return import("logging", "getLogger")(name_); }

// ---------------------------------------------------------------- classes

py::object ClassRef::super(py::handle self) const {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PySuper_Type))(get(),
                                                                                            self);
}

std::string text_signature(const char *name, const char *sig, const char *doc) {
    std::string s(name);
    s += sig;
    s += "\n--\n\n";
    s += doc;
    return s;
}

ClassBuilder::ClassBuilder(py::module_ module, const char *name,
                           std::initializer_list<py::object> bases, py::object metaclass)
    : module_(std::move(module)), name_(name) {
    py::tuple t(bases.size());
    size_t i = 0;
    for (const auto &b : bases) t[i++] = b;
    init(t, std::move(metaclass));
}

ClassBuilder::ClassBuilder(py::module_ module, const char *name, py::tuple bases,
                           py::object metaclass)
    : module_(std::move(module)), name_(name) {
    init(std::move(bases), std::move(metaclass));
}

void ClassBuilder::init(py::tuple bases, py::object metaclass) {
    bases_ = std::move(bases);
    // types.prepare_class picks the most derived metaclass and calls its
    // __prepare__, exactly as a class statement does.
    py::dict kwds;
    if (metaclass && !metaclass.is_none()) kwds["metaclass"] = metaclass;
    py::tuple prepared = import("types", "prepare_class")(name_, bases_, kwds);
    meta_ = prepared[0];
    ns_ = prepared[1];
    put("__module__", module_.attr("__name__"));
    put("__qualname__", py::str(name_));
}

void ClassBuilder::put(const char *name, py::object value) {
    ns_.attr("__setitem__")(name, value);
}

py::object ClassBuilder::instance_method(const py::cpp_function &f) {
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

py::object ClassBuilder::finish(ClassRef *ref) {
    py::object cls = meta_(name_, bases_, ns_);
    module_.attr(name_.c_str()) = cls;
    if (ref) ref->set(cls);
    return cls;
}

ClassBuilder enum_builder(py::module_ module, const char *name,
                          const std::vector<std::pair<const char *, py::object>> &members) {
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
        if (forms.empty()) continue;
        py::str title(opt.group);
        if (!groups.contains(title)) groups[title] = parser.attr("add_argument_group")(title);
        py::tuple args(forms.size());
        for (size_t i = 0; i < forms.size(); ++i) args[i] = py::str(forms[i]);
        py::dict kwargs;
        for (auto item : opt.settings) kwargs[item.first] = item.second;
        bool positional = forms[0][0] != '-';
        if (!positional && !opt.dest.empty()) kwargs["dest"] = opt.dest;
        if (!opt.help.empty()) kwargs["help"] = opt.help;
        groups[title].attr("add_argument")(*args, **kwargs);
    }
    return groups;
}

} // namespace kc
