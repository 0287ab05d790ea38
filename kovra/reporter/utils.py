"""Job-file helpers of the report service: a content hash and version-control facts."""

import hashlib
import os
import re
import subprocess

__all__ = ["source_hash", "get_git_info"]

GIT_TIMEOUT = 5


def source_hash(path):
    """SHA-256 of the file's bytes, as hex text."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def _strip_user(url):
    """The remote address without a user part ("https://u:tok@host/x" -> "https://host/x")."""
    scheme = re.match(r"^[A-Za-z][A-Za-z0-9+.-]*://", url)
    if scheme:
        rest = url[scheme.end():]
        host, sep, tail = rest.partition("/")
        return scheme.group(0) + host.rpartition("@")[2] + sep + tail
    # scp-like "user@host:path"
    return re.sub(r"^[^@/:]+@(?=[^:/]+:)", "", url)


def get_git_info(path, hash):
    """Commit, branch, path in the repository, remote and `hash` of a file; None on any failure."""
    directory = os.path.dirname(os.path.abspath(path))
    env = dict(os.environ, GIT_TERMINAL_PROMPT="0")

    def git(*args, check=True):
        done = subprocess.run(["git", *args], cwd=directory, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=GIT_TIMEOUT)
        if check and done.returncode != 0:
            raise subprocess.CalledProcessError(done.returncode, args)
        return done.stdout.strip()

    try:
        commit = git("rev-parse", "HEAD")
        branch = git("rev-parse", "--abbrev-ref", "HEAD")
        top = git("rev-parse", "--show-toplevel")
        # a repository without a remote is still a repository
        remote = git("config", "--get", "remote.origin.url", check=False)
    except (OSError, subprocess.SubprocessError, ValueError):
        return None
    return {"commit": commit, "branch": branch,
            "path": os.path.relpath(os.path.realpath(path), os.path.realpath(top)),
            "remote": _strip_user(remote) if remote else None, "hash": hash}
