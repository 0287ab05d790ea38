// The manifest signal relay: run as a program, it puts a manifest job into a process group of
// its own, becomes the job's bash (or starts the job process that does) and relays interrupts
// between that group and the supervisor over one-byte pipe messages.
//
// The relay program is single-threaded and its signal handlers are native: they must act while
// the relay sits in a system call (the forwarded SIGINT has to be seen while the flag is up), and
// they must never be inherited by bash, which an ignored disposition would be.
#include "kovra_core.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// The relay logs nothing.
const kc::Module mod("kovra.tarpo.manifest._doltek", {
                                                         {"os", "os"},
                                                         {"select", "select"},
                                                         {"signal", "signal"},
                                                         {"subprocess", "subprocess"},
                                                         {"sys", "sys"},
                                                     });

// The five messages, one byte each. FORWARD_SIGINT and SIGINT_RECEIVED share their byte: only the
// pipe they travel on tells them apart.
constexpr char READY = 'R';
constexpr char SIGINT_RECEIVED = 'I';
constexpr char FORWARD_SIGINT = 'I';
constexpr char FORWARD_SIGTERM = 'T';
constexpr char START = 'S';

// ---------------------------------------------------------------- system calls

[[noreturn]] void raise_errno() { kc::raise_errno(errno); }

void check(int result) {
    if (result < 0) raise_errno();
}

void set_action(int signum, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Interrupted waits, reads and writes go on once a handler has run.
    action.sa_flags = SA_RESTART;
    check(sigaction(signum, &action, nullptr));
}

bool hangup_ignored() {
    struct sigaction action {};
    check(sigaction(SIGHUP, nullptr, &action));
    return action.sa_handler == SIG_IGN;
}

void unblock(int signum) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signum);
    int err = pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    if (err) kc::raise_errno(err);
}

void write_byte(int fd, char byte) {
    for (;;) {
        ssize_t n = write(fd, &byte, 1);
        if (n >= 0) return;
        if (errno != EINTR) raise_errno();
        kc::check_signals();
    }
}

std::string fsencode(py::handle path) {
    return mod.get("os").attr("fsencode")(path).cast<py::bytes>().cast<std::string>();
}

void check_no_nul(const std::string &arg) {
    if (arg.find('\0') != std::string::npos) kc::raise(PyExc_ValueError, "embedded null byte");
}

// The relay program as the supervisor starts it: the interpreter runs this package's directory,
// whose __main__ loads this very module file.
std::string program_path() {
    return fsencode(mod.get("os").attr("path").attr("dirname")(mod.get("__file__")));
}

// ---------------------------------------------------------------- bash

// The interpreter ignores these two; bash and the whole job must not inherit that.
constexpr int reset_at_exec[] = {SIGPIPE, SIGXFSZ};

// Replaces the process by bash running the job script; returns only by raising.
[[noreturn]] void exec_bash(py::handle jobfile) {
    std::string script = fsencode(jobfile);
    check_no_nul(script);
    struct sigaction saved[2];
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int i = 0; i < 2; ++i) check(sigaction(reset_at_exec[i], &dfl, &saved[i]));
    char bash[] = "bash";
    char *argv[] = {bash, script.data(), nullptr};
    execvp(bash, argv);
    int err = errno;
    for (int i = 0; i < 2; ++i) sigaction(reset_at_exec[i], &saved[i], nullptr);
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::str("bash").ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------- exit status

py::int_ exit_with_returncode(int returncode) {
    if (returncode < 0) {
        int signum = -returncode;
        if (signum != SIGKILL) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            check(sigaction(signum, &dfl, nullptr));
            unblock(signum);
        }
        check(kill(getpid(), signum));
    }
    return py::int_(returncode);
}

// ---------------------------------------------------------------- non-interactive relay

[[noreturn]] void run_noninteractive_signal_relay(py::object jobfile, int notification_fd) {
    check(setpgid(0, 0));
    // Ignoring SIGINT drops one held pending while the supervisor started us with it blocked.
    set_action(SIGINT, SIG_IGN);
    unblock(SIGINT);
    set_action(SIGINT, SIG_DFL);
    write_byte(notification_fd, READY);
    kc::Fd(notification_fd).close();
    exec_bash(jobfile);
}

// ---------------------------------------------------------------- job process

[[noreturn]] void start_job(py::object jobfile) {
    check(kill(getpid(), SIGSTOP));
    // A Ctrl-C that came while stopped has so far only set the interpreter's flag: act on it now,
    // or bash would start and the interrupt be lost.
    kc::check_signals();
    exec_bash(jobfile);
}

// ---------------------------------------------------------------- interactive relay

// Shared with the native handlers; set anew by each call of the interactive relay.
volatile sig_atomic_t forwarding_sigint = 0;
volatile sig_atomic_t start_read = 0;
volatile sig_atomic_t notification_fd_for_handler = -1;
volatile sig_atomic_t tstp_seen = 0;

