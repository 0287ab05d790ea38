// The manifest job supervisor: starts the signal relay, hands the terminal to the job's process
// group, forwards SIGINT and SIGTERM to it, escalates to SIGKILL and returns the job's status.
//
// The supervisor's handlers are Python-level (installed with signal.signal) and never wait: they
// count, write one byte, send signals and log; a handler that must end a wait raises
// _ManifestInterrupt, and run_job does the waiting outside the handlers.
#include "kovra_core.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Runs a manifest job to its end under Python signal handlers that share one Supervision. run_job
// builds a JobRun, whose main_phase starts the relay by one of two starters and waits for it. A
// handler that finds the job ready passes its signal on and raises the interrupt exception; run()
// catches it and calls shutdown(), a bounded wait for the process group followed by SIGKILL. On
// success and failure alike, clean_up first ignores the signals, then gives the terminal back,
// restores the earlier handlers and closes the pipes. The helpers use the relay's pid as the group
// id, which holds once the relay has made its own group.
const kc::Module mod("kovra.tarpo.manifest._korvel", {
                                                         {"logging", "logging"},
                                                         {"os", "os"},
                                                         {"select", "select"},
                                                         {"signal", "signal"},
                                                         {"subprocess", "subprocess"},
                                                         {"sys", "sys"},
                                                         {"time", "time"},
                                                         {"_doltek", "kovra.tarpo.manifest._doltek"},
                                                         kc::logger_here(),
                                                     });
const kc::Logger &log = mod.logger;

// Read at each use: tests patch the time limits.
py::object doltek() { return mod.get("_doltek"); }
py::object interrupt_class() { return mod.get("_ManifestInterrupt"); }
py::object kill_timeout() { return mod.get("MANIFEST_KILL_TIMEOUT"); }
py::object shutdown_timeout() { return mod.get("MANIFEST_SHUTDOWN_TIMEOUT"); }
py::object signal_module() { return mod.get("signal"); }
py::object timeout_class() { return mod.get("subprocess").attr("TimeoutExpired"); }

bool is_timeout(const py::error_already_set &e) { return e.matches(timeout_class()); }

[[noreturn]] void raise_interrupt() {
    PyErr_SetNone(interrupt_class().ptr());
    throw py::error_already_set();
}

// Must directly follow the system call, because errno is read here and any call in between could
// change it.
void check(int result) {
    if (result < 0) kc::raise_errno(errno);
}

py::str format(const char *fmt, py::handle a) { return py::str(fmt).attr("format")(a); }

// Logs the failure of the system call that set errno, with its traceback, at debug level.
void log_errno(const char *message) {
    // Copied first, since the Python code below may change errno. The error is raised and caught
    // at once just to give the log record an exception with a traceback.
    int err = errno;
    kc::try_except([&] { kc::raise_errno(err); },
                   [&](const py::error_already_set &e) { log.with_traceback("debug", e, message); });
}

// Seconds on a clock that setting the system time does not move, so a deadline built from it stays
// right: 12 s and 500000000 ns give 12.5.
double monotonic() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// Sleeps `seconds`; a Python handler runs on a signal and may end the sleep by raising.
void sleep_for(double seconds) {
    // The deadline is fixed once, so a sleep cut short by a signal goes on for the rest: 0.1 s
    // interrupted after 0.03 s continues for about 0.07 s.
    double deadline = monotonic() + seconds;
    for (double left = seconds; left > 0; left = deadline - monotonic()) {
        kc::check_signals();
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(left);
        // The fraction alone, which keeps tv_nsec below one second as nanosleep requires: 1.25 s
        // gives tv_sec 1 and tv_nsec 250000000.
        ts.tv_nsec = static_cast<long>((left - ts.tv_sec) * 1e9);
        int r;
        {
            // Other Python threads run during the sleep; the lock is held again before
            // check_signals runs handlers.
            py::gil_scoped_release nogil;
            r = nanosleep(&ts, nullptr);
        }
        if (r == 0) return;
    }
    // Reached when the time ran out on an interrupted sleep, or was not positive to begin with: a
    // signal still pending gets its handler before the return.
    kc::check_signals();
}

// Sleeps as `sleep_for`, but ends as soon as the relay does: a join on the relay's end
// through a descriptor that does not reap it; once it ended, the rest of its group is polled.
class RelayEnd {
  public:
    explicit RelayEnd(pid_t pid) : end_(kc::process_end(pid)) {}
    void sleep(double seconds) {
        // A result of 0 from wait_readable means the descriptor became readable, so the relay has
        // ended. Dropping the descriptor then makes later naps real sleeps instead of waits on an
        // end already seen.
        if (!end_)
            sleep_for(seconds);
        else if (kc::wait_readable({end_.get()}, seconds) == 0)
            end_.reset();
    }

