// The rerun plugin: limits a run to the tasks and test cases of an earlier run
// whose results match the rerun conditions, or to tasks named on the command
// line, and writes this run's "rerun.results" for a later one.
#include "kovra_core.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Before the tests, pre_job turns an earlier report or the command-line words into a dict from
// task id to entry, held as "dict" on the plugin and as "rerun_dict" on the job. An entry has a
// "testscript" and, when just part of the task should run, a "sections" list. For each task about
// to run, pre_task looks up its entry and puts a Matcher over those sections into the task's
// arguments. After the run, post_job writes the results unfiltered, so the conditions of the later
// run decide what is selected. An empty dict means the run is not limited.
const kc::Module mod("kovra.tarpo.plugins.rerun",
                     {
                         kc::logger_here(),
                         {"yaml", "yaml"},
                         {"zipfile", "zipfile"},
                         {"tempfile", "tempfile"},
                         {"re", "re"},
                         {"open", "builtins:open"},
                         {"str", "builtins:str"},
                         {"list", "builtins:list"},
                         {"isfile", "os.path:isfile"},
                         {"path_join", "os.path:join"},
                         kc::fresh("argv", "sys:argv"),
                         {"Mapping", "collections.abc:Mapping"},
                         {"configuration", "kovra.configuration:configuration"},
                         {"download_file_contents", "kovra.tarpo.utils:download_file_contents"},
                         {"RETRY_PATTERN", "kovra.zelnic.retry:RETRY_PATTERN"},
                     });
const kc::Logger &logger = mod.logger;

// Names both the file post_job writes and the archive member load_member opens, so the two must
// stay the same for a run archive to be usable as input.
const char *const RESULTS_FILE = "rerun.results";
const char *const INPUT_FILE = "rerun.input.yaml";
const char *const EVERYTHING = "Everything will run.";
// These two names do double duty: they are the "name" values written to the results file, and they
// are added to a task's sections so that the Matcher accepts setup and cleanup.
const char *const COMMON_SETUP = "common_setup";
const char *const COMMON_CLEANUP = "common_cleanup";
// A token in the user part of an address, taken only when no colon follows.
const char *const TOKEN_PATTERN = R"(http(s)?://(?P<token>(?!\S+:)\S+)@)";
// The user part of an address: behind "://", up to the last "@" of the
// authority.
const char *const USER_PART_PATTERN = R"(^([A-Za-z][A-Za-z0-9+.\-]*://)[^/?#]*@)";
const char *const URL_DROPPED_PATTERN = "[\t\r\n]";

// The documentation address in the header of "rerun.results", a setting.
const char *const DOCUMENTATION_KEY = "tarpo.rerun.documentation_url";
const char *const DOCUMENTATION_DEFAULT = "file:///usr/share/doc/kovra/tarpo/rerun.html";

// Filled by finish() during module initialisation and called by pre_task to build the filter, so
// the class must be registered before a hook runs.
kc::ClassRef matcher_cls;

py::object open_text(py::handle path, const char *mode) { return mod.get("open")(path, mode); }

py::object in_run_directory(py::handle plugin, const char *name) {
    return mod.get("path_join")(plugin.attr("runtime").attr("calbo").attr("calbo_dir"), name);
}

bool contains(py::handle container, const char *item) { return kc::contains(container, py::str(item)); }

// mapping.get(key), so a missing key and a null value both give None.
py::object get(py::handle mapping, const char *key) { return mapping.attr("get")(key); }

// The address as an address parser reads it: tabs and line breaks dropped
// anywhere, so none of them can hide a user part.
py::object as_parsed(py::handle address) {
    return mod.get("re").attr("sub")(URL_DROPPED_PATTERN, "", kc::str(address));
}

// The pattern stops at the first slash, question mark or hash after the scheme, so an "@" further
// on in the path does not count: ann@host/x has a user part, host/a@b has none.
bool has_user_part(py::handle address) {
    return !mod.get("re").attr("match")(USER_PART_PATTERN, as_parsed(address)).is_none();
}

