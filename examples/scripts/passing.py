"""A test script whose sections all pass."""
import logging

from kovra.zelnic import Testcase

log = logging.getLogger(__name__)


def common_setup(section, testbed):
    log.info("testbed: %s", testbed.name if testbed else "none given")


class tc_ping(Testcase):
    def setup(self, section):
        self.hosts = ["r1", "r2"]

    def test_reach(self, section):
        for host in self.hosts:
            log.info("%s answers", host)
        assert len(self.hosts) == 2

    def test_counters(self, section):
        section.add_extra(swversion="17.3.1")


def common_cleanup(section):
    log.info("nothing to clean")
