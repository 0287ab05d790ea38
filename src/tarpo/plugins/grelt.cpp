// The JUnit-XML results of a job for a CI server, and the CI summary snippet
// that shows the job's counts on the build page.
#include "kovra_core.hpp"
#include "text_files.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const kc::Module mod("kovra.tarpo.plugins.grelt",
                     {
                         kc::logger_here(),
                         {"makedirs", "kovra.tarpo.utils:makedirs"},
                         {"configuration", "kovra.configuration:configuration"},
                         {"SUPPRESS", "kovra.utils.parser:SUPPRESS"},
                         {"escape", "html:escape"},
                         {"copy", "shutil:copy"},
                         {"path_join", "os.path:join"},
                         {"path_exists", "os.path:exists"},
                         {"path_lexists", "os.path:lexists"},
                         {"path_samefile", "os.path:samefile"},
                         // the JUnit-XML writer is loaded only when the report is asked for
                         kc::fresh("junit_xml", "junit_xml"),
                     });
const kc::Logger &log = mod.logger;

const char *const XML_FILE = "grelt.xml";
const char *const SNIPPET_FILE = "report.html";
const char *const STDERR_TEXT = "# FIXME: fill this with the STDERR of the test run";
const char *const LINK_TEXT = " Please see the palundo link to view the log: {}";
const char *const NO_WRITER = "Cannot enable grelt xml generation when junit-xml package is not installed.";

// The report icon of the snippet: a 48 x 48 image on the organisation's web server.
const char *const ICON_SETTING = "grelt.report_icon_url";
const char *const ICON_DEFAULT = "https://ci.example.com/static/images/report.png";

// ---------------------------------------------------------------- report data

py::object pad_number(py::object number) { return py::str(number).attr("zfill")(3); }

// Result name -> the test case method that records it.
const char *info_method(py::handle result) {
    const std::pair<const char *, const char *> methods[] = {
        {"failed", "add_failure_info"},  {"errored", "add_error_info"},   {"aborted", "add_error_info"},
        {"skipped", "add_skipped_info"}, {"blocked", "add_skipped_info"},
    };
    for (const auto &[name, method] : methods)
        if (kc::equals(result, py::str(name))) return method;
    return nullptr;
}

// Text from the run as the XML document can hold it: an undecodable byte
// (a surrogate) has no XML form and would fail the whole document, so it
// becomes a replacement character, as in the log slices.
py::object xml_text(py::handle text) {
    py::str s = kc::str(text);
    return kc::try_except(
        {PyExc_UnicodeEncodeError},
        [&] { return s.attr("encode")("utf-8", "surrogateescape").attr("decode")("utf-8", "replace"); },
        [&](const py::error_already_set &) {
            return s.attr("encode")("utf-8", "surrogatepass").attr("decode")("utf-8", "replace");
        });
}

// The section's slice of its log, or None when it cannot be read: a section
// that never ran has no log, and its test case must still reach the CI.
py::object section_log(py::handle section) {
    return kc::try_except(
        [&]() -> py::object {
            py::object path = section.attr("logfile");
            py::object logs = section.attr("logs");
            py::object begin = logs.attr("get")("begin", 0);
            py::object size = logs.attr("get")("size", -1);
            return kc::read_text_slice(path, begin, size);
        },
        [&](const py::error_already_set &e) -> py::object {
            log.warning(py::str("Could not access the log file of ") + kc::str(section.attr("name")) +
                        py::str(" testcase due to following reasons:"));
            log.warning(kc::str(e.value()));
            return py::none();
        });
}

py::object test_case(py::handle junit, py::handle section, py::handle number, bool include_logs,
                     py::handle palundo_url) {
    py::object name = pad_number(py::reinterpret_borrow<py::object>(number)) + py::str("_") +
                      xml_text(section.attr("name"));
    py::object stdout_ = include_logs ? section_log(section) : py::none();
    py::object tc =
        junit.attr("TestCase")(name, "classname"_a = py::none(), "elapsed_sec"_a = section.attr("runtime"),
                               "stdout"_a = stdout_, "stderr"_a = STDERR_TEXT);
    py::object output = xml_text(py::str(LINK_TEXT).attr("format")(palundo_url));
    py::str result = kc::str(section.attr("result"));
    py::object message = xml_text(kc::percent("Test %s", py::make_tuple(result)));
    if (const char *method = info_method(result)) tc.attr(method)("message"_a = message, "output"_a = output);
    return tc;
}

py::object generate_grelt_report_data(py::object self, py::object ts, py::object palundo_url) {
    py::object junit = mod.get("junit_xml");
    self.attr("grelt_include_logs") = self.attr("runtime").attr("args").attr("grelt_include_logs");
    bool include_logs = kc::truth(self.attr("grelt_include_logs"));
    py::list suites;
    size_t task_number = 0;
    for (py::handle task : ts.attr("tasks")) {
        py::list cases;
        size_t number = 0;
        for (py::handle section : task.attr("sections"))
            cases.append(test_case(junit, section, py::int_(++number), include_logs, palundo_url));
        py::object name = kc::str(py::int_(++task_number)) + py::str("_") + xml_text(task.attr("name"));
        suites.append(junit.attr("TestSuite")(name, cases));
    }
    return junit.attr("TestSuite").attr("to_xml_string")(suites, "encoding"_a = "UTF-8");
}

// ---------------------------------------------------------------- snippet