  private:
    kc::Fd end_;
};

bool is_none(py::handle obj) { return obj.is_none(); }

// ---------------------------------------------------------------- process-group helpers

pid_t pid_of(py::handle process) { return process.attr("pid").cast<pid_t>(); }

// True when the signal was accepted for the group, false when there is no such group. A permission
// error counts as "nothing to signal" once the relay has ended, but is raised while the relay
// still runs.
bool signal_process_group(py::object process, py::object signum) {
    int sig = py::int_(signum);
    if (killpg(pid_of(process), sig) == 0) return true;
    // Saved before poll(), which runs Python code and may change errno.
    int err = errno;
    if (err == ESRCH) return false;
    if (err == EPERM && !is_none(process.attr("poll")())) return false;
    kc::raise_errno(err);
}

// Signal 0 sends nothing and just tests for the group. A permission error is answered by the
// relay's own state: the group exists as long as the relay has not ended.
bool process_group_exists(py::object process) {
    if (killpg(pid_of(process), 0) == 0) return true;
    int err = errno;
    if (err == ESRCH) return false;
    if (err == EPERM) return is_none(process.attr("poll")());
    kc::raise_errno(err);
}

// Returns the relay's return code once the relay has ended and its group is empty; a relay that
// ended before its children is not enough. Raises TimeoutExpired at the deadline and the interrupt
// exception when stop_waiting says so. Even a timeout of 0 gets one full check before it expires.
py::object wait_for_process_group(py::object process, py::object timeout, py::object stop_waiting) {
    double deadline = monotonic() + timeout.cast<double>();
    std::optional<RelayEnd> relay_end;
    // Made just for a relay not yet reaped: after the reap its pid may belong to another process.
    if (is_none(process.attr("returncode"))) relay_end.emplace(pid_of(process));
    for (;;) {
        // Polling comes before the group test because it reaps an ended relay, and an unreaped
        // process still counts as a member of its group.
        py::object returncode = process.attr("poll")();
        if (!is_none(returncode) && !process_group_exists(process)) return returncode;
        // Asked after the finished test, so a group that is already gone yields its return code
        // even if a forced stop was requested meanwhile.
        if (!is_none(stop_waiting) && kc::truth(stop_waiting())) raise_interrupt();
        double remaining = deadline - monotonic();
        if (remaining <= 0) kc::raise_instance(timeout_class()(process.attr("args"), timeout));
        // Naps are capped at 0.1 s, since the stop predicate and the rest of the group can only be
        // polled; with 0.04 s remaining the nap is 0.04 s.
        double nap = remaining < 0.1 ? remaining : 0.1;
        if (relay_end)
            relay_end->sleep(nap);
        else
            sleep_for(nap);
    }
}

// Used for the waits that follow a SIGKILL, where no further Ctrl-C needs to be looked for.
py::object wait_for_process_group_plain(py::object process, py::object timeout) {
    return wait_for_process_group(std::move(process), std::move(timeout), py::none());
}

// ---------------------------------------------------------------- relay start-up

// The relay module is the `__init__` of a package whose __main__ runs it: the relay program is
// that package's directory, run by this interpreter.
py::object relay_program() { return mod.get("os").attr("path").attr("dirname")(doltek().attr("__file__")); }

// Keeps the descriptor's other status flags. The flag belongs to this end of the pipe, so the
// relay's end is unaffected.
void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    check(flags);
    check(fcntl(fd, F_SETFL, flags | O_NONBLOCK));
}

// One byte equal to READY within MANIFEST_KILL_TIMEOUT, else RuntimeError(`failure`).
void wait_for_ready(int fd, const char *failure) {
    // A relay that dies early closes its write end, which makes the pipe readable with 0 bytes:
    // the start then fails at once rather than at the timeout. A byte other than READY fails as
    // well.
    if (kc::wait_readable({fd}, kill_timeout().cast<double>()) == 0) {
        char byte;
        ssize_t n = ::read(fd, &byte, 1);
        if (n == 1 && py::bytes(&byte, 1).equal(doltek().attr("READY"))) return;
    }
    kc::raise(PyExc_RuntimeError, failure);
}

// The mask from before the start; a SIGINT held meanwhile reaches its handler now.
void restore_sigmask(kc::SignalMask &sigint_held) {
    sigint_held.restore();
    // Unblocking merely lets the interpreter note the signal; this call runs the Python handler.
    // If the handler raises, it does so inside the starter's try block, which then kills the
    // relay.
    kc::check_signals();
}

