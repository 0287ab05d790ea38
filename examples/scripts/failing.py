"""A test script with one failing test section."""
import logging

from kovra.zelnic import Testcase

log = logging.getLogger(__name__)


class tc_mtu(Testcase):
    def test_default(self, section):
        assert 1500 == 1500

    def test_jumbo(self, section):
        mtu = 1500
        log.info("interface mtu is %d", mtu)
        assert mtu == 9000, "jumbo frames are not enabled"
