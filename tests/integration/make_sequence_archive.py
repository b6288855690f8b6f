#!/usr/bin/python3.11
"""Builds a sequence archive of one module, padded with a stored member to an exact size:
    make_sequence_archive.py BUILDER OUT.bcg SOURCE.py [SIZE]
A SOURCE that is an archive (.bcg) gives its members as they are, so that a library of
varying size can be brought to a fixed one."""
import importlib.util
import os
import sys
import zipfile

builder_path, out, source = sys.argv[1:4]
size = int(sys.argv[4]) if len(sys.argv) > 4 else 0
spec = importlib.util.spec_from_file_location("zpr_archive_builder", builder_path)
builder = importlib.util.module_from_spec(spec)
spec.loader.exec_module(builder)

if source.endswith(".bcg"):
    with zipfile.ZipFile(source) as z:
        members = {n: z.read(n) for n in z.namelist()}
else:
    name = os.path.basename(source)[:-3]
    with open(source, "rb") as f:
        members = {name + ".pyc": builder.compile_pyc(f.read(), name + ".py")}
if size:
    members["padding.bin"] = b""
    builder.write_archive(out, members)
    bare = os.path.getsize(out)
    if bare > size:
        sys.exit("make_sequence_archive: %s is %d bytes without padding" % (out, bare))
    members["padding.bin"] = b"\x5a" * (size - bare)
builder.write_archive(out, members)
if size and os.path.getsize(out) != size:
    sys.exit("make_sequence_archive: %s came out at %d bytes" % (out, os.path.getsize(out)))