// The relay may be killed before or after it makes its group. With no group yet, the process
// itself is killed and reaped; the group is then tried once more, because the relay may have
// created it between the first attempt and its death and left a member behind.
py::object terminate_starting_relay(py::object process) {
    py::object sigkill = signal_module().attr("SIGKILL");
    if (signal_process_group(process, sigkill)) return wait_for_process_group_plain(process, kill_timeout());
    if (is_none(process.attr("poll")()))
        kc::try_except(
            {PyExc_ProcessLookupError}, [&] { process.attr("kill")(); },
            [](const py::error_already_set &) {});
    py::object returncode = process.attr("wait")("timeout"_a = kill_timeout());
    if (signal_process_group(process, sigkill)) return wait_for_process_group_plain(process, kill_timeout());
    return returncode;
}

// Kills a relay whose start failed; a relay that cannot be killed is only warned about.
void terminate_after_failed_start(py::object process, const char *warning) {
    // No process means that making the pipe or starting the program failed, so nothing is there to
    // kill. Below, failures of the kill itself are swallowed so that the caller sees the error of
    // the start.
    if (is_none(process)) return;
    kc::try_except(
        {PyExc_OSError, timeout_class().ptr()}, [&] { terminate_starting_relay(process); },
        [&](const py::error_already_set &e) { log.with_traceback("warning", e, warning); });
}

// The relay sees its directory as argv[0] and the form from argv[1] on: either
// --start-process-group, the job file and one descriptor, or the job file, the notification
// descriptor and the command descriptor. The order must match run_program in _doltek.
py::list relay_arguments(std::initializer_list<py::object> form) {
    py::list args;
    args.append(mod.get("sys").attr("executable"));
    args.append(relay_program());
    for (const py::object &a : form) args.append(a);
    return args;
}

// The number is still right in the relay, because pass_fds keeps a descriptor's number across the
// start.
py::str fd_text(int fd) { return py::str(std::to_string(fd)); }

// Returns the Popen object after READY. The relay then replaces itself by bash, so this object's
// pid is the job's own pid as well as its group id, and its return code is bash's.
py::object start_noninteractive_relay(py::object jobfile, py::object jobpath) {
    kc::Pipe notification;
    py::object process = py::none();
    kc::try_finally(
        [&] {
            kc::try_except(
                [&] {
                    notification = kc::make_pipe();
                    // A Ctrl-C during the start must not interrupt it before `process` is set, or
                    // the new relay could not be killed. The relay inherits the blocked SIGINT and
                    // unblocks it once it has chosen its own disposition.
                    kc::SignalMask sigint_held({SIGINT});
                    kc::try_finally(
                        [&] {
                            process =
                                mod.get("subprocess")
                                    .attr("Popen")(relay_arguments({py::str("--start-process-group"), jobfile,
                                                                    fd_text(notification.write.get())}),
                                                   "cwd"_a = jobpath,
                                                   "pass_fds"_a = py::make_tuple(notification.write.get()));
                            // The relay now holds the only write end: its end shows as end of file.
                            notification.write.close();
                            wait_for_ready(notification.read.get(),
                                           "Non-interactive manifest signal relay did not start.");
                        },
                        [&] { restore_sigmask(sigint_held); });
                },
                [&](const py::error_already_set &) {
                    terminate_after_failed_start(
                        process, "Unable to terminate the non-interactive manifest signal relay.");
                    throw;
                });
        },
        [&] {
            // The read end has done its work after READY, the one byte this form of the relay
            // sends. The write end is still open here if Popen failed.
            notification.read.close();
            notification.write.close();
        });
    return process;
}