extern "C" void notify_sigint(int) {
    if (forwarding_sigint) return;
    int saved = errno;
    char byte = SIGINT_RECEIVED;
    if (write(notification_fd_for_handler, &byte, 1) < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        killpg(getpgrp(), SIGKILL);
    errno = saved;
}

extern "C" void ignore_sigterm(int) {}

// Ctrl-Z reaches the whole foreground group: the relay catches it (an ignored SIGTSTP would pass
// to bash) and lets the group go on, so the session never freezes. Before START the job process
// must stay stopped.
extern "C" void continue_after_tstp(int) {
    if (!start_read) return;
    int saved = errno;
    killpg(getpgrp(), SIGCONT);
    tstp_seen = 1;
    errno = saved;
}

// The terminal signals the group's members one after the other, so our SIGCONT can overtake the
// SIGTSTP of a member that then stops for good: the command loop continues the group once more
// a full pass later.
class FollowUpContinue {
  public:
    void pass() {
        if (tstp_seen) {
            tstp_seen = 0;
            passes_ = 2;
        } else if (passes_ && --passes_ == 0) {
            killpg(getpgrp(), SIGCONT);
        }
    }

  private:
    int passes_ = 0;
};

int returncode_of(int status) { return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status); }

// The job process, reaped only through this handle: a reap anywhere else would make a later
// poll read a status that never was.
class JobProcess {
  public:
    explicit JobProcess(pid_t pid) : pid_(pid) {}
    pid_t pid() const { return pid_; }

    // The first state change, a stop included.
    int wait_for_change() {
        int status = waitpid_retrying(WUNTRACED);
        if (!WIFSTOPPED(status)) returncode_ = returncode_of(status);
        return status;
    }
    // None while the job process lives (stopped counts as living).
    std::optional<int> poll() {
        if (returncode_) return returncode_;
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r < 0) raise_errno();
        if (r == pid_) returncode_ = returncode_of(status);
        return returncode_;
    }
    int wait() {
        while (!returncode_) {
            int status = waitpid_retrying(0);
            if (!WIFSTOPPED(status)) returncode_ = returncode_of(status);
        }
        return *returncode_;
    }

  private:
    int waitpid_retrying(int options) {
        for (;;) {
            int status = 0;
            pid_t r;
            {
                py::gil_scoped_release nogil;
                r = waitpid(pid_, &status, options);
            }
            if (r == pid_) return status;
            if (r < 0 && errno != EINTR) raise_errno();
            kc::check_signals();
        }
    }

    pid_t pid_;
    std::optional<int> returncode_;
};

// Starts `python RELAY --start-job JOBFILE` in our group, with no descriptor beyond 0-2, SIGINT,
// SIGTERM and SIGTSTP at their defaults and SIGPIPE and SIGXFSZ no longer ignored.
JobProcess spawn_job_process(py::object jobfile) {
    std::vector<std::string> args = {fsencode(mod.get("sys").attr("executable")), program_path(),
                                     "--start-job", fsencode(jobfile)};
    for (const auto &a : args) check_no_nul(a);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The write end closes at exec; a failed exec sends its errno through it.
    kc::Pipe errpipe = kc::make_pipe();
    // No handler of ours may run in the child between fork and exec.
    kc::SignalMask blocked(kc::SignalMask::all);
    PyOS_BeforeFork();
    pid_t pid = fork();
    if (pid == 0) {
        PyOS_AfterFork_Child();
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (int signum : {SIGINT, SIGTERM, SIGTSTP, SIGPIPE, SIGXFSZ}) sigaction(signum, &dfl, nullptr);
        blocked.restore();
        // Nothing beyond 0-2 but the error pipe's write end; exec or _exit ends the child, so
        // the owners above never close their copies here.
        int errfd = errpipe.write.get();
        if (errfd > 3) close_range(3, errfd - 1, 0);
        close_range(errfd + 1, ~0U, 0);
        execv(argv[0], argv.data());
        int err = errno;
        ssize_t ignored = write(errfd, &err, sizeof err);
        (void)ignored;
        _exit(255);
    }
    int fork_errno = errno;
    PyOS_AfterFork_Parent();
    blocked.restore();
    errpipe.write.reset();
    if (pid < 0) kc::raise_errno(fork_errno);
    int child_errno = 0;
    ssize_t n;
    do {
        n = read(errpipe.read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    errpipe.read.reset();
    JobProcess process(pid);
    if (n > 0) {
        process.wait();
        errno = child_errno;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, mod.get("sys").attr("executable").ptr());
        throw py::error_already_set();
    }
    return process;
}

std::optional<char> read_byte(int fd) {
    for (;;) {
        char byte;
        ssize_t n = read(fd, &byte, 1);
        if (n == 1) return byte;
        if (n == 0) return std::nullopt;
        if (errno != EINTR) raise_errno();
        kc::check_signals();
    }
}

void signal_job(int signum) {
    forwarding_sigint = signum == SIGINT;
    // Our own copy of the signal is handled before killpg returns, while the flag is still up.
    int r = killpg(getpgrp(), signum);
    int err = errno;
    forwarding_sigint = 0;
    if (r < 0) kc::raise_errno(err);
}

void kill_own_group() { check(killpg(getpgrp(), SIGKILL)); }

py::int_ relay_commands(JobProcess &process, int notification_fd, int command_fd) {
    int status = process.wait_for_change();
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGSTOP)
        kc::raise(PyExc_RuntimeError, "Interactive manifest job did not stop.");
    write_byte(notification_fd, READY);
    FollowUpContinue follow_up;
    // The command wait ends as soon as the job process does.
    kc::Fd job_end = kc::process_end(process.pid());
    for (;;) {
        follow_up.pass();
        if (process.poll()) break;
        if (kc::wait_readable({command_fd, job_end.get()}, 0.1) != 0) continue;
        std::optional<char> command = read_byte(command_fd);
        if (!command) {
            kill_own_group();
            continue;
        }
        if (*command == START) {
            start_read = 1;
            if (kill(process.pid(), SIGCONT) < 0 && errno != ESRCH) raise_errno();
        } else if (*command == FORWARD_SIGINT) {
            signal_job(SIGINT);
        } else if (*command == FORWARD_SIGTERM) {
            signal_job(SIGTERM);
        }
    }
    return exit_with_returncode(process.wait());
}

