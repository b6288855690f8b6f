"""Shared helpers of the zprtrcparserlib tests: temporary TRC files and the demo model."""

import os
import shutil
import subprocess
import tempfile
import unittest

DEMO_DIR = os.environ.get("ZPR_TRC_DEMO_DIR", "")


class TempDirCase(unittest.TestCase):
    """A test case with a fresh directory for its files."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="trc_py_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text, data=None):
        """Writes a TRC file and, unless data is False, a map file for its symbols."""
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(text.encode("latin-1") if isinstance(text, str) else text)
        if data is not False:
            # A minimal memory map listing every symbol given (name -> address).
            stem = os.path.splitext(path)[0]
            with open(stem + ".map", "w") as f:
                f.write("Linker script and memory map\n\n")
                for symbol, address in (data or {"unused": 0x1000}).items():
                    f.write("                0x%016x                %s\n" % (address, symbol))
        return path


def demo_addresses():
    """The demo image's own report of its variables' addresses."""
    image = os.path.join(DEMO_DIR, "demo_model")
    out = subprocess.run([image], check=True, capture_output=True, text=True).stdout
    return {name: int(addr, 16) for name, addr in (line.split() for line in out.splitlines())}


def demo_copy(test_dir):
    """Copies the demo's TRC and map file into test_dir; returns the TRC path."""
    for name in ("demo_model.trc", "demo_model.map"):
        shutil.copy(os.path.join(DEMO_DIR, name), test_dir)
    return os.path.join(test_dir, "demo_model.trc")


def walk(node):
    """All elements below node as (group path, element) pairs, depth first."""
    stack = [((), node)]
    while stack:
        path, n = stack.pop()
        here = path if not _has_name(n) else path + (n.GroupName,)
        for i in range(n.NumberOfElements):
            yield here, n.Element(i)
        for i in reversed(range(n.NumberOfChildNodes)):
            stack.append((here, n.ChildNode(i)))


def _has_name(node):
    try:
        node.GroupName
        return True
    except Exception:
        return False
