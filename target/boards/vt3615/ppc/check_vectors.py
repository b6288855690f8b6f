"""Checks the VT3615 vector area of a linked PowerPC image through objdump: the header,
the 0xFF fill, the vector stubs and their branch targets, the run-in words to the
start-up and the zeros everywhere else. Usage: check_vectors.py objdump image"""
import re
import subprocess
import sys

objdump, image = sys.argv[1], sys.argv[2]


def run(*args):
    return subprocess.run([objdump, *args, image], check=True, capture_output=True, text=True).stdout


data = bytearray()
for line in run("-s", "-j", ".vectors").splitlines():
    m = re.match(r"^ ([0-9a-f]{4,8}) ((?:[0-9a-f]{2,8} ?){1,4})", line)
    if m:
        assert int(m.group(1), 16) == len(data), line
        data += bytes.fromhex(m.group(2).replace(" ", ""))
symbols = {}
for line in run("-t").splitlines():
    f = line.split()
    if len(f) >= 2 and re.fullmatch(r"[0-9a-f]{8}", f[0]):
        symbols[f[-1]] = int(f[0], 16)

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def word(a):
    return int.from_bytes(data[a:a + 4], "big")


def branch_target(a):
    w = word(a)
    if w >> 26 != 18:
        return None
    off = w & 0x03FFFFFC
    if off & 0x02000000:
        off -= 0x04000000
    return (0 if w & 2 else a) + off


check(len(data) >= 0x3000, "the vector area reaches 0x3000")
check(symbols.get("_vt3615_reset") == 0x3000, "_vt3615_reset at 0x3000")
check(data[0:4] == b"Appl", "header word 'Appl'")
check(word(4) == 0x0208000F, "library version word 0x0208000F")
check(data[8:0x14] == bytes(12), "three zero words at 0x8")
check(data[0x14:0x100] == b"\xff" * 0xEC, "0xFF from 0x14 to 0xFF")

used = set()
stubs = {0x200: 0x200, 0x300: 0x300, 0x400: 0x400, 0x600: 0x600, 0x800: 0x800, 0x1300: 0x1300}
for at, code in stubs.items():
    check(word(at) == 0x7C7343A6, f"{at:#x}: r3 saved in SPRG3")
    check(word(at + 4) == 0x38600000 | code, f"{at:#x}: r3 = {code:#x}")
    check(branch_target(at + 8) == symbols.get("vt3615_exception_handler"), f"{at:#x}: to the exception handler")
    used |= {at, at + 4, at + 8}
entries = {0x500: "vt3615_external_entry", 0x700: "vt3615_program_entry", 0x900: "vt3615_decrementer_entry",
           0xC00: "vt3615_syscall_entry", 0xF00: "vt3615_pm_entry_asm", 0x1700: "vt3615_thermal_entry"}
for at, name in entries.items():
    check(branch_target(at) == symbols.get(name), f"{at:#x}: branch to {name}")
    used.add(at)
reset = 0x100
while word(reset) != 0 and reset < 0x200:
    used.add(reset)
    reset += 4
check(branch_target(reset - 4) == 0x3000, "the reset vector ends in a branch to 0x3000")
for a in range(0x100, 0x1760, 4):
    if a not in used and word(a) != 0:
        check(False, f"{a:#x} is not zero")
check(all(word(a) == 0x48000004 for a in range(0x1760, 0x3000, 4)), "0x1760-0x2FFF: each a branch to the next word")

for f in failures:
    print("FAIL:", f)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
