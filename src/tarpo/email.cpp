// The report e-mail of a run: its texts, the report classes and the mail bot
// that builds, logs and sends the e-mail when the run ends.
#include "kovra_core.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The module's public names are its own; what it takes from outside is private.
const kc::Module mod("kovra.tarpo.email", {
                                              kc::logger_here(),
                                              {"_os", "os"},
                                              {"_sys", "sys"},
                                              {"_posixpath", "posixpath"},
                                              {"_ntpath", "ntpath"},
                                              {"_ABCMeta", "abc:ABCMeta"},
                                              {"_jinja2", "jinja2"},
                                              {"_escape", "html:escape"},
                                              {"_Formatter", "string:Formatter"},
                                              {"_field_name_split", "_string:formatter_field_name_split"},
                                              {"_format_exception", "traceback:format_exception"},
                                              {"_Component", "kovra.tarpo.base:Component"},
                                              {"_MetaClassFactory", "kovra.datastructures:MetaClassFactory"},
                                              {"_OrderableDict", "kovra.datastructures:OrderableDict"},
                                              {"_configuration", "kovra.configuration:configuration"},
                                              {"_EmailMsg", "kovra.utils.email:EmailMsg"},
                                              {"_banner", "kovra.log.utils:banner"},
                                              {"_filter_exception", "kovra.tarpo.utils:filter_exception"},
                                              kc::infra_marker(),
                                          });
// A reference to the logger that mod owns, so it is declared after mod and stays valid as long as
// mod does.
const kc::Logger &log = mod.logger;

// Both references are filled by finish() while the module is initialised. mailbot_init and
// safe_get_field go through them to reach the base class, so neither can run before that.
kc::ClassRef mailbot_cls;
kc::ClassRef safe_formatter_cls;

// ---------------------------------------------------------------- texts

const char *const ENV_LINES =
    "Kovra Instance   : {runtime.env.prefix}\n"
    "Python Version   : {runtime.env.python.name}-{runtime.env.python.version} "
    "({runtime.env.python.architecture})\n"
    "CLI Arguments    : {runtime.env.argv.all}\n"
    "User             : {runtime.env.user}\n"
    "Host Server      : {runtime.env.host.name}\n"
    "Host OS Version  : {runtime.env.host.distro} ({runtime.env.host.architecture})\n";

// Dotted names are attribute lookups and bracketed ones are item lookups, so results must answer
// to keys such as passed and total. The rate has to be a number: 97.5 comes out as "97.50 %".
const char *const REPORT_BODY =
    "\n"
    "Job Information\n"
    "    Name         : {runtime.job.name}\n"
    "    Result       : {runtime.job.job_result}\n"
    "    Start time   : {runtime.job.starttime}\n"
    "    Stop time    : {runtime.job.stoptime}\n"
    "    Elapsed time : {runtime.job.formatted_elapsedtime}\n"
    "    Archive      : {runtime.archive}\n"
    "\n"
    "Total Tasks    : {runtime.tasks.count} {runtime.tasks.error_str}\n"
    "\n"
    "Overall Stats\n"
    "    Passed     : {runtime.job.results[passed]}\n"
    "    Passx      : {runtime.job.results[passx]}\n"
    "    Failed     : {runtime.job.results[failed]}\n"
    "    Aborted    : {runtime.job.results[aborted]}\n"
    "    Blocked    : {runtime.job.results[blocked]}\n"
    "    Skipped    : {runtime.job.results[skipped]}\n"
    "    Errored    : {runtime.job.results[errored]}\n"
    "\n"
    "    TOTAL      : {runtime.job.results[total]}\n"
    "\n"
    "Success Rate   : {runtime.job.results[success_rate]:.02f} %\n"
    "\n"
    "Section Stats\n"
    "    Passed     : {runtime.job.section_results[passed]}\n"
    "    Passx      : {runtime.job.section_results[passx]}\n"
    "    Failed     : {runtime.job.section_results[failed]}\n"
    "    Aborted    : {runtime.job.section_results[aborted]}\n"
    "    Blocked    : {runtime.job.section_results[blocked]}\n"
    "    Skipped    : {runtime.job.section_results[skipped]}\n"
    "    Errored    : {runtime.job.section_results[errored]}\n"
    "\n"
    "    TOTAL      : {runtime.job.section_results[total]}\n"
    "\n"
    "Section Success Rate   : {runtime.job.section_results[success_rate]:.02f} %";

