// The runner's default reporter: owns the run's report server and client and
// gives the job, each plugin run and each plugin section a reporting context.
//
// The contexts keep no client of their own: `client`, `runtime` and the
// reporting fields are read through the parent chain of ContextReporter, so a
// forked task process reports through the client it inherited.
#include "kovra_core.hpp"

#include <unistd.h>

#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Outside names are module attributes read at each use, as a Python
// module's globals would be (tests may replace them).
const kc::Module mod("kovra.tarpo.reporter.quv",
                     {
                         kc::logger_here(),
                         {"sys", "sys"},
                         {"getpass", "getpass"},
                         {"kovra_info", "kovra.info"},
                         {"Reporter", "kovra.tarpo.reporter.base:Reporter"},
                         {"ContextReporter", "kovra.tarpo.reporter.context:ContextReporter"},
                         {"ReportServer", "kovra.reporter:ReportServer"},
                         {"ReportClient", "kovra.reporter:ReportClient"},
                         {"Explorer", "kovra.reporter:Explorer"},
                         {"source_hash", "kovra.reporter.utils:source_hash"},
                         {"get_git_info", "kovra.reporter.utils:get_git_info"},
                         {"get_request_id", "kovra.tarpo.utils:get_request_id"},
                         {"get_suite_id", "kovra.tarpo.utils:get_suite_id"},
                         {"Errored", "kovra.results:Errored"},
                         {"Failed", "kovra.results:Failed"},
                         {"Passed", "kovra.results:Passed"},
                         {"Passx", "kovra.results:Passx"},
                         {"Skipped", "kovra.results:Skipped"},
                         {"configuration", "kovra.configuration:configuration"},
                         {"load_dict_from_cli", "kovra.cli.utils:load_dict_from_cli"},
                         {"managed_handlers", "kovra.log:managed_handlers"},
                         {"report_func", "kovra.tarpo.reporter:report_func"},
                     });
const kc::Logger &log = mod.logger;

const char *const XML_CONFIG = "report.xml";
const char *const REPORT_GIT_INFO = "report.git_info";
const char *const PASSX_ON_FAIL = "reporter.plugin.passx_on_fail";
const char *const PLUGIN_ERROR = "Caught error in Plugin";

// The reporting fields copied onto the job and sent with the test suite.
const std::vector<const char *> JOB_FIELDS = {"image",   "release", "branch", "product", "component",
                                              "feature", "owner",   "label",  "meta"};

// Filled by the finish calls at module initialisation. The functions below use them to reach the
// base class through super and to create one another's instances, so a call before that point
// would find no class.
kc::ClassRef reporter_cls, plugin_reporter_cls, section_reporter_cls, context_cls, job_reporter_cls;

// Leaves the key out for None, an empty text, zero or an empty container, so the client gets no
// argument at all in place of an empty one.
void put_if_true(py::dict &fields, const char *key, py::handle value) {
    if (kc::truth(value)) fields[key] = value;
}

// getpass reads the environment and the password database, never the
// terminal, so this works in CI; a uid without a passwd entry gives its number.
py::object login_name() {
    return kc::try_except(
        {PyExc_KeyError, PyExc_OSError}, [] { return mod.get("getpass").attr("getuser")(); },
        [](const py::error_already_set &) { return py::object(py::str(std::to_string(getuid()))); });
}

// ---------------------------------------------------------------- QuvReporter

const char *const META_HELP =
    "Specify some meta information as a dict. Supports a JSON string, a base64 encoded string, a "
    "URL, a file path, or an individual (\"=\" separated) key=value pair. Multiple values may be "
    "provided after one flag, and the flag can be used multiple times.";