// Used for log messages. The first group of the pattern is the scheme, put back by the
// replacement, so https with ann:pw@host/x comes out as https with host/x. An address without a
// user part is returned with its tabs and line breaks intact.
py::object without_user_part(py::handle address) {
    if (!has_user_part(address)) return kc::str(address);
    return mod.get("re").attr("sub")(USER_PART_PATTERN, "\\1", as_parsed(address));
}

// ---------------------------------------------------------------- Matcher

void matcher_init(py::object self, py::object args) { self.attr("args") = py::set(args); }

// One match among the arguments is enough, and a call without arguments gives false. The arguments
// are looked up in a set, so they must be hashable.
bool matcher_call(py::object self, py::args args) {
    py::object accepted = self.attr("args");
    for (auto item : args)
        if (kc::contains(accepted, item)) return true;
    return false;
}

// The set is wrapped in a one-element tuple so that it fills the single %s as one value.
py::object matcher_repr(py::object self) {
    return kc::percent("Matcher(%s)", py::make_tuple(self.attr("args")));
}

// ---------------------------------------------------------------- options

const char *const GROUP = "Rerun";
const char *const EXCLUSIVE = "Rerun, one of";

// The file and task options are mutually exclusive, in a group inside "Rerun".
std::vector<kc::Option> no_rows() { return {}; }

// The rows name their argument group by string and the groups dict resolves it, so a new row needs
// a group that has a key there. The destination names are the attributes pre_job reads from the
// runtime's args.
void add_options(py::object cls, py::object parser, py::object legacy_cli) {
    py::object text = mod.get("str");
    py::list conditions;
    // Written in upper case because argparse applies "type" to a default only when that default is
    // a string; this list does not pass through str.upper as typed words do.
    for (const char *c : {"FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"}) conditions.append(c);
    py::object group = parser.attr("add_argument_group")(GROUP);
    py::dict groups;
    groups[GROUP] = group;
    groups[EXCLUSIVE] = group.attr("add_mutually_exclusive_group")();
    // With "append" and "+" together, each use of --rerun-task adds one inner list: "T1 a.py
    // login" and then "T2 b.py" give [[T1, a.py, login], [T2, b.py]], the shape
    // select_from_task_options expects.
    std::vector<kc::Option> options = {
        {EXCLUSIVE, "-rerun_file", "--rerun-file", "rerun_file",
         py::dict("type"_a = text, "metavar"_a = "FILE", "default"_a = py::none()),
         "rerun.results file that contains the information of tasks and testcases"},
        {EXCLUSIVE, "-rerun_task", "--rerun-task", "rerun_tasks",
         py::dict("type"_a = text, "action"_a = "append", "nargs"_a = "+", "metavar"_a = "",
                  "default"_a = py::list()),
         "TASKID TESTSCRIPT [TESTCASES...] Details to identify a specific Task to rerun. Can be used "
         "multiple times for multiple tasks."},
        {GROUP, "-rerun_condition", "--rerun-condition", "rerun_condition",
         py::dict("type"_a = text.attr("upper"), "nargs"_a = "+", "metavar"_a = "", "default"_a = conditions),
         "Results type list for the condition of rerun plugin."},
    };
    kc::register_options(parser, kc::truth(legacy_cli), options, groups);
}

// ---------------------------------------------------------------- selection

py::list conditions_of(py::handle values) {
    // Each string is split at white space, so one quoted value "FAILED ABORTED" counts as two
    // conditions. Values that are not strings are skipped, and the result may be empty.
    py::list conditions;
    py::object text = mod.get("str");
    for (auto value : values)
        if (kc::isinstance(value, text))
            for (auto word : value.attr("split")()) conditions.append(word);
    return conditions;
}

// Gives malformed YAML a readable error. The text in "what" starts the message, as in "The entry
// of T1 is not a mapping but a list". The error is raised outside the handlers of the two report
// readers, so it leaves pre_job instead of falling back to a full run.
void require_mapping(py::handle value, py::handle what) {
    if (!kc::isinstance(value, mod.get("Mapping")))
        kc::raise(PyExc_TypeError, kc::percent("%s is not a mapping but a %s",
                                               py::make_tuple(what, py::type::of(value).attr("__name__"))));
}

