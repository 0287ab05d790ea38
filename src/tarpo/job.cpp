// The job of one runner invocation: its options, identity and result fields,
// the run around the job file's main, and the summary pull afterwards.
#include "kovra_core.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const kc::Module mod("kovra.tarpo.job", {
                                            {"os", "os"},
                                            {"math", "math"},
                                            {"inspect", "inspect"},
                                            {"timedelta", "datetime:timedelta"},
                                            {"Component", "kovra.tarpo.base:Component"},
                                            {"MetaClassFactory", "kovra.datastructures:MetaClassFactory"},
                                            {"PluginStage", "kovra.tarpo.plugins.stages:PluginStage"},
                                            {"SUPPRESS", "kovra.utils.parser:SUPPRESS"},
                                            {"logic_str", "kovra.datastructures.logic:logic_str"},
                                            {"get_time", "kovra.utils.utils:get_time"},
                                            {"ResultCounter", "kovra.results:ResultCounter"},
                                            {"Errored", "kovra.results:Errored"},
                                            {"configuration", "kovra.configuration:configuration"},
                                            {"FlexImporter", "kovra.utils.import_utils.flex:FlexImporter"},
                                            {"filter_exception", "kovra.tarpo.utils:filter_exception"},
                                            kc::infra_marker(),
                                            kc::logger_here(),
                                        });
const kc::Logger &logger = mod.logger;
// Filled by finish() when the class is built at import; job_init needs it to reach the base
// constructor.
kc::ClassRef job_cls;

const char *const MODULE_PREFIX = "kovra.tarpo.jobs.";
const std::string RULE(80, '-');

py::object os_path(const char *fn) { return mod.get("os").attr("path").attr(fn); }

py::object stage(const char *name) { return mod.get("PluginStage").attr(name); }

// "tests/my.job.py" -> "my.job"; a leading dot does not start an extension.
py::object stem(py::handle path) { return os_path("splitext")(os_path("basename")(path))[py::int_(0)]; }

// ---------------------------------------------------------------- object

py::object report(py::object self) { return self.attr("runtime").attr("mail_report"); }

// Each entry gives the group title, the two spellings of the option, the args attribute it fills,
// the parser's keyword arguments and the help text. The job file is optional for the parser (nargs
// "?"), so leaving it out ends in job_init's own message.
std::vector<kc::Option> job_options() {
    py::object SUPPRESS = mod.get("SUPPRESS");
    py::object text = kc::import("builtins", "str");
    return {
        {"Job Information", "jobfile", "jobfile", "jobfile",
         py::dict("nargs"_a = "?", "metavar"_a = "JOBFILE", "default"_a = py::none()),
         "target jobfile to be launched"},
        {"Job Information", "-job_uid", "--job-uid", "job_uid",
         py::dict("type"_a = text, "metavar"_a = "", "default"_a = py::none()),
         "Unique ID identifiying this job run"},
        {"Job Information", "-kovra_configuration", "--kovra-configuration", "kovra_configuration",
         py::dict("type"_a = text, "metavar"_a = "", "default"_a = py::none()),
         "kovra configuration override file"},
        {"Suite Info", "-test_suite", "--test-suite", "test_suite",
         py::dict("default"_a = py::none(), "help"_a = SUPPRESS), ""},
        {"Suite Info", "-suite_name", "--suite-name", "suite_name", py::dict("default"_a = py::none()),
         "the suite name of the script."},
        {"Tasks", "-task_uids", "--task-uids", "task_uids",
         py::dict("metavar"_a = "LOGIC", "type"_a = mod.get("logic_str"), "default"_a = SUPPRESS),
         "Logic string to match task UIDs to run eg: \"Or('Task-[12]')\""},
    };
}

