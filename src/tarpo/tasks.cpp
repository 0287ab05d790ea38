// Tasks: one test script run in a forked task process, the registry of a
// job's tasks and the runtime deadline taken from the testbed.
#include "kovra_core.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Outside names are module attributes read at the moment of use, so that a
// rebinding (a test's monkeypatch, a replaced class) takes effect.
const kc::Module mod("kovra.tarpo.tasks", {
                                              {"os", "os"},
                                              {"sys", "sys"},
                                              {"time", "time"},
                                              {"math", "math"},
                                              {"logging", "logging"},
                                              {"inspect", "inspect"},
                                              {"importlib", "importlib"},
                                              {"Mapping", "collections.abc:Mapping"},
                                              {"datetime", "datetime:datetime"},
                                              {"timedelta", "datetime:timedelta"},
                                              {"timezone", "datetime:timezone"},
                                              {"psutil", "psutil"},
                                              {"Component", "kovra.tarpo.base:Component"},
                                              {"PluginStage", "kovra.tarpo.plugins.stages:PluginStage"},
                                              {"utils", "kovra.tarpo.utils"},
                                              {"Errored", "kovra.results:Errored"},
                                              {"Blocked", "kovra.results:Blocked"},
                                              {"Passed", "kovra.results:Passed"},
                                              {"TestableId", "kovra.results.context:TestableId"},
                                              {"cfg", "kovra.configuration:configuration"},
                                              {"sig_handlers", "kovra.utils.sig_handlers"},
                                              kc::fresh("runtime", "kovra.tarpo:runtime"),
                                              kc::infra_marker(),
                                              kc::logger_here(),
                                          });
// A reference into `mod`, so it has to stay below it: objects in one source file are initialised
// from top to bottom.
const kc::Logger &logger = mod.logger;
// Filled in by the `finish` calls at module initialisation. The method bodies use them for
// `super(self)` calls, and `_Popen` calls `popen_cls` to build the process handle.
kc::ClassRef task_cls;
kc::ClassRef manager_cls;
kc::ClassRef popen_cls;

// Read, in-place add and write back as three Python steps, the same as `obj.name += 1`, so a
// property setter or a shared attribute sees a normal assignment.
void add_one(py::handle obj, const char *name) {
    py::setattr(obj, name, kc::iadd(obj.attr(name), py::int_(1)));
}

// `task_wait` measures its limits on this clock because a change of the system time does not move
// it. Calendar deadlines use `utc_now` instead.
double monotonic() { return mod.get("time").attr("monotonic")().cast<double>(); }

// Carries a time zone, as the values of `parse_runtime_deadline` do. Python refuses to subtract a
// datetime without a zone from one that has it.
py::object utc_now() { return mod.get("datetime").attr("now")(mod.get("timezone").attr("utc")); }

// Task ids, paths and error texts come from outside and stay Python text.
py::str taskid_of(py::handle task) { return kc::str(task.attr("name")); }

// ---------------------------------------------------------------- Task: object

py::cpp_function skipped_call() {
    // Takes whatever arguments it is given, so `wait(max_runtime)` and `join(timeout)` work on a
    // skipped task as calls that do nothing and return None.
    return kc::function("skipped", [](py::args, py::kwargs) { return py::none(); });
}

// Sets instance attributes, which hide the class's methods of the same names for this one task.
// Callers can then start and wait on it without asking whether it was skipped, and no process is
// forked.
void set_skipped(py::handle self) {
    py::cpp_function noop = skipped_call();
    self.attr("join") = noop;
    self.attr("start") = noop;
    self.attr("wait") = noop;
}

// Ends in one of three states: filtered out by `task_uids` before the process base is initialised,
// skipped by the rerun conditions after that, or registered with the manager. Only a registered
// task is seen by the manager's `terminate`, `errors` and `result`. The statement order matters,
// since the two skip paths rely on the attributes set before them.
void task_init(py::object self, py::object testscript, py::object taskid, py::object test_harness,
               py::object runtime, py::kwargs kwargs) {
    if (runtime.is_none()) runtime = mod.get("runtime");
    self.attr("runtime") = runtime;
    py::object manager = runtime.attr("tasks");
    self.attr("manager") = manager;
    if (!kc::truth(runtime.attr("job")))
        kc::raise(PyExc_RuntimeError, "Cannot start a task when no job is running.");
    // `result`, `error` and `finalized` are kept in this namespace because the task runs in a
    // forked process, where a plain attribute would change only the child's copy. It is set before
    // both skip paths, so a skipped task can still answer `result` with the default Passed.
    self.attr("_shared_ns") = runtime.attr("synchro").attr("Namespace")();
    // Resolved against the current directory now, so a later change of directory does not alter
    // which script is meant.
    self.attr("testscript") = mod.get("os").attr("path").attr("abspath")(testscript);
    self.attr("harness") = mod.get("importlib").attr("import_module")(test_harness);

    // None and an empty id both get a generated one. Skipped tasks are counted too, so numbers do
    // not shift when an earlier task is left out: with 2 registered and 1 skipped the next is
    // `Task-4`.
    if (!kc::truth(taskid)) {
        py::object number =
            kc::iadd(kc::iadd(manager.attr("count"), manager.attr("skipped_task_count")), py::int_(1));
        taskid = kc::percent("Task-%s", py::make_tuple(number));
    }
    // Done before the filter and the rerun lookup, so both compare the changed form: `a/b` is
    // matched as `a_b`.
    taskid = taskid.attr("replace")("/", "_");

    // `task_uids` is called with the id and answers whether it matches. A missing or falsy one
    // filters nothing.
    py::object task_uids = kc::getattr_or(runtime.attr("args"), "task_uids");
    if (kc::truth(task_uids) && !kc::truth(task_uids(taskid))) {
        logger.debug(kc::percent("Task ID %s not matching %s, not executing task %s",
                                 py::make_tuple(taskid, task_uids, taskid)));
        // This path returns before the process base is initialised, so such a task has no process
        // state. The replaced methods are what keeps `start` and `wait` from reaching the base
        // class.
        set_skipped(self);
        add_one(manager, "skipped_task_count");
        return;
    }

    bool rerun_skip = false;
    self.attr("rerun_skip") = false;
    py::object rerun_dict = runtime.attr("job").attr("rerun_dict");
    // None means that this is not a rerun and the task goes ahead. With a dictionary only the ids
    // among its keys run, so an empty one skips the task: the loop finds no match and `rerun_skip`
    // stays true.
    if (!rerun_dict.is_none()) {
        rerun_skip = true;
        for (py::handle key : rerun_dict) {
            if (kc::equals(key, taskid)) {
                rerun_skip = false;
                break;
            }
        }
        self.attr("rerun_skip") = rerun_skip;
    }

    // The id becomes the process name, from which `taskid` and `uid` are derived. The keyword
    // arguments are stored by the base as `_kwargs`, which the `kwargs` property reads and
    // `task_run` hands to `_run`.
    task_cls.super(self).attr("__init__")("name"_a = taskid, "kwargs"_a = kwargs);

    // Applied after the base is initialised, so unlike a task dropped by `task_uids` this one has
    // a name. It is still not registered, only counted as skipped.
    if (rerun_skip) {
        add_one(manager, "skipped_task_count");
        set_skipped(self);
        logger.info(kc::percent("%s does not meet rerun conditions. Therefore, it will be skipped.",
                                py::make_tuple(taskid)));
    } else {
        manager.attr("register")(self);
    }
}