std::vector<kc::Option> reporter_options() {
    py::object text = kc::import("builtins", "str");
    // Builds a new dict at each call. The append and nargs settings added to meta below therefore
    // stay out of the other options.
    auto value = [&] { return py::dict("type"_a = text, "metavar"_a = "", "default"_a = py::none()); };
    py::dict meta = value();
    // Together these give a list of lists: --meta a=1 b=2 --meta c=3 arrives as [["a=1", "b=2"],
    // ["c=3"]]. reporter_init passes that nested list to load_dict_from_cli.
    meta["action"] = "append";
    meta["nargs"] = "+";
    const char *g = "Reporting";
    return {
        {g, "-image", "--image", "image", value(), "Specify the image under test"},
        {g, "-release", "--release", "release", value(), "Specify the release being tested"},
        {g, "-branch", "--branch", "branch", value(), "Specify the branch being tested"},
        {g, "-product", "--product", "product", value(), "Specify the product being tested"},
        {g, "-component", "--component", "component", value(), "Specify the component being tested"},
        {g, "-feature", "--feature", "feature", value(), "Specify the feature being tested"},
        {g, "-owner", "--owner", "owner", value(), "Specify the owner of the test being executed"},
        {g, "-label", "--label", "label", value(), "Specify the label being tested"},
        {g, "-meta", "--meta", "meta", meta, META_HELP},
        {g, "-source_id", "--source-id", "source_id", value(),
         "MERVIX source - eg. https://mervix.example.com/sources/12345"},
        {g, "-no_xml_report", "--no-xml-report", "no_xml_report", py::dict("action"_a = "store_true"),
         "Disable generation of the XML Report"},
    };
}

void reporter_init(py::object self, py::args args, py::object image, py::object release, py::object branch,
                   py::object product, py::object component, py::object feature, py::object owner,
                   py::object label, py::object meta, py::object source_id, py::kwargs kwargs) {
    // The base constructor has to run first, because the next line reads the command line through
    // self.runtime.
    reporter_cls.super(self).attr("__init__")(*args, **kwargs);
    py::object cli = self.attr("runtime").attr("args");
    // A true value from the caller wins over the command line option of the same name. An empty
    // text counts as not given and falls back to the option.
    auto arg_or_option = [&](const char *name, py::object value) {
        self.attr(name) = kc::truth(value) ? value : cli.attr(name);
    };
    arg_or_option("image", image);
    arg_or_option("release", release);
    arg_or_option("branch", branch);
    arg_or_option("label", label);
    arg_or_option("meta", meta);
    arg_or_option("source_id", source_id);
    // At this point self.meta holds the raw word lists from the command line; they are replaced by
    // the parsed dict. A meta argument from the caller skips this step and is kept as it is.
    if (!kc::truth(meta) && kc::truth(cli.attr("meta")))
        self.attr("meta") = mod.get("load_dict_from_cli")(cli.attr("meta"));
    arg_or_option("product", product);
    arg_or_option("component", component);
    arg_or_option("feature", feature);
    arg_or_option("owner", owner);
    // Only a meta mapping given by the caller fills these; the --meta option does not.
    if (kc::truth(meta)) {
        // Runs after the arguments and options were applied, so meta only fills gaps. With meta
        // {"product": "X", "owner": "Y"} and an owner already set, product becomes "X" and the
        // owner stays.
        for (const char *name : {"product", "component", "feature", "owner"})
            if (!kc::truth(self.attr(name))) self.attr(name) = meta.attr("get")(name);
    }
    self.attr("generate_xml") = mod.get("configuration").attr("get")(XML_CONFIG, true);
    // The command line flag can only switch the XML report off; without it the configuration
    // decides, with true as the default.
    if (kc::truth(cli.attr("no_xml_report"))) self.attr("generate_xml") = false;
    // Both start as None so that stop and details can be called on a reporter whose start never
    // ran.
    self.attr("server") = py::none();
    self.attr("client") = py::none();
}

// The order matters: the server must be running before its socket path is used, and the client
// needs that path to connect. Forked use is enabled last, on a connected client, so that task
// processes forked later can report through it.
void reporter_start(py::object self) {
    log.debug("Creating instance to Reporter Server");
    // Stored on self before start_server runs, so reporter_stop can still find and stop the server
    // if a later step raises.
    self.attr("server") = mod.get("ReportServer")("runtimedir"_a = self.attr("runtime").attr("directory"));
    self.attr("server").attr("start_server")();
    self.attr("socketpath") = self.attr("server").attr("_socketpath");
    self.attr("client") = mod.get("ReportClient")("socketpath"_a = self.attr("socketpath"));
    self.attr("client").attr("connect")();
    self.attr("client").attr("enable_forked")();
}