// Becomes the head of ERROR_BODY, which goes through the formatter as a whole, so a literal brace
// added here would have to be doubled.
const char *const ERROR_INTRO =
    "!!! an unhandled exception has interrupted execution !!!\n"
    "\n"
    "This may be caused by:\n"
    "    - keyboard interrupts (ctrl+c)\n"
    "    - job file issues\n"
    "    - unexpected exceptions from your plugins\n"
    "\n"
    "As a consequence:\n"
    "    - execution crashed and the environment may not be cleaned up\n"
    "    - PRANX/VEXT uploading will likely not occur\n"
    "\n"
    "Please investigate the traceback below before raising issue to kovra-support.\n"
    "\n"
    "--------------------------------------------------------------------------------\n"
    "\n";

// Ends in a comma and a space because the module initialisation appends the rest of each subject
// straight to it.
const char *const SUBJECT_HEAD = "Kovra Report - job: {runtime.job.name} by: {runtime.env.user}, ";

// Holds no template fields, so it can stand in when rendering a subject is what failed.
const char *const FIXED_ERROR_SUBJECT = "Kovra Report - !!! an exception occurred !!!";
const char *const NOTICE_SUBJECT = "Kovra Report - !!! the report email could not be built !!!";
// A custom section with exactly this title is laid out with custom_topology.html, and other custom
// sections with custom_section.html.
const char *const TOPOLOGY_TITLE = "Topology";
// Custom sections go this far past the start of the first marker.
const Py_ssize_t MARKER_OFFSET = 4;

// ---------------------------------------------------------------- helpers

// Section bodies can hold text from tests and devices: a field such as
// "{runtime.__init__.__globals__}" must not reach the runner's settings, so
// templates may only follow public names.
py::object safe_get_field(py::object self, py::object field_name, py::object args, py::object kwargs) {
    // The split gives the first name and an iterator of pairs (is attribute, name). For
    // "runtime.job.results[passed]" that is "runtime", then (True, "job"), (True, "results") and
    // (False, "passed"); element 1 of a pair is the name to check.
    py::tuple split = mod.get("_field_name_split")(field_name);
    std::vector<py::object> names{split[0]};
    for (py::handle part : split[1]) names.push_back(py::reinterpret_borrow<py::object>(part[py::int_(1)]));
    for (const auto &name : names) {
        // A numeric index such as the 0 in "tasks[0]" arrives as an integer and has no startswith,
        // hence the type test. Bracketed keys are held to the same rule as attributes, so
        // "results[_x]" is refused too.
        if (py::isinstance<py::str>(name) && kc::truth(name.attr("startswith")("_")))
            kc::raise(PyExc_ValueError,
                      kc::percent("template field %r names a private attribute", py::make_tuple(field_name)));
    }
    // The lookup itself stays with string.Formatter; this override adds just the check on the
    // names.
    return safe_formatter_cls.super(self).attr("get_field")(field_name, args, kwargs);
}

// The runtime is the one value on offer, passed by keyword. A positional field such as "{}"
// therefore raises IndexError and an unknown name raises KeyError; the callers decide which of
// these they absorb.
py::object render(py::handle templ, py::handle runtime) {
    return mod.get("_formatter").attr("format")(templ, "runtime"_a = runtime);
}

// Decoding is strict, so a file that is not valid UTF-8 raises. The stream is closed whether or
// not the read succeeds.
py::object read_text(py::handle path) {
    py::object stream = kc::import("builtins", "open")(path, "encoding"_a = "utf-8");
    py::object text;
    kc::try_finally([&] { text = stream.attr("read")(); }, [&] { stream.attr("close")(); });
    return text;
}