// The default answers for a value that nobody has written yet. The properties pass Passed for
// `result`, None for `error` and False for `finalized`.
py::object shared_get(py::handle self, const char *name, py::handle dflt) {
    return kc::getattr_or(self.attr("_shared_ns"), name, dflt);
}

void shared_set(py::handle self, const char *name, py::handle value) {
    py::setattr(self.attr("_shared_ns"), name, value);
}

// ---------------------------------------------------------------- Task: process

bool pdb_requested(py::handle self) {
    // Either the task's own `pdb` argument or a flag on the runner's command line is enough. The
    // command line is visible here because the fork copies `sys.argv`.
    if (kc::truth(self.attr("kwargs").attr("get")("pdb"))) return true;
    py::object argv = mod.get("sys").attr("argv");
    return kc::contains(argv, py::str("-pdb")) || kc::contains(argv, py::str("--pdb"));
}

// multiprocessing replaces `sys.stdin` in a child with the null device, which would give the
// debugger no input. Descriptor 0 is still the one inherited from the parent, so it is wrapped
// again.
void open_stdin_for_pdb() {
    py::object sys = mod.get("sys");
    // When `sys.stdin` already sits on descriptor 0 there is nothing to replace.
    if (!sys.attr("stdin").attr("fileno")().not_equal(py::int_(0))) return;
    kc::try_except(
        {PyExc_OSError}, [&] { sys.attr("stdin") = mod.get("os").attr("fdopen")(0); },
        [](const py::error_already_set &) { logger.warning("stdin could not be opened for pdb"); });
}

// A failed task-stage hook is the task's result in the report too. A blocked task has no
// entry yet: it is opened with the fields the harness gives its own, so that it keeps its
// test script; after the harness the entry is there, closed before the post-task stage.
void report_plugin_failure(py::object self, const char *stage, bool open_entry) {
    // Without a reporter or a client there is nowhere to report to and the function returns. An
    // error from the client is logged and not passed on, so `task_run` still gets to set
    // `finalized`; the failure itself is already in `result`.
    py::object client = kc::getattr_or(kc::getattr_or(self.attr("runtime"), "reporter"), "client");
    if (client.is_none()) return;
    kc::try_except(
        [&] {
            if (open_entry)
                client.attr("start_task")("id"_a = self.attr("name"), "name"_a = self.attr("name"),
                                          "testscript"_a = self.attr("testscript"));
            client.attr("finalize_task")(
                "id"_a = self.attr("name"), "result"_a = self.attr("result"),
                "detail"_a = kc::percent("Caught error in Plugin during %s", py::make_tuple(stage)));
        },
        [&](const py::error_already_set &) {
            logger.exception(kc::percent("Failed to update reporter with the plugin failure of task '%s'",
                                         py::make_tuple(self.attr("name"))));
        });
}

// Runs in the forked process, called by the process base after `start`. It goes through the
// pre-task plugins, the harness and the post-task plugins, and passes its outcome to the parent
// through the shared properties. `finalized` is False from the start and True only at the last
// line, so leaving early in whatever way is visible to `record_unfinished` in the parent.
void task_run(py::object self) {
    // Comes first because a forked process inherits the signal handlers of its parent.
    mod.get("sig_handlers").attr("restore_sigint_handler")();
    py::object name = self.attr("name");
    logger.info(kc::percent("Starting task execution: %s", py::make_tuple(name)));
    logger.info(kc::percent("    test harness = %s", py::make_tuple(self.attr("harness").attr("__name__"))));
    logger.info(kc::percent("    testscript   = %s", py::make_tuple(self.attr("testscript"))));
    py::setattr(self, "finalized", py::bool_(false));

    if (pdb_requested(self)) open_stdin_for_pdb();

    py::object plugins = self.attr("runtime").attr("plugins");
    py::object stages = mod.get("PluginStage");
    // Plugin failures are asked for with `has_errors` after the stage has run, for the stage
    // concerned, and do not have to arrive as exceptions.
    plugins.attr("run")(self, "stage"_a = stages.attr("pre_task"));
    if (kc::truth(plugins.attr("has_errors")("stage"_a = stages.attr("pre_task")))) {
        // Added to the present result, which is the default Passed if nothing has been written. A
        // blocked task runs neither the harness nor the post-task stage.
        py::setattr(self, "result", kc::iadd(self.attr("result"), mod.get("Blocked")));
        report_plugin_failure(self, "pre_task", true);
    } else {
        kc::try_except(
            [&] {
                py::dict kwargs = kc::import("builtins", "dict")(self.attr("kwargs"));
                // `_run` and `error_handler` are looked up on the object, so a subclass can
                // replace either. If `_run` throws, this assignment does not happen and the
                // handler sets `result` itself.
                py::setattr(self, "result", self.attr("_run")(**kwargs));
            },
            [&](const py::error_already_set &e) { self.attr("error_handler")(e.value()); });
        // Reached after a harness that threw as well, since the handler has dealt with the error
        // by then. A plugin failure here is added to whatever result the harness or the handler
        // left.
        plugins.attr("run")(self, "stage"_a = stages.attr("post_task"));
        if (kc::truth(plugins.attr("has_errors")("stage"_a = stages.attr("post_task")))) {
            py::setattr(self, "result", kc::iadd(self.attr("result"), mod.get("Errored")));
            report_plugin_failure(self, "post_task", false);
        }
    }

    logger.info(kc::percent("Finished task execution: %s", py::make_tuple(name)));
    // Has to stay the last step: once `task_wait` sees it, the grace period for leaving the
    // process begins.
    py::setattr(self, "finalized", py::bool_(true));
}