void reporter_stop(py::object self) {
    // A reporter that was never started (or only half) has nothing to close.
    py::object client = self.attr("client");
    if (!client.is_none()) {
        // Reports are produced while the client is still connected and the server still up; both
        // are shut down further below.
        client.attr("generate_report")();
        if (kc::truth(self.attr("generate_xml")))
            kc::try_except(
                [&] { client.attr("generate_xml")(); },
                [](const py::error_already_set &) { log.exception("Error when generating XML:"); });
        client.attr("disable_forked")();
        client.attr("close")();
    }
    // Checked apart from the client, because start creates the server first and may have raised
    // before a client existed.
    py::object server = self.attr("server");
    if (!server.is_none()) server.attr("stop_server")();
}

// Wraps the current client in a new Explorer at each call, and gives None before start has set a
// client.
py::object reporter_details(py::object self) {
    py::object client = self.attr("client");
    if (client.is_none()) return py::none();
    return mod.get("Explorer")(client);
}

py::object reporter_plugin(py::object self, py::object plugin, py::object obj) {
    // Each call makes a fresh context with this reporter as its parent, which is how the plugin
    // context comes by its client.
    return plugin_reporter_cls.get()("parent"_a = self, "plugin"_a = plugin, "obj"_a = obj);
}

// The job context takes no job here; it receives it later through its start method.
py::object reporter_child(py::object self) { return job_reporter_cls.get()("parent"_a = self); }

// ---------------------------------------------------------------- QuvPluginReporter

void plugin_init(py::object self, py::args args, py::object plugin, py::object obj, py::kwargs kwargs) {
    // The parent given by reporter_plugin arrives in kwargs and goes on to ContextReporter, which
    // keeps the chain.
    plugin_reporter_cls.super(self).attr("__init__")(*args, **kwargs);
    self.attr("plugin") = plugin;
    self.attr("obj") = obj;
    // No default: an unset key gives the store's own value for a missing key.
    self.attr("passx_on_fail") = mod.get("configuration").attr("get")(PASSX_ON_FAIL);
    // Tells whether the plugin is between start and stop; plugin_start sets it and plugin_stop
    // clears it.
    self.attr("started") = false;
}

// A static method, so it can be called on the class without a reporter instance. Looking
// report_func up at the call means a replaced module attribute takes effect.
py::object plugin_report_func(py::object name, py::object suppress, py::object type_) {
    return mod.get("report_func")(name, suppress, type_);
}

// Read at each call and not stored, so a section is given the log file the task log handler has at
// that moment.
py::object tasklog_file() { return mod.get("managed_handlers").attr("tasklog").attr("logfile"); }

void plugin_start(py::object self) {
    py::object plugin = self.attr("plugin");
    py::object obj = self.attr("obj");
    py::dict fields;
    fields["id"] = py::str(plugin.attr("uid"));
    fields["name"] = plugin.attr("name");
    fields["type"] = plugin.attr("context_type");
    // obj may lack either member: task_id comes from its taskid and job_id from its uid, and an
    // absent or empty one is left out.
    put_if_true(fields, "task_id", kc::getattr_or(obj, "taskid"));
    put_if_true(fields, "job_id", kc::getattr_or(obj, "uid"));
    py::object logfile = kc::getattr_or(plugin, "logfile");
    // A log file of the plugin's own takes precedence; otherwise its output is looked up in the
    // current task log.
    fields["logfile"] = kc::truth(logfile) ? logfile : tasklog_file();
    py::object client = self.attr("client");
    // Without a client nothing is sent, yet the flag below still changes, so the start and stop
    // pair keeps its state when nothing is reported.
    if (kc::truth(client)) client.attr("start_plugin")(**fields);
    self.attr("started") = true;
}

