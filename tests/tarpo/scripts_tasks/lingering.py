import threading

# A non-daemon thread keeps the task process alive after the task finished.
_never = threading.Event()


def common_setup():
    threading.Thread(target=_never.wait, name="leaked").start()