// The message text as one record, never %-formatted.
void log_content(bool error, py::handle msg) {
    // The text is taken from the finished message, so the log shows the e-mail's own content
    // rather than a second rendering of the report.
    py::object text = msg.attr("get_content")();
    if (error)
        log.error(text);
    else
        log.info(text);
}

// Shared by the normal reports and the fallback notice, so the keyword names that EmailMsg expects
// are spelled in one place.
py::object make_email(py::handle from_addrs, py::handle to_addrs, py::handle subject, py::handle body,
                      py::handle attachments, py::handle html_email, py::handle html_body,
                      py::handle default_domain) {
    return mod.get("_EmailMsg")("from_email"_a = from_addrs, "to_email"_a = to_addrs, "subject"_a = subject,
                                "body"_a = body, "attachments"_a = attachments, "html_email"_a = html_email,
                                "html_body"_a = html_body, "default_domain"_a = default_domain);
}

// ---------------------------------------------------------------- composition

py::object templates_dir() {
    // Found relative to the module's own __file__, so the templates directory has to sit beside
    // the installed module.
    py::object path = mod.get("_os").attr("path");
    return path.attr("join")(path.attr("dirname")(mod.get("__file__")), "templates");
}

// Picks the Jinja template for the page: the built-in one when no custom template is set,
// otherwise the user's file, provided it contains the word "extends".
py::object page_template(py::handle report, py::handle builtin_dir) {
    py::object jinja = mod.get("_jinja2");
    py::object custom = report.attr("custom_template");
    if (!kc::truth(custom)) {
        py::object env = jinja.attr("Environment")("loader"_a = jinja.attr("FileSystemLoader")(builtin_dir));
        return env.attr("get_template")("email_template.html");
    }
    // A bare file name has an empty directory part: "page.html" gives "", which is turned into the
    // current directory, while "mail/page.html" gives "mail".
    py::object user_dir = mod.get("_posixpath").attr("dirname")(custom);
    if (!kc::truth(user_dir)) user_dir = py::str(".");
    // The loaders are tried in order, the user's directory first. A custom page can thus extend
    // the built-in email_template.html by name, and a file of that name in the user's directory
    // takes precedence over the built-in one.
    py::list loaders;
    loaders.append(jinja.attr("FileSystemLoader")(user_dir));
    loaders.append(jinja.attr("FileSystemLoader")(builtin_dir));
    py::object env = jinja.attr("Environment")("loader"_a = jinja.attr("ChoiceLoader")(loaders));
    // This is a plain search for the word anywhere in the file, not a parse of the template. The
    // loader is rooted at the file's directory, so the template is asked for by its base name
    // alone.
    if (kc::contains(read_text(custom), py::str("extends")))
        return env.attr("get_template")(mod.get("_ntpath").attr("basename")(custom));
    log.warning("Did not find an extend tag in customtemplate.");
    return env.attr("get_template")("email_template.html");
}

// The HTML body: the page, with each custom section spliced in right after
// the marker. Titles and bodies are escaped and kept preformatted.
py::object build_html(py::handle report) {
    // Errors are not handled here: an unreadable template, a failed rendering or a missing marker
    // reaches create_email, which then falls back to plain text.
    py::object builtin_dir = templates_dir();
    py::object join = mod.get("_os").attr("path").attr("join");
    py::object html = page_template(report, builtin_dir).attr("render")("runtime"_a = report.attr("runtime"));
    py::object section_fragment = read_text(join(builtin_dir, "custom_section.html"));
    py::object topology_fragment = read_text(join(builtin_dir, "custom_topology.html"));

    py::object contents = report.attr("contents");
    // Custom means that the title is not a key of DEFAULT_CONTENT. The comparison is by title
    // alone, so a standard section whose body was replaced is still not spliced in. With no custom
    // titles the page is returned without looking for the marker.
    py::set standard(mod.get("DEFAULT_CONTENT").attr("keys")());
    py::object custom_titles = py::set(contents.attr("keys")()).attr("__sub__")(standard);
    if (!kc::truth(custom_titles)) return html;

    // index raises ValueError when the page has no "^". With the first one at position 120 the cut
    // falls at 124, so characters 120 to 123 stay in front of the inserted sections.
    Py_ssize_t point = html.attr("index")("^").cast<Py_ssize_t>() + MARKER_OFFSET;
    py::object escape = mod.get("_escape");
    py::list fragments;
    for (py::handle item : contents.attr("items")()) {
        py::object title = item[py::int_(0)];
        if (!kc::contains(custom_titles, title)) continue;
        // The fragment files are str.format templates, so literal braces in them must be doubled.
        // Titles and bodies go in as values and are not parsed again: a field such as
        // {runtime.job.name} in a custom body is shown literally here, whereas text_format_content
        // renders it.
        py::object fragment =
            kc::equals(title, py::str(TOPOLOGY_TITLE)) ? topology_fragment : section_fragment;
        // Each one lands in front of those spliced before it.
        fragments.insert(0, fragment.attr("format")("section_title"_a = escape(py::str(title)),
                                                    "custom"_a = escape(py::str(item[py::int_(1)]))));
    }
    return kc::slice(html, {}, point) + py::str("").attr("join")(fragments) + kc::slice(html, point);
}