// Returns the Popen object with the notification read end and the command write end as bare
// numbers. The caller owns both descriptors from then on and has to close them; main_phase wraps
// them at once.
py::tuple start_interactive_relay(py::object jobfile, py::object jobpath) {
    kc::Pipe notification, command;
    py::object process = py::none();
    py::tuple started;
    kc::try_finally(
        [&] {
            kc::try_except(
                [&] {
                    notification = kc::make_pipe();
                    command = kc::make_pipe();
                    kc::SignalMask sigint_held({SIGINT});
                    kc::try_finally(
                        [&] {
                            int notification_end = notification.write.get(), command_end = command.read.get();
                            process = mod.get("subprocess")
                                          .attr("Popen")(
                                              relay_arguments(
                                                  {jobfile, fd_text(notification_end), fd_text(command_end)}),
                                              "cwd"_a = jobpath,
                                              "pass_fds"_a = py::make_tuple(notification_end, command_end));
                            // The supervisor must not keep the relay's ends. Otherwise the relay's
                            // death would not show as end of file on the notification pipe, and a
                            // command written to a dead relay would seem to succeed instead of
                            // failing and taking the direct way in signal_job.
                            notification.write.close();
                            command.read.close();
                            wait_for_ready(notification.read.get(),
                                           "Interactive manifest job signal relay did not start.");
                        },
                        [&] { restore_sigmask(sigint_held); });
                    // Done after READY, for which the wait is bounded anyway. From here on a
                    // handler may write a command or the wait loop may look for a byte, and
                    // neither may hang on a full or empty pipe.
                    set_nonblocking(notification.read.get());
                    set_nonblocking(command.write.get());
                    // Built before the ends are released: if this raises, the pipes still own
                    // their descriptors and the failure branch closes them.
                    started = py::make_tuple(process, notification.read.get(), command.write.get());
                    // The caller's from now on.
                    notification.read.release();
                    command.write.release();
                },
                [&](const py::error_already_set &) {
                    terminate_after_failed_start(process,
                                                 "Unable to terminate the interactive manifest job.");
                    // Closing the command end also reaches a relay that could not be killed: it
                    // reads end of file and kills its own group.
                    notification.read.reset();
                    command.write.reset();
                    throw;
                });
        },
        [&] {
            notification.write.close();
            command.read.close();
        });
    return started;
}

// ---------------------------------------------------------------- run_job's shared state

void install(int signum, py::handle handler) { signal_module().attr("signal")(signum, handler); }

// A hang-up (the terminal or the ssh session went away) ends the job as SIGTERM does, so SIGHUP
// gets SIGTERM's handler at every stage; under nohup it was ignored at the start and stays so.
void install_for_sigterm(py::handle handler) {
    install(SIGTERM, handler);
    py::object signal = signal_module();
    // The test also makes ignoring final: once a call here has set SIGHUP to SIG_IGN, later calls
    // leave it alone, and just the restore in clean_up changes it.
    if (!signal.attr("getsignal")(SIGHUP).is(signal.attr("SIG_IGN"))) install(SIGHUP, handler);
}

// The state that run_job shares with its handlers, starters and stop predicate; the Python
// callables made from it hold it, so a handler left installed never reaches freed state.
class Supervision {
  public:
    // Set when standard input is a terminal whose foreground group is ours. Its presence is what
    // selects the interactive relay.
    std::optional<pid_t> terminal_process_group;
    py::object process = py::none();
    // While this is false the handlers merely count; main_phase sets it after the start and the
    // terminal hand-over, then acts on the counts.
    bool process_ready = false;
    long sigint_count = 0;
    long sigterm_count = 0;
    int shutdown_signal = SIGINT;
    // Goes up just before a forced SIGKILL, so that stop_waiting ends the graceful wait and
    // shutdown() does not send the signal again.
    bool force_shutdown = false;
    bool terminal_handed_off = false;
    // Both pipe ends stay empty for a non-interactive job; the methods below take that as the sign
    // to do without the relay's messages.
    kc::Fd notification_fd;
    kc::Fd command_fd;
    // The forcing handlers as installed; dropped when run_job ends (they hold this state).
    py::object force_sigint_handler;
    py::object force_sigterm_handler;

    // May be called repeatedly. The flag falls only on success, so a failed attempt is made again
    // by the next stop_waiting or by clean_up.
    void restore_terminal() {
        if (!terminal_handed_off) return;
        if (tcsetpgrp(0, *terminal_process_group) == 0)
            terminal_handed_off = false;
        else
            log_errno("Unable to restore the manifest terminal process group.");
    }

    // Takes at most one byte, so two Ctrl-C reports give two true answers. READY was consumed
    // during the start, hence a byte found here is a report of SIGINT. End of file and errors
    // count as no interrupt.
    bool terminal_sigint_received(double timeout) {
        if (!notification_fd) return false;
        bool readable = kc::try_except(
            {PyExc_OSError}, [&] { return kc::wait_readable({notification_fd.get()}, timeout) == 0; },
            [](const py::error_already_set &) { return false; });
        if (!readable) return false;
        char byte;
        return ::read(notification_fd.get(), &byte, 1) == 1;
    }

    // Without a command pipe the group is signalled directly. With one, the relay sends the
    // signal, because it must know that the SIGINT came from here: a direct one would make its
    // handler report a terminal Ctrl-C, which stop_waiting would take for a second one and answer
    // with SIGKILL. If the write fails, as on a full pipe or a dead relay, the group is signalled
    // directly after all.
    void signal_job(int signum) {
        if (!command_fd) {
            signal_process_group(process, py::int_(signum));
            return;
        }
        const char *name = signum == SIGINT    ? "FORWARD_SIGINT"
                           : signum == SIGTERM ? "FORWARD_SIGTERM"
                                               : nullptr;
        if (!name) {
            PyErr_SetObject(PyExc_KeyError, py::int_(signum).ptr());
            throw py::error_already_set();
        }
        std::string command = doltek().attr(name).cast<std::string>();
        if (write(command_fd.get(), command.data(), command.size()) < 0)
            signal_process_group(process, py::int_(signum));
    }