// The missing "sections" key is the signal: pre_task leaves the arguments of such a task alone, so
// its sections are not filtered.
py::dict whole_task(py::handle testscript) {
    py::dict entry;
    entry["testscript"] = testscript;
    return entry;
}

// The named test cases whose result, when they have one, is a condition.
py::list chosen_testcases(py::handle taskid, py::handle testcases, py::handle condition) {
    py::list sections;
    // A null list is possible here when the task has a commonSetup whose result is not a
    // condition.
    if (testcases.is_none()) return sections;
    for (auto testcase : testcases) {
        require_mapping(testcase, kc::percent("A test case of %s", py::make_tuple(taskid)));
        if (!contains(testcase, "name")) continue;
        // A listed case without a result is taken, so a hand-written report can name cases without
        // inventing results. The comparison is exact, which is why results are written in upper
        // case and typed conditions are raised to it.
        if (contains(testcase, "result") && !kc::contains(condition, testcase["result"])) continue;
        sections.append(testcase["name"]);
    }
    return sections;
}

// The rerun dict entry of one task of a previous report, or None.
py::object select_task(py::handle taskid, py::handle entry, py::handle condition) {
    // With the condition FAILED, a setup that PASSED, case a PASSED and case b FAILED, the
    // sections become [b, common_setup, common_cleanup]. Had the setup FAILED, the whole task
    // would be taken and its cases not looked at.
    require_mapping(entry, kc::percent("The entry of %s", py::make_tuple(taskid)));
    py::object testscript = get(entry, "testscript");
    py::object testcases = get(entry, "testcases");
    py::object setup = get(entry, "commonSetup");
    if (testscript.is_none())
        kc::raise(PyExc_KeyError, kc::percent("%s does not contain 'testscript'.", py::make_tuple(taskid)));
    // Tests for null, not for emptiness: an entry with just a testscript selects the whole task,
    // while one with an empty testcases list goes on and ends as None below.
    if (testcases.is_none() && setup.is_none()) return whole_task(testscript);
    if (!setup.is_none()) {
        require_mapping(setup, kc::percent("The commonSetup of %s", py::make_tuple(taskid)));
        // A setup without a result gives None here, which matches none of the condition strings,
        // so the choice passes to the test cases.
        if (kc::contains(condition, get(setup, "result"))) return whole_task(testscript);
    }
    py::list sections = chosen_testcases(taskid, testcases, condition);
    if (py::len(sections) == 0) return py::none();
    // The Matcher accepts just the names in this list, so without these two the chosen cases would
    // be filtered apart from their setup and cleanup. They are added after the emptiness test,
    // which would otherwise never find the list empty.
    sections.append(COMMON_SETUP);
    sections.append(COMMON_CLEANUP);
    py::dict chosen;
    chosen["sections"] = sections;
    chosen["testscript"] = testscript;
    return chosen;
}

// Keeps a copy of the report that steered this run in the run directory. The stream is closed even
// when the dump raises.
void write_input_file(py::object self, py::handle report) {
    py::object stream = open_text(in_run_directory(self, INPUT_FILE), "w");
    kc::try_finally([&] { mod.get("yaml").attr("dump")(report, stream); }, [&] { stream.attr("close")(); });
}

