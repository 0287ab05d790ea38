// The manifest launcher: a manifest, one of its profiles and the user's
// tokens become a bash job script run under the supervisor, or a JSON job
// description; and the Ixia and Tcl environment of a manifest runtime.
#include "kovra_core.hpp"
#include "text_files.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Maps each local name to a module, or to "module:attribute", for mod.get to look up.
// update_runtime_ixia and SCRIPT_DEFAULTS are not in this table: the module initialiser sets them
// on the module, and main reaches them through mod.get when it is called.
const kc::Module mod("kovra.tarpo.manifest.quarn",
                     {
                         {"os", "os"},
                         {"pathlib", "pathlib"},
                         {"tempfile", "tempfile"},
                         {"logging", "logging"},
                         {"json", "json"},
                         {"OrderedDict", "collections:OrderedDict"},
                         {"NestedAttrDict", "kovra.datastructures:NestedAttrDict"},
                         {"parse_cli_args", "kovra.manifest.manifest:parse_cli_args"},
                         {"generate_argument_string", "kovra.manifest.manifest:generate_argument_string"},
                         {"normalize_arguments", "kovra.manifest.manifest:normalize_arguments"},
                         {"combine_cli_args_and_script_arguments",
                          "kovra.manifest.manifest:combine_cli_args_and_script_arguments"},
                         {"_korvel", "kovra.tarpo.manifest._korvel"},
                         kc::logger_here(),
                     });
const kc::Logger &log = mod.logger;

const char *const DOC =
    "Prepare and execute a manifest job.\n\n"
    "Resolves the runtime and profile that a manifest names, builds the temporary shell\n"
    "script of the job, applies runtime-specific environment settings (Ixia and Tcl\n"
    "libraries) and delegates process supervision and signal handling to `run_job`.";

// "set -e" stands before the source lines, so a file that fails to load ends the job before the
// command starts. All the fields are filled in one format pass, so braces inside a value stay as
// they are.
const char *const SCRIPT_TEMPLATE =
    "#!/bin/bash\n\nset -e\n\n{environment_sources}\n\n{environment_vars}\n\n"
    "{command} {script_file} {script_arguments}\n\n";
const char *const COMMAND_TEMPLATE = "{command} {script_file} {script_arguments}";

py::str format(const char *fmt, py::handle value) { return py::str(fmt).format(value); }

// The default stands in only for a missing key. A key that is present with the value None comes
// back as None, so callers that chain a second call on the result rely on the entry being a real
// mapping.
py::object get(py::handle mapping, const char *key, py::handle dflt = py::none()) {
    return mapping.attr("get")(key, dflt);
}

py::object path(py::handle value) { return mod.get("pathlib").attr("Path")(value); }

// `a, b = pair`, with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    if (!py::isinstance<py::iterable>(pair))
        kc::raise(
            PyExc_TypeError,
            py::str("cannot unpack non-iterable {} object").format(py::type::of(pair).attr("__name__")));
    py::list first;  // no more than the interpreter takes: three
    for (py::handle item : py::iter(pair)) {
        first.append(item);
        // A third item already proves the pair too long, so reading stops there and an endless
        // iterator cannot hang the call.
        if (py::len(first) == 3) break;
    }
    if (py::len(first) > 2) kc::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (py::len(first) < 2)
        kc::raise(PyExc_ValueError,
                  "not enough values to unpack (expected 2, got " + std::to_string(py::len(first)) + ")");
    return {first[0], first[1]};
}

// POSIX shell quoting; a plain word stays as it is.
py::object shell_quote(py::handle word) { return kc::import("shlex", "quote")(word); }

// (text stripped) of `former + " " + added`, `former` the entry's value or "".
void append_path(py::handle environment, const char *name, py::handle added) {
    // With no former value, "" + " " + "/a/lib" is stripped to "/a/lib"; with "/x" before it the
    // result is "/x /a/lib". The blank is the separator because TCLLIBPATH is a Tcl list, not a
    // colon-separated path. The former value must be a string, or the addition raises.
    py::object former = get(environment, name, py::str(""));
    environment[py::str(name)] = (former + py::str(" ") + added).attr("strip")();
}

// The optional library package, or None when it cannot be imported.
py::object try_import(const char *name) {
    // Only an ImportError means "not installed" and becomes None. Any other error raised while the
    // package loads reaches the caller.
    return kc::try_except(
        {PyExc_ImportError}, [&] { return kc::import("importlib", "import_module")(name); },
        [](const py::error_already_set &) { return py::object(py::none()); });
}

// ---------------------------------------------------------------- Ixia and Tcl