    // SIGINT is ignored first, so a third Ctrl-C cannot enter here again. The method returns
    // instead of raising; the wait learns of the forced stop through force_shutdown.
    void force_sigint_shutdown() {
        py::object signal = signal_module();
        signal.attr("signal")(signal.attr("SIGINT"), signal.attr("SIG_IGN"));
        force_shutdown = true;
        signal_process_group(process, signal.attr("SIGINT"));
        log.warning(format("Additional SIGINT received; sending SIGKILL to manifest process group {}.",
                           process.attr("pid")));
        signal_process_group(process, signal.attr("SIGKILL"));
    }

    // `forward` is false when the terminal has already delivered the Ctrl-C to the job's
    // foreground group, which would otherwise get it twice. The forcing handler goes in before the
    // signal is sent, so the next Ctrl-C escalates.
    [[noreturn]] void start_sigint_shutdown(bool forward) {
        py::object signal = signal_module();
        shutdown_signal = SIGINT;
        signal.attr("signal")(signal.attr("SIGINT"), force_sigint_handler);
        log.debug("PID-%s received CTRL-C (SIGINT): hit CTRL-C again to fully interrupt this process",
                  getpid());
        if (forward) signal_job(SIGINT);
        // Covers interrupts that were merely counted during the start: with two of them the job
        // gets SIGINT and then SIGKILL at once.
        if (sigint_count > 1 && !force_shutdown) force_sigint_shutdown();
        raise_interrupt();
    }

    void forward_sigint() {
        ++sigint_count;
        // Before the job is ready the count is all that remains of the signal, and main_phase
        // reads it later. If relay and group are gone, the normal wait picks up the status.
        if (!ready() || gone()) return;
        start_sigint_shutdown(true);
    }

    void force_sigterm_shutdown() {
        py::object signal = signal_module();
        // Ignores SIGHUP along with SIGTERM, since both lead to this handler.
        install_for_sigterm(signal.attr("SIG_IGN"));
        force_shutdown = true;
        log.warning(format("Additional SIGTERM received; sending SIGKILL to manifest process group {}.",
                           process.attr("pid")));
        signal_process_group(process, signal.attr("SIGKILL"));
    }

    // A hang-up counts as a SIGTERM, so a SIGHUP followed by a SIGTERM is already a second request
    // and forces SIGKILL. Ends by raising, like its SIGINT counterpart.
    [[noreturn]] void start_sigterm_shutdown() {
        shutdown_signal = SIGTERM;
        install_for_sigterm(force_sigterm_handler);
        log.debug("PID-%s received SIGTERM: forwarding SIGTERM to manifest job process group", getpid());
        signal_job(SIGTERM);
        if (sigterm_count > 1 && !force_shutdown) force_sigterm_shutdown();
        raise_interrupt();
    }

    void forward_sigterm() {
        ++sigterm_count;
        if (!ready() || gone()) return;
        start_sigterm_shutdown();
    }

    bool stop_waiting() {
        // The wait loop has just polled, so a set returncode means the relay is reaped. The
        // terminal goes back now, while other members of the group may still be finishing.
        if (!is_none(process.attr("returncode"))) restore_terminal();
        if (force_shutdown) return true;
        if (terminal_sigint_received(0)) force_sigint_shutdown();
        return force_shutdown;
    }

  private:
    bool ready() const { return !is_none(process) && process_ready; }
    // The poll goes first so that an ended relay is reaped and no longer keeps its group in
    // existence.
    bool gone() { return !is_none(process.attr("poll")()) && !process_group_exists(process); }
};

// ---------------------------------------------------------------- saved signal actions

// A handler as signal.getsignal reports it, with the raw action behind it: a handler installed
// from C reads as None there and cannot be put back through signal.signal.
struct SavedHandler {
    int signum;
    py::object handler;
    struct sigaction raw;

    explicit SavedHandler(int sig) : signum(sig) {
        handler = signal_module().attr("getsignal")(sig);
        check(sigaction(sig, nullptr, &raw));
    }
    void restore() const {
        if (is_none(handler))
            check(sigaction(signum, &raw, nullptr));
        else
            signal_module().attr("signal")(signum, handler);
    }
};

