// Log plugins: the job log, one log per task process, warnings into the log,
// and the live log viewer started beside the run.
#include "kovra_core.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Routes logging records into files around the stages of a run, and can keep a log viewer running
// next to it. Before the job, the managed "tasklog" handler is pointed at the job log and put on
// the root logger; before a task, the handler of that name is pointed at the task's own file,
// while the system's records are split off to the job log and the screen. Pre hooks leave
// handlers, paths and the viewer process as attributes on the plugin object, and the post hooks
// read them back, so a post hook needs its pre hook to have run. With keep-alive, an exit callback
// turns the finished runner into a viewer of the archive.
const kc::Module mod("kovra.tarpo.plugins.logs", {
                                                     kc::logger_here(),
                                                     {"managed_handlers", "kovra.log:managed_handlers"},
                                                     {"TaskLogHandler", "kovra.log:TaskLogHandler"},
                                                     {"log_warnings", "kovra.log.warnings"},
                                                     {"logging", "logging"},
                                                     {"subprocess", "subprocess"},
                                                     {"socket", "socket"},
                                                     {"atexit", "atexit"},
                                                     {"shutil", "shutil"},
                                                     {"sys", "sys"},
                                                     {"os", "os"},
                                                 });
// Only the keep-alive takeover logs: when it cannot take place.
const kc::Logger &log = mod.logger;
// Filled through finish(&tasklog_cls) when the module is set up; tasklog_init needs it to reach
// the base class constructor.
kc::ClassRef tasklog_cls;

const char *const PACKAGE_LOGGER = "kovra.tarpo";
const char *const VIEWER = "kovra";

// Without a name, getLogger is called with no argument, which yields the root logger.
py::object get_logger(const char *name = nullptr) {
    py::object getLogger = mod.get("logging").attr("getLogger");
    return name ? getLogger(name) : getLogger();
}

// The handler is looked up by attribute name at each call; the hooks here use "tasklog" and
// "screen".
py::object managed(const char *which) { return mod.get("managed_handlers").attr(which); }

// ---------------------------------------------------------------- LogWarnings

void warnings_pre_job(py::object self) {
    py::object warnings = mod.get("log_warnings");
    warnings.attr("enable_deprecation_warnings")();
    warnings.attr("enable_warnings_to_log")();
}

// ---------------------------------------------------------------- JobLogPlugin

void joblog_pre_job(py::object self, py::object job) {
    // Python's format reads the attribute itself, so a job named "basic" gives "JobLog.basic" in
    // the runtime directory.
    py::object name = py::str("JobLog.{job.name}").attr("format")("job"_a = job);
    self.attr("joblog") =
        mod.get("os").attr("path").attr("join")(self.attr("runtime").attr("directory"), name);
    py::object handler = managed("tasklog");
    self.attr("tasklog_handler") = handler;
    // The file is set before the handler joins the root logger, so no record arrives from there
    // until the handler points at the job log.
    handler.attr("changeFile")(self.attr("joblog"));
    get_logger().attr("addHandler")(handler);
}

// In a task process the system's own records go to the job log and the
// screen, and no further: the task log gets everything else.
void joblog_pre_task(py::object self, py::object task) {
    py::object module_logger = get_logger(PACKAGE_LOGGER);
    self.attr("module_logger") = module_logger;
    // The path comes from joblog_pre_job, which must have run on this same plugin object.
    self.attr("task_handler") = mod.get("TaskLogHandler")(self.attr("joblog"));
    module_logger.attr("addHandler")(self.attr("task_handler"));
    module_logger.attr("addHandler")(managed("screen"));
    // Records of this logger and its children would otherwise climb to the root logger, where the
    // task log handler also listens, and land in the task log as well.
    module_logger.attr("propagate") = false;
}