void add_tcl_libraries(py::handle runtime, py::handle tcl_vrl) {
    py::object location = path(tcl_vrl.attr("__file__")).attr("parent");
    py::object versions = tcl_vrl.attr("versions");
    // Nothing here could choose between versions, so any count but one raises, and it does so
    // before the environment is changed.
    if (py::len(versions) != 1) kc::raise(PyExc_ValueError, "Multiple TCL-VRL versions found");
    py::str autotest = py::str("{}/{}").format(location, versions[py::int_(0)]);
    py::object environment = runtime.attr("environment");
    // AUTOTEST and ITCL_LIBRARY replace whatever the runtime section had set, while TCLLIBPATH
    // keeps its former entries in front.
    environment["AUTOTEST"] = autotest;
    append_path(environment, "TCLLIBPATH", autotest + py::str("/lib"));
    environment["ITCL_LIBRARY"] = autotest + py::str("/lib/itcl3.4");
}

void add_ixia_libraries(py::handle runtime, py::handle ixia_tcl, py::handle hltapi_version) {
    py::object location = path(ixia_tcl.attr("__file__")).attr("parent");
    py::object versions = ixia_tcl.attr("versions");
    // The manifest may give the version as a number: 9.1 becomes "9.1", which the substring test
    // below needs.
    py::str wanted(hltapi_version);
    py::list matches;
    for (py::handle name : versions)
        if (kc::contains(name, wanted)) matches.append(name);
    // The match is by substring, so a short version can be ambiguous: "9.1" is found in both
    // "hltapi-9.1" and "hltapi-9.10", and that raises instead of picking one. No Ixia variable has
    // been set by then.
    if (py::len(matches) > 1)
        kc::raise(PyExc_ValueError,
                  py::str("Multiple matches for ixia HLTAPI version {}: {}").format(wanted, matches));
    if (py::len(matches) == 0)
        kc::raise(PyExc_ValueError, py::str("No matches for ixia HLTAPI version {}. "
                                            "Available versions: {}")
                                        .format(wanted, versions));
    py::str home(location.attr("joinpath")(matches[0]));
    log.info(py::str("Using IXIA path ") + home);
    py::object environment = runtime.attr("environment");
    environment["IXIA_HOME"] = home;
    // A version already set in the runtime's environment wins over the HLTAPI version; the other
    // Ixia variables are overwritten.
    if (!kc::contains(environment, py::str("IXIA_VERSION"))) environment["IXIA_VERSION"] = hltapi_version;
    environment["IXIA_HLTAPI_LIBRARY"] = home + py::str("/lib");
    append_path(environment, "TCLLIBPATH", home + py::str("/lib"));
}

// Changes the given runtime in place and returns the same object. The Tcl part runs first and
// needs no HLTAPI version, so its library directory comes before the Ixia one in TCLLIBPATH. A
// package that cannot be imported is skipped without an error.
py::object update_runtime_ixia(py::object runtime) {
    py::object tcl_vrl = try_import("tcl_vrl");
    if (!tcl_vrl.is_none()) add_tcl_libraries(runtime, tcl_vrl);
    py::object hltapi_version = get(get(runtime, "ixia", py::dict()), "hltapi_version");
    if (!kc::truth(hltapi_version)) return runtime;
    py::object ixia_tcl = try_import("ixia_tcl");
    if (!ixia_tcl.is_none()) add_ixia_libraries(runtime, ixia_tcl, hltapi_version);
    return runtime;
}

// ---------------------------------------------------------------- launcher

// The defaults, updated with the section the profile names (none: the defaults).
py::object choose_runtime(py::handle profile, py::handle manifest) {
    py::object runtime_name = get(profile, "runtime", py::str("system"));
    py::object runtimes = get(manifest, "runtimes", py::dict());
    // The later steps read "source" and "environment" as attributes without a check, so both must
    // exist even when the chosen section leaves them out. A runtime name that is not among the
    // manifest's runtimes yields just these empty defaults, not an error.
    py::object runtime =
        mod.get("NestedAttrDict")(py::dict("source"_a = py::list(), "environment"_a = py::dict()));
    runtime.attr("update")(runtimes.attr("get")(runtime_name, py::dict()));
    return runtime;
}

// script_file is the unquoted path and serves to name the job file. script_file_name is the bare
// name, quoted for the command line. The directory is not part of the command; it travels
// separately as jobpath.
struct ScriptPaths {
    py::object script_file, script_file_name, jobpath;
};