// A pending handler may run inside signal.signal and raise: install again until it holds.
void ignore_until_it_holds(int signum) {
    // The interrupt exception alone leads to another try; any other error leaves the loop and
    // reaches the caller.
    while (!kc::try_except(
        {interrupt_class().ptr()},
        [&] {
            install(signum, signal_module().attr("SIG_IGN"));
            return true;
        },
        [](const py::error_already_set &) { return false; })) {
    }
}

// The terminal's settings from before the hand-over, put back when the job was stopped by force
// or died of a signal (it may have left the terminal raw or without echo).
class TerminalSettings {
  public:
    void save() {
        if (tcgetattr(0, &settings_) == 0)
            saved_ = true;
        else
            log_errno("Unable to save the manifest terminal settings.");
    }
    // Does nothing if the settings could not be read. TCSANOW applies them at once, without
    // waiting for pending output.
    void restore() {
        if (saved_ && tcsetattr(0, TCSANOW, &settings_) != 0)
            log_errno("Unable to restore the manifest terminal settings.");
    }

  private:
    struct termios settings_ {};
    bool saved_ = false;
};

// ---------------------------------------------------------------- run_job

class JobRun {
  public:
    JobRun(py::object jobfile, py::object jobpath)
        : jobfile_(std::move(jobfile)),
          jobpath_(std::move(jobpath)),
          state_(std::make_shared<Supervision>()) {}

    py::object run() {
        check_terminal();
        // Read before any handler of ours is installed, or clean_up would put our own handlers
        // back.
        SavedHandler previous_sigint(SIGINT), previous_sigterm(SIGTERM), previous_sighup(SIGHUP);
        make_closures();
        py::object returncode;
        bool shut_down = false;
        kc::try_finally(
            [&] {
                install(SIGINT, forward_sigint_);
                install_for_sigterm(forward_sigterm_);
                bool interrupted = kc::try_except(
                    {interrupt_class().ptr()},
                    [&] {
                        returncode = main_phase();
                        return false;
                    },
                    [](const py::error_already_set &) { return true; });
                // The interrupt has unwound the first wait, so the long shutdown wait runs here,
                // outside the handlers, with the forcing handler already in place for the next
                // signal.
                if (interrupted) {
                    shut_down = true;
                    returncode = shutdown();
                }
            },
            [&] {
                // A negative code means death by a signal, such as -9 for SIGKILL. The object is
                // still empty when an exception left the block above, hence the test before the
                // cast.
                bool killed = shut_down || (returncode && returncode.cast<long>() < 0);
                clean_up(previous_sigint, previous_sigterm, previous_sighup, killed);
            });
        return returncode;
    }

  private:
    Supervision &s() { return *state_; }

    void check_terminal() {
        if (!isatty(0)) return;
        pid_t foreground = tcgetpgrp(0);
        // A supervisor in a background group is treated as non-interactive: the terminal is not
        // its own to hand over.
        if (foreground >= 0 && foreground == getpgrp()) s().terminal_process_group = foreground;
    }

    void make_closures() {
        auto st = state_;
        s().force_sigint_handler = kc::function(
            "force_sigint_shutdown", [st](py::object, py::object) { st->force_sigint_shutdown(); },
            py::arg("_signum") = py::none(), py::arg("_frame") = py::none());
        forward_sigint_ = kc::function(
            "forward_sigint", [st](py::object, py::object) { st->forward_sigint(); }, py::arg("_signum"),
            py::arg("_frame"));
        s().force_sigterm_handler = kc::function(
            "force_sigterm_shutdown", [st](py::object, py::object) { st->force_sigterm_shutdown(); },
            py::arg("_signum") = py::none(), py::arg("_frame") = py::none());
        forward_sigterm_ = kc::function(
            "forward_sigterm", [st](py::object, py::object) { st->forward_sigterm(); }, py::arg("_signum"),
            py::arg("_frame"));
        stop_waiting_ = kc::function("stop_waiting", [st]() { return st->stop_waiting(); });
    }

    bool interactive() { return s().terminal_process_group.has_value(); }