// The screen handler is looked up again instead of being stored. Python removes a handler by
// comparing it with those on the list, so this lookup has to give the object that was added before
// the task.
void joblog_post_task(py::object self, py::object task) {
    py::object handler = self.attr("task_handler");
    py::object module_logger = self.attr("module_logger");
    handler.attr("close")();
    module_logger.attr("removeHandler")(handler);
    module_logger.attr("removeHandler")(managed("screen"));
}

void joblog_post_job(py::object self, py::object job) {
    py::object handler = self.attr("tasklog_handler");
    handler.attr("close")();
    get_logger().attr("removeHandler")(handler);
}

// ---------------------------------------------------------------- TaskLogPlugin

void tasklog_init(py::object self, py::args args, py::kwargs kwargs) {
    // The base constructor gets the arguments unchanged and runs first; the attribute below is
    // just a placeholder until the pre-task hook sets it.
    tasklog_cls.super(self).attr("__init__")(*args, **kwargs);
    self.attr("tasklog_handler") = py::none();
}

void tasklog_pre_task(py::object self, py::object task) {
    py::object handler = managed("tasklog");
    self.attr("tasklog_handler") = handler;
    // plain text, no path logic: the name the harness reports
    py::object path =
        py::str(self.attr("runtime").attr("directory")) + py::str("/TaskLog.") + py::str(task.attr("taskid"));
    // For directory "/runs/a" and task id 3 the path is "/runs/a/TaskLog.3". As in the job log
    // hook, the file is changed before the handler is added to the root logger.
    handler.attr("changeFile")(path);
    // Paired with disableForked in the post-task hook.
    handler.attr("enableForked")();
    get_logger().attr("addHandler")(handler);
}

// Unlike the job log's post hook, this one does not close the handler; it ends the forked mode and
// takes the handler off the root logger.
void tasklog_post_task(py::object self, py::object task) {
    py::object handler = self.attr("tasklog_handler");
    handler.attr("disableForked")();
    get_logger().attr("removeHandler")(handler);
}

// ---------------------------------------------------------------- LiveviewPlugin

std::vector<kc::Option> liveview_options() {
    py::object text = kc::import("builtins", "str");
    // Builds a new dictionary per call, so no two options share their settings.
    auto flag = [] { return py::dict("action"_a = "store_true", "default"_a = false); };
    // A null metavar leaves the key out, and the parser then makes up its own placeholder for the
    // help text.
    auto value = [&text](py::object dflt, const char *metavar) {
        py::dict settings("type"_a = text, "default"_a = dflt);
        if (metavar) settings["metavar"] = metavar;
        return settings;
    };
    // The empty-text and None defaults matter beyond parsing: both count as false, which is how
    // live_viewer_argv tells that an option was not given.
    return {
        {"Liveview", "-liveview", "--liveview", "", flag(), "Starts a liveview server in a separate process"},
        {"Liveview", "-liveview_host", "--liveview-host", "liveview_host",
         value(py::str("localhost"), "HOST"), "Specify host for liveview server. Default is localhost"},
        {"Liveview", "-liveview_port", "--liveview-port", "liveview_port", value(py::str(""), "PORT"),
         "Specify port for liveview server."},
        {"Liveview", "-liveview_hostname", "--liveview-hostname", "liveview_hostname",
         value(py::str(""), "HOSTNAME"), "Displayed hostname for liveview."},
        {"Liveview", "-liveview_displayed_url", "--liveview-displayed-url", "liveview_displayed_url",
         value(py::str(""), nullptr),
         "Displayed url for liveview, for example, http://<liveview_hostname>:<port>"},
        {"Liveview", "-liveview_keepalive", "--liveview-keepalive", "liveview_keepalive", flag(),
         "Keep log viewer server alive after the run finishes."},
        {"Liveview", "-liveview_callback_url", "--liveview-callback-url", "liveview_callback_url",
         value(py::none(), nullptr), "Specify mervix callback url for zeltik run."},
        {"Liveview", "-liveview_callback_token", "--liveview-callback-token", "liveview_callback_token",
         value(py::none(), nullptr), "Specify mervix token for zeltik run."},
    };
}