// Fills the dict that pre_job has just placed on the plugin, in place. Both readers are called
// through the plugin object, so an override in a Python subclass takes effect.
void select_from_report(py::object self) {
    py::object file = self.attr("file");
    bool address = kc::truth(kc::str(file).attr("startswith")("http"));
    py::object report =
        address ? self.attr("get_http_rerun_report")(file) : self.attr("get_file_rerun_report")(file);
    // An empty YAML document loads as None. Turning it into an empty dict lets the checks and the
    // loop below pass, and nothing is selected.
    if (!kc::truth(report)) report = py::dict();
    logger.debug("Rerun info: %s", report);
    // Done before the mapping check, so a report of the wrong shape is on disk by the time the
    // error is raised.
    write_input_file(self, report);
    require_mapping(report, py::str("The rerun report"));
    py::object selection = self.attr("dict");
    py::object condition = self.attr("condition");
    py::object text = mod.get("str");
    for (auto key : report) {
        // YAML reads an unquoted 12 as a number, so the key is turned into the text "12" for the
        // selection and the messages. The lookup below still needs the original key.
        py::object taskid =
            kc::isinstance(key, text) ? py::reinterpret_borrow<py::object>(key) : kc::str(key);
        if (kc::equals(taskid, py::str("order")) || contains(taskid, "Plugin")) continue;
        py::object entry = select_task(taskid, report[key], condition);
        if (!entry.is_none()) selection[taskid] = entry;
    }
}

// Puts a new dict on the plugin in place of the one from pre_job. T1 a.py login gives T1 the
// script a.py and the sections [login, common_setup, common_cleanup]; T2 b.py gives T2 the script
// alone, so the whole task. A task id given twice keeps its last entry.
void select_from_task_options(py::object self) {
    py::dict selection;
    self.attr("dict") = selection;
    for (auto words : self.attr("arg_tasks")) {
        py::list list = mod.get("list")(words);
        // Task id and script are both required because pre_task compares both. A shorter list is
        // reported and skipped, and the remaining ones still count.
        if (py::len(list) < 2) {
            logger.warning(
                "Missing arguments for --rerun-task. Must be TASKID TESTSCRIPT [OPTIONAL "
                "SECTIONS...] - instead found:");
            logger.warning(py::str(" ").attr("join")(list));
            logger.warning("These arguments will not be parsed.");
            continue;
        }
        py::dict entry = whole_task(list[1]);
        if (py::len(list) > 2) {
            py::list sections = kc::slice(list, 2);
            sections.append(COMMON_SETUP);
            sections.append(COMMON_CLEANUP);
            entry["sections"] = sections;
        }
        selection[list[0]] = entry;
    }
}

// Task processes forked later inherit the shortened list.
void drop_uids_options() {
    // For a Python list this is a new reference to the same object, not a copy, so the deletion
    // below changes sys.argv itself.
    py::list argv = mod.get("argv");
    for (const char *form : {"--uids", "-uids"}) {
        if (!contains(argv, form)) continue;
        py::ssize_t at = argv.attr("index")(form).cast<py::ssize_t>();
        // Removes the option and the word after it: in [run, --uids, x, job.py] the positions 1 up
        // to 3 go, leaving [run, job.py]. The limit covers an option that is the last word and has
        // no value.
        py::ssize_t end = std::min<py::ssize_t>(at + 2, py::len(argv));
        PySequence_DelSlice(argv.ptr(), at, end);
    }
}

// Sets the plugin attributes that the selection functions read, so they have to be in place before
// either is called. When neither option was given, the dict stays empty.
void pre_job(py::object self, py::object job) {
    py::object runtime = self.attr("runtime");
    py::object args = runtime.attr("args");
    py::list condition = conditions_of(args.attr("rerun_condition"));
    // Checked before anything is stored or read, so a refused condition leaves the plugin and the
    // job unchanged.
    if (contains(condition, "PASSED"))
        kc::raise(PyExc_ValueError, "\"PASSED\" is not an allowed result type for Rerun Plugin.");
    self.attr("condition") = condition;
    job.attr("rerun_condition") = condition;
    self.attr("file") = args.attr("rerun_file");
    self.attr("arg_tasks") = args.attr("rerun_tasks");
    self.attr("dict") = py::dict();

    if (kc::truth(self.attr("file")))
        select_from_report(self);
    else if (kc::truth(self.attr("arg_tasks")))
        select_from_task_options(self);

    // Read back from the plugin because select_from_task_options replaces the dict. If it is
    // empty, whether from no request, an unreadable report or no matching result, the arguments
    // and the job stay as they were and the run is not limited.
    py::object selection = self.attr("dict");
    if (!kc::truth(selection)) return;
    drop_uids_options();
    runtime.attr("job").attr("rerun_dict") = selection;
}

