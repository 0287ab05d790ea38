"""The manifest runner and its argument functions (stand-in).

`kovra run manifest [--profile NAME] MANIFEST [TOKENS...]` loads a manifest, picks one of its
profiles and hands both, with the tokens, to the launcher `main` of `kovra.tarpo.manifest.quarn`.
Nothing of `kovra.tarpo` is imported here at module level: the launcher imports this module.
"""
import os
import re
import shlex
import signal
import sys
from collections.abc import Mapping

import yaml

__all__ = ["normalize_arguments", "parse_cli_args", "combine_cli_args_and_script_arguments",
           "generate_argument_string", "load_manifest", "run_manifest"]

PROG = "kovra run manifest"
DEFAULT_PROFILE = "default"
# An argument name goes into the job script unquoted, so it may hold no shell text.
_ARGUMENT_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_.-]*$")


def normalize_arguments(arguments):
    """(named arguments, verbatim tokens) of a manifest's or profile's "arguments"."""
    if arguments is None:
        return {}, []
    if isinstance(arguments, Mapping):
        return dict(arguments), []
    if isinstance(arguments, (list, tuple)):
        return {}, [str(token) for token in arguments]
    if isinstance(arguments, str):
        return {}, shlex.split(arguments)
    raise TypeError("arguments must be a mapping, a list or a text, not %s"
                    % type(arguments).__name__)


def _is_option(token):
    return token.startswith("-") and token.strip("-") != ""


def parse_cli_args(tokens):
    """Named arguments of command-line tokens: "--name value", "--name=value", "-name value";
    a name without a value is True; a repeated name collects a list."""
    parsed = {}
    tokens = list(tokens)
    position = 0
    while position < len(tokens):
        token = tokens[position]
        position += 1
        if not _is_option(token):
            raise ValueError("unexpected argument %r: a value needs an option name before it"
                             % token)
        name, equals, value = token.lstrip("-").partition("=")
        if not equals:
            if position < len(tokens) and not _is_option(tokens[position]):
                value = tokens[position]
                position += 1
            else:
                value = True
        if name in parsed:
            earlier = parsed[name]
            parsed[name] = (earlier if isinstance(earlier, list) else [earlier]) + [value]
        else:
            parsed[name] = value
    return parsed


def combine_cli_args_and_script_arguments(cli_args, script_arguments):
    """The script arguments updated with the command line's: the command line wins."""
    combined = dict(script_arguments)
    combined.update(cli_args)
    return combined


def _option_words(name, value):
    if value is True:
        return ["--%s" % name]
    if value is False or value is None:
        return []
    if isinstance(value, (list, tuple)):
        return [word for item in value for word in _option_words(name, item)]
    return ["--%s" % name, shlex.quote(str(value))]


def generate_argument_string(arguments):
    """One "--name value" per entry, in order; values quoted for the shell."""
    words = []
    for name, value in arguments.items():
        if not _ARGUMENT_NAME.match(str(name)):
            raise ValueError("invalid argument name %r" % (name,))
        words.extend(_option_words(name, value))
    return " ".join(words)


def load_manifest(path):
    """The manifest of a YAML file: a mapping."""
    with open(path, encoding="utf-8") as stream:
        manifest = yaml.safe_load(stream)
    if not isinstance(manifest, Mapping):
        raise ValueError("%s: a manifest must be a mapping" % path)
    return manifest


def _usage_error(message):
    from kovra.utils.parser import Parser
    parser = Parser(prog=PROG, usage="%(prog)s [--profile NAME] MANIFEST [TOKENS...]")
    parser.error(message)


USAGE = """usage: kovra run manifest [--profile NAME] MANIFEST [TOKENS...]

Runs the job of MANIFEST with one of its profiles (default "%s"); TOKENS go to the job's
script ("--" and what follows passed on as they are).
""" % DEFAULT_PROFILE


def _split_words(argv):
    """(profile name or None, manifest path, tokens): options only before the manifest."""
    profile = None
    position = 0
    while position < len(argv):
        word = argv[position]
        if word in ("-h", "--help"):
            sys.stdout.write(USAGE)
            raise SystemExit(0)
        if word == "--profile":
            if position + 1 >= len(argv):
                _usage_error("argument --profile: expected one argument")
            profile = argv[position + 1]
            position += 2
        elif word.startswith("--profile="):
            profile = word.partition("=")[2]
            position += 1
        elif word == "--":
            position += 1
            break
        elif word.startswith("-") and word != "-":
            _usage_error("unrecognized arguments: %s" % word)
        else:
            break
    if position >= len(argv):
        _usage_error("the following arguments are required: MANIFEST")
    return profile, argv[position], list(argv[position + 1:])


def _pick_profile(manifest, name):
    profiles = manifest.get("profiles")
    if not profiles and name is None:
        return {}
    name = DEFAULT_PROFILE if name is None else name
    if not isinstance(profiles, Mapping) or name not in profiles:
        _usage_error("the manifest has no profile %r" % name)
    return profiles[name] or {}


def _exit_status(result):
    """A text (JSON mode) is printed; -N ends this process by signal N, as the job ended."""
    if isinstance(result, str):
        sys.stdout.write(result + "\n")
        return 0
    if result >= 0:
        return result
    signum = -result
    sys.stdout.flush()
    sys.stderr.flush()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    return 128 + signum


def run_manifest(argv):
    """`kovra run manifest [--profile NAME] MANIFEST [TOKENS...]`; returns the exit status."""
    profile_name, manifest_file, tokens = _split_words(list(argv))
    try:
        manifest = load_manifest(manifest_file)
    except (OSError, ValueError, yaml.YAMLError) as error:
        _usage_error("cannot load the manifest %s: %s" % (manifest_file, error))
    profile = _pick_profile(manifest, profile_name)
    from kovra.tarpo.manifest import quarn
    try:
        result = quarn.main(profile, manifest, manifest_file, tokens)
    except ValueError as error:
        # what the manifest or the tokens got wrong (a stray value, a bad name, an Ixia
        # version): a usage error, not a traceback
        _usage_error(str(error))
    return _exit_status(result)