// A port the system picks on the viewer's host, kept in the options so that
// the viewer that takes over at exit serves on it too.
py::object probe_free_port(py::handle args) {
    // Called without arguments, this makes an IPv4 stream socket, whose address is a host and port
    // pair.
    py::object sock = mod.get("socket").attr("socket")();
    py::object port;
    kc::try_finally(
        [&] {
            // Port 0 asks the system for a free port. The socket is closed even when bind fails,
            // for instance on a host that does not resolve, and the error still goes to the
            // caller.
            sock.attr("bind")(py::make_tuple(args.attr("liveview_host"), 0));
            py::object address = sock.attr("getsockname")();
            port = py::str(address[py::int_(-1)]);
            args.attr("liveview_port") = port;
        },
        [&] { sock.attr("close")(); });
    return port;
}

// Option and value go in together or not at all. None and empty text are left out; the text "0" is
// not empty and would be passed on.
void append_if_set(py::list &argv, const char *option, py::handle value) {
    if (!kc::truth(value)) return;
    argv.append(option);
    argv.append(value);
}

py::list live_viewer_argv(py::object runtime) {
    py::object args = runtime.attr("args");
    py::list argv;
    for (const char *word : {"kovra", "logs", "view"}) argv.append(word);
    argv.append(py::str(runtime.attr("calbo").attr("calbo_dir")));
    for (const char *word : {"--liveview", "--host"}) argv.append(word);
    argv.append(args.attr("liveview_host"));

    // A given port, say 8080, adds "--port 8080". With no port but keep-alive, a probed one adds,
    // for example, "--port 40123 --reuse-port". With neither, no port option is passed.
    if (kc::truth(args.attr("liveview_port"))) {
        append_if_set(argv, "--port", args.attr("liveview_port"));
    } else if (kc::truth(args.attr("liveview_keepalive"))) {
        append_if_set(argv, "--port", probe_free_port(args));
        argv.append("--reuse-port");
    }
    append_if_set(argv, "--hostname", args.attr("liveview_hostname"));
    append_if_set(argv, "--displayed-url", args.attr("liveview_displayed_url"));
    // A callback address also switches the browser off.
    if (kc::truth(args.attr("liveview_callback_url"))) {
        append_if_set(argv, "--callback-url", args.attr("liveview_callback_url"));
        argv.append("--no-browser");
    }
    append_if_set(argv, "--callback-token", args.attr("liveview_callback_token"));
    // The options declared above do not include job_uid, yet the attribute has to exist on args,
    // even if empty, because reading a missing one raises.
    append_if_set(argv, "--job-uid", args.attr("job_uid"));
    argv.append("-q");
    return argv;
}

void liveview_pre_job(py::object self) {
    py::object runtime = self.attr("runtime");
    // None is stored when no viewer is wanted, since the post-job hook reads the attribute either
    // way.
    if (!kc::truth(runtime.attr("args").attr("liveview"))) {
        self.attr("liveview_process") = py::none();
        return;
    }
    // Started and left running: the viewer inherits 0-2 and no other descriptor.
    py::list argv = live_viewer_argv(runtime);
    // The list goes to the program without a shell, so a directory name with spaces stays one
    // argument. The process object is kept for the post-job hook to terminate.
    self.attr("liveview_process") = mod.get("subprocess").attr("Popen")(argv, "close_fds"_a = true);
}

void liveview_post_job(py::object self) {
    py::object process = self.attr("liveview_process");
    if (!process.is_none()) process.attr("terminate")();  // not waited for
    // Python runs exit callbacks in reverse order of registration. Those registered after this one
    // run before the takeover; those registered earlier do not run once execv has succeeded. The
    // bound method also keeps the plugin object alive until then.
    if (kc::truth(self.attr("runtime").attr("args").attr("liveview_keepalive")))
        mod.get("atexit").attr("register")(self.attr("hijack_main"));
}

