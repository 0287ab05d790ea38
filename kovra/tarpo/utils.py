"""Runner functions (stand-in): `filter_exception`, `get_request_id`, `get_suite_id`,
`makedirs`, `download_file_contents`."""
import os
import traceback
import urllib.parse

from kovra.configuration import configuration

__all__ = ["filter_exception", "get_request_id", "get_suite_id", "makedirs",
           "download_file_contents", "DownloadError", "DOWNLOAD_TIMEOUT", "DOWNLOAD_LIMIT"]

DOWNLOAD_TIMEOUT = 30                 # seconds
DOWNLOAD_LIMIT = 64 * 1024 * 1024     # bytes


class DownloadError(Exception):
    """A download failed; the text holds only the sanitised address and the reason."""


def filter_exception(type, value, tb):
    return "".join(traceback.format_exception(type, value, tb))


def get_request_id():
    return os.environ.get("KOVRA_REQUEST_ID"), os.environ.get("KOVRA_REQUEST_BACKEND")


def get_suite_id(jobfile=None, runtime=None):
    return configuration.get("tarpo.suite_id")


def makedirs(path, *more):
    path = os.path.join(path, *more)
    os.makedirs(path, exist_ok=True)
    return path


def _sanitise(parts):
    """scheme://host[:port]/path: no user part, no query, no fragment."""
    host = parts.hostname or ""
    if ":" in host:
        host = "[%s]" % host
    try:
        port = parts.port
    except ValueError:
        port = None
    netloc = host if port is None else "%s:%d" % (host, port)
    return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, "", ""))


def download_file_contents(*, url, filename, auth_token=None):
    """Fetch an http(s) address into `filename`; True when bytes were written."""
    # imported here: every task process is forked from the runner, which stays small
    import ssl
    import urllib.error
    import urllib.request
    try:
        parts = urllib.parse.urlsplit(str(url))
        safe = _sanitise(parts)
    except ValueError:
        raise DownloadError("download failed: malformed address") from None
    if parts.username is not None or parts.password is not None:
        if not auth_token:
            raise ValueError("refusing to use credentials in the address %s; "
                             "give an auth token instead" % safe)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise DownloadError("download of %s failed: only http and https addresses are "
                            "supported" % safe)
    # the user part is never used: the request goes to the address without it
    target = urllib.parse.urlunsplit((parts.scheme, parts.netloc.rpartition("@")[2],
                                      parts.path, parts.query, ""))
    request = urllib.request.Request(target)
    if auth_token:
        request.add_unredirected_header("Authorization", "Bearer %s" % auth_token)
    try:
        with urllib.request.urlopen(request, timeout=DOWNLOAD_TIMEOUT,
                                    context=ssl.create_default_context()) as response:
            data = response.read(DOWNLOAD_LIMIT + 1)
        if len(data) > DOWNLOAD_LIMIT:
            raise DownloadError("download of %s failed: larger than %d bytes"
                                % (safe, DOWNLOAD_LIMIT))
        with open(filename, "wb") as stream:
            stream.write(data)
    except DownloadError:
        raise
    except urllib.error.HTTPError as exc:
        reason = "HTTP %s %s" % (exc.code, exc.reason)
        exc.close()
        raise DownloadError("download of %s failed: %s" % (safe, reason)) from None
    except urllib.error.URLError as exc:
        reason = exc.reason
        text = getattr(reason, "strerror", None) or str(reason)
        raise DownloadError("download of %s failed: %s" % (safe, text)) from None
    except Exception as exc:
        raise DownloadError("download of %s failed: %s" % (safe, type(exc).__name__)) \
            from None
    return len(data) > 0
