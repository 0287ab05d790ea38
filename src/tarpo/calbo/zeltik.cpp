// The run-information class of CI builds: the archive and run-information
// directories live in a temporary directory of the run, removed at its end.
#include "kovra_core.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

kc::ClassRef zeltik_cls;
kc::ClassRef tempdir_cls;

const char *const TEMP_PREFIX = "tarpo_";

py::object os_path(const char *fn) { return kc::import("os.path", fn); }

// ---------------------------------------------------------------- temporary directory

// At interpreter exit or when its holder goes: forked task processes share the
// holder by copy, and only the process that made the directory removes it.
void remove_if_owner(py::object path, py::object owner) {
    if (!owner.equal(kc::import("os", "getpid")())) return;
    kc::import("shutil", "rmtree")(path, "ignore_errors"_a = true);
}

void tempdir_init(py::object self, py::object prefix) {
    py::object name = kc::import("tempfile", "mkdtemp")("prefix"_a = prefix);  // mode 0700
    self.attr("name") = name;
    self.attr("_finalizer") = kc::import("weakref", "finalize")(
        self, kc::import("kovra.tarpo.calbo.zeltik", "_remove_if_owner"), name,
        kc::import("os", "getpid")());
}

void tempdir_cleanup(py::object self) {
    py::object finalizer = self.attr("_finalizer");
    if (!kc::truth(finalizer.attr("detach")())) return;  // already removed
    kc::import("shutil", "rmtree")(self.attr("name"));
}

// ---------------------------------------------------------------- ZeltikCalbo

// The base's options group takes this class's option.
py::dict groups_of(py::handle group) {
    py::dict groups;
    groups[py::str("")] = group;
    return groups;
}

py::object configure_parser(py::object cls, py::object parser, py::object legacy_cli) {
    py::object group = zeltik_cls.super(cls).attr("configure_parser")(parser, legacy_cli);
    std::vector<kc::Option> options = {
        {"", "-archive_file", "--archive-file", "archive_file",
         py::dict("type"_a = kc::import("builtins", "str"), "metavar"_a = "", "default"_a = py::none()),
         "specific path/file to store archive as"},
    };
    kc::register_options(parser, kc::truth(legacy_cli), options, groups_of(group));
    return group;
}

// The first true one of a given value, an option value and a default.
py::object first_true(py::handle given, py::handle option, const std::function<py::object()> &dflt) {
    if (kc::truth(given)) return py::reinterpret_borrow<py::object>(given);
    if (kc::truth(option)) return py::reinterpret_borrow<py::object>(option);
    return dflt();
}

void zeltik_init(py::object self, py::object runtime, py::object archive_file, py::object archive_dir,
                 py::object calbo_dir, py::kwargs kwargs) {
    py::object tempdir = tempdir_cls.get()(TEMP_PREFIX);
    self.attr("tempdir") = tempdir;
    py::object args = runtime.attr("args");
    auto under_tempdir = [&](const char *leaf) {
        return [&tempdir, leaf] { return os_path("join")(tempdir.attr("name"), leaf); };
    };
    py::object archive = first_true(archive_dir, args.attr("archive_dir"), under_tempdir("archive"));
    py::object calbo = first_true(calbo_dir, args.attr("calbo_dir"), under_tempdir("calbo"));

    zeltik_cls.super(self).attr("__init__")("runtime"_a = runtime, "archive_dir"_a = archive,
                                            "calbo_dir"_a = calbo, **kwargs);

    self.attr("archive_file") =
        first_true(archive_file, self.attr("runtime").attr("args").attr("archive_file"),
                   [&] { return self.attr("archive_file"); });
}

void cleanup(py::object self) {
    if (kc::truth(self.attr("no_archive"))) return;
    self.attr("tempdir").attr("cleanup")();
}

} // namespace

PYBIND11_MODULE(zeltik, m) {
    kc::def(m, "_remove_if_owner", "(path, owner)", &remove_if_owner, py::arg("path"), py::arg("owner"));

    kc::ClassBuilder(m, "TarpoTemporaryDirectory")
        .doc("A private temporary directory removed by cleanup(), or when its holder goes in the\n"
             "process that made it.")
        .method("__init__", "(self, prefix)", &tempdir_init, py::arg("self"), py::arg("prefix"))
        .method("cleanup", "(self)", &tempdir_cleanup, py::arg("self"))
        .finish(&tempdir_cls);

    kc::ClassBuilder(m, "ZeltikCalbo", {kc::import("kovra.tarpo.calbo.base", "Calbo")})
        .doc("Run information of CI builds: archive and run-information directories in a\n"
             "temporary directory, an archive file of the user's choice.")
        .classmethod("configure_parser", "(cls, parser, legacy_cli=True)", &configure_parser,
                     py::arg("cls"), py::arg("parser"), py::arg("legacy_cli") = py::bool_(true))
        .method("__init__", "(self, runtime, archive_file=None, archive_dir=None, calbo_dir=None, **kwargs)",
                &zeltik_init, py::arg("self"), py::arg("runtime"), py::arg("archive_file") = py::none(),
                py::arg("archive_dir") = py::none(), py::arg("calbo_dir") = py::none())
        .method("cleanup", "(self)", &cleanup, py::arg("self"))
        .finish(&zeltik_cls);
}