// ---------------------------------------------------------------- section
// filter

void pre_task(py::object self, py::object task) {
    // The empty default covers a plugin object on which pre_job has not set the attribute; the
    // loop then does nothing.
    py::object selection = kc::getattr_or(self, "dict", py::dict());
    py::object taskid = task.attr("taskid");
    py::object testscript = task.attr("testscript");
    for (auto item : selection.attr("items")()) {
        py::object key = item[py::int_(0)], entry = item[py::int_(1)];
        // Task id and script must both match, so a task that kept its id but now runs another
        // script is not filtered. An entry without sections is passed over, which leaves the whole
        // task to run.
        if (!kc::equals(key, taskid) || !kc::equals(entry["testscript"], testscript) ||
            !contains(entry, "sections"))
            continue;
        py::object kwargs = task.attr("kwargs");
        // Replaces a "uids" value the task already had, and "groups" is cleared with it, so the
        // rerun sections are the filter that remains from these two.
        kwargs["uids"] = matcher_cls.get()(entry["sections"]);
        kwargs["groups"] = py::none();
        return;
    }
}

// ---------------------------------------------------------------- previous-run
// sources

// yaml.safe_load of an archive's "rerun.results" member; `opened` runs once the
// member is open.
py::object load_member(py::handle path, const std::function<void()> &opened) {
    // The two nested closings run in reverse order of opening, member first and archive second,
    // also when parsing fails. A file that is no archive, or an archive without the member, raises
    // before the callback is run.
    py::object archive = mod.get("zipfile").attr("ZipFile")(path);
    py::object loaded;
    kc::try_finally(
        [&] {
            py::object member = archive.attr("open")(RESULTS_FILE);
            kc::try_finally(
                [&] {
                    opened();
                    loaded = mod.get("yaml").attr("safe_load")(member);
                },
                [&] { member.attr("close")(); });
        },
        [&] { archive.attr("close")(); });
    return loaded;
}

// A failure to open or parse is passed on to the caller: get_file_rerun_report logs it at once,
// while a download passes it up to get_http_rerun_report.
py::object load_text(py::handle path) {
    py::object stream = open_text(path, "r");
    py::object loaded;
    kc::try_finally([&] { loaded = mod.get("yaml").attr("safe_load")(stream); },
                    [&] { stream.attr("close")(); });
    return loaded;
}

// Returns an empty dict on a missing or unreadable file, which select_from_report and pre_job
// treat as no selection. A bad rerun file thus costs a full run, not a failed one.
py::object get_file_rerun_report(py::object self, py::object filename) {
    if (!kc::truth(mod.get("isfile")(filename))) {
        logger.warning(
            kc::percent("Rerun file: %s does not exist.\nEverything will run.", py::make_tuple(filename)));
        return py::dict();
    }
    return kc::try_except(
        [&]() -> py::object {
            // The name decides here, in any letter case: OLD.ZIP is opened as an archive and
            // everything else as text. Downloads have no such name to go by, so load_download
            // tries both.
            if (kc::truth(kc::str(filename).attr("lower")().attr("endswith")(".zip")))
                return load_member(filename, [] {});
            return load_text(filename);
        },
        [&](const py::error_already_set &e) -> py::object {
            logger.with_traceback("warning", e,
                                  kc::percent("Unable to read rerun file: %s. There might be a problem with "
                                              "the yaml format or the archive that contains it.",
                                              py::make_tuple(filename)));
            logger.warning(EVERYTHING);
            return py::dict();
        });
}

// The downloaded content: a run archive first, YAML text second.
py::object load_download(py::handle path) {
    // Any Python error from the archive attempt leads to the text attempt, including an archive
    // that lacks the member. An error from the second attempt is the one the caller sees.
    return kc::try_except(
        [&] { return load_member(path, [] { logger.info("Extracting rerun.results file"); }); },
        [&](const py::error_already_set &) { return load_text(path); });
}