// The names of a function's positional and keyword-only parameters.
std::vector<std::string> named_parameters(py::handle func) {
    // `*args` and `**kwargs` are left out on purpose of the kind check: a harness whose `run`
    // takes only `**kwargs` is not counted as naming `runtime` or `uid`. For a bound method the
    // signature does not list `self`.
    py::object inspect = mod.get("inspect");
    py::object kinds = inspect.attr("Parameter");
    py::object params = inspect.attr("signature")(func).attr("parameters");
    std::vector<std::string> names;
    for (py::handle p : params.attr("values")()) {
        py::object kind = p.attr("kind");
        if (kind.is(kinds.attr("POSITIONAL_ONLY")) || kind.is(kinds.attr("POSITIONAL_OR_KEYWORD")) ||
            kind.is(kinds.attr("KEYWORD_ONLY")))
            names.push_back(kc::utf8(p.attr("name")));
    }
    return names;
}

bool contains(const std::vector<std::string> &names, const char *name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Builds the harness call from the task's keyword arguments and returns what `run` returns, which
// `task_run` stores as the result. Values passed by the caller win over the defaults filled in
// here.
py::object task__run(py::object self, py::kwargs kwargs) {
    py::object runtime = self.attr("runtime");
    // A `testbed` given to the task is used in place of the job's, which is the case that
    // `module_run` warns about.
    if (!kwargs.contains("testbed")) kwargs["testbed"] = runtime.attr("job").attr("testbed");
    if (!kwargs.contains("calbo_dir")) kwargs["calbo_dir"] = runtime.attr("directory");

    py::object harness = self.attr("harness");
    // The reporter gets the runtime's own client and the task's name as id, the same id that the
    // forced-termination and plugin-failure reports use, so they refer to the same entry.
    py::object reporter = harness.attr("QuvReporter")("client"_a = runtime.attr("reporter").attr("client"),
                                                      "calbo_dir"_a = runtime.attr("directory"),
                                                      "task_id"_a = self.attr("name"));
    py::object run = harness.attr("Main")().attr("run");

    std::vector<std::string> names = named_parameters(run);
    // These two are passed only to a harness whose `run` names them, so one with a narrower
    // signature does not fail on an unexpected keyword.
    if (contains(names, "runtime") && !kwargs.contains("runtime")) kwargs["runtime"] = runtime;
    if (contains(names, "uid") && !kwargs.contains("uid")) kwargs["uid"] = self.attr("uid");

    // run(testable=..., reporter=..., **kwargs): a clash is the keyword-twice error.
    py::dict call;
    // The two fixed arguments go in first so that the loop can detect a clash. A task created with
    // `reporter=x` raises a TypeError here, which `task_run` turns into an Errored result.
    call["testable"] = self.attr("testscript");
    call["reporter"] = reporter;
    for (auto item : kwargs) {
        if (call.contains(item.first)) {
            // A callable object may lack `__qualname__`; the message then says `run()`.
            py::object qualname = kc::getattr_or(run, "__qualname__", py::str("run"));
            kc::raise(PyExc_TypeError, kc::percent("%s() got multiple values for keyword argument '%s'",
                                                   py::make_tuple(qualname, item.first)));
        }
        call[item.first] = item.second;
    }
    return run(**call);
}

// Turns the exception of `_run` into the task's error, its result and a detail in the report. The
// traceback is taken from `sys.exc_info`, so this has to be called while the exception is being
// handled.
void task_error_handler(py::object self, py::object e) {
    py::object info = mod.get("sys").attr("exc_info")();
    py::object trace = mod.get("utils").attr("filter_exception")(*info);
    // A non-empty `error` also marks the failure as recorded: `record_unfinished` then leaves this
    // result alone, and the manager lists the task under `errors`.
    py::setattr(self, "error", trace);
    py::str reason =
        kc::percent("Caught error during task execution: %s: %s",
                    py::make_tuple(self.attr("name"),
                                   mod.get("os").attr("path").attr("basename")(self.attr("testscript"))));
    py::str detail = kc::percent("%s\n%s", py::make_tuple(reason, trace));
    // Replaces the result and does not add to it, as the harness returned none. The clone carries
    // the short reason and the filtered trace separately, while the report detail joins them with
    // a line break.
    py::setattr(self, "result", mod.get("Errored").attr("clone")("reason"_a = reason, "data"_a = trace));
    self.attr("runtime").attr("reporter").attr("client").attr("add_detail")("detail"_a = detail);
    logger.error(detail);
}

// ---------------------------------------------------------------- Task: main process

void task_start(py::object self) {
    // This call does more than log: it also takes the deadline from the testbed if none is set, so
    // the deadline is known before the process is forked.
    self.attr("manager").attr("log_runtime_deadline_before_task_start")(self.attr("taskid"));
    // The process base drops its keyword arguments once started (a guard
    // against cycles through a target, which a task has not); the task's
    // `kwargs` stay readable in this process too.
    py::object kwargs = self.attr("_kwargs");
    task_cls.super(self).attr("start")();
    self.attr("_kwargs") = kwargs;
}

// Asking the process base also polls the child, so a process that has just ended is reaped by this
// call and its `exitcode` becomes available.
bool is_alive(py::handle self) { return kc::truth(self.attr("is_alive")()); }

// How a task process that never set `finalized` ended, from its exit code;
// one that is still there survived SIGKILL.
std::string exit_status_text(py::handle self) {
    // multiprocessing gives a negative exit code for death by a signal: -9 becomes `killed by
    // signal 9 (SIGKILL)`, while 0 becomes `exit code 0`.
    py::object code = self.attr("exitcode");
    if (code.is_none()) return "still alive after SIGKILL";
    long value = code.cast<long>();
    if (value >= 0) return "exit code " + std::to_string(value);
    std::string text = "killed by signal " + std::to_string(-value);
    // Some numbers, such as most real-time signals, have no member in `signal.Signals`. The lookup
    // then throws before anything is appended and the text keeps the bare number.
    kc::try_except(
        [&] { text += " (" + kc::utf8(kc::import("signal", "Signals")(-value).attr("name")) + ")"; },
        [](const py::error_already_set &) {});
    return text;
}

// A process that ended without setting `finalized` (sys.exit, a crash, a
// signal, the OOM killer) has no trustworthy result: the default Passed
// would report a failure as success. Whoever recorded this before left
// `error` set, so it is recorded once.
void record_unfinished(py::handle self) {
    if (kc::truth(self.attr("finalized")) || kc::truth(self.attr("error"))) return;
    // Exit code 0 is no exception to the rule: a script that calls `sys.exit(0)` leaves before
    // `finalized` is set and is recorded as an error with `(exit code 0)`.
    self.attr("_record_forced_termination")(
        kc::percent("Task '%s' process ended before it finished its execution (%s).",
                    py::make_tuple(self.attr("name"), exit_status_text(self))));
}

// Polls the process until it ends, the time limit passes, or it lingers after finishing. The limit
// raises TimeoutError; a lingering process is terminated and recorded as Errored, but the call
// returns normally. With no limit and no `finalized` it waits as long as the process lives.
void task_wait(py::object self, py::object max_runtime, py::object grace_period, py::object poll_interval) {
    if (self.attr("pid").is_none())
        kc::raise(PyExc_RuntimeError, "cannot wait() on a task that has not been started");
    // The manager picks the tighter of the caller's limit and the runtime deadline. The limit is
    // fixed here: a deadline changed during the wait has no effect on it.
    py::tuple limit(self.attr("manager").attr("runtime_deadline_timeout")(max_runtime));
    if (limit.size() != 2)
        kc::raise(PyExc_ValueError,
                  "runtime_deadline_timeout() must give (max_runtime, reason), "
                  "got " +
                      std::to_string(limit.size()) + " values");
    max_runtime = limit[0];
    py::object deadline_reason = limit[1];

    // Without a limit `deadline` stays 0.0 and is not read, as both uses below test `limited`
    // first.
    bool limited = !max_runtime.is_none();
    double deadline = limited ? monotonic() + max_runtime.cast<double>() : 0.0;
    bool seen_finalized = false;
    double finalized_at = 0.0;
    const py::str id = taskid_of(self);

    while (is_alive(self)) {
        py::object timeout = poll_interval;
        if (limited) {
            // The last join is shortened to end at the deadline: with 0.3 seconds left and a poll
            // interval of 1, it waits 0.3. A deadline already passed gives 0 and not a negative
            // timeout.
            double left = std::max(deadline - monotonic(), 0.0);
            double poll = poll_interval.cast<double>();
            timeout = py::float_(left < poll ? left : poll);
        }
        self.attr("join")(timeout);
        // Checked before the deadline, so a process that ended during the join is not reported as
        // timed out even if the limit passed meanwhile.
        if (!is_alive(self)) break;

        // A reason text means that the runtime deadline was the tighter limit; otherwise the
        // message names the caller's `max_runtime`. This test precedes the grace check, so a limit
        // that passes during the grace period still raises.
        if (limited && monotonic() >= deadline) {
            py::str reason = py::isinstance<py::str>(deadline_reason) && kc::truth(deadline_reason)
                                 ? kc::percent("Task '%s' reached %s. It has been terminated forcefully.",
                                               py::make_tuple(id, deadline_reason))
                                 : kc::percent(
                                       "Task '%s' has exceeded its max runtime of '%s' seconds. It has "
                                       "been terminated forcefully.",
                                       py::make_tuple(id, max_runtime));
            // The finally part records the forced end even if terminating throws, so the task does
            // not keep a default Passed result.
            kc::try_finally([&] { self.attr("_force_terminate")(); },
                            [&] { self.attr("_record_forced_termination")(reason); });
            kc::raise(PyExc_TimeoutError, reason);
        }

        if (!kc::truth(self.attr("finalized"))) continue;
        // The grace period counts from the first poll that sees `finalized`, not from when the
        // task set it. With a poll interval of 1 and a grace period of 5, the task is ended about
        // five polls later.
        if (!seen_finalized) {
            seen_finalized = true;
            finalized_at = monotonic();
            continue;
        }
        // Compared as Python numbers, so an integer or a float will do. A grace period of 0 ends
        // the task at the second poll that finds it finalized and alive.
        if (py::float_(monotonic() - finalized_at) >= grace_period) {
            py::str reason = kc::percent(
                "Task '%s' finished Kovra execution but did not exit within %s seconds. The task "
                "process was terminated. This usually indicates leaked non-daemon threads or "
                "process-exit cleanup blocked in the testscript.",
                py::make_tuple(id, grace_period));
            self.attr("_record_forced_termination")(reason);
            self.attr("_force_terminate")();
            return;
        }
    }

    // A process that ended without setting `finalized` (sys.exit, a crash, a
    // signal, the OOM killer) has no trustworthy result: the default Passed
    // would report a failure as success. An earlier wait that recorded this
    // left `error` set, so a second wait records nothing.
    record_unfinished(self);
}

// Called in the main process on behalf of a task that can no longer report for itself. It replaces
// `error` and `result` and closes the task's entry in the report.
void task_record_forced_termination(py::object self, py::object reason) {
    py::object result = mod.get("Errored").attr("clone")("reason"_a = reason);
    // Writing to the shared namespace may fail, and that is ignored. The report below uses the
    // local `result` and `reason`, so it does not depend on these writes.
    kc::try_except(
        [&] {
            py::setattr(self, "error", reason);
            py::setattr(self, "result", result);
        },
        [](const py::error_already_set &) {});
    py::object reporter = kc::getattr_or(self.attr("runtime"), "reporter");
    py::object client = kc::getattr_or(reporter, "client");
    if (client.is_none()) return;
    // A client error is logged and not raised, so ending one task does not stop
    // `manager_terminate` from going on to the next.
    kc::try_except(
        [&] {
            client.attr("finalize_task")("id"_a = self.attr("name"), "result"_a = result,
                                         "detail"_a = reason);
        },
        [&](const py::error_already_set &) {
            logger.exception(
                kc::percent("Failed to update reporter with forced-termination result for task '%s'",
                            py::make_tuple(self.attr("name"))));
        });
}

void warn_abandoned(py::handle task) {
    logger.warning(
        kc::percent("Task '%s' (pid %s) is still alive after SIGKILL; abandoning the "
                    "process to avoid blocking.",
                    py::make_tuple(task.attr("name"), task.attr("pid"))));
}

// SIGTERM first, then SIGKILL if the process outlives the poll interval. Each wait is bounded:
// with the default interval that is up to 1 second for the children inside `terminate` and 1
// second for each join. A process that survives both is only logged.
void task_force_terminate(py::object self) {
    self.attr("terminate")();
    self.attr("join")(mod.get("DEFAULT_TASK_WAIT_POLL_INTERVAL"));
    if (!is_alive(self)) return;
    // The process may end between the check and the signal. Errors are dropped here because the
    // `is_alive` test below decides the outcome.
    kc::try_except([&] { self.attr("kill")(); }, [](const py::error_already_set &) {});
    self.attr("join")(mod.get("DEFAULT_TASK_WAIT_POLL_INTERVAL"));
    if (is_alive(self)) warn_abandoned(self);
}

// True while the task's process was started and not yet reaped. Reading
// `exitcode` reaps a process that has just ended, so its pid, free for reuse
// from then on, is never signalled.
bool running_or_unreaped(py::handle task) {
    return !task.attr("pid").is_none() && task.attr("exitcode").is_none();
}

// A descendant's name may hold undecodable bytes (set with prctl), or the
// descendant may be gone by now.
py::str child_name(py::handle child) {
    return kc::try_except(
        [&] { return kc::str(child.attr("name")()); },
        [&](const py::error_already_set &) { return kc::percent("pid %s", child.attr("pid")); });
}

// `method` is `terminate` or `kill`. A child that is already gone or may not be signalled is
// passed over, so the rest of the list still gets its signal.
void signal_child(py::handle child, const char *method) {
    kc::try_except([&] { child.attr(method)(); }, [](const py::error_already_set &) {});
}

// The descendants of a started, unreaped task at any depth; none once its
// process is gone. Without a pid psutil would name the runner itself.
py::object descendants(py::handle task) {
    // The list is a snapshot: a process started after this call is not in it, which is why
    // `end_task_process` sweeps the tree a second time.
    py::object psutil = mod.get("psutil");
    // Only NoSuchProcess and its subclasses, among them ZombieProcess, become an empty list; other
    // psutil errors reach the caller.
    return kc::try_except(
        {psutil.attr("NoSuchProcess").ptr()},
        [&] { return psutil.attr("Process")(task.attr("pid")).attr("children")("recursive"_a = true); },
        [](const py::error_already_set &) { return py::object(py::list()); });
}

void kill_children(py::handle task, py::handle children) {
    for (py::handle child : children) {
        logger.debug(kc::percent("killing task %s child process: %s",
                                 py::make_tuple(task.attr("name"), child_name(child))));
        signal_child(child, "kill");
    }
}

// What the task started since its tree was last swept.
void kill_descendants(py::handle task) { kill_children(task, descendants(task)); }

// Ends the task's descendants before the task itself. They are found through the task's process,
// and once that is dead its orphans get a new parent and can no longer be reached this way.
void task_terminate(py::object self) {
    // For a task not started or already reaped this is a no-op, so repeated calls do no harm.
    if (!running_or_unreaped(self)) return;
    py::object children = descendants(self);
    for (py::handle child : children) {
        logger.debug(kc::percent("terminating task %s child process: %s",
                                 py::make_tuple(self.attr("name"), child_name(child))));
        signal_child(child, "terminate");
    }
    // `wait_procs` returns the pair (gone, alive) and waits at most 1 second for the whole list
    // together, not per child. Those still alive are killed.
    py::tuple gone_alive(mod.get("psutil").attr("wait_procs")(children, "timeout"_a = 1));
    kill_children(self, gone_alive[1]);
    // Only sends SIGTERM to the task's process and does not wait for it; the callers join
    // afterwards.
    task_cls.super(self).attr("terminate")();
}

// ---------------------------------------------------------------- Task: process handle

// Once reaped, a task process has no use for its two pipe ends (the sentinel
// and the child's end-of-parent pipe); a task stays registered for the whole
// run, so a job of thousands would otherwise run out of descriptors.
void popen_init(py::object self, py::object process_obj) {
    // A weak reference, because the process object holds this handle and a strong one would close
    // a reference cycle.
    self.attr("_task") = kc::import("weakref", "ref")(process_obj);
    popen_cls.super(self).attr("__init__")(process_obj);
}

// The process base polls through this method for `is_alive`, `exitcode` and `join`, so the
// descriptors are released at whichever of them first notices the end.
py::object popen_poll(py::object self, py::object flag) {
    py::object code = popen_cls.super(self).attr("poll")(flag);
    // None as code means still running. None as `finalizer` means that an earlier poll has already
    // closed the pipe ends, so the exit code is returned without closing twice.
    if (code.is_none() || self.attr("finalizer").is_none()) return code;
    self.attr("close")();
    self.attr("finalizer") = py::none();
    // The process's copy of the sentinel would name a descriptor that is no
    // longer its own; Process.close() still finds the attribute.
    py::object task = self.attr("_task")();
    if (!task.is_none() && py::hasattr(task, "_sentinel")) task.attr("_sentinel") = py::none();
    return code;
}

// ---------------------------------------------------------------- TaskManager

void manager_init(py::object self, py::args args, py::kwargs kwargs) {
    manager_cls.super(self).attr("__init__")(*args, **kwargs);
    self.attr("_tasks") = py::list();
    self.attr("skipped_task_count") = 0;
    // None stands for no deadline. The deadline and its reason are set and cleared together.
    self.attr("_runtime_deadline") = py::none();
    self.attr("_runtime_deadline_reason") = py::none();
}

// Integers and slices index the list in order of registration, with negative positions as for a
// list. Anything else is compared with the task ids.
py::object manager_getitem(py::object self, py::object index) {
    py::object tasks = self.attr("_tasks");
    if (PyLong_Check(index.ptr()) || PySlice_Check(index.ptr())) return tasks.attr("__getitem__")(index);
    // A linear search in which the first match wins if two tasks share an id. An unknown id raises
    // ValueError, not KeyError.
    for (py::handle task : tasks)
        if (kc::equals(task.attr("taskid"), index)) return py::reinterpret_borrow<py::object>(task);
    kc::raise(PyExc_ValueError, kc::percent("No such task known: %s", py::make_tuple(index)));
}

// Gives for example `(2 failed to run)`, or an empty string when no registered task holds an
// error.
std::string manager_error_str(py::object self) {
    size_t failed = py::len(self.attr("errors"));
    return failed > 0 ? "(" + std::to_string(failed) + " failed to run)" : "";
}

// SIGTERM to the task's tree, then SIGKILL to what is left of it; each wait
// is bounded, so a task that ignores SIGTERM cannot hold up the end of the
// run. True when SIGKILL was needed.
bool end_task_process(py::handle task) {
    py::object bound = mod.get("DEFAULT_TASK_WAIT_POLL_INTERVAL");
    task.attr("terminate")();
    task.attr("join")(bound);
    // False here only says that SIGTERM was enough. If the task had not finalized,
    // `manager_terminate` still records it through `record_unfinished`.
    if (!is_alive(task)) return false;
    // `terminate` swept the tree once, but a task that ignored SIGTERM may have started more
    // processes since. This has to come before the kill, while they can still be found through the
    // task.
    kill_descendants(task);
    kc::try_except([&] { task.attr("kill")(); }, [](const py::error_already_set &) {});
    task.attr("join")(bound);
    if (is_alive(task)) warn_abandoned(task);
    return true;
}

// Every started task ends here with a result that can be trusted: one that
// never finalized, or that had to be killed, is recorded as a forced end, as
// wait records it, so that it gets its mail section and counts as failed.
void manager_terminate(py::object self) {
    for (py::handle task : self.attr("_tasks")) {
        if (task.attr("pid").is_none()) continue;  // never started: no process of its own
        // A task already reaped is not signalled: its pid may belong to another process.
        bool killed = running_or_unreaped(task) && end_task_process(task);
        // `record_unfinished` passes over finalized tasks, so one that finished but had to be
        // killed is recorded here. An `error` already present is kept.
        if (killed && kc::truth(task.attr("finalized")) && !kc::truth(task.attr("error")))
            task.attr("_record_forced_termination")(kc::percent(
                "Task '%s' finished Kovra execution but did not exit; the task process was killed (%s).",
                py::make_tuple(task.attr("name"), exit_status_text(task))));
        // Does nothing for a task recorded just above, because `error` is set by then.
        record_unfinished(task);
    }
}

// The registered tasks that are alive, or that hold an error.
py::tuple manager_select(py::object self, bool alive) {
    // Builds a new tuple in order of registration, so tasks registered later do not appear in one
    // already handed out.
    py::list chosen;
    for (py::handle task : self.attr("_tasks")) {
        py::object value = alive ? task.attr("is_alive")() : task.attr("error");
        if (kc::truth(value)) chosen.append(task);
    }
    return py::tuple(chosen);
}

py::object manager_result(py::object self) {
    // With no registered task the answer is the plain integer 0. Skipped tasks do not count, since
    // they are not in `_tasks`.
    py::object total = py::int_(0);
    for (py::handle task : self.attr("_tasks")) total = kc::iadd(total, task.attr("result"));
    return total;
}

// A task created through the manager gets the manager's own runtime unless the caller names one.
// The class is looked up in the module at each call, so a replaced `Task` is used.
py::object manager_task(py::object self, py::args args, py::kwargs kwargs) {
    if (!kwargs.contains("runtime")) kwargs["runtime"] = self.attr("runtime");
    return mod.get("Task")(*args, **kwargs);
}

// Works for a skipped task too: `start` and `wait` do nothing and the result is the default
// Passed. If `wait` raises TimeoutError it passes through and no result is returned.
py::object start_and_wait(py::object task, py::object max_runtime) {
    task.attr("start")();
    task.attr("wait")(max_runtime);
    return task.attr("result");
}

// `max_runtime` follows `*args`, so it can be given by keyword only; positional arguments go to
// the task.
py::object manager_run(py::object self, py::args args, py::object max_runtime, py::kwargs kwargs) {
    return start_and_wait(manager_task(self, args, kwargs), max_runtime);
}

// Like the manager's `run`, but without filling in a runtime, so `task_init` uses the module's.
// The testbed warning does not stop the task: the argument is passed on and takes the place of the
// job's testbed.
py::object module_run(py::args args, py::object max_runtime, py::kwargs kwargs) {
    if (kwargs.contains("testbed"))
        logger.warning(
            "Attempting to run task with testbed argument inside jobfile. This may "
            "result in pre-job plugins using a different testbed than intended.\n"
            "Use --testbed-file argument to ensure consistency.");
    return start_and_wait(mod.get("Task")(*args, **kwargs), max_runtime);
}

// ---------------------------------------------------------------- runtime deadline

py::object parse_runtime_deadline(py::object value) {
    // Accepts a datetime or ISO text and gives a UTC datetime. Empty values, blank text, text that
    // does not parse and other types give None, which `set_runtime_deadline` reports as a warning.
    if (!kc::truth(value)) return py::none();
    py::object datetime = mod.get("datetime");
    py::object when;
    if (kc::isinstance(value, datetime)) {
        when = value;
    } else if (py::isinstance<py::str>(value)) {
        py::object text = value.attr("strip")();
        if (!kc::truth(text)) return py::none();
        // `fromisoformat` in older Python versions rejects the `Z` suffix, so `10:00:00Z` at the
        // end of the text becomes `10:00:00+00:00`.
        if (kc::truth(text.attr("endswith")("Z")))
            text = kc::percent("%s+00:00", py::make_tuple(kc::slice(text, {}, -1)));
        // A parse failure yields an empty object, which is tested below and turned into None.
        when = kc::try_except(
            {PyExc_ValueError}, [&] { return datetime.attr("fromisoformat")(text); },
            [](const py::error_already_set &) { return py::object(); });
        if (!when) return py::none();
    } else {
        return py::none();
    }
    py::object utc = mod.get("timezone").attr("utc");
    // A time without a zone is taken as UTC: 12:00 stays 12:00 UTC, while 12:00+02:00 becomes
    // 10:00 UTC. Without this step `astimezone` would read it as local time.
    if (when.attr("tzinfo").is_none()) when = when.attr("replace")("tzinfo"_a = utc);
    return when.attr("astimezone")(utc);
}

std::string iso(py::handle when) { return kc::utf8(when.attr("isoformat")()); }

// Sets the deadline to the end time less a guard. With the end 7200 seconds away and the default
// guard of 1800, it lies 5400 seconds from now. It returns false only for an unusable end time,
// and then a deadline set earlier stays as it was.
bool manager_set_runtime_deadline(py::object self, py::object end_time, py::object reason,
                                  py::object guard_seconds) {
    py::object end = mod.get("_parse_runtime_deadline")(end_time);
    if (end.is_none()) {
        logger.warning("Could not set task runtime deadline from %r", end_time);
        return false;
    }
    py::object fallback = mod.get("DEFAULT_RUNTIME_DEADLINE_GUARD_SECONDS");
    // An explicit guard wins over the configured one, and the module default serves when the
    // configuration has none.
    if (guard_seconds.is_none())
        guard_seconds = mod.get("cfg").attr("get")(mod.get("RUNTIME_DEADLINE_GUARD_SECONDS_CFG"), fallback);

    const char *invalid = "Invalid runtime deadline guard seconds %r; using %s";
    // Text that holds a number is accepted, so `600` as a string works. Anything that `float`
    // refuses is logged and replaced by the default.
    py::object guard = kc::try_except([&] { return py::object(py::float_(guard_seconds)); },
                                      [&](const py::error_already_set &) {
                                          logger.warning(invalid, guard_seconds, fallback);
                                          return fallback;
                                      });
    double g = guard.cast<double>();
    // NaN has to be caught here: it would make both comparisons below false and so switch the
    // guard off without a word.
    if (!std::isfinite(g) || g < 0) {
        logger.warning(invalid, guard, fallback);
        guard = fallback;
        g = guard.cast<double>();
    }

    double remaining = end.attr("__sub__")(utc_now()).attr("total_seconds")().cast<double>();
    // Keeps the guard from moving the deadline into the past. With 600 seconds left and a guard of
    // 1800, the guard becomes 600 and the deadline is now. If the end has already passed, the
    // guard becomes 0 and the deadline is the end itself.
    if (g > remaining) {
        py::object capped = remaining > 0 ? py::object(py::float_(remaining)) : py::object(py::int_(0));
        logger.warning(
            "Runtime deadline guard seconds %s exceeds the remaining reservation runtime "
            "%s; capping the guard",
            guard, capped);
        guard = capped;
        g = capped.cast<double>();
    }
    py::object deadline = g > 0 ? end.attr("__sub__")(mod.get("timedelta")("seconds"_a = guard)) : end;
    self.attr("_runtime_deadline") = deadline;
    // A given reason is kept as it is; the default text names the deadline after the guard was
    // taken off. `task_wait` puts this text into its timeout message.
    self.attr("_runtime_deadline_reason") =
        kc::truth(reason) ? reason : py::str("runtime deadline " + iso(deadline));
    logger.info("Task runtime deadline set to %s (%s)", iso(deadline), self.attr("_runtime_deadline_reason"));
    return true;
}

// Called before each start and wait, so it has to be cheap and repeatable: a deadline that is
// already set, by hand or by an earlier call, is left alone. It returns true only when this call
// set one.
bool manager_set_runtime_deadline_from_testbed(py::object self) {
    if (!self.attr("_runtime_deadline").is_none()) return false;
    py::object job = kc::getattr_or(self.attr("runtime"), "job");
    py::object testbed = kc::getattr_or(job, "testbed");
    // The testbed may be an object with a `custom` attribute or a mapping with a `custom` key. The
    // key is tried only when the attribute gives None.
    py::object custom = kc::getattr_or(testbed, "custom");
    py::object mapping = mod.get("Mapping");
    if (custom.is_none() && kc::isinstance(testbed, mapping)) custom = testbed.attr("get")("custom");
    // A missing or empty `custom` becomes an empty dictionary, which leads to no end time and
    // false. A value that is not a mapping gives false as well.
    if (!kc::truth(custom)) custom = py::dict();
    if (!kc::isinstance(custom, mapping)) return false;
    py::object end_time = custom.attr("get")("reservation_end_time");
    if (!kc::truth(end_time)) return false;
    return kc::truth(self.attr("set_runtime_deadline")(
        end_time, "reason"_a = kc::percent("reservation end time %s", py::make_tuple(end_time))));
}

// The deadline does not stay cleared if the testbed has a usable reservation end time: the next
// start or wait takes it from there again.
void manager_clear_runtime_deadline(py::object self) {
    self.attr("_runtime_deadline") = py::none();
    self.attr("_runtime_deadline_reason") = py::none();
}

// Logs nothing when there is no deadline, but the attempt to take one from the testbed is made in
// either case.
void manager_log_runtime_deadline(py::object self, py::object taskid) {
    self.attr("set_runtime_deadline_from_testbed")();
    py::object deadline = self.attr("_runtime_deadline");
    if (deadline.is_none()) return;
    logger.info("Task '%s' runtime deadline before start: %s (effective deadline %s)", taskid,
                self.attr("_runtime_deadline_reason"), iso(deadline));
}

// Returns the limit for `task_wait` and the reason behind it. With 90 seconds left, a
// `max_runtime` of 120 gives (90.0, reason), while 60 gives (60, None). None as reason means that
// the caller's own limit applies, and a tie counts as that. With no deadline the caller's value
// goes through, where None means no limit.
py::tuple manager_runtime_deadline_timeout(py::object self, py::object max_runtime) {
    self.attr("set_runtime_deadline_from_testbed")();
    py::object deadline = self.attr("_runtime_deadline");
    if (deadline.is_none()) return py::make_tuple(max_runtime, py::none());
    double left = deadline.attr("__sub__")(utc_now()).attr("total_seconds")().cast<double>();
    // A passed deadline leaves the integer 0, never a negative number.
    py::object remaining = left > 0 ? py::object(py::float_(left)) : py::object(py::int_(0));
    if (max_runtime.is_none() || remaining < max_runtime)
        return py::make_tuple(remaining, self.attr("_runtime_deadline_reason"));
    return py::make_tuple(max_runtime, py::none());
}

}  // namespace