void plugin_stop(py::object self) {
    py::object plugin = self.attr("plugin");
    py::dict fields;
    put_if_true(fields, "logfile", kc::getattr_or(plugin, "logfile"));
    py::object errors = plugin.attr("get_errors")();
    // A result is sent only when the plugin collected errors, which travel as the data of an
    // Errored clone. With none, the result key is absent and the client gets no verdict from here.
    if (kc::truth(errors))
        fields["result"] = mod.get("Errored").attr("clone")("reason"_a = PLUGIN_ERROR, "data"_a = errors);
    py::object client = self.attr("client");
    if (kc::truth(client)) client.attr("stop_plugin")(**fields);
    self.attr("started") = false;
}

py::object plugin_report(py::object self, py::object name, py::args args, py::kwargs kwargs) {
    // The client and the passx_on_fail setting come from this reporter, while keywords such as
    // suppress or type_ pass through to the context.
    py::dict fields("name"_a = name, "client"_a = self.attr("client"),
                    "passx_on_fail"_a = self.attr("passx_on_fail"));
    for (auto item : kwargs) {
        // The merge would silently overwrite a value, so a clash is refused as in a Python call:
        // report("x", client=c) raises TypeError because client is already filled in.
        if (fields.contains(item.first))
            kc::raise(
                PyExc_TypeError,
                kc::percent("QuvPluginContext() got multiple values for keyword argument '%s'", item.first));
        fields[item.first] = item.second;
    }
    return context_cls.get()(**fields);
}

// `child` of a plugin context and of a section reporter alike.
py::object section_child(py::object self, py::object section) {
    // The caller becomes the parent, so sections can nest to any depth and still reach the client
    // at the top of the chain.
    return section_reporter_cls.get()(section, "parent"_a = self);
}

// ---------------------------------------------------------------- QuvPluginSectionReporter

void section_init(py::object self, py::object section, py::args args, py::kwargs kwargs) {
    // Handles the parent keyword in the base class, then keeps the section whose members start and
    // stop read.
    section_reporter_cls.super(self).attr("__init__")(*args, **kwargs);
    self.attr("section") = section;
}

void put_name_and_description(py::dict &fields, py::handle section) {
    // A missing or empty member is left out, and any other value is turned into text before it is
    // sent.
    for (const char *member : {"name", "description"}) {
        py::object value = kc::getattr_or(section, member);
        if (kc::truth(value)) fields[member] = py::str(value);
    }
}

// Needs a client somewhere up the parent chain. The section's uid as text is the id, and
// section_stop sends the same id again so that both calls name the same section.
void section_start(py::object self) {
    py::object section = self.attr("section");
    py::dict fields;
    fields["id"] = py::str(section.attr("uid"));
    py::object source = section.attr("source");
    fields["xref"] = py::dict("file"_a = source.attr("name"), "line"_a = source.attr("location"));
    // The name of the section's own class, so a subclass is reported under its own name and not
    // its base's.
    fields["type"] = py::type::of(section).attr("__name__");
    put_name_and_description(fields, section);
    py::object own = kc::getattr_or(section, "logfile");
    // Stored on the reporter so that child sections find it through the parent chain. The next
    // line reads it back from self, which gives the section's own file or, failing that, an
    // inherited one.
    if (kc::truth(own)) self.attr("logfile") = own;
    put_if_true(fields, "logfile", kc::getattr_or(self, "logfile"));
    self.attr("client").attr("start_section")(**fields);
}

// The outcome is taken from section.result and not from the exception arguments, so the section
// must have its result set before this call.
void section_stop(py::object self, py::object type_, py::object val, py::object tb) {
    py::object section = self.attr("section");
    py::dict fields;
    fields["id"] = py::str(section.attr("uid"));
    // Read once; only a missing member is absent, a failing one propagates.
    py::object absent = kc::import("builtins", "object")();
    py::object result = kc::getattr_or(section, "result", absent);
    if (!result.is(absent)) fields["result"] = result;
    // Read again here, so a name or description changed while the section ran is sent in its
    // latest form.
    put_name_and_description(fields, section);
    self.attr("client").attr("stop_section")(**fields);
}

