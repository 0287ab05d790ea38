// The retry plugin: turns the words of the section-retry option into retry
// options checked by the test-script engine, kept as runtime.retry_data.
#include "kovra_core.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const char *const MODULE = "kovra.tarpo.plugins.retry";
const kc::Logger logger(MODULE);

const std::string HELP_INDENT = "\n" + std::string(33, ' ');
const std::string RETRY_HELP = "Enable section retry, optionally specify retry options" + HELP_INDENT +
                               "using either a YAML file, JSON formatted data," + HELP_INDENT +
                               "Key/Value Pairs or Base64 encoded JSON." + HELP_INDENT +
                               "Options: retries (default: 3), retry_wait (default: 10)," +
                               HELP_INDENT + "sections, section_results.";

kc::ClassRef plugin_cls;

// Outside names stand in the module and are read back at each use.
py::object global(const char *name) { return py::module_::import(MODULE).attr(name); }

bool ends_with(py::handle word, const char *suffix) {
    return kc::truth(word.attr("endswith")(suffix));
}

// ---------------------------------------------------------------- format_value

// "a,b" -> ["a", "b"]; "10" -> 10; "failed" -> ["failed"].
py::object format_value(py::object value) {
    if (kc::truth(value.attr("__contains__")(","))) return value.attr("split")(",");
    if (kc::truth(value.attr("isnumeric")())) return kc::import("builtins", "int")(value);
    py::list one;
    one.append(value);
    return one;
}

// ---------------------------------------------------------------- RetryPlugin

void configure_parser(py::object cls, py::object parser, py::object legacy_cli) {
    std::vector<kc::Option> options = {
        {"Retry", "-retry", "--retry", "retry",
         py::dict("action"_a = "store", "type"_a = kc::import("builtins", "str"), "nargs"_a = "*",
                  "metavar"_a = "YAML, JSON, Key/value Pairs, Base64 encoded JSON",
                  "default"_a = py::none()),
         RETRY_HELP},
    };
    kc::register_options(parser, kc::truth(legacy_cli), options);
}

// key=value words, each value through format_value; a later key replaces.
py::dict key_value_words(py::handle words) {
    py::dict datafile;
    for (auto word : words) {
        py::list parts = word.attr("split")("=");
        if (py::len(parts) < 2) kc::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 1)");
        if (py::len(parts) > 2) kc::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        datafile[parts[0]] = format_value(parts[1]);
    }
    return datafile;
}

// The first word ending in "yaml" or "yml", taken out of the list itself.
py::object take_yaml_word(py::list words) {
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(words)); ++i) {
        py::object word = words[i];
        if (ends_with(word, "yaml") || ends_with(word, "yml")) {
            PySequence_DelItem(words.ptr(), i);
            return word;
        }
    }
    return py::none();
}

void pre_job(py::object self, py::object job) {
    py::object runtime = self.attr("runtime");
    py::object retry_arg = runtime.attr("args").attr("retry");
    if (retry_arg.is_none()) return;
    py::object loader = global("DatafileLoader")(global("retry_datafile_schema"));
    if (py::len(retry_arg) == 0) {
        runtime.attr("retry_data") = loader.attr("load")(py::dict());
        return;
    }
    try {
        runtime.attr("retry_data") = loader.attr("load")(key_value_words(retry_arg));
        return;
    } catch (py::error_already_set &e) {
        if (!kc::is_ordinary(e)) throw;
        logger.debug(py::str("Invalid cli args to parse: ") + py::str(e.value()));
    }
    py::object retry_file = take_yaml_word(retry_arg.cast<py::list>());
    try {
        py::object datafile = retry_file.is_none()
                                  ? global("load_dict_from_cli")(retry_arg, "process_values"_a = true)
                                  : global("load_dict_from_yaml")("loadable"_a = retry_file);
        runtime.attr("retry_data") = loader.attr("load")(datafile);
    } catch (py::error_already_set &e) {
        if (!kc::is_ordinary(e)) throw;
        logger.debug(py::str("Invalid retry cli argument: {e}").attr("format")("e"_a = e.value()));
    }
}

} // namespace

PYBIND11_MODULE(retry, m) {
    m.attr("log") = logger.get();
    m.attr("DatafileLoader") = kc::import("kovra.zelnic.datafile.loader", "DatafileLoader");
    m.attr("retry_datafile_schema") = kc::import("kovra.zelnic.datafile.schema", "retry_datafile_schema");
    m.attr("load_dict_from_yaml") = kc::import("kovra.utils.dicts", "load_dict_from_yaml");
    m.attr("load_dict_from_cli") = kc::import("kovra.cli.utils", "load_dict_from_cli");

    kc::def(m, "format_value", "(value)", &format_value, py::arg("value"));

    kc::ClassBuilder(m, "RetryPlugin", {kc::import("kovra.tarpo.plugins.bases", "BasePlugin")})
        .doc("Section retry: the retry option's words become the validated runtime.retry_data.")
        .classmethod("configure_parser", "(cls, parser, legacy_cli=True)", &configure_parser,
                     py::arg("cls"), py::arg("parser"), py::arg("legacy_cli") = py::bool_(true))
        .method("pre_job", "(self, job)", &pre_job, py::arg("self"), py::arg("job"))
        .finish(&plugin_cls);
}