// Builds the message for whichever report class self is. The HTML part is optional and its failure
// is absorbed here; an error from the subject, the body or the attachment goes on to the caller,
// which for the mail bot ends in the short notice.
py::object create_email(py::object self, py::object from_addrs, py::object to_addrs, py::object mailhtml,
                        py::object default_domain) {
    py::object html = py::str("");
    // Kept apart from mailhtml because a failed HTML build has to switch the flag off. Otherwise
    // the message would be marked as HTML with an empty HTML body.
    py::object html_email = mailhtml;
    if (kc::truth(mailhtml)) {
        // The plain-text e-mail still goes out.
        kc::try_except([&] { html = build_html(self); },
                       [&](const py::error_already_set &e) {
                           log.with_traceback(
                               "warning", e,
                               "Could not build the HTML part of the report email; it is sent as "
                               "plain text.");
                           html_email = py::bool_(false);
                       });
    }
    // The calls go through Python attributes rather than to the C++ functions, so a method
    // overridden in a Python subclass takes effect.
    py::object subject = self.attr("format_subject")();
    py::object body = self.attr("format_content")();
    // The abstract base does not declare get_attachment; report_class adds it. A report class
    // derived directly from the base has to bring its own.
    py::object attachments = self.attr("get_attachment")();
    return make_email(from_addrs, to_addrs, subject, body, attachments, html_email, html, default_domain);
}

// ---------------------------------------------------------------- reports

py::object report_str(py::object self) { return self.attr("format_content")(); }

// str(self) leads through report_str to format_content, so the file holds the plain-text body
// without the subject or the attachment.
py::object save(py::object self, py::object filename) {
    py::object stream = kc::import("builtins", "open")(filename, "w");
    kc::try_finally([&] { stream.attr("write")(py::str(self)); }, [&] { stream.attr("close")(); });
    return py::none();
}

// Shared body of both abstract methods. ABCMeta refuses to instantiate a class that has not
// overridden them, so the None is seen only by an override that calls its parent.
py::object abstract_body(py::object self) { return py::none(); }

py::object get_attachment(py::object self) { return self.attr("attachment"); }

void text_init(py::object self, py::object runtime, py::object subject, py::object contents,
               py::object attachment) {
    self.attr("runtime") = runtime;
    self.attr("subject") = subject;
    // Missing or empty contents get a copy of the default sections, so adding a section to one
    // report does not change DEFAULT_CONTENT, against which build_html decides what is custom. A
    // non-empty mapping is kept as the caller's own object.
    self.attr("contents") = kc::truth(contents) ? contents : mod.get("DEFAULT_CONTENT").attr("copy")();
    self.attr("attachment") = attachment;
    // Starts unset; page_template reads it when the HTML is built, so it can be assigned any time
    // before then.
    self.attr("custom_template") = py::none();
}