// ---------------------------------------------------------------- QuvPluginContext

void context_init(py::object self, py::object name, py::object client, py::object suppress,
                  py::object passx_on_fail, py::object type_) {
    self.attr("name") = name;
    self.attr("client") = client;
    self.attr("suppress") = suppress;
    self.attr("type") = type_;
    // None means that nothing was recorded yet; context_exit uses this to tell an unreported block
    // from one with a verdict.
    self.attr("result") = py::none();
    self.attr("passx_on_fail") = passx_on_fail;
}

py::object context_enter(py::object self) {
    // Opens a section whose id is the context's name. The matching stop_section in context_exit
    // passes no id, so sections opened inside the block have to be closed before it ends.
    self.attr("client").attr("start_section")("id"_a = self.attr("name"), "type"_a = self.attr("type"),
                                              "logfile"_a = tasklog_file());
    return self;
}

// Settles the result in order of priority: an exception, then a result recorded on the context,
// then one already reported for the section, and last Passed. The passx_on_fail rule is applied
// after that, just before sending.
py::object context_exit(py::object self, py::object exc_type, py::object exc_value, py::object exc_tb) {
    py::object client = self.attr("client");
    if (kc::truth(exc_type)) {
        // Kept a Python text: a message may hold undecodable bytes (surrogates).
        py::object name = exc_type.attr("__name__");
        // ValueError("bad") gives "ValueError: bad", and an exception type without a value gives
        // just "ValueError".
        py::object reason =
            kc::truth(exc_value) ? kc::percent("%s: %s", py::make_tuple(name, exc_value)) : name;
        // Replaces a result recorded earlier in the block, so an exception outranks a previous
        // failed or skipped call.
        self.attr("result") = mod.get("Errored").attr("clone")(reason);
    } else if (self.attr("result").is_none()) {
        // Nothing recorded: keep a result that code inside the block already
        // reported for this section, else it passed.
        py::object current = client.attr("get_section")();
        if (current.attr("get")("result").is_none()) self.attr("result") = mod.get("Passed");
    }
    py::object result = self.attr("result");
    if (result.is_none()) {
        // Reached when the section already has a result; sending none leaves that one to stand.
        // The conversion to Passx below does not touch it either.
        client.attr("stop_section")();
    } else {
        // With the setting on, a Failed or Errored result is sent as Passx, the one built from an
        // exception included, while results equal to Passed or Skipped stay as they are. The
        // original reason is not carried over.
        if (kc::truth(self.attr("passx_on_fail")) && !kc::equals(result, mod.get("Passed")) &&
            !kc::equals(result, mod.get("Skipped"))) {
            self.attr("result") = result = mod.get("Passx");
        }
        client.attr("stop_section")("result"_a = result);
    }
    // Python reads this as the answer to whether the exception is swallowed: the default false
    // lets it go on to the caller after the section was closed.
    return self.attr("suppress");
}

void record(py::object self, const char *kind, py::object reason, py::object data) {
    // Result data is kept as a dict: 5 becomes {"value": 5}, while None and dicts pass unchanged.
    if (!data.is_none() && !PyDict_Check(data.ptr())) data = py::dict("value"_a = data);
    // Just stored, not sent; context_exit reports it when the block ends. A later call replaces an
    // earlier one.
    self.attr("result") = mod.get(kind).attr("clone")(reason, "data"_a = data);
}

void context_errored(py::object self, py::object reason, py::object data) {
    record(self, "Errored", reason, data);
}
void context_failed(py::object self, py::object reason, py::object data) {
    record(self, "Failed", reason, data);
}
void context_skipped(py::object self, py::object reason, py::object data) {
    record(self, "Skipped", reason, data);
}

// ---------------------------------------------------------------- QuvJobReporter

