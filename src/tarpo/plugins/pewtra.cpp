// One HTML page per job with the log text of every task's sections, the
// test-case metadata, the run date, the overall result and the totals.
#include "kovra_core.hpp"
#include "text_files.hpp"

#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Each entry pairs a short name with a "module:attribute" path, and the code below reaches the
// target through mod.get with that short name. A helper that is fetched but has no entry here has
// to be defined on the extension module itself, as convert_seconds_to_hhmmss is.
const kc::Module mod("kovra.tarpo.plugins.pewtra", {
                                                       kc::logger_here(),
                                                       {"makedirs", "kovra.tarpo.utils:makedirs"},
                                                       {"Passed", "kovra.results:Passed"},
                                                       {"Failed", "kovra.results:Failed"},
                                                       {"Errored", "kovra.results:Errored"},
                                                       {"Aborted", "kovra.results:Aborted"},
                                                       {"Blocked", "kovra.results:Blocked"},
                                                       {"Skipped", "kovra.results:Skipped"},
                                                       {"Environment", "jinja2:Environment"},
                                                       {"PackageLoader", "jinja2:PackageLoader"},
                                                       {"timedelta", "datetime:timedelta"},
                                                       {"copyfile", "shutil:copyfile"},
                                                       {"path_join", "os.path:join"},
                                                       {"path_dirname", "os.path:dirname"},
                                                       {"path_exists", "os.path:exists"},
                                                       {"path_samefile", "os.path:samefile"},
                                                   });
const kc::Logger &log = mod.logger;

const char *const TEMPLATE = "log_view_template.html";
const char *const PAGE_NAME = "TaskLog.%s.html";
const char *const HELP =
    "Directory to generate HTML logs in addition to any existing log files. \n"
    "Note - will increase archive size due to log duplication.";
const char *const METADATA_KEYS[] = {"swversion", "hwversion", "fwversion", "tstversion"};
// Height given to one line of log text when add_log sizes an entry.
const long LINE_HEIGHT = 14;

// ---------------------------------------------------------------- functions

py::object get_overall_result(py::object summary) {
    py::object result = mod.get("Passed");
    const std::pair<const char *, const char *> rollup[] = {{"failed", "Failed"},
                                                            {"errored", "Errored"},
                                                            {"aborted", "Aborted"},
                                                            {"blocked", "Blocked"},
                                                            {"skipped", "Skipped"}};
    for (const auto &[count, value] : rollup)
        if (kc::truth(summary.attr(count))) result = kc::iadd(result, mod.get(value));
    return result;
}

// The time-span text of the interpreter without the fraction of a second.
py::str convert_seconds_to_hhmmss(py::object seconds) {
    // timedelta normalises its parts so that seconds lies in 0..86399 and only days can be
    // negative. 93784 gives 1 day and 7384 seconds, shown as "1 day, 2:03:04"; -1 gives -1 day and
    // 86399 seconds, shown as "-1 day, 23:59:59".
    py::object span = mod.get("timedelta")("seconds"_a = seconds);
    long long days = span.attr("days").cast<long long>();
    long long rest = span.attr("seconds").cast<long long>();
    char clock[32];
    std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", rest / 3600, rest / 60 % 60, rest % 60);
    if (days == 0) return py::str(clock);
    return py::str(std::to_string(days) + (days == 1 || days == -1 ? " day, " : " days, ") + clock);
}

// ---------------------------------------------------------------- page data

void set_metadata(py::handle testcase) {
    py::object extra = testcase.attr("extra");
    py::dict metadata;
    for (const char *key : METADATA_KEYS)
        if (kc::contains(extra, py::str(key))) metadata[key] = extra[py::str(key)];
    if (metadata.size() > 0) testcase.attr("metadata") = metadata;
}

long line_feeds(py::handle text) { return text.attr("count")("\n").cast<long>(); }

// Reads one section's slice of its log file and files it under the section's fullid. The positions
// mapping must hold file, begin and size, with file relative to the run directory. A fullid met
// twice keeps its one entry, and the later slice replaces data and height.
void add_log(py::dict &logs, py::handle directory, py::handle section, py::handle positions) {
    py::object path = mod.get("path_join")(directory, positions[py::str("file")]);
    py::object begin = positions[py::str("begin")];
    py::object fullid = section.attr("fullid");
    if (!kc::contains(logs, fullid)) logs[fullid] = py::dict();
    py::object entry = logs[fullid];
    py::object data = kc::read_text_slice(path, begin, positions[py::str("size")]);
    entry["data"] = data;
    // Two spare lines are added to the line feeds counted: text with 3 line feeds gets (3 + 2) *
    // 14 = 70, and empty text gets 28.
    entry["height"] = (line_feeds(data) + 2) * LINE_HEIGHT;
}

py::dict collect_logs(py::handle summary, py::handle directory) {
    py::dict logs;
    // A fresh object serves as the "no logs attribute" marker and is compared by identity, so it
    // cannot be confused with a value a section really holds, None included.
    py::object absent = kc::import("builtins", "object")();
    for (py::handle task : summary.attr("tasks")) {
        for (py::handle testcase : task.attr("sections")) {
            set_metadata(testcase);
            // Logs are gathered from the sections directly inside a test case; the walk goes no
            // deeper. Metadata is set on each item one level up, whether or not its own sections
            // have logs.
            for (py::handle section : testcase.attr("sections")) {
                py::object positions = kc::getattr_or(section, "logs", absent);
                if (!positions.is(absent)) add_log(logs, directory, section, positions);
            }
        }
    }
    return logs;
}

