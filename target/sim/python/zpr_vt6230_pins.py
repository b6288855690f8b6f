"""The pins of a simulated VT6230 board, for host programs that stand at its connectors.

A running board names the pins page of each of its VT6230s in its directory entry (line
"vt6230 <slot>=<object>@<offset>": a page of the board's memory object); Pins(where) maps
it and marks it in use, so that the board takes its inputs from it until close().
Inputs are written, outputs read, as the fields of target/sim/abi/zpr_vt6230_pins_abi.h.
step() asks a HIL image for one model step after advancing its stepped clock and waits
until the image has run it.
"""
import ctypes
import mmap
import os
import time

MAGIC = 0x4E495036
SIZE = 4096


class _Page(ctypes.Structure):
    _fields_ = [
        ("magic", ctypes.c_uint32), ("size", ctypes.c_uint32),
        ("step_request", ctypes.c_uint32), ("step_done", ctypes.c_uint32),
        ("step_ns", ctypes.c_uint64),
        ("adc", ctypes.c_uint32 * 16), ("bits_in", ctypes.c_uint32), ("pad0", ctypes.c_uint32),
        ("in_period", ctypes.c_double * 8), ("in_duty", ctypes.c_double * 8),
        ("in_frequency", ctypes.c_double * 8),
        ("dac", ctypes.c_uint32 * 12), ("resistance", ctypes.c_uint32 * 6),
        ("threshold", ctypes.c_uint32), ("bits_out", ctypes.c_uint32),
        ("timing_out", ctypes.c_uint32 * 6),
        ("out_period", ctypes.c_double * 6), ("out_duty", ctypes.c_double * 6),
        ("out_frequency", ctypes.c_double * 6),
        ("apu_step", ctypes.c_uint32), ("crank", ctypes.c_int32), ("cam1", ctypes.c_int32),
        ("cam2", ctypes.c_int32), ("windows", ctypes.c_uint32), ("positions", ctypes.c_uint32),
        ("ign_script", (ctypes.c_uint32 * 8) * 8), ("inj_script", (ctypes.c_uint32 * 8) * 8),
        ("capture_count", ctypes.c_int32), ("pad1", ctypes.c_uint32),
        ("capture_start", ctypes.c_double * 8), ("capture_end", ctypes.c_double * 8),
        ("aux2_count", ctypes.c_int32), ("pad2", ctypes.c_uint32),
        ("aux2_start", ctypes.c_double * 8), ("aux2_end", ctypes.c_double * 8),
        ("in_use", ctypes.c_uint32), ("pad3", ctypes.c_uint32),
    ]


EDGE = 0x80000000
EDGE_START = 0x40000000
EDGE_TIME = 0x20000000
EDGE_US = 0x1FFFFFFF


def edge(step, start):
    """A script entry: a pulse start (or end) when the angle unit reaches step."""
    return EDGE | (EDGE_START if start else 0) | (step & 0x1FFF)


def time_edge(microseconds, start):
    """A script entry: a pulse start (or end) that many microseconds after the script's
    previous edge (after the cycle's start for the first entry)."""
    if not 0 <= microseconds <= EDGE_US:
        raise ValueError("time edge out of range: %r us" % microseconds)
    return EDGE | EDGE_TIME | (EDGE_START if start else 0) | int(microseconds)


def from_directory_entry(path, slot):
    """The pins object that a board's directory entry names for a slot, or None."""
    key = "vt6230 %d=" % slot
    with open(path) as f:
        for line in f:
            if line.startswith(key):
                return line[len(key):].strip()
    return None


class Pins:
    def __init__(self, where):
        name, _, offset = where.partition("@")
        fd = os.open("/dev/shm/" + name.lstrip("/"), os.O_RDWR)
        try:
            self._map = mmap.mmap(fd, SIZE, offset=int(offset, 0) if offset else 0)
        finally:
            os.close(fd)
        self.page = _Page.from_buffer(self._map)
        if self.page.magic != MAGIC:
            raise ValueError("not a VT6230 pins page: %s" % where)
        self.page.in_use = 1

    def step(self, board_ns=0, timeout=20.0):
        """One model step of the image after board_ns of board time; False on a time-out."""
        p = self.page
        p.step_ns = board_ns
        want = (p.step_request + 1) & 0xFFFFFFFF
        p.step_request = want
        end = time.monotonic() + timeout
        while p.step_done != want:
            if time.monotonic() > end:
                return False
            time.sleep(0)
        return True

    def close(self):
        self.page.in_use = 0
        del self.page
        self._map.close()
