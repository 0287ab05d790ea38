// The retry plugin: turns the words of the section-retry option into retry
// options checked by the test-script engine, kept as runtime.retry_data.
#include "kovra_core.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Feeds the words given to --retry through up to three readings until one passes the retry schema.
// pre_job first treats them as key=value pairs, with key_value_words splitting each word and
// format_value typing its value. If that reading or its schema check raises, it looks for a YAML
// file name with take_yaml_word and, finding none, hands the words to load_dict_from_cli. Each
// reading ends in the same DatafileLoader, so what lands in runtime.retry_data has passed the
// schema whichever way it came.
const kc::Module mod("kovra.tarpo.plugins.retry",
                     {
                         kc::logger_as("log"),
                         {"str", "builtins:str"},
                         {"int", "builtins:int"},
                         {"DatafileLoader", "kovra.zelnic.datafile.loader:DatafileLoader"},
                         {"retry_datafile_schema", "kovra.zelnic.datafile.schema:retry_datafile_schema"},
                         {"load_dict_from_yaml", "kovra.utils.dicts:load_dict_from_yaml"},
                         {"load_dict_from_cli", "kovra.cli.utils:load_dict_from_cli"},
                     });
const kc::Logger &logger = mod.logger;

const std::string HELP_INDENT = "\n" + std::string(33, ' ');
const std::string RETRY_HELP = "Enable section retry, optionally specify retry options" + HELP_INDENT +
                               "using either a YAML file, JSON formatted data," + HELP_INDENT +
                               "Key/Value Pairs or Base64 encoded JSON." + HELP_INDENT +
                               "Options: retries (default: 3), retry_wait (default: 10)," + HELP_INDENT +
                               "sections, section_results.";

bool ends_with(py::handle word, const char *suffix) { return kc::truth(word.attr("endswith")(suffix)); }

// ---------------------------------------------------------------- format_value

const char *const FORMAT_VALUE_DOC =
    "A retry option's value (str) as an int or a list of texts (Union[int, list[str]]):\n"
    "\"10\" gives 10, \"failed\" gives [\"failed\"], \"TestCase,SubSection\" gives\n"
    "[\"TestCase\", \"SubSection\"] and \"passed,passx\" gives [\"passed\", \"passx\"].";

// The comma test comes first, so "10,20" becomes ["10", "20"], a list of texts and not of ints. A
// text such as "-5" or "1.5" is not numeric to isnumeric and comes back as a one-element list.
py::object format_value(py::object value) {
    if (kc::contains(value, py::str(","))) return value.attr("split")(",");
    if (kc::truth(value.attr("isnumeric")())) return mod.get("int")(value);
    py::list one;
    one.append(value);
    return one;
}

// ---------------------------------------------------------------- RetryPlugin

std::vector<kc::Option> options() {
    // With nargs "*" the option has three states that pre_job tells apart: None when the flag is
    // absent, an empty list for a bare flag, and a list of words otherwise.
    return {
        {"Retry", "-retry", "--retry", "retry",
         py::dict("action"_a = "store", "type"_a = mod.get("str"), "nargs"_a = "*",
                  "metavar"_a = "YAML, JSON, Key/value Pairs, Base64 encoded JSON", "default"_a = py::none()),
         RETRY_HELP},
    };
}

// key=value words, each value through format_value; a later key replaces.
py::dict key_value_words(py::handle words) {
    py::dict datafile;
    for (auto word : words) {
        py::list parts = word.attr("split")("=");
        // Exactly one "=" is accepted: "retries" gives one part and "a=b=c" gives three, and both
        // raise. pre_job relies on this error to recognise words that are not key/value pairs,
        // such as a file name.
        if (py::len(parts) < 2)
            kc::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 1)");
        if (py::len(parts) > 2) kc::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        datafile[parts[0]] = format_value(parts[1]);
    }
    return datafile;
}

// The first word ending in "yaml" or "yml", taken out of the list itself.
py::object take_yaml_word(py::list words) {
    // Returning right after the deletion keeps the loop valid, since removing an item shifts the
    // later indexes. The caller gets None when no word matches.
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
    py::object loader = mod.get("DatafileLoader")(mod.get("retry_datafile_schema"));
    if (py::len(retry_arg) == 0) {
        // A bare flag still enables retry: an empty mapping goes through the loader, so the schema
        // decides what the options hold.
        runtime.attr("retry_data") = loader.attr("load")(py::dict());
        return;
    }
    bool loaded = kc::try_except(
        [&] {
            // For example, the words retries=5 and sections=a,b load as {"retries": 5, "sections":
            // ["a", "b"]}. An error from the parsing or from the loader leads to the second
            // attempt below.
            runtime.attr("retry_data") = loader.attr("load")(key_value_words(retry_arg));
            return true;
        },
        [&](const py::error_already_set &e) {
            logger.debug(py::str("Invalid cli args to parse: ") + kc::str(e.value()));
            return false;
        });
    if (loaded) return;
    // The cast shares the list object with runtime.args.retry, so the file name disappears from
    // the stored arguments too. When a file is found, the remaining words play no part in the
    // result.
    py::object retry_file = take_yaml_word(retry_arg.cast<py::list>());
    kc::try_except(
        [&] {
            py::object datafile = retry_file.is_none()
                                      ? mod.get("load_dict_from_cli")(retry_arg, "process_values"_a = true)
                                      : mod.get("load_dict_from_yaml")("loadable"_a = retry_file);
            runtime.attr("retry_data") = loader.attr("load")(datafile);
        },
        [&](const py::error_already_set &e) {
            // An error handled here is logged at debug level and not raised again, so the job goes
            // on without retry_data having been set by this hook.
            logger.debug(py::str("Invalid retry cli argument: {e}").attr("format")("e"_a = e.value()));
        });
}

}  // namespace

PYBIND11_MODULE(retry, m) {
    mod.init(m);
    kc::def(m, "format_value", kc::Doc{FORMAT_VALUE_DOC}, &format_value, py::arg("value"));
    kc::plugin_class(m, "RetryPlugin")
        .doc("Section retry: the retry option's words become the validated runtime.retry_data.")
        .configure_parser(&options, kc::Returns::nothing)
        .hook(kc::Stage::pre_job, &pre_job, py::arg("job"))
        .finish();
}