// Only IndexError is absorbed: "Nightly {}" is used unchanged, while an unknown name or a private
// attribute in the subject still raises.
py::object text_format_subject(py::object self) {
    py::object subject = self.attr("subject");
    // A positional field: the subject is taken as it stands.
    return kc::try_except(
        {PyExc_IndexError}, [&] { return render(subject, self.attr("runtime")); },
        [&](const py::error_already_set &) { return subject; });
}

// Sections follow the order of the contents mapping, with a blank line between them. Titles go to
// the banner without being rendered; only bodies are templates.
py::object text_format_content(py::object self) {
    py::object runtime = self.attr("runtime");
    py::object banner = mod.get("_banner");
    py::list sections;
    for (py::handle item : self.attr("contents").attr("items")()) {
        py::object heading = banner(item[py::int_(0)]);
        // Rendering a body is all or nothing: one bad field leaves the whole body unrendered, good
        // fields included. A body that is not a string fails to render as well and is shown
        // through str().
        py::object body = item[py::int_(1)];
        // Tracebacks and device output hold braces of their own; such a
        // body is shown as it stands rather than losing the e-mail.
        py::object rendered =
            kc::try_except([&] { return render(body, runtime); },
                           [&](const py::error_already_set &) { return py::object(py::str(body)); });
        sections.append(heading + py::str("\n") + rendered);
    }
    return py::str("\n\n").attr("join")(sections);
}

void exception_init(py::object self, py::object runtime, py::object subject, py::object contents,
                    py::object attachment) {
    self.attr("runtime") = runtime;
    self.attr("subject") = subject;
    // Here contents is a (type, value, traceback) triple, not a mapping of sections. The default
    // is the exception being handled at this moment; outside a handler exc_info gives three Nones.
    self.attr("contents") = kc::truth(contents) ? contents : mod.get("_sys").attr("exc_info")();
    self.attr("attachment") = attachment;
}

// Unlike the text report, whose handler covers just IndexError, this one replaces the subject
// after any ordinary error, so a broken template cannot hide the exception being reported.
py::object exception_format_subject(py::object self) {
    return kc::try_except(
        [&] { return render(self.attr("subject"), self.attr("runtime")); },
        [](const py::error_already_set &) { return py::object(py::str(FIXED_ERROR_SUBJECT)); });
}

py::object exception_format_content(py::object self) {
    // Any iterable is accepted and copied into a list, so its length can be checked before it is
    // indexed. Two items give "not enough values to unpack (expected 3, got 2)", the wording of
    // Python's own unpacking error.
    py::list triple(self.attr("contents"));
    if (triple.size() != 3) {
        std::string msg = triple.size() < 3 ? "not enough values to unpack (expected 3, got " +
                                                  std::to_string(triple.size()) + ")"
                                            : std::string("too many values to unpack (expected 3)");
        kc::raise(PyExc_ValueError, msg);
    }
    py::object traceback = mod.get("_filter_exception")(triple[0], triple[1], triple[2]);
    // The traceback goes in as a value and is not parsed again, so braces in it are harmless.
    // ERROR_BODY is looked up at each call, so a replaced module attribute takes effect.
    return mod.get("_formatter")
        .attr("format")(mod.get("ERROR_BODY"), "traceback"_a = traceback, "runtime"_a = self.attr("runtime"));
}

// ---------------------------------------------------------------- mail bot

std::vector<kc::Option> mail_options() {
    // The destination names nomail, to_addrs, subject and mailhtml are the attributes that
    // mailbot_init reads from runtime.args, so a rename has to be made in both places. The
    // defaults are all false values, which lets the next fall-back apply.
    return {
        {"Mailing", "-no_mail", "--no-mail", "nomail",
         py::dict("action"_a = "store_true", "default"_a = false), "disable report email notifications"},
        {"Mailing", "-mailto", "--mail-to", "to_addrs", py::dict("metavar"_a = "", "default"_a = py::none()),
         "list of report email recipients"},
        {"Mailing", "-mail_subject", "--mail-subject", "subject",
         py::dict("metavar"_a = "", "default"_a = py::none()), "report email subject header"},
        {"Mailing", "-mail_html", "--mail-html", "mailhtml",
         py::dict("action"_a = "store_true", "default"_a = false), "enable html format report email"},
    };
}

