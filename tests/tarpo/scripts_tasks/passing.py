from kovra.zelnic import Testcase


class tc_pass(Testcase):
    def test_ok(self):
        assert True