// Explicit arguments win over the command line, and an empty string counts as not given. The job
// file is checked before any field is set, so a refused job has no half-filled state.
void job_init(py::object self, py::object runtime, py::object jobfile, py::object job_uid) {
    py::object args = runtime.attr("args");
    if (!kc::truth(jobfile)) jobfile = args.attr("jobfile");
    if (!kc::truth(job_uid)) job_uid = args.attr("job_uid");

    // parser.error exits; only the first failing check reports.
    py::object parser = runtime.attr("parser");
    if (!kc::truth(jobfile)) {
        parser.attr("error")("Did you forget to provide a jobfile?");
    } else if (!kc::truth(os_path("isfile")(jobfile))) {
        parser.attr("error")(
            kc::percent("The provided jobfile '%s' does not exist.", py::make_tuple(jobfile)));
    } else {
        py::object os = mod.get("os");
        if (!kc::truth(os.attr("access")(jobfile, os.attr("R_OK"))))
            parser.attr("error")(
                kc::percent("Jobfile '%s' cannot be read: invalid permissions", py::make_tuple(jobfile)));
    }

    // Has to happen before suite_name is read further down. The old option wins if both are given,
    // and the change is made in the runtime's own args, so later readers see it too.
    if (kc::truth(args.attr("test_suite"))) {
        logger.warning("DeprecationWarning: --test-suite is deprecated. Use --suite-name instead");
        args.attr("suite_name") = args.attr("test_suite");
    }

    job_cls.super(self).attr("__init__")(runtime);

    self.attr("job_type") = "tarpo";
    self.attr("uid") = kc::truth(job_uid) ? job_uid : self.attr("generate_uid")(jobfile);
    py::object name = stem(jobfile);
    self.attr("name") = name;
    // Without a suite name the stem serves for both: "tests/my.job.py" gives name and suite_name
    // "my.job".
    py::object suite_name = args.attr("suite_name");
    self.attr("suite_name") = kc::truth(suite_name) ? suite_name : name;
    self.attr("file") = os_path("abspath")(jobfile);
    self.attr("rerun_dict") = py::none();
    self.attr("rerun_condition") = py::list();
    py::object counter = mod.get("ResultCounter");
    self.attr("results") = counter();
    self.attr("section_results") = counter();
    // None means not known yet. update_job fills the times and job_result later, and it also
    // creates formatted_elapsedtime, which the constructor does not set.
    for (const char *field : {"starttime", "stoptime", "elapsedtime", "testbed", "testbed_file", "image",
                              "release", "branch", "meta", "job_result"})
        self.attr(field) = py::none();
}

// Joins the file's stem to a time stamp that goes down to microseconds, which keeps apart two runs
// of the same job file started within one second.
py::str generate_uid(py::object jobfile) {
    py::object time = mod.get("get_time")().attr("strftime")("%Y%b%d_%H_%M_%S_%f");
    return kc::percent("%s_%s", py::make_tuple(stem(jobfile), time));
}

py::object details(py::object self) { return self.attr("runtime").attr("details")(); }

// ---------------------------------------------------------------- summary

// The sum of the tasks' results, from the integer 0.
py::object tasks_total(py::handle testsuite) {
    // The first step adds a result to a plain int, so result objects must support being the right
    // operand of +. With no tasks the sum stays the integer 0.
    py::object total = py::int_(0);
    for (auto task : testsuite.attr("tasks")) total = total + task.attr("result");
    return total;
}

// A failed post-job hook makes the job's result Errored, as a failed task-stage hook does the
// task's.
void add_plugin_failure(py::object self) {
    py::object testsuite = self.attr("details")();
    // Summed afresh because job_result is already upper-case text by now. Without details the sum
    // is just 0 plus Errored, so the job gets a result even where update_job returned early.
    py::object total = kc::truth(testsuite) ? tasks_total(testsuite) : py::object(py::int_(0));
    self.attr("job_result") = py::str(total + mod.get("Errored")).attr("upper")();
}

