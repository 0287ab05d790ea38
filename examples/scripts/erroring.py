"""A test script whose test section raises an error."""
import logging

from kovra.zelnic import Testcase

log = logging.getLogger(__name__)


def common_setup(section):
    log.info("setting up")


class tc_config(Testcase):
    def test_parse(self, section):
        config = {"hostname": "r1"}
        log.info("looking up the domain of %s", config["hostname"])
        return config["domain"]
