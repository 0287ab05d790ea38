import time


def common_setup():
    time.sleep(60)