// Closing the temporary file deletes it, so the report has to be fully loaded inside the guarded
// part. What is returned no longer depends on the file.
py::object download(py::object url, py::object token) {
    py::object temporary = mod.get("tempfile").attr("NamedTemporaryFile")();
    py::object report;
    kc::try_finally(
        [&] {
            py::object path = temporary.attr("name");
            py::object got =
                mod.get("download_file_contents")("url"_a = url, "filename"_a = path, "auth_token"_a = token);
            if (!kc::truth(got)) kc::raise(PyExc_ValueError, "Empty file - no bytes downloaded");
            report = load_download(path);
        },
        [&] { temporary.attr("close")(); });
    return report;
}

// A slash, question mark or hash ends the authority, so a token holding one has run on into the
// path, as "host/a" does for host/a@b.
bool reaches_past_authority(py::handle token) {
    return !mod.get("re").attr("search")("[/?#]", token).is_none();
}

// Three cases: abc@host/r.zip is fetched as host/r.zip with the token abc; host/a@b is fetched
// unchanged without a token; ann:pw@host/r.zip is refused with a warning. As with the file reader,
// every Python error ends in a warning and an empty dict.
py::object get_http_rerun_report(py::object self, py::object url) {
    py::object address = url;
    // Holds the address by reference and builds the text when called, so it reports the address as
    // it is after any token was cut out, and shows it without a user part.
    auto unusable = [&] {
        return kc::percent("Unable to fetch/read rerun from address %s.",
                           py::make_tuple(without_user_part(address)));
    };
    return kc::try_except(
        [&]() -> py::object {
            logger.info("Downloading rerun results file");
            py::object token = py::none();
            py::object match = mod.get("re").attr("match")(TOKEN_PATTERN, address);
            // A token runs to the last "@" of the first word; one that reaches past the
            // authority would put a host named in the path in the address's place.
            if (!match.is_none() && !reaches_past_authority(match.attr("group")("token"))) {
                token = match.attr("group")("token");
                address = address.attr("replace")(token + py::str("@"), "");
            }
            // A user name and password (or a token beside a port) is never sent
            // anywhere.
            if (has_user_part(address)) {
                logger.warning(unusable());
                logger.warning(EVERYTHING);
                return py::dict();
            }
            return download(address, token);
        },
        [&](const py::error_already_set &e) -> py::object {
            logger.with_traceback("warning", e, unusable());
            logger.warning(EVERYTHING);
            return py::dict();
        });
}

// ----------------------------------------------------------------
// rerun.results

py::str result_text(py::handle section) { return kc::str(section.attr("result")).attr("upper")(); }

// The name is the fixed one passed in, not the section's own id, so it stays the same from run to
// run.
py::dict common_entry(const char *name, py::handle section) {
    py::dict entry;
    entry["name"] = name;
    entry["result"] = result_text(section);
    return entry;
}

// Folds a retry into the case it repeats: the id is stripped of what RETRY_PATTERN matches, and if
// the row just before has that name, its result is replaced. The last attempt therefore decides
// whether the case is selected later.
void add_testcase(py::list testcases, py::handle section) {
    py::object id = section.attr("id");
    py::object base = mod.get("re").attr("sub")(mod.get("RETRY_PATTERN"), "", id);
    py::str result = result_text(section);
    if (py::len(testcases) > 0) {
        py::object last = testcases[py::len(testcases) - 1];
        // Compares with the last row alone, so sections must arrive in run order with retries
        // directly behind their case. Otherwise the attempt gets a row of its own, under its full
        // id.
        if (kc::equals(last["name"], base)) {
            logger.debug(
                kc::percent("Overriding result %s for" + std::string(43, ' ') + "%s with %s in rerun.results",
                            py::make_tuple(last["result"], base, result)));
            last["result"] = result;
            return;
        }
    }
    py::dict entry;
    entry["name"] = id;
    entry["result"] = result;
    testcases.append(entry);
}