// Left to right, the summary's counts fetched anew for each read (a report
// view may make them on each access, so each is held while it is read).
py::object total(py::handle summary, std::initializer_list<const char *> names) {
    py::object sum;
    for (const char *name : names) {
        py::object counts = summary.attr("summary");
        py::object value = counts.attr(name);
        // The test is for a null C++ handle, not Python truth, so a first count of 0 is still
        // kept: counts 0 and 2 give 0 + 2 = 2. An empty name list would return a null object, so
        // callers must pass at least one name.
        sum = sum ? sum + value : value;
    }
    return sum;
}

// These keys are the variables the template sees. The log texts travel apart from the summary,
// keyed by fullid, so the template has to join the two by that id. Skipped tests enter neither
// total, though they do affect overall_result.
py::dict page_info(py::handle summary, py::dict logs) {
    py::dict info;
    info["testsuite"] = summary;
    info["logs"] = logs;
    info["date"] = py::str(summary.attr("stoptime").attr("date")());
    info["overall_result"] = py::str(get_overall_result(summary.attr("summary"))).attr("upper")();
    info["total_pass"] = total(summary, {"passed", "passx"});
    info["total_fail"] = total(summary, {"failed", "errored", "aborted", "blocked"});
    return info;
}

py::object render(py::dict info) {
    py::object env =
        mod.get("Environment")("loader"_a = mod.get("PackageLoader")("kovra.tarpo", "templates"));
    // The filter has to be registered before get_template, because Jinja resolves filter names
    // while it compiles a template. The function is the one this module exports at the end of the
    // file.
    env.attr("filters")["runtime_formatter"] = mod.get("convert_seconds_to_hhmmss");
    return env.attr("get_template")(TEMPLATE).attr("render")(info);
}

// ---------------------------------------------------------------- PewtraPlugin

std::vector<kc::Option> options() {
    return {{"HTML Logging", "-html_logs", "--html-logs", "html_logs",
             py::dict("nargs"_a = "?", "metavar"_a = "DIR", "default"_a = false), HELP}};
}

// Contents only; a copy onto itself (the run directory named as the target)
// has nothing to do.
void copy_page(py::handle page, py::handle target) {
    py::object directory = mod.get("path_dirname")(target);
    if (!kc::truth(mod.get("path_exists")(directory))) mod.get("makedirs")(directory);
    // samefile raises when either path is missing, so the existence test must come first. Without
    // the whole check, copyfile would raise SameFileError when both paths lead to one file.
    if (kc::truth(mod.get("path_exists")(target)) && kc::truth(mod.get("path_samefile")(page, target)))
        return;
    mod.get("copyfile")(page, target);
}

// Writes the page into the run directory first and copies it from there, so the run keeps its own
// page even when a target directory was named. Nothing is collected or rendered unless the option
// was given.
void post_job(py::object self, py::object job) {
    py::object runtime = self.attr("runtime");
    self.attr("html_logs") = runtime.attr("args").attr("html_logs");
    // None means the flag came without a directory; it becomes true so that the falsy test below
    // does not take it for an absent option.
    if (self.attr("html_logs").is_none()) self.attr("html_logs") = true;
    py::object request = self.attr("html_logs");
    if (!kc::truth(request)) return;
    log.info("Generating HTML report file");
    py::object summary = job.attr("details")();
    py::object directory = runtime.attr("directory");
    // Must run before render: besides returning the logs it sets the metadata attributes on the
    // summary's test cases, which the template receives through testsuite.
    py::dict logs = collect_logs(summary, directory);
    py::object text = render(page_info(summary, logs));
    py::object name = kc::percent(PAGE_NAME, py::make_tuple(job.attr("name")));
    py::object page = mod.get("path_join")(directory, name);
    // UTF-8, as the page declares, whatever the locale. Paths and ids may hold
    // undecodable bytes (surrogates); they go back to the file as the bytes
    // they were instead of failing the page.
    kc::write_text(page, text, "surrogateescape", "utf-8");
    // An identity test, because a directory name is also truthy: exactly True means the page in
    // the run directory is all that was asked for.
    if (request.ptr() == Py_True) return;
    copy_page(page, mod.get("path_join")(request, name));
}

}  // namespace

PYBIND11_MODULE(pewtra, m) {
    mod.init(m);
    kc::def(m, "get_overall_result", &get_overall_result, py::arg("summary"));
    // Exported under the very name that render looks up for its runtime_formatter filter, so
    // renaming it here breaks the page.
    kc::def(m, "convert_seconds_to_hhmmss", &convert_seconds_to_hhmmss, py::arg("seconds"));
    kc::plugin_class(m, "PewtraPlugin")
        .configure_parser(&options, kc::Returns::parser)
        .hook(kc::Stage::post_job, kc::Doc{"\nGenerate HTML logs.\n"}, &post_job, py::arg("job"))
        .finish();
}
