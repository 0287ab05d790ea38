"""Ids of retried test cases: attempt k of test case <id> is reported as "<id>.retry-k"."""
__all__ = ["RETRY_PATTERN", "retry_id"]

RETRY_PATTERN = r"\.retry-\d+"


def retry_id(uid, attempt):
    return "%s.retry-%d" % (uid, attempt)