// The process image goes: what Python and the log handlers still hold must
// reach the pipe or file first.
void flush_everything() {
    py::object sys = mod.get("sys");
    for (const char *name : {"stdout", "stderr"}) {
        py::object stream = kc::getattr_or(sys, name);
        if (!stream.is_none()) stream.attr("flush")();
    }
    // A logger's list holds just the handlers attached to it directly, so the root's list does not
    // cover those of "kovra" and both are walked.
    for (py::object lg : {get_logger(), get_logger("kovra")})
        for (auto handler : py::list(lg.attr("handlers"))) handler.attr("flush")();
}

void hijack_main(py::object self) {
    py::object runtime = self.attr("runtime");
    py::object args = runtime.attr("args");
    py::object program = mod.get("shutil").attr("which")(VIEWER);
    py::object archive = runtime.attr("archive");
    // Both conditions are checked before anything is replaced. On failure the message names what
    // is missing, or both, and the return lets the normal exit go on.
    if (program.is_none() || !kc::truth(archive)) {
        const char *missing =
            program.is_none()
                ? (kc::truth(archive) ? "the program 'kovra' is not on the executable search path"
                                      : "the program 'kovra' is not on the executable search "
                                        "path and the run has no archive")
                : "the run has no archive";
        log.error("The log viewer cannot take over at exit: %s", missing);
        return;
    }
    py::list argv;
    // The first word is only the name the new process is shown under; execv takes the file to run
    // from its own argument. The real arguments start at "logs".
    for (const char *word : {"kovra logs view", "logs", "view", "--archive"}) argv.append(word);
    argv.append(archive);
    argv.append("--host");
    argv.append(args.attr("liveview_host"));
    argv.append("--port");
    // Must be text, as execv rejects numbers; the option's type and probe_free_port both keep it
    // so.
    argv.append(args.attr("liveview_port"));
    for (const char *word : {"--no-browser", "--reuse-port"}) argv.append(word);
    flush_everything();
    // On success this does not return: the viewer takes the place of the runner under the same
    // process id. Nothing may be logged or printed between the flush and this call, or it could be
    // lost in a buffer.
    mod.get("os").attr("execv")(program, argv);
}

}  // namespace

PYBIND11_MODULE(logs, m) {
    mod.init(m);
    // The class is handed back through finish because its own constructor calls the base one by
    // way of tasklog_cls.
    kc::plugin_class(m, "TaskLogPlugin")
        .doc("Writes each task process's records to its own task log.")
        .method("__init__", &tasklog_init)
        .hook(kc::Stage::pre_task, &tasklog_pre_task, py::arg("task"))
        .hook(kc::Stage::post_task, &tasklog_post_task, py::arg("task"))
        .finish(&tasklog_cls);

    kc::plugin_class(m, "JobLogPlugin")
        .doc(
            "Writes the job's records, and the system's own records of every task process, to\n"
            "the job log.")
        .hook(kc::Stage::pre_job, &joblog_pre_job, py::arg("job"))
        .hook(kc::Stage::pre_task, &joblog_pre_task, py::arg("task"))
        .hook(kc::Stage::post_task, &joblog_post_task, py::arg("task"))
        .hook(kc::Stage::post_job, &joblog_post_job, py::arg("job"))
        .finish();

    kc::plugin_class(m, "LogWarnings")
        .doc("Sends warnings to the log and enables deprecation warnings.")
        .hook(kc::Stage::pre_job, &warnings_pre_job)
        .finish();

    // hijack_main has to be exposed as a method, since the post-job hook fetches it by that name
    // from the Python object to register it.
    kc::plugin_class(m, "LiveviewPlugin")
        .doc(
            "Starts the log viewer beside the run; with keep-alive the viewer serves the run's\n"
            "archive once the runner is done.")
        .configure_parser(&liveview_options, kc::Returns::nothing)
        .hook(kc::Stage::pre_job, &liveview_pre_job)
        .hook(kc::Stage::post_job, &liveview_post_job)
        .method("hijack_main", &hijack_main)
        .finish();
}
