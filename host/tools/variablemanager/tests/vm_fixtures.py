"""Shared by the variable manager's tests: the program as the server runs it, temporary
descriptions with their map files, the demo model and a description of every mapping."""

import os
import shutil
import subprocess
import tempfile
import unittest

PROGRAM = os.environ.get("ZPR_VARIABLEMANAGER", "")
DEMO_DIR = os.environ.get("ZPR_TRC_DEMO_DIR", "")


def run(*args):
    """The program with an argument vector (no shell): (status, stdout, stderr)."""
    res = subprocess.run([PROGRAM, *args], capture_output=True, text=True, timeout=60)
    return res.returncode, res.stdout, res.stderr


def write_map(path, symbols):
    """A linker map listing each symbol (name -> address)."""
    with open(path, "w") as f:
        f.write("Linker script and memory map\n\n")
        for name, address in symbols.items():
            f.write("                0x%016x                %s\n" % (address, name))


class TempDirCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vm_test_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write_trc(self, name, text, symbols=None):
        """A description and, unless symbols is False, the map file beside it."""
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text.encode("latin-1") if isinstance(text, str) else text)
        if symbols is not False:
            write_map(os.path.splitext(path)[0] + ".map", symbols or {"unused": 0x1000})
        return path


def demo_addresses():
    """The demo image's own report of its variables' addresses."""
    out = subprocess.run([os.path.join(DEMO_DIR, "demo_model")], check=True, capture_output=True,
                         text=True).stdout
    return {name: int(addr, 16) for name, addr in (line.split() for line in out.splitlines())}


def demo_copy(test_dir, with_map=True):
    names = ("demo_model.trc", "demo_model.map") if with_map else ("demo_model.trc",)
    for name in names:
        shutil.copy(os.path.join(DEMO_DIR, name), test_dir)
    return os.path.join(test_dir, "demo_model.trc")


# What the demo description declares, by board path: (symbol, type code, cell offset, flags).
def demo_table():
    t = {
        "Model Root/Outputs/Sine": ("DemoModel_B_Sine", 4, 0, 0x80000),
        "Model Root/DemoModel_Mode": ("DemoModel_Mode", 14, 0, 0),
        "Model Root/DemoModel_Counter": ("DemoModel_Counter", 6, 0, 0),
        "Model Root/DemoModel_InputPtr": ("DemoModel_InputPtr", 5, 0, 0x10),
        "Model Root/DemoModel_Time": ("DemoModel_Time", 4, 0, 0x40001),
    }
    for i in range(4):
        t["Model Root/Parameters/Gain[%d]" % i] = ("DemoModel_P_Gain", 2, 4 * i, 0x4)
    for i in range(15):
        t["Model Root/Parameters/DemoModel_P_Table[%d]" % i] = ("DemoModel_P_Table", 10, 2 * i, 0x4)
    return t


# A description with every kind of element the conversion distinguishes. Whole arrays of a
# user type become array nodes; cells of index lists stay single elements.
ARRAYS_TRC = (
    "-- every mapping of the variable manager\n"
    "_integer_type (16)\n"
    "sampling_period 0.005\n"
    "typedef M col FLT(64,IEEE) [3][4]\n"
    "typedef R FLT(64,IEEE) [2][3]\n"
    "typedef V UINT(16) [5]\n"
    "typedef T3 INT(8) [2][2][2]\n"
    "GROUP g\n"
    "  m M\n"
    "  mc [0..2][0..3] M\n"
    "  r R\n"
    "  v V\n"
    "  t3 T3\n"
    "  i16 INT\n"
    "  u64 UINT(64)\n"
    "  f FLT\n"
    "  pf FLT(32,IEEE)*\n"
    "  high UINT(32)\n"
    "  cells [2..3] INT(8)\n"
    "  temp FLT(32,IEEE)\n"
    "  {\n"
    "    alias: \"Temp\xe9rature\"\n"
    "    flags: READONLY | PARAM\n"
    "  }\n"
    "  renamed FLT\n"
    "  \"Speed\" RENAMES renamed\n"
    "ENDGROUP\n"
    "GROUP \"a//b\"\n"
    "  c INT(32)\n"
    "ENDGROUP\n"
    "GROUP X\n"
    "  y INT(32)\n"
    "ENDGROUP\n"
    "X INT(32)\n"
    "GROUP Empty\n"
    "ENDGROUP\n"
)

ARRAYS_SYMBOLS = {
    "m": 0x00401000, "mc": 0x00401100, "r": 0x00401200, "v": 0x00401300, "t3": 0x00401340,
    "i16": 0x00401400, "u64": 0x00401408, "f": 0x00401410, "pf": 0x00401418,
    "high": 0x80001000, "cells": 0x00401420, "temp": 0x00401430, "renamed": 0x00401440,
    "c": 0x00401450, "y": 0x00401460, "X": 0x00401470,
}