// "dir/a.b.yaml" -> dir/a.b.py; through its links with `follow_symlink`.
ScriptPaths script_paths(py::handle manifest, py::handle manifest_file) {
    py::object manifest_path = path(manifest_file);
    py::object script_file =
        manifest_path.attr("parent").attr("joinpath")(format("{}.py", manifest_path.attr("stem")));
    // The link followed is that of the .py file, not of the manifest, and both name and directory
    // then come from its target: dir/a.py linked to /b/c.py gives "c.py" and "/b". The result is a
    // string here but a Path otherwise, which is why users wrap it in path() again.
    if (kc::truth(get(manifest, "follow_symlink"))) script_file = py::str(script_file.attr("resolve")());
    py::object script_path = path(script_file);
    // The name goes into the script's command line: quoted, a plain word unchanged.
    return {script_file, shell_quote(script_path.attr("name")), py::str(script_path.attr("parent"))};
}

struct Arguments {
    py::object script_arguments;
    py::list cli_arg_append;
};

// The manifest's named arguments updated with the profile's and "suite-name";
// their verbatim tokens, manifest first.
Arguments manifest_arguments(py::handle profile, py::handle manifest) {
    py::object normalize = mod.get("normalize_arguments");
    Arguments a;
    auto from_manifest = unpack_pair(normalize(get(manifest, "arguments", py::dict())));
    a.script_arguments = from_manifest.first;
    a.cli_arg_append.attr("extend")(from_manifest.second);
    auto from_profile = unpack_pair(normalize(get(profile, "arguments", py::dict())));
    a.cli_arg_append.attr("extend")(from_profile.second);
    // The order of the updates sets the precedence: a profile's argument replaces the manifest's
    // of the same name, and "suite-name", added last, replaces either. A missing or empty manifest
    // name adds no "suite-name".
    a.script_arguments.attr("update")(from_profile.first);
    py::object suite_name = get(manifest, "name");
    if (kc::truth(suite_name)) a.script_arguments.attr("update")(py::dict("suite-name"_a = suite_name));
    return a;
}

// Tokens before the first "--" are parsed and combined in; those after it are
// appended, quoted for the shell. Returns the argument text.
py::object add_command_line(Arguments &a, py::object cli_args) {
    py::list tokens(cli_args);
    py::str separator("--");
    // Without a separator the index is the token count, so the slice takes everything and the loop
    // below never runs. For ["-x", "1", "--", "a b", "--"] the index is 2: "-x" and "1" are
    // parsed, while 'a b' (quoted) and the second "--" are appended.
    size_t sep_index =
        kc::contains(tokens, separator) ? tokens.attr("index")(separator).cast<size_t>() : py::len(tokens);
    py::object cli_arg_list = kc::slice(tokens, 0, sep_index);
    for (size_t i = sep_index + 1; i < py::len(tokens); ++i) a.cli_arg_append.append(shell_quote(tokens[i]));
    py::object parsed = mod.get("parse_cli_args")(cli_arg_list);
    a.script_arguments = mod.get("combine_cli_args_and_script_arguments")(parsed, a.script_arguments);
    py::object argument_string = mod.get("generate_argument_string")(a.script_arguments);
    // The final order is the generated arguments, then the manifest's verbatim tokens, the
    // profile's, and last those after "--". The call extends the token list in `a`, so a second
    // call with the same object would repeat them.
    if (py::len(a.cli_arg_append) > 0)
        argument_string = argument_string + py::str(" ") + py::str(" ").attr("join")(a.cli_arg_append);
    return argument_string;
}

// The export lines name the variables unquoted: a name must be a shell identifier.
void check_environment_names(py::handle environment) {
    // fullmatch must cover the whole name, so "A-B", "1X", an empty name and one ending in a
    // newline are all refused. A name that is not a string is refused before the pattern sees it.
    py::object identifier = kc::import("re", "compile")("[A-Za-z_][A-Za-z0-9_]*");
    for (py::handle item : environment.attr("items")()) {
        py::object name = item[py::int_(0)];
        if (py::isinstance<py::str>(name) && !identifier.attr("fullmatch")(name).is_none()) continue;
        kc::raise(PyExc_ValueError,
                  py::str("Environment variable name {!r} is not a shell identifier").format(name));
    }
}

py::object source_lines(py::handle sources) {
    py::list lines;
    for (py::handle source : sources) lines.append(format("source {}", source));
    return py::str("\n").attr("join")(lines);
}

// The double quotes keep a value with blanks, such as "/a/lib /b/lib", in one piece, while bash
// still expands a variable reference in it when the script runs.
py::object export_lines(py::handle environment) {
    py::list lines;
    for (py::handle item : environment.attr("items")())
        lines.append(py::str("export {}=\"{}\"").format(item[py::int_(0)], item[py::int_(1)]));
    return py::str("\n").attr("join")(lines);
}

py::object save_json(py::handle file_path, py::handle json_obj) {
    // The text is built before the file is opened, so a value that JSON cannot hold raises without
    // touching an existing file.
    py::object file_contents = mod.get("json").attr("dumps")(json_obj);
    log.info(format("Saving the json file in the path {}", file_path));
    kc::write_text(file_path, file_contents);
    log.info(py::str("Showing the json file contents \n"));
    return file_contents;
}