void mailbot_init(py::object self, py::object runtime, py::object from_addrs, py::object to_addrs,
                  py::object subject, py::object nomail, py::object mailhtml, py::object smtp,
                  py::object default_domain) {
    mailbot_cls.super(self).attr("__init__")(runtime);
    // Each fall-back is read only when everything before it is false.
    if (!kc::truth(subject)) subject = runtime.attr("args").attr("subject");
    // The subject may still be false after this. The message builders then leave the report's own
    // subject in place.
    if (!kc::truth(subject)) subject = mod.get("_configuration").attr("get")(mod.get("EMAIL_SUBJECT_CFG"));
    self.attr("subject") = subject;
    // A false argument counts as not given, so passing nomail=False does not override --no-mail on
    // the command line. mailhtml works the same way.
    self.attr("nomail") = kc::truth(nomail) ? nomail : runtime.attr("args").attr("nomail");
    self.attr("mailhtml") = kc::truth(mailhtml) ? mailhtml : runtime.attr("args").attr("mailhtml");
    self.attr("from_addrs") = kc::truth(from_addrs) ? from_addrs : runtime.attr("env").attr("user");
    if (!kc::truth(to_addrs)) to_addrs = runtime.attr("args").attr("to_addrs");
    // Without recipients from the caller or the command line, the report goes to the user who
    // started the run.
    if (!kc::truth(to_addrs)) to_addrs = runtime.attr("env").attr("user");
    self.attr("to_addrs") = to_addrs;
    self.attr("smtp") = smtp;
    self.attr("default_domain") = default_domain;
    self.attr("caught_exception") = false;
}

py::object mailbot_enter(py::object self) { return self; }

py::object get_mailto(py::object self) { return self.attr("to_addrs"); }

void set_mailto(py::object self, py::object addrs) {
    py::object user = self.attr("runtime").attr("env").attr("user");
    // The user is appended to the very list the caller assigned, so that list changes too, and it
    // must support append. The constructor does not go through this setter, so recipients given
    // there are stored without the addition.
    if (!kc::contains(addrs, user)) addrs.attr("append")(user);
    self.attr("to_addrs") = addrs;
}

// Hands the bot's addresses and HTML choice to the report, which supplies the subject, the body
// and the attachment.
py::object create_from(py::handle self, py::handle report) {
    return report.attr("create_email")(self.attr("from_addrs"), self.attr("to_addrs"), self.attr("mailhtml"),
                                       self.attr("default_domain"));
}

py::object exception_message(py::handle self, py::handle t, py::handle v, py::handle tb) {
    py::dict kwargs("runtime"_a = self.attr("runtime"), "contents"_a = py::make_tuple(t, v, tb));
    py::object subject = self.attr("subject");
    // The subject is passed only when there is one; an explicit None would displace the class's
    // default subject.
    if (kc::truth(subject)) kwargs["subject"] = subject;
    py::object msg = create_from(self, mod.get("ExceptionEmailReport")(**kwargs));
    // Logged as part of building, before mailbot_exit looks at nomail, so the text reaches the log
    // even when no e-mail is sent.
    log_content(true, msg);
    return msg;
}

// Uses the report object kept by the runtime, so sections and attachments added to it during the
// run are included. A subject held by the bot overwrites the report's own.
py::object report_message(py::handle self) {
    py::object report = self.attr("runtime").attr("mail_report");
    py::object subject = self.attr("subject");
    if (kc::truth(subject)) report.attr("subject") = subject;
    py::object msg = create_from(self, report);
    log_content(false, msg);
    return msg;
}

