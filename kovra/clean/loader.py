"""Clean-file loader (stand-in): `PurvoFileLoader`."""
import os
import tempfile

import yaml

from kovra.utils.dicts import recursive_update

__all__ = ["PurvoFileLoader"]


def read_clean_file(source):
    """The mapping of one clean file: a local path, or an "http" address fetched into
    a temporary file that is removed afterwards."""
    text = str(source)
    if not text.startswith("http"):
        return _read_mapping(source)
    from kovra.tarpo.utils import download_file_contents
    fd, path = tempfile.mkstemp(suffix=".yaml")
    os.close(fd)
    try:
        download_file_contents(url=text, filename=path)
        return _read_mapping(path, shown=text)
    finally:
        os.unlink(path)


def _read_mapping(path, shown=None):
    with open(path, encoding="utf-8") as stream:
        content = yaml.safe_load(stream)
    if content is None:
        return {}
    if not isinstance(content, dict):
        raise ValueError("the clean file %s does not hold a mapping"
                         % (shown or os.fspath(path)))
    return content


class PurvoFileLoader:
    def __init__(self, testbed=None, logical_testbed_file=None, invoke_clean=False,
                 jit_clean_file=None):
        self.testbed = testbed
        self.logical_testbed_file = logical_testbed_file
        self.invoke_clean = invoke_clean
        self.jit_clean_file = jit_clean_file

    def load(self, *files, image_sets=None, clean_separator=None, clean_template_action=None):
        """A new mapping: the files deep-merged in order (later wins), then the
        just-in-time file when it exists, then the image sets under "images". Without
        files it starts as a clean file that defines no cleaner and no device."""
        config = {} if files else {"cleaners": {}, "devices": {}}
        for source in files:
            config = recursive_update(config, read_clean_file(source))
        jit = self.jit_clean_file
        if jit and os.path.isfile(jit):
            config = recursive_update(config, read_clean_file(jit))
        if image_sets:
            config = recursive_update(config, {"images": image_sets})
        return config
