// Text files of a run: a byte range of a log read as text, a whole file
// written as text.
//
// Log positions are byte offsets, so a slice is read as bytes, never as
// characters: exactly `size` bytes at `begin` (fewer at the end of the file,
// the rest of the file for a negative size). CRLF and lone CR become LF, as a
// text-mode read would give them, and the bytes are decoded as UTF-8 with
// replacement, so a slice that starts inside a character cannot fail.
#pragma once

#include "kovra_core.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kc {

namespace detail_slice {

namespace py = pybind11;

inline long long index_value(py::handle value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    long long v = PyLong_AsLongLong(index.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

[[noreturn]] inline void raise_os_error(py::handle path) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// CRLF and lone CR to LF, in place; returns the new length. CR and LF bytes
// never occur inside a UTF-8 sequence, so this is safe before decoding.
inline size_t normalise_newlines(std::string &buf) {
    size_t w = 0;
    for (size_t r = 0; r < buf.size(); ++r) {
        char c = buf[r];
        if (c == '\r') {
            c = '\n';
            if (r + 1 < buf.size() && buf[r + 1] == '\n') ++r;
        }
        buf[w++] = c;
    }
    return w;
}

}  // namespace detail_slice

// The text of `size` bytes at byte position `begin` of the file at `path`
// (a Python path: text, bytes or path-like). Errors are those of Python's
// own file reads: OSError naming the path, ValueError for a negative
// position, TypeError for a position that is not an integer.
inline pybind11::str read_text_slice(pybind11::handle path, pybind11::handle begin, pybind11::handle size) {
    namespace py = pybind11;
    using namespace detail_slice;
    long long offset = index_value(begin);
    long long wanted = index_value(size);
    if (offset < 0) {
        std::string msg = "negative seek position " + std::to_string(offset);
        PyErr_SetString(PyExc_ValueError, msg.c_str());
        throw py::error_already_set();
    }
    py::bytes fspath = py::module_::import("os").attr("fsencode")(path);
    std::string name = fspath;
    Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) raise_os_error(path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) raise_os_error(path);
    // A regular file tells how much is left, so the buffer is allocated once.
    long long expect = 65536;
    if (S_ISREG(st.st_mode)) {
        long long left = st.st_size > offset ? st.st_size - offset : 0;
        expect = wanted < 0 || wanted > left ? left : wanted;
    }
    std::string buf;
    size_t have = 0;
    while (wanted < 0 || static_cast<long long>(have) < wanted) {
        long long ask = expect > static_cast<long long>(have) ? expect - have : 65536;
        if (wanted >= 0 && ask > wanted - static_cast<long long>(have)) ask = wanted - have;
        buf.resize(have + static_cast<size_t>(ask));
        ssize_t got = ::pread(fd.get(), &buf[have], static_cast<size_t>(ask),
                              static_cast<off_t>(offset + static_cast<long long>(have)));
        if (got < 0) {
            if (errno != EINTR) raise_os_error(path);
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            continue;
        }
        have += static_cast<size_t>(got);
        if (got == 0) break;
    }
    buf.resize(have);
    size_t n = normalise_newlines(buf);
    PyObject *text = PyUnicode_DecodeUTF8(buf.data(), static_cast<Py_ssize_t>(n), "replace");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Creates or truncates the file at `path` and writes `text` to it in the
// given encoding (none: the platform's default) with the given error
// handler; the file is closed on every path, also when writing fails.
inline void write_text(pybind11::handle path, pybind11::handle text, const char *errors = "strict",
                       const char *encoding = nullptr) {
    namespace py = pybind11;
    using namespace pybind11::literals;
    py::object codec = encoding ? py::object(py::str(encoding)) : py::object(py::none());
    py::object stream = import("builtins", "open")(path, "w", "encoding"_a = codec, "errors"_a = errors);
    try_finally([&] { stream.attr("write")(text); }, [&] { stream.attr("close")(); });
}

}  // namespace kc