// When the report itself cannot be built, a short plain notice with the
// tracebacks goes out in its place; after a failed run its subject still says
// that an exception occurred.
py::object notice_message(py::handle self, const py::error_already_set &build_error, bool failed,
                          py::handle t, py::handle v, py::handle tb) {
    py::str empty("");
    // The body is joined from plain strings and is not rendered as a template, so the notice
    // cannot fail for the same reason as the report and braces in the tracebacks do no harm.
    py::object body = py::str("The report email could not be built:\n\n") + kc::format_exception(build_error);
    // After a failed run the run's own exception is put in front of the build error, as the reader
    // needs it first.
    if (failed)
        body = py::str("The run ended with this exception:\n\n") +
               empty.attr("join")(mod.get("_format_exception")(t, v, tb)) + py::str("\n") + body;
    py::object msg = make_email(self.attr("from_addrs"), self.attr("to_addrs"),
                                py::str(failed ? FIXED_ERROR_SUBJECT : NOTICE_SUBJECT), body, py::none(),
                                py::bool_(false), empty, self.attr("default_domain"));
    log_content(failed, msg);
    return msg;
}

// Never raises an ordinary error: the run's own exception must not be
// replaced, and some e-mail should still go out. None when nothing could be
// built.
py::object build_message(py::handle self, bool failed, py::handle t, py::handle v, py::handle tb) {
    // There are two attempts: the full report, then the notice. If both raise, the result is None,
    // and mailbot_exit skips sending.
    return kc::try_except(
        [&] { return failed ? exception_message(self, t, v, tb) : report_message(self); },
        [&](const py::error_already_set &e) {
            log.exception(e, "Could not build the report email; a short notice is sent instead.");
            return kc::try_except(
                [&] { return notice_message(self, e, failed, t, v, tb); },
                [](const py::error_already_set &again) {
                    log.exception(again, "Could not build the report email notice; no email is sent.");
                    return py::object(py::none());
                });
        });
}

void send(py::handle self, py::handle msg) {
    kc::try_except(
        [&] {
            log.info("Sending report email...");
            // The settings become keyword arguments of the message's send(); an empty mapping
            // calls it with none. The conversion sits inside the guarded block, so settings that
            // do not form a dict are logged like a delivery failure instead of raising.
            py::object settings = self.attr("smtp");
            py::dict smtp(settings);
            msg.attr("send")(**smtp);
        },
        [](const py::error_already_set &e) {
            log.info(
                "Missing SMTP server configuration, or failed to reach/authenticate/send mail. "
                "Result notification email failed to send.");
            // The traceback is logged at debug level, so a run without a mail server shows just
            // the short message at info level.
            log.with_traceback("debug", e, "SMTP Failure Cause:");
        });
}

// Runs when the with block ends. A true result makes Python swallow the exception, a false one
// lets it go on.
bool mailbot_exit(py::object self, py::object exc_type, py::object exc_value, py::object exc_tb) {
    bool failed = kc::truth(exc_type);
    if (failed) {
        // The check gives 1, 0 or -1 for an error in the check itself. KeyboardInterrupt and
        // SystemExit do not derive from Exception, so they give 0 and leave the block with no
        // e-mail built and caught_exception unchanged.
        int ordinary = PyObject_IsSubclass(exc_type.ptr(), PyExc_Exception);
        if (ordinary < 0) throw py::error_already_set();
        if (!ordinary) return false;
    }
    py::object msg = build_message(self, failed, exc_type, exc_value, exc_tb);
    // The exception is swallowed by the return below, so this flag is how code after the with
    // block can tell that the run failed.
    if (failed) self.attr("caught_exception") = true;
    if (!msg.is_none() && !kc::truth(self.attr("nomail"))) send(self, msg);
    return true;
}

using ReportInit = void (*)(py::object, py::object, py::object, py::object, py::object);
using ReportText = py::object (*)(py::object);

// The subject default is the constant as it stands now.
void report_class(py::module_ &m, const char *name, py::object base, py::object default_subject,
                  ReportInit init, ReportText format_subject, ReportText format_content) {
    // Both report classes share this constructor signature and differ in the three functions
    // passed in. create_email, save and __str__ come from the abstract base.
    kc::ClassBuilder(m, name, {base})
        .method("__init__", init, py::arg("runtime"), py::arg("subject") = default_subject,
                py::arg("contents") = py::none(), py::arg("attachment") = py::none())
        .method("format_subject", format_subject)
        .method("format_content", format_content)
        .method("get_attachment", &get_attachment)
        .finish();
}

}  // namespace

