"""Writes a module's resource table as C++: generate_resources.py OUT (ID TYPE FILE)..."""
import sys


def main(argv):
    out, rest = argv[1], argv[2:]
    if len(rest) % 3:
        raise SystemExit("resources come as ID TYPE FILE")
    lines = ['#include "zpr/resources.hpp"', "namespace {"]
    rows = []
    for n in range(0, len(rest), 3):
        rid, rtype, path = int(rest[n], 0), rest[n + 1], rest[n + 2]
        with open(path, "rb") as f:
            data = f.read()
        body = ",".join(str(b) for b in data) or "0"
        lines.append(f"const unsigned char r{n}[] = {{{body}}};")
        wtype = rtype.replace("\\", "\\\\").replace('"', '\\"')
        rows.append(f'{{{rid}u, L"{wtype}", r{n}, {len(data)}u}}')
    lines.append("}  // namespace")
    rows.append("{0u, nullptr, nullptr, 0u}")
    lines.append('extern "C" __attribute__((visibility("default"))) const zpr_resource zpr_resource_table[] = {')
    lines.append(",\n".join(rows))
    lines.append("};")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


main(sys.argv)