PYBIND11_MODULE(tasks, m) {
    // The fork context comes first, before the marker and the logger.
    m.attr("multiprocessing") = kc::import("multiprocessing").attr("get_context")("fork");
    // The class builders below take `Component` and other names through `mod.get`, so this comes
    // before them.
    mod.init(m);
    // Poll interval and grace period are in seconds, and the guard of 1800 seconds is half an
    // hour. They are module attributes so that code using `mod.get` sees a changed value at its
    // next call.
    m.attr("DEFAULT_TASK_WAIT_POLL_INTERVAL") = 1;
    m.attr("DEFAULT_POST_TASK_EXIT_GRACE_PERIOD") = 5;
    m.attr("DEFAULT_RUNTIME_DEADLINE_GUARD_SECONDS") = 1800;
    m.attr("RUNTIME_DEADLINE_GUARD_SECONDS_CFG") = "tarpo.runtime_deadline.guard_seconds";
    py::object none = py::none();

    // The default flag WNOHANG makes `poll` return at once for a process that is still running,
    // while `join` without a timeout passes a blocking flag.
    kc::ClassBuilder(m, "_TaskPopen", {kc::import("multiprocessing.popen_fork", "Popen")})
        .method("__init__", &popen_init, py::arg("process_obj"))
        .method("poll", &popen_poll, py::arg("flag") = kc::import("os", "WNOHANG"))
        .finish(&popen_cls);

    // `count` and `len()` both give the number of registered tasks, without the skipped ones,
    // which is why `task_init` adds `skipped_task_count` when it numbers a task.
    kc::ClassBuilder(m, "TaskManager", {mod.get("Component")})
        .method("__init__", &manager_init)
        .method("__iter__", [](py::object self) -> py::object { return py::iter(self.attr("_tasks")); })
        .method("__len__", [](py::object self) { return py::len(self.attr("_tasks")); })
        .method("__getitem__", &manager_getitem, py::arg("index"))
        .property("error_str", &manager_error_str)
        .property("count", [](py::object self) { return py::len(self.attr("_tasks")); })
        .method("terminate", &manager_terminate)
        .method(
            "register", [](py::object self, py::object task) { self.attr("_tasks").attr("append")(task); },
            py::arg("task"))
        .property("runtime_deadline", [](py::object self) { return self.attr("_runtime_deadline"); })
        .property("runtime_deadline_reason",
                  [](py::object self) { return self.attr("_runtime_deadline_reason"); })
        .method("set_runtime_deadline_from_testbed", &manager_set_runtime_deadline_from_testbed)
        .method("set_runtime_deadline", &manager_set_runtime_deadline, py::arg("end_time"),
                py::arg("reason") = none, py::arg("guard_seconds") = none)
        .method("clear_runtime_deadline", &manager_clear_runtime_deadline)
        .method("log_runtime_deadline_before_task_start", &manager_log_runtime_deadline, py::arg("taskid"))
        .method("runtime_deadline_timeout", &manager_runtime_deadline_timeout, py::arg("max_runtime") = none)
        .property("active", [](py::object self) { return manager_select(self, true); })
        .property("errors", [](py::object self) { return manager_select(self, false); })
        .property("result", &manager_result)
        .method("Task", &manager_task)
        .method("run", &manager_run, py::arg("max_runtime") = none)
        .finish(&manager_cls);

    // Derives from the Process of the fork context, so the child starts with a copy of the
    // runner's memory and nothing has to be pickled. The base's `start` obtains its handle through
    // `_Popen`, which is overridden here to supply `_TaskPopen`.
    kc::ClassBuilder(m, "Task", {m.attr("multiprocessing").attr("Process")})
        .method("__init__", &task_init, py::arg("testscript"), py::arg("taskid") = none,
                py::arg("test_harness") = "kovra.zelnic", py::arg("runtime") = none)
        .property("kwargs", [](py::object self) { return self.attr("_kwargs"); })
        .property("taskid", [](py::object self) { return self.attr("name"); })
        .property("uid", [](py::object self) { return mod.get("TestableId")(self.attr("name")); })
        .property(
            "result", [](py::object self) { return shared_get(self, "result", mod.get("Passed")); },
            [](py::object self, py::object v) { shared_set(self, "result", v); })
        .property(
            "error", [](py::object self) { return shared_get(self, "error", py::none()); },
            [](py::object self, py::object v) { shared_set(self, "error", v); })
        .property(
            "finalized", [](py::object self) { return shared_get(self, "finalized", py::bool_(false)); },
            [](py::object self, py::object v) { shared_set(self, "finalized", v); })
        .method("run", &task_run)
        .method("error_handler", &task_error_handler, py::arg("e"))
        .method("_run", &task__run)
        .method("start", &task_start)
        // wait's defaults are the constants' values at import.
        .method("wait", &task_wait, py::arg("max_runtime") = none,
                py::arg("post_task_exit_grace_period") = m.attr("DEFAULT_POST_TASK_EXIT_GRACE_PERIOD"),
                py::arg("poll_interval") = m.attr("DEFAULT_TASK_WAIT_POLL_INTERVAL"))
        .method("_record_forced_termination", &task_record_forced_termination, py::arg("reason"))
        .method("_force_terminate", &task_force_terminate)
        .method("terminate", &task_terminate)
        .staticmethod(
            "_Popen", [](py::object process_obj) { return popen_cls.get()(process_obj); },
            py::arg("process_obj"))
        .finish(&task_cls);

    // Published on the module because `manager_set_runtime_deadline` looks it up there by name and
    // does not call the C++ function directly.
    kc::def(m, "_parse_runtime_deadline", &parse_runtime_deadline, py::arg("value"));
    kc::def(m, "run", &module_run, py::arg("max_runtime") = none);
}