    py::object main_phase() {
        if (interactive()) {
            py::tuple started = start_interactive_relay(jobfile_, jobpath_);
            s().process = started[0];
            s().notification_fd = kc::Fd(started[1].cast<int>());
            s().command_fd = kc::Fd(started[2].cast<int>());
            hand_over_terminal();
        } else {
            s().process = start_noninteractive_relay(jobfile_, jobpath_);
        }
        // Raised before the counts are read, so no signal falls between: an earlier one is found
        // in the counts below, a later one is acted on by its handler. If both kinds were counted,
        // SIGINT goes first and its raise ends this method.
        s().process_ready = true;
        if (s().sigint_count) s().start_sigint_shutdown(true);
        if (s().sigterm_count) s().start_sigterm_shutdown();
        if (!interactive()) return s().process.attr("wait")();
        py::object returncode;
        do {
            // This wait also paces the loop at up to 0.1 s a turn. The byte reports a Ctrl-C that
            // the job's group got from the terminal, so it is counted here and not forwarded.
            if (s().terminal_sigint_received(0.1)) {
                ++s().sigint_count;
                s().start_sigint_shutdown(false);
            }
            returncode = s().process.attr("poll")();
        } while (is_none(returncode));
        kill_leftovers();
        return returncode;
    }

    void hand_over_terminal() {
        previous_sigttou_.emplace(SIGTTOU);
        // Once the job's group holds the terminal, the supervisor is in the background, and taking
        // the terminal back or changing its settings would stop it with SIGTTOU.
        install(SIGTTOU, signal_module().attr("SIG_IGN"));
        terminal_settings_.save();
        // Set before the attempt, so that clean_up takes the terminal back even if the hand-over
        // fails halfway.
        s().terminal_handed_off = true;
        kc::try_except(
            {PyExc_OSError},
            [&] {
                // The terminal moves first and START follows: the job process stays stopped until
                // the relay reads START, so bash never runs as a background group that would be
                // stopped on reading the terminal.
                check(tcsetpgrp(0, pid_of(s().process)));
                std::string start = doltek().attr("START").cast<std::string>();
                check(static_cast<int>(write(s().command_fd.get(), start.data(), start.size())));
            },
            [&](const py::error_already_set &) {
                kill_after_failed_hand_over();
                throw;
            });
    }

    void kill_after_failed_hand_over() {
        py::object process = s().process;
        kc::try_except(
            {PyExc_OSError, timeout_class().ptr()},
            [&] {
                // A group can outlive its relay, so either one still being there calls for the
                // kill. Failures are only logged, and the hand-over's own error is rethrown by the
                // caller.
                if (is_none(process.attr("poll")()) || process_group_exists(process)) {
                    signal_process_group(process, signal_module().attr("SIGKILL"));
                    wait_for_process_group_plain(process, kill_timeout());
                }
            },
            [&](const py::error_already_set &e) {
                log.with_traceback("warning", e,
                                   "Unable to terminate the manifest job after terminal handoff failed.");
            });
    }

    // The relay has ended; members of its group that are still there are killed.
    void kill_leftovers() {
        py::object process = s().process;
        // False is the ordinary end, with nobody left in the group. Otherwise the kill has been
        // sent by this very call, and main_phase still returns the relay's own code.
        if (!signal_process_group(process, signal_module().attr("SIGKILL"))) return;
        log.warning(
            format("Interactive manifest signal relay exited while the job process group "
                   "was still running; sending SIGKILL to process group {}.",
                   process.attr("pid")));
        kill_wait("Manifest job process group {} did not exit after signal relay failure.");
    }

    // Waits for the group after a SIGKILL and returns the relay's code. A timeout becomes a
    // RuntimeError naming the group, with the timeout passed along.
    py::object kill_wait(const char *failure) {
        py::object process = s().process;
        return kc::try_except(
            {timeout_class().ptr()}, [&] { return wait_for_process_group_plain(process, kill_timeout()); },
            [&](const py::error_already_set &e) -> py::object {
                py::object error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(
                    format(failure, process.attr("pid")));
                kc::raise_instance(error, e.value());
            });
    }

    // Skips the graceful wait if a forced stop already happened. Otherwise the wait ends in one of
    // three ways: the group is gone and its code is returned, the time is up, or an interrupt
    // came. The last two go on to the kill.
    py::object shutdown() {
        py::object process = s().process;
        py::object signal = signal_module();
        if (!s().force_shutdown) {
            py::object returncode;
            bool timed_out = false;
            kc::try_except(
                {timeout_class().ptr(), interrupt_class().ptr()},
                [&] { returncode = wait_for_process_group(process, shutdown_timeout(), stop_waiting_); },
                [&](const py::error_already_set &e) { timed_out = is_timeout(e); });
            if (returncode) return returncode;
            if (timed_out) {
                // From here SIGKILL follows regardless, so further signals have nothing to add and
                // must not interrupt the last wait.
                install(SIGINT, signal.attr("SIG_IGN"));
                install_for_sigterm(signal.attr("SIG_IGN"));
                log.warning(py::str("Manifest job did not exit within {} seconds after {}; sending "
                                    "SIGKILL to process group {}.")
                                .attr("format")(shutdown_timeout(),
                                                signal.attr("Signals")(s().shutdown_signal).attr("name"),
                                                process.attr("pid")));
            }
        }
        // Also reached without a timeout: a first SIGTERM during the wait that a SIGINT began is
        // forwarded and raises while force_shutdown is still false, so the SIGKILL is sent here.
        if (!s().force_shutdown) signal_process_group(process, signal.attr("SIGKILL"));
        return kill_wait("Manifest job process group {} did not exit after SIGKILL.");
    }