// The list is placed in the entry first and filled afterwards; both names refer to one Python
// list, so the added cases appear in the entry. Sections of other types are left out, and a second
// setup or cleanup would replace the first.
py::dict task_entry(py::handle task) {
    py::dict entry;
    py::list testcases;
    entry["testcases"] = testcases;
    entry["testscript"] = kc::getattr_or(task, "testscript");
    for (auto section : task.attr("sections")) {
        py::object type = section.attr("type");
        if (kc::equals(type, py::str("CommonSetup")))
            entry["commonSetup"] = common_entry(COMMON_SETUP, section);
        else if (kc::equals(type, py::str("CommonCleanup")))
            entry["commonCleanup"] = common_entry(COMMON_CLEANUP, section);
        else if (kc::equals(type, py::str("Testcase")))
            add_testcase(testcases, section);
    }
    return entry;
}

// Each line starts with a hash, which YAML reads as a comment, so the header does not disturb
// safe_load in a later run.
py::str header() {
    py::object address = mod.get("configuration").attr("get")(DOCUMENTATION_KEY, DOCUMENTATION_DEFAULT);
    return kc::percent(
        "# rerun.results file that contains the information of each task and their\n"
        "# testcases.\n"
        "# Please Check the following link for more information:\n"
        "# %s\n",
        py::make_tuple(address));
}

// Opening in "w" mode empties an existing file at once. Everything after that is guarded, so the
// stream is closed even if reading the job details or dumping fails, though the file may then hold
// just the header.
void post_job(py::object self, py::object job) {
    py::object stream = open_text(in_run_directory(self, RESULTS_FILE), "w");
    kc::try_finally(
        [&] {
            stream.attr("write")(header());
            py::dict mapping;
            py::object details = job.attr("details")();
            py::object tasks = details.attr("tasks");
            for (auto task : tasks) {
                py::object taskid = task.attr("id");
                py::dict entry = task_entry(task);
                mapping[taskid] = entry;
                // A task with no setup, cleanup or test cases is taken out again. Were it kept,
                // its empty testcases list would select nothing in a later run.
                if (!kc::truth(get(entry, "commonSetup")) && !kc::truth(get(entry, "commonCleanup")) &&
                    !kc::truth(entry["testcases"]))
                    PyObject_DelItem(mapping.ptr(), taskid.ptr());
            }
            stream.attr("write")(mod.get("yaml").attr("dump")(mapping));
        },
        [&] { stream.attr("close")(); });
}

const char *const PLUGIN_DOC =
    "Re-executes test cases depending on their result types.\n\n"
    "Before the tests, it reads a rerun input file to decide which tasks and "
    "test cases run; after the run, it writes the file that lists what would run again.\n\n"
    "Parameters: the rerun file (a rerun.results file, a run archive holding one, or an http(s) "
    "address of either) and the list of result types that trigger a rerun.";

}  // namespace

PYBIND11_MODULE(rerun, m) {
    // Comes first, before the classes that depend on the module table are registered.
    mod.init(m);
    m.attr("DOCUMENTATION_KEY") = DOCUMENTATION_KEY;
    m.attr("DOCUMENTATION_DEFAULT") = DOCUMENTATION_DEFAULT;

    kc::ClassBuilder(m, "Matcher")
        .doc("A callable set of section names: true when any argument is one of them.")
        .method("__init__", &matcher_init, py::arg("args"))
        .method("__call__", &matcher_call)
        .method("__repr__", &matcher_repr)
        .finish(&matcher_cls);

    // The two report readers are registered under the exact names select_from_report looks up on
    // the plugin object, so renaming one here means renaming it there.
    kc::plugin_class(m, "RerunPlugin")
        .doc(PLUGIN_DOC)
        .configure_parser(&no_rows, kc::Returns::parser, &add_options)
        .hook(kc::Stage::pre_job, &pre_job, py::arg("job"))
        .hook(kc::Stage::pre_task, &pre_task, py::arg("task"))
        .method("get_file_rerun_report", &get_file_rerun_report, py::arg("filename"))
        .method("get_http_rerun_report", &get_http_rerun_report, py::arg("url"))
        .hook(kc::Stage::post_job, &post_job, py::arg("job"))
        .finish();
}