// Copies the run's figures from the runtime's details into the job's fields, so it belongs after
// the tasks are over. Without details it returns at once and the fields keep what the constructor
// set, which for job_result is None.
void update_job(py::object self) {
    py::object testsuite = self.attr("details")();
    if (!kc::truth(testsuite)) return;

    self.attr("results").attr("update")(testsuite.attr("summary"));
    self.attr("starttime") = testsuite.attr("starttime");
    self.attr("stoptime") = testsuite.attr("stoptime");
    self.attr("elapsedtime") = testsuite.attr("runtime");

    // Whole seconds, rounded up: 4.2 -> "0:00:05", 100000 -> "1 day, 3:46:40".
    py::object seconds = mod.get("math").attr("ceil")(py::float_(self.attr("elapsedtime")));
    self.attr("formatted_elapsedtime") = py::str(mod.get("timedelta")("seconds"_a = seconds));

    py::object total = tasks_total(testsuite);
    // A job file that raised, was interrupted or never ran did not complete:
    // the tasks that did run cannot make it a pass.
    if (kc::truth(kc::getattr_or(self, "_incomplete", py::bool_(false)))) total = total + mod.get("Errored");
    self.attr("job_result") = py::str(total).attr("upper")();

    py::object cfg = mod.get("configuration");
    // An empty list means no filter: without the setting, sections of every type are counted. The
    // names are split at white space and lower-cased to match the test in the loop below.
    py::list section_names;
    if (kc::truth(cfg.attr("get")("report.sections"))) {
        for (auto part : cfg.attr("get")("report.sections").attr("split")())
            section_names.append(part.attr("lower")());
    }
    logger.debug(kc::percent("Reporting section names: %r", py::make_tuple(section_names)));

    py::dict counts;
    for (auto task : testsuite.attr("tasks")) {
        // Counts exactly two levels down: the sections inside a task's sections. The task's direct
        // sections serve only as containers and are not counted themselves.
        for (auto task_section : task.attr("sections")) {
            for (auto section : task_section.attr("sections")) {
                py::object type = section.attr("type");
                py::object result = section.attr("result");
                logger.debug(
                    kc::percent("Section type: %s, section result: %s", py::make_tuple(type, result)));
                if (!section_names.empty() && !kc::contains(section_names, py::str(type).attr("lower")()))
                    continue;
                // Keyed by the result's text, so three sections with the texts "a", "a" and "b"
                // give a count of 2 for "a" and 1 for "b". The contains test is needed since
                // reading an absent key raises.
                py::str key(result);
                long seen = counts.contains(key) ? counts[key].cast<long>() : 0;
                counts[key] = seen + 1;
            }
        }
    }
    self.attr("section_results").attr("update")(counts);
}

// ---------------------------------------------------------------- run

void insert_section(py::handle runtime, py::handle title, py::handle body) {
    // Position 0 puts each new section above those already there, so callers insert in the reverse
    // of the reading order.
    runtime.attr("mail_report").attr("contents").attr("insert")(title, body, 0);
}

// Titles are mapping keys: a later task with an id already used keeps its own
// section under a numbered title instead of replacing the earlier one.
py::list task_error_titles(const py::list &tasks) {
    py::list titles;
    py::set used;
    for (auto task : tasks) {
        py::object name = task.attr("name");
        py::object title = kc::percent("!!! Exception in Task - %s !!!", py::make_tuple(name));
        // Counts up from 2 until a title is free. Three tasks named a get "a", "a (2)" and "a
        // (3)"; a task that is really named "a (2)" is caught as well, because whole titles are
        // compared.
        for (int n = 2; used.contains(title); ++n)
            title = kc::percent("!!! Exception in Task - %s (%d) !!!", py::make_tuple(name, n));
        used.add(title);
        titles.append(title);
    }
    return titles;
}

void clean_up_tasks(py::object runtime) {
    py::object tasks = runtime.attr("tasks");
    if (kc::truth(tasks.attr("active"))) {
        py::list lines;
        lines.append(py::str("The following dangling tasks have been found:\n"));
        for (auto task : tasks.attr("active"))
            lines.append(
                kc::percent("    - %s: %s\n", py::make_tuple(task.attr("taskid"), task.attr("testscript"))));
        lines.append(py::str("\nThese tasks have been forcifully terminated. "));
        lines.append(py::str("Did you forget to call task.wait()?"));
        py::object err_msg = py::str("").attr("join")(lines);
        // The message is complete before terminate is called, so it does not depend on what
        // terminate leaves in `active`.
        tasks.attr("terminate")();
        logger.error(err_msg);
        insert_section(runtime, py::str("!!! Dangling Tasks Detected !!!"), err_msg);
    }

    // These sections go in after the dangling one and so stand above it: with errors in tasks a
    // and b the report reads a, b, dangling tasks. titles[i] belongs to failed[i], and numbering
    // follows task order although the insertion runs backwards.
    py::list failed(tasks.attr("errors"));
    py::list titles = task_error_titles(failed);
    // Each goes first, so the last task goes in first.
    for (size_t i = failed.size(); i-- > 0;) insert_section(runtime, titles[i], failed[i].attr("error"));
}

void run_jobfile(py::object self, py::object runtime) {
    py::object module = mod.get("FlexImporter")(MODULE_PREFIX).attr("load")(self.attr("file"));
    // Only a missing attribute means no main; a main that is None is a main.
    py::object main = kc::getattr_or(module, "main", py::handle());
    if (!main)
        kc::raise(PyExc_RuntimeError, kc::percent("Jobfile '%s' did not define main().\n"
                                                  "Each jobfile must define a main() function as entry point",
                                                  py::make_tuple(self.attr("name"))));

    // main gets the runtime only if it names a parameter `runtime`, keyword-only included. It is
    // passed by keyword, so its place in the list does not matter; a main that takes just **kwargs
    // is called with nothing.
    py::object argspec = mod.get("inspect").attr("getfullargspec")(main);
    py::object names = argspec.attr("args") + argspec.attr("kwonlyargs");
    if (kc::contains(names, py::str("runtime")))
        main("runtime"_a = runtime);
    else
        main();
}