const char *const SNIPPET =
    "<style type='text/css'>\n"
    "    div#main-panel-content>table table{{min-width:580px;}}\n"
    "    div#main-panel-content>table table tbody td.tdFirst{{width:141px;}}\n"
    "    div#main-panel-content>table.tblReport {{margin-top: 1em; margin-left: 1em;}}\n"
    "</style>\n"
    "<table class='tblReport'>\n"
    "    <tbody>\n"
    "        <tr>\n"
    "            <td class='tdFirst'>\n"
    "                <img style=\"width: 48px; height: 48px;\n"
    "                           \"src=\n"
    "                           \"{icon}\"\n"
    "                />\n"
    "            </td>\n"
    "            <td>\n"
    "                {title} (P: {results[passed]}, Px: {results[passx]},\n"
    "                         F: {results[failed]},\n"
    "                         S: {results[skipped]}, B: {results[blocked]},\n"
    "                         E: {results[errored]}, A: {results[aborted]})\n"
    "                <br /><b>Success Rate</b>: {results[success_rate]:.2f}%\n"
    "            </td>\n"
    "        </tr>\n"
    "    </tbody>\n"
    "</table>";

py::object escape(py::handle text) { return mod.get("escape")(kc::str(text)); }

// What comes from the run is escaped, so a name or an address cannot break
// the CI page; the link's address stands quoted.
py::object title(py::handle name, py::handle log_url) {
    if (!kc::truth(log_url)) return escape(name);
    return py::str("<a href=\"{}\">{}</a>").attr("format")(escape(log_url), escape(name));
}

py::object snippet(py::handle summary, py::handle log_url) {
    py::object results = summary.attr("summary");
    py::dict counts;
    for (const char *key : {"passed", "passx", "failed", "skipped", "blocked", "errored", "aborted"})
        counts[key] = escape(results[key]);
    counts["success_rate"] = results["success_rate"];
    py::object icon = mod.get("configuration").attr("get")(ICON_SETTING, ICON_DEFAULT);
    return py::str(SNIPPET).attr("format")("title"_a = title(summary.attr("name"), log_url),
                                           "results"_a = counts, "icon"_a = escape(icon));
}

// ---------------------------------------------------------------- GreltPlugin

std::vector<kc::Option> options() {
    py::object text = kc::import("builtins", "str");
    py::dict flag("action"_a = "store_true", "default"_a = false);
    const char *g = "grelt";
    return {
        {g, "-grelt", "", "grelt", flag, "Generate grelt report"},
        {g, "-grelt_dir", "", "grelt_directory",
         py::dict("type"_a = text, "default"_a = mod.get("SUPPRESS"), "metavar"_a = ""),
         "Specify an alternative location for the grelt file"},
        {g, "-grelt_include_logs", "", "grelt_include_logs", flag, "Include test logs in grelt report"},
        {g, "", "--grelt", "grelt", py::dict("nargs"_a = "?", "default"_a = false, "metavar"_a = "DIR"),
         "Generate grelt report in the provided location. If used as a flag, generates grelt reports "
         "runtime directory"},
        {g, "", "--grelt-include-logs", "grelt_include_logs", flag, "Include test logs in grelt report"},
    };
}

bool writer_available() {
    return kc::try_except(
        {PyExc_ImportError}, [] { return kc::truth(mod.get("junit_xml")); },
        [](const py::error_already_set &) { return false; });
}

py::object run_path(py::handle runtime, const char *name) {
    return mod.get("path_join")(runtime.attr("calbo").attr("calbo_dir"), name);
}

// Copies keep the contents and the permission bits; a copy onto itself (the
// run directory named as the target) has nothing to do.
void copy_into(py::handle runtime, py::handle directory, const char *name) {
    py::object source = run_path(runtime, name);
    py::object target = mod.get("path_join")(directory, name);
    if (kc::truth(mod.get("path_exists")(target)) && kc::truth(mod.get("path_samefile")(source, target)))
        return;
    mod.get("copy")(source, target);
}

void post_job(py::object self, py::object job) {
    py::object runtime = self.attr("runtime");
    py::object args = runtime.attr("args");
    self.attr("grelt") = args.attr("grelt");
    if (self.attr("grelt").is_none()) self.attr("grelt") = true;
    // Only the exact boolean true takes the legacy directory; a text never does.
    if (self.attr("grelt").ptr() == Py_True && py::hasattr(args, "grelt_directory"))
        self.attr("grelt") = args.attr("grelt_directory");
    py::object request = self.attr("grelt");
    if (!kc::truth(request)) return;
    if (!writer_available()) {
        log.error(NO_WRITER);
        return;
    }
    py::object summary = job.attr("details")();
    py::object log_url = kc::getattr_or(runtime.attr("calbo"), "log_url", py::str(""));
    log.info("Generating grelt report files");
    py::object document = self.attr("generate_grelt_report_data")(summary, log_url);
    // UTF-8 whatever the locale: the document declares it, and the CI page
    // reads the snippet so; an undecodable byte of the name or the link goes
    // back into the snippet as the byte it was
    kc::write_text(run_path(runtime, XML_FILE), document, "strict", "utf-8");
    kc::write_text(run_path(runtime, SNIPPET_FILE), snippet(summary, log_url), "surrogateescape", "utf-8");
    if (request.ptr() == Py_True) return;
    if (!kc::truth(mod.get("path_lexists")(request))) mod.get("makedirs")(request);
    copy_into(runtime, request, XML_FILE);
    copy_into(runtime, request, SNIPPET_FILE);
}

}  // namespace

PYBIND11_MODULE(grelt, m) {
    mod.init(m);
    kc::def(m, "pad_number", &pad_number, py::arg("number"));
    kc::plugin_class(m, "GreltPlugin")
        .configure_parser(&options, kc::Returns::parser)
        .hook(kc::Stage::post_job, &post_job, py::arg("job"))
        .method("generate_grelt_report_data", &generate_grelt_report_data, py::arg("ts"),
                py::arg("palundo_url"))
        .finish();
}
