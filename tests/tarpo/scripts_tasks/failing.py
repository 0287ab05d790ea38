from kovra.zelnic import Testcase


class tc_fail(Testcase):
    def test_wrong(self):
        assert 1 == 2, "one is not two"