    void clean_up(const SavedHandler &previous_sigint, const SavedHandler &previous_sigterm,
                  const SavedHandler &previous_sighup, bool killed) {
        // With all three ignored, no handler can raise in the middle of the steps below and leave
        // the terminal or the handlers half restored.
        ignore_until_it_holds(SIGINT);
        ignore_until_it_holds(SIGTERM);
        ignore_until_it_holds(SIGHUP);
        kc::try_finally(
            [&] {
                s().restore_terminal();
                // Whichever step gave the terminal back: the graceful wait gives it back once
                // the relay has ended, before the rest of the job's group is killed.
                if (!s().terminal_handed_off && killed) terminal_settings_.restore();
            },
            [&] {
                // The nesting lets each stage run even if the one before it raised: terminal, then
                // handlers, then descriptors.
                kc::try_finally(
                    [&] {
                        // SIGTTOU must stay ignored until the terminal is back. Nothing was saved
                        // if no hand-over was begun.
                        if (previous_sigttou_) previous_sigttou_->restore();
                        previous_sigint.restore();
                        previous_sigterm.restore();
                        previous_sighup.restore();
                    },
                    [&] {
                        s().notification_fd.reset();
                        s().command_fd.reset();
                        // State and forcing handlers hold each other; dropping the handlers here
                        // breaks the cycle, which would otherwise keep both alive after the run.
                        s().force_sigint_handler = py::object();
                        s().force_sigterm_handler = py::object();
                    });
            });
    }

    py::object jobfile_, jobpath_;
    std::shared_ptr<Supervision> state_;
    py::object forward_sigint_, forward_sigterm_, stop_waiting_;
    std::optional<SavedHandler> previous_sigttou_;
    TerminalSettings terminal_settings_;
};

// The result follows Popen's convention: the exit status, or the negated signal number, so bash
// ended by SIGTERM gives -15.
py::object run_job(py::object jobfile, py::object jobpath) {
    return JobRun(std::move(jobfile), std::move(jobpath)).run();
}

}  // namespace

PYBIND11_MODULE(_korvel, m) {
    m.doc() = "Supervise manifest job processes and terminal signal propagation.";
    mod.init(m);
    // Both are in seconds. A job that ignores SIGTERM gets SIGKILL after about 60 s, and if its
    // group still exists 5 s later run_job raises. The shorter limit also bounds the wait for
    // READY.
    m.attr("MANIFEST_SHUTDOWN_TIMEOUT") = 60;
    m.attr("MANIFEST_KILL_TIMEOUT") = 5;
    // interrupt_class() finds the class under this name, so the raising and the catching side use
    // the same object.
    m.attr("_ManifestInterrupt") = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "kovra.tarpo.manifest._korvel._ManifestInterrupt",
        "Continue manifest job shutdown outside a signal handler.", PyExc_Exception, nullptr));
    kc::def(m, "_signal_process_group",
            kc::Doc{"Signal the job process group and return whether a signal was sent."},
            &signal_process_group, py::arg("process"), py::arg("signum"));
    kc::def(m, "_process_group_exists",
            kc::Doc{"Return whether the manifest job process group still exists."}, &process_group_exists,
            py::arg("process"));
    kc::def(m, "_wait_for_process_group",
            kc::Doc{"Wait for the manifest job process group to exit or be interrupted."},
            &wait_for_process_group, py::arg("process"), py::arg("timeout"),
            py::arg("stop_waiting") = py::none());
    kc::def(m, "_terminate_starting_relay",
            kc::Doc{"Terminate a relay whether or not it created its process group yet."},
            &terminate_starting_relay, py::arg("process"));
    kc::def(m, "_start_noninteractive_relay",
            kc::Doc{"Start a non-interactive relay in a dedicated process group."},
            &start_noninteractive_relay, py::arg("jobfile"), py::arg("jobpath"));
    kc::def(m, "_start_interactive_relay",
            kc::Doc{"Start an interactive manifest job with a terminal signal relay."},
            &start_interactive_relay, py::arg("jobfile"), py::arg("jobpath"));
    kc::def(m, "run_job", kc::Doc{"Run a manifest job and forward termination signals to its group."},
            &run_job, py::arg("jobfile"), py::arg("jobpath"));
}
