// The run-information class of CI builds: the archive and run-information
// directories live in a temporary directory of the run, removed at its end.
#include "kovra_core.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const kc::Module mod("kovra.tarpo.calbo.zeltik", {
                                                     kc::logger_here(),
                                                     {"tempfile", "tempfile"},
                                                     {"weakref", "weakref"},
                                                     {"shutil", "shutil"},
                                                     {"os", "os"},
                                                 });

kc::ClassRef zeltik_cls;
kc::ClassRef tempdir_cls;

const char *const TEMP_PREFIX = "tarpo_";

// ---------------------------------------------------------------- TarpoTemporaryDirectory

// At interpreter exit or when its holder goes: forked task processes hold a
// copy of the holder, and only the process that made the directory removes it.
void remove_if_owner(py::object path, py::object owner) {
    if (!kc::equals(owner, mod.get("os").attr("getpid")())) return;
    mod.get("shutil").attr("rmtree")(path, "ignore_errors"_a = true);
}

void tempdir_init(py::object self, py::object prefix) {
    py::object name = mod.get("tempfile").attr("mkdtemp")("prefix"_a = prefix);  // mode 0700
    self.attr("name") = name;
    self.attr("_finalizer") = mod.get("weakref").attr("finalize")(self, mod.get("_remove_if_owner"), name,
                                                                  mod.get("os").attr("getpid")());
}

void tempdir_cleanup(py::object self) {
    if (!kc::truth(self.attr("_finalizer").attr("detach")())) return;  // already removed
    mod.get("shutil").attr("rmtree")(self.attr("name"));
}

// ---------------------------------------------------------------- ZeltikCalbo

std::vector<kc::Option> options() {
    return {{"Run Information", "-archive_file", "--archive-file", "archive_file",
             py::dict("type"_a = kc::import("builtins", "str"), "metavar"_a = "", "default"_a = py::none()),
             "specific path/file to store archive as"}};
}

// The first true one of a given value, an option value and a default; the
// option is read only when no value is given, the default only when neither.
py::object first_true(py::handle given, const std::function<py::object()> &option,
                      const std::function<py::object()> &dflt) {
    if (kc::truth(given)) return py::reinterpret_borrow<py::object>(given);
    py::object value = option();
    if (kc::truth(value)) return value;
    return dflt();
}

void zeltik_init(py::object self, py::object runtime, py::object archive_file, py::object archive_dir,
                 py::object calbo_dir, py::kwargs kwargs) {
    py::object tempdir = tempdir_cls.get()(TEMP_PREFIX);
    self.attr("tempdir") = tempdir;
    auto under_tempdir = [&tempdir](const char *leaf) {
        return
            [&tempdir, leaf] { return mod.get("os").attr("path").attr("join")(tempdir.attr("name"), leaf); };
    };
    // the options through the runtime given, the archive file through the one the base kept
    auto option_of = [](py::object runtime, const char *name) {
        return [runtime, name] { return runtime.attr("args").attr(name); };
    };
    py::object archive = first_true(archive_dir, option_of(runtime, "archive_dir"), under_tempdir("archive"));
    py::object calbo = first_true(calbo_dir, option_of(runtime, "calbo_dir"), under_tempdir("calbo"));

    zeltik_cls.super(self).attr("__init__")("runtime"_a = runtime, "archive_dir"_a = archive,
                                            "calbo_dir"_a = calbo, **kwargs);

    self.attr("archive_file") = first_true(
        archive_file, [&] { return option_of(self.attr("runtime"), "archive_file")(); },
        [&] { return self.attr("archive_file"); });
}

void cleanup(py::object self) {
    if (kc::truth(self.attr("no_archive"))) return;
    self.attr("tempdir").attr("cleanup")();
}

}  // namespace

PYBIND11_MODULE(zeltik, m) {
    mod.init(m);
    kc::def(m, "_remove_if_owner", &remove_if_owner, py::arg("path"), py::arg("owner"));

    kc::ClassBuilder(m, "TarpoTemporaryDirectory")
        .doc(
            "A private temporary directory, removed by cleanup() or, in the process that made it,\n"
            "when its holder goes.")
        .method("__init__", &tempdir_init, py::arg("prefix"))
        .method("cleanup", &tempdir_cleanup)
        .finish(&tempdir_cls);

    kc::calbo_class(m, "ZeltikCalbo")
        .doc(
            "Run information of CI builds: archive and run-information directories in a\n"
            "temporary directory, an archive file of the user's choice.")
        .configure_parser(&options, kc::Returns::base)
        .method("__init__", &zeltik_init, py::arg("runtime"), py::arg("archive_file") = py::none(),
                py::arg("archive_dir") = py::none(), py::arg("calbo_dir") = py::none())
        .method("cleanup", &cleanup)
        .finish(&zeltik_cls);
}