void job_start(py::object self, py::object job) {
    // Kept for job_stop, which takes no job argument and so depends on this call having come
    // first.
    self.attr("job") = job;
    // Reads the values through the parent chain from the main reporter and puts them on the job,
    // where code running in the job can change them; job_stop sends the job's version.
    for (const char *name : JOB_FIELDS) job.attr(name) = self.attr(name);
    // Has to be set before the fields are built, as both jobfile_hash and the git lookup read it.
    job.attr("file_hash") = mod.get("source_hash")(job.attr("file"));

    py::object runtime = self.attr("runtime");
    py::object env = runtime.attr("env");
    py::dict fields;
    fields["job_type"] = job.attr("job_type");
    fields["name"] = job.attr("name");
    fields["id"] = job.attr("uid");
    py::object suite_name = job.attr("suite_name");
    // A job without a suite name is reported under its own name.
    fields["suite_name"] = kc::truth(suite_name) ? suite_name : job.attr("name");
    fields["cli"] = env.attr("argv").attr("all");
    fields["jobfile"] = job.attr("file");
    fields["jobfile_hash"] = job.attr("file_hash");
    fields["kovrapath"] = mod.get("sys").attr("prefix");
    fields["kovraversion"] = mod.get("kovra_info").attr("__version__");
    fields["host"] = env.attr("host").attr("name");
    fields["submitter"] = self.attr("submitter");
    fields["user"] = login_name();
    fields["archivefile"] = runtime.attr("calbo").attr("archive_file");
    // The value the user gave for the testbed, since the testbed itself is reported by name in
    // job_stop.
    put_if_true(fields, "testbed", job.attr("testbed_file"));
    put_if_true(fields, "image", self.attr("image"));
    put_if_true(fields, "release", self.attr("release"));
    // Starts at 2 because image and release, the first two entries of JOB_FIELDS, were sent just
    // above. Reordering that list would break this offset.
    for (size_t i = 2; i < JOB_FIELDS.size(); ++i)
        put_if_true(fields, JOB_FIELDS[i], job.attr(JOB_FIELDS[i]));
    put_if_true(fields, "source_id", self.attr("source_id"));
    // Git details are on unless the configuration turns them off; checking first avoids the lookup
    // when they are not wanted.
    if (kc::truth(mod.get("configuration").attr("get")(REPORT_GIT_INFO, true)))
        put_if_true(fields, "xref", mod.get("get_git_info")(job.attr("file"), job.attr("file_hash")));
    self.attr("client").attr("start_testsuite")(**fields);
}

void job_stop(py::object self) {
    py::object job = self.attr("job");
    py::object runtime = self.attr("runtime");
    py::dict fields;
    fields["name"] = job.attr("name");
    fields["num_tasks"] = runtime.attr("tasks").attr("count");
    // Sent a second time, now all from the job, so values changed during the run reach the report.
    for (const char *name : JOB_FIELDS) put_if_true(fields, name, job.attr(name));
    py::object testbed = job.attr("testbed");
    // A job may have no testbed, as when the testbed plugin set None, so it is tested before its
    // name is read.
    if (kc::truth(testbed)) put_if_true(fields, "testbed", testbed.attr("name"));

    py::object client = self.attr("client");
    py::tuple ids(mod.get("get_request_id")());
    // Checked before indexing, so a wrong number of values gives an error that names the function
    // and the count.
    if (ids.size() != 2)
        kc::raise(PyExc_ValueError, "get_request_id() must give (request id, backend), got " +
                                        std::to_string(ids.size()) + " values");
    // These extras are added while the suite is still open, before stop_testsuite closes it.
    client.attr("add_testsuite_extra")("request_id"_a = ids[0], "backend"_a = ids[1]);
    py::object suite_id = mod.get("get_suite_id")("jobfile"_a = job.attr("file"), "runtime"_a = runtime);
    client.attr("add_testsuite_extra")("suite_id"_a = suite_id);
    try {
        client.attr("stop_testsuite")(**fields);
    } catch (py::error_already_set &e) {
        // Any failure, an interrupt included: the suite must not stay open.
        kc::Handling h(e);
        log.exception("Problem stopping testsuite... Stopping all contexts.");
        // Closes what is still open in place of the failed call. The error is logged and not
        // raised again, so the line that drops the job still runs.
        client.attr("stop_open_contexts")();
    }
    self.attr("job") = py::none();
}