// Writes the job script into a new temporary directory, runs it, and removes
// the directory however the run ends.
py::object run_script(py::handle script_file, py::handle jobpath, py::handle script_contents) {
    // The job script lives only as long as this call, so run_job has to be finished with the file
    // when it returns. For a script "suite.py" the job file is "suite.sh" in the new directory.
    py::object tempdir = mod.get("tempfile").attr("TemporaryDirectory")();
    py::object result;
    kc::try_finally(
        [&] {
            py::object jobfile = mod.get("os").attr("path").attr("join")(
                tempdir.attr("name"), kc::percent("%s.sh", py::make_tuple(path(script_file).attr("stem"))));
            log.debug(format("Saving job file {}", jobfile));
            // An undecodable byte of a token, a path or a value goes to bash as it came.
            kc::write_text(jobfile, script_contents, "surrogateescape");
            log.debug(script_contents);
            log.debug(format("Executing job {}", jobfile));
            result = mod.get("_korvel").attr("run_job")(jobfile, jobpath);
        },
        [&] { tempdir.attr("cleanup")(); });
    return result;
}

py::object main(py::object profile, py::object manifest, py::object manifest_file, py::object cli_args) {
    py::object runtime = choose_runtime(profile, manifest);
    if (kc::truth(get(runtime, "ixia"))) runtime = mod.get("update_runtime_ixia")(runtime);
    py::object script_type = get(manifest, "type");
    // The default is looked up even when the manifest has its own command, so SCRIPT_DEFAULTS must
    // always hold "command". The command enters the script unquoted: bash splits "kovra run job"
    // into a program and two arguments.
    py::object command = get(manifest, "command", mod.get("SCRIPT_DEFAULTS")["command"]);
    ScriptPaths paths = script_paths(manifest, manifest_file);
    Arguments arguments = manifest_arguments(profile, manifest);
    py::object argument_string = add_command_line(arguments, cli_args);

    log.debug(format("Script: {}", paths.script_file_name));
    log.debug(format("Path: {}", paths.jobpath));
    log.debug(format("Type: {}", script_type));
    log.debug(format("Runtime: {}", runtime));
    log.debug(format("Arguments: {}", arguments.script_arguments));
    log.debug(format("CLI arguments: {}", argument_string));
    log.debug(format("Profile: {}", profile));

    py::object environment = runtime.attr("environment");
    // Runs after the Ixia step, so the variables added there are checked too, and before either a
    // script or a JSON file is written.
    check_environment_names(environment);
    py::object environment_sources = source_lines(runtime.attr("source"));
    py::object environment_vars = export_lines(environment);
    // The JSON form carries the names and raw values as a plain dict, not the export lines, so no
    // shell has expanded anything in them.
    py::dict environment_vars_dict(environment.attr("items")());
    // Both templates take these same fields, so the command in the JSON description matches the
    // one in the script.
    py::object fields = py::dict("command"_a = command, "script_file"_a = paths.script_file_name,
                                 "script_arguments"_a = argument_string);
    py::object script_contents = py::str(SCRIPT_TEMPLATE)
                                     .attr("format")(**fields, "environment_sources"_a = environment_sources,
                                                     "environment_vars"_a = environment_vars);

    // A path here selects the description instead of a run: the JSON is saved, nothing is
    // executed, and main returns the JSON text where it would otherwise return the result of
    // run_job.
    py::object file_path = get(manifest, "SAVE_JOB_JSON");
    if (!kc::truth(file_path))
        log.info(py::str("Executing: {} {} {}").format(command, paths.script_file_name, argument_string));
    if (kc::truth(file_path)) {
        // The keys appear in the JSON in the order in which they are set below.
        py::object json_obj = mod.get("OrderedDict")();
        json_obj["set_env"] = "set -e";
        json_obj["environment_sources"] = environment_sources;
        json_obj["environment_vars"] = environment_vars_dict;
        json_obj["command"] = py::str(COMMAND_TEMPLATE).attr("format")(**fields);
        json_obj["job_path"] = paths.jobpath;
        return save_json(file_path, json_obj);
    }
    return run_script(paths.script_file, paths.jobpath, script_contents);
}

}  // namespace

PYBIND11_MODULE(quarn, m) {
    m.doc() = DOC;
    mod.init(m);
    m.attr("SCRIPT_DEFAULTS") = py::dict("command"_a = "kovra run job");
    kc::def(m, "update_runtime_ixia", &update_runtime_ixia, py::arg("runtime"));
    kc::def(m, "main", &main, py::arg("profile"), py::arg("manifest"), py::arg("manifest_file"),
            py::arg("cli_args"));
}