py::int_ run_interactive_signal_relay(py::object jobfile, int notification_fd, int command_fd) {
    forwarding_sigint = 0;
    start_read = 0;
    tstp_seen = 0;
    notification_fd_for_handler = notification_fd;
    set_action(SIGINT, notify_sigint);
    set_action(SIGTERM, ignore_sigterm);
    // The terminal's hang-up must not end the relay before it sees the command pipe close and
    // ends the group; under nohup SIGHUP stays ignored, for bash too.
    if (!hangup_ignored()) set_action(SIGHUP, ignore_sigterm);
    set_action(SIGTSTP, continue_after_tstp);
    unblock(SIGINT);
    int flags = fcntl(notification_fd, F_GETFL);
    check(flags);
    check(fcntl(notification_fd, F_SETFL, flags | O_NONBLOCK));
    JobProcess process = spawn_job_process(jobfile);
    try {
        return relay_commands(process, notification_fd, command_fd);
    } catch (...) {
        killpg(getpgrp(), SIGKILL);
        throw;
    }
}

// ---------------------------------------------------------------- program

int fd_argument(py::handle arg) { return py::int_(py::reinterpret_borrow<py::object>(arg)); }

void run_program(py::list argv) {
    auto arg = [&](size_t i) { return py::object(argv[py::int_(i)]); };  // IndexError when missing
    if (py::str(arg(1)).equal(py::str("--start-job"))) start_job(arg(2));
    if (py::str(arg(1)).equal(py::str("--start-process-group")))
        run_noninteractive_signal_relay(arg(2), fd_argument(arg(3)));
    check(setpgid(0, 0));
    set_action(SIGINT, SIG_IGN);
    int notification_fd = fd_argument(arg(2));
    int command_fd = fd_argument(arg(3));
    py::int_ returncode = run_interactive_signal_relay(arg(1), notification_fd, command_fd);
    mod.get("sys").attr("exit")(returncode);
}

py::bytes message(char byte) { return py::bytes(&byte, 1); }

}  // namespace

PYBIND11_MODULE(_doltek, m) {
    m.doc() =
        "Launch manifest job process groups and relay terminal interrupts.\n\n"
        "Run as a program (the interpreter, this package's directory, then the arguments) it "
        "is the relay between the manifest supervisor and the job's process group.";
    mod.init(m);
    m.attr("READY") = message(READY);
    m.attr("SIGINT_RECEIVED") = message(SIGINT_RECEIVED);
    m.attr("FORWARD_SIGINT") = message(FORWARD_SIGINT);
    m.attr("FORWARD_SIGTERM") = message(FORWARD_SIGTERM);
    m.attr("START") = message(START);
    kc::def(m, "_exit_with_returncode", &exit_with_returncode, py::arg("returncode"));
    kc::def(m, "_start_job",
            kc::Doc{"Stop before exec so the supervisor can hand off the terminal safely.\n\n"
                    "The supervisor waits for SIGSTOP, transfers foreground terminal ownership to "
                    "this process group, then sends START; the relay resumes this process with "
                    "SIGCONT."},
            &start_job, py::arg("jobfile"));
    kc::def(m, "run_noninteractive_signal_relay", &run_noninteractive_signal_relay, py::arg("jobfile"),
            py::arg("notification_fd"));
    kc::def(m, "run_interactive_signal_relay",
            kc::Doc{"Run an interactive manifest job and relay terminal interrupts."},
            &run_interactive_signal_relay, py::arg("jobfile"), py::arg("notification_fd"),
            py::arg("command_fd"));
    // The program's dispatch; the package's __main__ calls it with sys.argv.
    kc::def(m, "_main", &run_program, py::arg("argv"));
}