// The chain of child reporters ends here: tasks get no reporter from the job context.
py::object job_child(py::object self) { return py::none(); }

}  // namespace

PYBIND11_MODULE(quv, m) {
    m.attr("XML_CONFIG") = XML_CONFIG;
    m.attr("REPORT_GIT_INFO") = REPORT_GIT_INFO;
    m.attr("MAX_WAIT_TIME") = "interaction.max_wait_time";
    m.attr("MAX_WAIT_TIME_DEFAULT_SECS") = 3;
    mod.init(m);

    // The base classes are fixed when the classes are built; replacing these module attributes
    // later does not change the inheritance. They can be fetched only after mod.init.
    py::object reporter_base = mod.get("Reporter");
    py::object context_base = mod.get("ContextReporter");
    py::object none = py::none();

    kc::ClassBuilder(m, "QuvReporter", {reporter_base})
        .configure_parser(&reporter_options, kc::Returns::base)
        .method("__init__", &reporter_init, py::arg("image") = none, py::arg("release") = none,
                py::arg("branch") = none, py::arg("product") = none, py::arg("component") = none,
                py::arg("feature") = none, py::arg("owner") = none, py::arg("label") = none,
                py::arg("meta") = none, py::arg("source_id") = none)
        .method("start", &reporter_start)
        .method("stop", &reporter_stop)
        .method("details", &reporter_details)
        .method("plugin", &reporter_plugin, py::arg("plugin"), py::arg("obj"))
        .method("child", &reporter_child)
        .finish(&reporter_cls);

    // The parent is not among the declared arguments, so it travels in the keyword arguments to
    // ContextReporter, as for the section reporter.
    kc::ClassBuilder(m, "QuvPluginReporter", {context_base})
        .method("__init__", &plugin_init, py::arg("plugin"), py::arg("obj"))
        .staticmethod("report_func", &plugin_report_func, py::arg("name"), py::arg("suppress") = none,
                      py::arg("type_") = none)
        .method("start", &plugin_start)
        .method("stop", &plugin_stop)
        .method("report", &plugin_report, py::arg("name"))
        .method("child", &section_child, py::arg("section"))
        .finish(&plugin_reporter_cls);

    kc::ClassBuilder(m, "QuvPluginSectionReporter", {context_base})
        .method("__init__", &section_init, py::arg("section"))
        .method("start", &section_start)
        .method("stop", &section_stop, py::arg("type_") = none, py::arg("val") = none, py::arg("tb") = none)
        .method("child", &section_child, py::arg("section"))
        .finish(&section_reporter_cls);

    // Has no base class and so no parent chain: its client is passed in directly. The false
    // default for passx_on_fail applies to contexts built by hand, as plugin_report passes the
    // configured value.
    kc::ClassBuilder(m, "QuvPluginContext")
        .method("__init__", &context_init, py::arg("name"), py::arg("client"), py::arg("suppress") = false,
                py::arg("passx_on_fail") = false, py::arg("type_") = "PluginSection")
        .method("__enter__", &context_enter)
        .method("__exit__", &context_exit, py::arg("exc_type"), py::arg("exc_value"), py::arg("exc_tb"))
        .method("errored", &context_errored, py::arg("reason") = none, py::arg("data") = none)
        .method("failed", &context_failed, py::arg("reason") = none, py::arg("data") = none)
        .method("skipped", &context_skipped, py::arg("reason") = none, py::arg("data") = none)
        .finish(&context_cls);

    // Declares no constructor of its own, so the parent keyword goes straight to the one it
    // inherits.
    kc::ClassBuilder(m, "QuvJobReporter", {context_base})
        .method("start", &job_start, py::arg("job"))
        .method("stop", &job_stop)
        .method("child", &job_child)
        .finish(&job_reporter_cls);
}