// The order matters: mod.init comes before the lookups through mod, the subject constants before
// the report classes that take them as defaults, and the abstract report before the classes
// derived from it.
PYBIND11_MODULE(email, m) {
    mod.init(m);
    m.attr("EMAIL_SUBJECT_CFG") = "email.subject";
    // A row pads the name to max_len and right-aligns the result in ten columns: "login" with
    // max_len 8 and "passed" gives "login", three spaces, four more spaces and "passed".
    m.attr("TEST_RESULT_ROW") = "{name:<{max_len}s}{result:>10s}";
    m.attr("ERROR_SUBJECT") = std::string(SUBJECT_HEAD) + "!!! an exception occurred !!!";
    m.attr("PLUGIN_ERROR_SUBJECT") =
        std::string(SUBJECT_HEAD) + "!!! exceptions occurred in Tarpo plugins !!!";
    // ENV_LINES already ends in a newline, so the extra one leaves a blank line before the
    // traceback.
    m.attr("ERROR_BODY") = std::string(ERROR_INTRO) + ENV_LINES + "\n{traceback}\n";
    m.attr("DEFAULT_SUBJECT") = std::string(SUBJECT_HEAD) +
                                "total: {runtime.job.results[total]} (P:{runtime.job.results[passed]}, "
                                "PX:{runtime.job.results[passx]}, F:{runtime.job.results[failed]} ...)";
    // This title is also the key by which build_html recognises the standard section; a report
    // that uses another title gets a custom section on the HTML page.
    py::object content = mod.get("_OrderableDict")();
    content["Tarpo Report"] = std::string(ENV_LINES) + REPORT_BODY;
    m.attr("DEFAULT_CONTENT") = content;
    // The trailing call creates an instance, so _formatter is one shared formatter object that
    // render and exception_format_content use, not the class.
    m.attr("_formatter") =
        kc::ClassBuilder(m, "_SafeFormatter", {mod.get("_Formatter")})
            .method("get_field", &safe_get_field, py::arg("field_name"), py::arg("args"), py::arg("kwargs"))
            .finish(&safe_formatter_cls)();

    // The defaults are all false values, which mailbot_init takes as not given before it turns to
    // the options, the configuration or the user.
    kc::ClassBuilder(m, "MailBot", {mod.get("_Component")}, mod.get("_MetaClassFactory"))
        .configure_parser(&mail_options, kc::Returns::parser)
        .method("__init__", &mailbot_init, py::arg("runtime"), py::arg("from_addrs") = py::none(),
                py::arg("to_addrs") = py::none(), py::arg("subject") = py::none(), py::arg("nomail") = false,
                py::arg("mailhtml") = false, py::arg("smtp") = py::dict(),
                py::arg("default_domain") = py::none())
        .method("__enter__", &mailbot_enter)
        .method("__exit__", &mailbot_exit, py::arg("exc_type"), py::arg("exc_value"), py::arg("exc_tb"))
        .property("mailto", &get_mailto, &set_mailto)
        .finish(&mailbot_cls);

    py::object abstract =
        kc::ClassBuilder(m, "AbstractEmailReport", {}, mod.get("_ABCMeta"))
            .method("create_email", &create_email, py::arg("from_addrs"), py::arg("to_addrs"),
                    py::arg("mailhtml"), py::arg("default_domain") = py::none())
            .method("save", &save, py::arg("filename"))
            .abstract_method("format_subject", &abstract_body)
            .abstract_method("format_content", &abstract_body)
            .method("__str__", &report_str)
            .finish();

    report_class(m, "ExceptionEmailReport", abstract, m.attr("ERROR_SUBJECT"), &exception_init,
                 &exception_format_subject, &exception_format_content);
    report_class(m, "TextEmailReport", abstract, m.attr("DEFAULT_SUBJECT"), &text_init, &text_format_subject,
                 &text_format_content);
}