// The order matters: pre_job hooks, reporter start, main and task clean-up, reporter stop, result
// pull, post_job hooks. An ordinary error in the job file does not leave this method; it is logged
// and put in the report, and the later steps still run.
void run(py::object self) {
    py::object runtime = self.attr("runtime");
    logger.info(kc::percent("Starting job run: %s", py::make_tuple(self.attr("name"))));
    logger.info(kc::percent("Calbo directory: %s", py::make_tuple(runtime.attr("directory"))));
    logger.info(RULE);

    py::object plugins = runtime.attr("plugins");
    plugins.attr("run")(self, "stage"_a = stage("pre_job"));
    py::object reporter = runtime.attr("reporter").attr("child")();
    reporter.attr("start")(self);

    // A failed pre_job hook skips main, the task clean-up and the post_job hooks. The incomplete
    // mark makes update_job add Errored to whatever total it finds.
    if (kc::truth(plugins.attr("has_errors")("stage"_a = stage("pre_job")))) {
        self.attr("_incomplete") = true;
        reporter.attr("stop")();
        self.attr("update_job")();
    } else {
        auto interrupted = [&] {
            logger.warning("Ctrl+C keyboard interrupt detected...");
            logger.warning("Aborting run & cleaning up as fast as possible...");
            insert_section(runtime, py::str("Execution Interrupted"),
                           py::str("Jobfile aborted due to Ctrl+C input"));
        };
        auto failed = [&](const py::error_already_set &e) {
            // An exception may carry no traceback; None is passed then in place of a null object.
            py::object text =
                mod.get("filter_exception")(e.type(), e.value(), e.trace() ? e.trace() : py::none());
            py::object err_msg =
                kc::percent("Caught error in jobfile '%s':\n\n%s", py::make_tuple(self.attr("file"), text));
            logger.error(err_msg);
            insert_section(runtime, py::str("!!! Exception Occurred !!!"), err_msg);
        };
        // Exit requests leave after the clean-up.
        kc::try_finally(
            [&] {
                // KeyboardInterrupt is not a subclass of Exception, so it is listed on its own.
                // SystemExit matches neither: the clean-up runs, then it leaves run() before the
                // reporter is stopped and the results are pulled.
                kc::try_except(
                    {PyExc_KeyboardInterrupt, PyExc_Exception}, [&] { run_jobfile(self, runtime); },
                    [&](const py::error_already_set &e) {
                        // Set before the error is reported, so the mark holds even if the
                        // reporting itself raises. update_job reads it.
                        self.attr("_incomplete") = true;
                        if (e.matches(PyExc_KeyboardInterrupt))
                            interrupted();
                        else
                            failed(e);
                    });
            },
            [&] { clean_up_tasks(runtime); });

        reporter.attr("stop")();
        // Comes before the post_job hooks, so they find the times and counts already filled in. A
        // failed hook can only be added afterwards, as update_job would overwrite job_result.
        self.attr("update_job")();
        plugins.attr("run")(self, "stage"_a = stage("post_job"));
        if (kc::truth(plugins.attr("has_errors")("stage"_a = stage("post_job")))) add_plugin_failure(self);
    }

    logger.info(RULE);
    logger.info("Job finished. Wrapping up...");
}

}  // namespace

PYBIND11_MODULE(job, m) {
    mod.init(m);
    m.attr("MODULE_PREFIX") = MODULE_PREFIX;
    py::object none = py::none();

    // generate_uid is static, so an id can be made without a job, and the call through self in
    // job_init passes the path alone.
    kc::ClassBuilder(m, "Job", {mod.get("Component")}, mod.get("MetaClassFactory"))
        .property("report", &report)
        .configure_parser(&job_options, kc::Returns::parser)
        .method("__init__", &job_init, py::arg("runtime"), py::arg("jobfile") = none,
                py::arg("job_uid") = none)
        .staticmethod("generate_uid", &generate_uid, py::arg("jobfile"))
        .method("details", &details)
        .method("update_job", &update_job)
        .method("run", &run)
        .finish(&job_cls);
}
