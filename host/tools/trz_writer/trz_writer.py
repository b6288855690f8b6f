#!/usr/bin/python3.11
"""Writes TRZ images: the binary variable description that the board's variable manager
reads in place (header, sampling table, sorted node table, string table, array table).

  trz_writer.py write DESCRIPTION.json OUT.trz [--elf IMAGE | --symbols NM_OUTPUT]
      Builds the image described by DESCRIPTION (JSON, "-" for standard input; format in
      README.md beside this file). Addresses given as symbols are resolved from the board
      image IMAGE (its symbol table, through nm) or from a saved nm listing.
  trz_writer.py dump IMAGE.trz
      Prints the tree, the sampling periods and the array records of an image.

As a library: TrzImage builds an image from calls, from_description() from a parsed
description; both give the bytes with to_bytes(). The numbers of the format come from the
board's zprlib.variablemanager_const (load_constants), so writer and reader agree.
Output is deterministic: the same description gives the same bytes.
"""
import argparse
import importlib.util
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

if sys.version_info[:2] < (3, 11):
    sys.exit("trz_writer: needs Python 3.11, not %s" % sys.version.split()[0])

DEFAULT_CONSTANTS = os.path.normpath(os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
    "target", "engine", "zprlib", "variablemanager_const.py"))

CONSTANT_NAMES = ("ELEMENTS", "GROUPS", "FLAG_MASK", "NODE_TYPE_MASK", "GROUP_LENGTH_MASK",
                  "TRC_HEADER_SIZE", "TRC_INFO_SIZE", "MAGIC_NUMBER", "TRZ_VERSION")

# Value types by the names the board's messages use; a pointer to one is the code + 1.
DATA_TYPES = {"Float": 0, "Float32": 2, "Float64": 4, "integer": 6, "Int32": 6, "Int8": 8,
              "Int16": 10, "UInt8": 14, "UInt16": 16, "UInt32": 18}
TYPE_NAMES = {0: "Float", 2: "Float32", 4: "Float64", 6: "integer", 8: "Int8", 10: "Int16",
              14: "UInt8", 16: "UInt16", 18: "UInt32"}

COLUMN_MAJOR = 0x200000          # element flag: two-dimensional array stored by columns
NODE_RECORD = struct.Struct("<5I")
SAMPLING_RECORD = struct.Struct("<Iid")
LAST_VERSION_WITHOUT_SAMPLING = 0x01000001


class TrzError(Exception):
    """A description the writer cannot turn into an image (the text says why)."""


def load_constants(path=None):
    """The format's numbers from zprlib.variablemanager_const (a file path, default the
    board package in this tree) as a dict."""
    path = path or DEFAULT_CONSTANTS
    spec = importlib.util.spec_from_file_location("_trz_constants", path)
    if spec is None or spec.loader is None:
        raise TrzError("cannot load the TRZ constants from %s" % path)
    mod = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(mod)
    except OSError as e:
        raise TrzError("cannot load the TRZ constants from %s: %s" % (path, e)) from None
    missing = [n for n in CONSTANT_NAMES if not isinstance(getattr(mod, n, None), int)]
    if missing:
        raise TrzError("%s lacks the integer constants %s" % (path, ", ".join(missing)))
    return {n: getattr(mod, n) for n in CONSTANT_NAMES}


def parse_version(v):
    """a.b.c.d (text) or an integer, as the header's version word."""
    if isinstance(v, int) and not isinstance(v, bool):
        if not 0 <= v <= 0xFFFFFFFF:
            raise TrzError("version %#x does not fit a 32-bit word" % v)
        return v
    if isinstance(v, str):
        parts = v.split(".")
        if len(parts) == 4 and all(p.isdigit() and int(p) <= 255 for p in parts):
            a, b, c, d = (int(p) for p in parts)
            return (a << 24) | (b << 16) | (c << 8) | d
    raise TrzError("version must be 'a.b.c.d' with parts 0-255 or an integer, not %r" % (v,))


def version_text(word):
    return ".".join(str((word >> s) & 0xFF) for s in (24, 16, 8, 0))


def split_path(path):
    """Components of a variable path: split at single '/', "//" stands for a '/' inside a
    name (the board's lookup reads paths the same way). A list is taken as components."""
    if isinstance(path, (list, tuple)):
        parts = list(path)
        if not parts or not all(isinstance(p, str) for p in parts):
            raise TrzError("a path given as a list must hold names (strings): %r" % (path,))
    elif isinstance(path, str):
        parts, cur, i = [], [], 0
        while i < len(path):
            ch = path[i]
            if ch == "/":
                if i + 1 < len(path) and path[i + 1] == "/":
                    cur.append("/")
                    i += 2
                    continue
                parts.append("".join(cur))
                cur = []
            else:
                cur.append(ch)
            i += 1
        parts.append("".join(cur))
    else:
        raise TrzError("a path must be a string or a list of names, not %r" % (path,))
    for p in parts:
        if not p:
            raise TrzError("empty name in path %r" % (path,))
        if "\0" in p:
            raise TrzError("NUL character in a name of path %r" % (path,))
    return parts


def path_text(parts):
    """The path text the board looks parts up by: names joined by '/', a '/' inside a name
    doubled."""
    return "/".join(p.replace("/", "//") for p in parts)


def _reachable(parts, path):
    """Refuses components whose path text the board splits otherwise: a name starting with
    '/' below the root reads as the end of the group's name ("G" + "/x" and "G/" + "x" are
    both "G///x")."""
    text = path_text(parts)
    if split_path(text) != parts:
        raise TrzError("path %r cannot be looked up: the board reads its text %r as %r"
                       % (path, text, split_path(text)))


# The board reads "[%d,%d]" from the last '[' of a path's last component as an index
# (C's %d: blanks, a sign, digits; anything after the ']' is ignored).
_INDEX_SUFFIX = re.compile(r"\[[ \t\n\v\f\r]*[+-]?[0-9]+,[ \t\n\v\f\r]*[+-]?[0-9]+\]")


def reads_as_index(name):
    """Whether the board's lookup takes the end of this element name for an index."""
    at = name.rfind("[")
    return at >= 0 and _INDEX_SUFFIX.match(name, at) is not None


def encode_name(name):
    try:
        return name.encode("utf-8")
    except UnicodeEncodeError as e:
        raise TrzError("name %r cannot be written as UTF-8: %s" % (name, e)) from None


def data_type_code(type_, pointer=False):
    if isinstance(type_, bool):
        raise TrzError("data type must be a name or a code, not %r" % (type_,))
    if isinstance(type_, str):
        if type_ not in DATA_TYPES:
            raise TrzError("unknown data type %r (known: %s)" % (type_, ", ".join(DATA_TYPES)))
        return DATA_TYPES[type_] + (1 if pointer else 0)
    if isinstance(type_, int):
        if pointer:
            raise TrzError("'pointer' goes with a type name; code %d is written as it stands" % type_)
        return type_
    raise TrzError("data type must be a name or a code, not %r" % (type_,))


def _u32(value, what):
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 0xFFFFFFFF:
        raise TrzError("%s must be an integer from 0 to 0xFFFFFFFF, not %r" % (what, value))
    return value


class _Group:
    def __init__(self, name):
        self.name = name
        self.groups = {}
        self.elements = {}


class _Element:
    def __init__(self, name, code, address, offset, flags, array):
        self.name, self.code, self.address = name, code, address
        self.offset, self.flags, self.array = offset, flags, array


class TrzImage:
    """An image under construction. Names are str (written as UTF-8); paths as for
    split_path. Members are sorted when the image is written."""

    def __init__(self, version=None, root_name="", constants=None):
        self.k = constants or load_constants()
        self.version = parse_version(self.k["TRZ_VERSION"] if version is None else version)
        self.root = _Group(root_name)
        self.sampling = []

    def add_sampling_period(self, name, sampling_id, period):
        if not isinstance(name, str) or not name or "\0" in name:
            raise TrzError("sampling period name must be a non-empty string: %r" % (name,))
        if isinstance(sampling_id, bool) or not isinstance(sampling_id, int) \
                or not -2**31 <= sampling_id < 2**31:
            raise TrzError("sampling id must be a signed 32-bit integer: %r" % (sampling_id,))
        if isinstance(period, bool) or not isinstance(period, (int, float)):
            raise TrzError("sampling period must be a number of seconds: %r" % (period,))
        self.sampling.append((name, sampling_id, float(period)))

    def _group(self, parts, path):
        # A listing of a group that shares its name with an array element of the same
        # group finds the array and fails on the board: such a pair cannot be written.
        g = self.root
        for i, p in enumerate(parts):
            if p not in g.groups:
                e = g.elements.get(p)
                if e is not None and e.array is not None:
                    raise TrzError("group %r of %r has the name of an array element beside it: the board "
                                   "cannot list such a group" % (p, path))
                break
            g = g.groups[p]
        g = self.root
        for p in parts:
            nxt = g.groups.get(p)
            if nxt is None:
                nxt = g.groups[p] = _Group(p)
            g = nxt
        return g

    def add_group(self, path):
        """A group, with the groups above it; needed only for groups without members."""
        parts = split_path(path)
        _reachable(parts, path)
        self._group(parts, path)

    def add_variable(self, path, data_type, address, offset=0, flags=0, dimensions=None,
                     column_major=False, pointer=False):
        """An element at path. data_type: a name of DATA_TYPES (pointer=True for the
        pointer type) or a code. dimensions: [rows, columns] (or more) for an array."""
        parts = split_path(path)
        _reachable(parts, path)
        if reads_as_index(parts[-1]):
            raise TrzError("element name %r reads as an index on the board ([row,column] at its "
                           "end): it cannot be looked up" % (parts[-1],))
        code = data_type_code(data_type, pointer)
        if not 0 <= code < self.k["NODE_TYPE_MASK"]:
            raise TrzError("data type code %d of %r does not fit the node type" % (code, path))
        address = _u32(address, "address of %r" % (path,))
        offset = _u32(offset, "offset of %r" % (path,))
        flags = _u32(flags, "flags of %r" % (path,))
        array = None
        if dimensions is not None:
            if not isinstance(dimensions, (list, tuple)) or len(dimensions) < 2 or not all(
                    isinstance(d, int) and not isinstance(d, bool) and 1 <= d <= 0xFFFFFFFF
                    for d in dimensions):
                raise TrzError("dimensions of %r must be two or more sizes of 1 or more: %r"
                               % (path, dimensions))
            array = list(dimensions)
            if column_major:
                flags |= COLUMN_MAJOR
            # Without the flag the board's element formula is the vector's (row + column
            # - 2), under which cells of a matrix coincide: a matrix must say it is stored
            # by columns.
            if len(array) == 2 and min(array) > 1 and not flags & COLUMN_MAJOR:
                raise TrzError("matrix %r (%d x %d) must be stored by columns (column_major): the "
                               "board indexes a two-dimensional array without the flag as a vector"
                               % (path, array[0], array[1]))
        elif column_major:
            raise TrzError("column_major without dimensions for %r" % (path,))
        g = self._group(parts[:-1], path)
        name = parts[-1]
        if name in g.elements:
            raise TrzError("element %r is described twice" % (path,))
        if array is not None and name in g.groups:
            raise TrzError("array element %r has the name of a group beside it: the board could not "
                           "list that group" % (path,))
        g.elements[name] = _Element(name, code, address, offset, flags, array)

    def to_bytes(self):
        k = self.k
        info_size, header_size = k["TRC_INFO_SIZE"], k["TRC_HEADER_SIZE"]
        if info_size != NODE_RECORD.size or header_size < 24:
            raise TrzError("the constants describe a record of %d and a header of %d bytes; "
                           "this writer writes 20 and at least 24" % (info_size, header_size))
        old = self.version <= LAST_VERSION_WITHOUT_SAMPLING
        if old and self.sampling:
            raise TrzError("version %s has no sampling table (from 1.1.0.2 on)"
                           % version_text(self.version))

        strings = bytearray()
        string_at = {}

        def string(name):
            raw = encode_name(name)
            if raw not in string_at:
                string_at[raw] = len(strings)
                strings.extend(raw + b"\0")
            return string_at[raw]

        # Breadth first: the root, then each group's members as one run, sorted by the
        # bytes of their names, a group before an element of the same name.
        order = [self.root]
        runs = {}
        queue = [self.root]
        while queue:
            g = queue.pop(0)
            members = [(encode_name(n), 0, m) for n, m in g.groups.items()]
            members += [(encode_name(n), 1, m) for n, m in g.elements.items()]
            members.sort(key=lambda t: (t[0], t[1]))
            runs[id(g)] = (len(order), len(members))
            order.extend(m for _, _, m in members)
            queue.extend(m for _, kind, m in members if kind == 0)

        if len(order) > 1 and max(c for _, c in runs.values()) > k["GROUP_LENGTH_MASK"]:
            raise TrzError("a group has more members than GROUP_LENGTH_MASK allows")

        sampling_offset = header_size
        nodes_offset = sampling_offset + SAMPLING_RECORD.size * len(self.sampling)
        sampling_names = [string(n) for n, _, _ in self.sampling]
        names = [string(m.name) for m in order]
        strings_offset = nodes_offset + NODE_RECORD.size * len(order)
        while len(strings) % 4:
            strings.append(0)
        arrays_offset = strings_offset + len(strings)

        arrays = []
        nodes = bytearray()
        for m, name_offset in zip(order, names):
            if isinstance(m, _Group):
                first, count = runs[id(m)]
                value = nodes_offset + NODE_RECORD.size * first if count else 0
                nodes += NODE_RECORD.pack(name_offset, count, value, 0, 0)
                continue
            info = (m.code + 1) << 24
            if m.array is not None:
                index = len(arrays)
                if index > k["GROUP_LENGTH_MASK"]:
                    raise TrzError("too many arrays for GROUP_LENGTH_MASK")
                info |= (1 << 23) | index
                arrays.append(1 + 2 * len(m.array))
                arrays.append(len(m.array))
                for d in m.array:
                    arrays += [0, d - 1]
            nodes += NODE_RECORD.pack(name_offset, info, m.address, m.offset, m.flags)

        header = struct.pack("<II", k["MAGIC_NUMBER"], self.version)
        if old:
            header += struct.pack("<IIII", nodes_offset, strings_offset, arrays_offset, 0)
        else:
            header += struct.pack("<IIII", sampling_offset, nodes_offset, strings_offset,
                                  arrays_offset)
        header = header.ljust(header_size, b"\0")
        sampling = b"".join(SAMPLING_RECORD.pack(o, i, p)
                            for o, (_, i, p) in zip(sampling_names, self.sampling))
        image = header + sampling + bytes(nodes) + bytes(strings) + struct.pack(
            "<%dI" % len(arrays), *arrays)
        if len(image) > 0xFFFFFFFF:
            raise TrzError("the image exceeds 4 GiB")
        return image


def read_symbols(text):
    """Addresses by symbol name from nm output (BSD or POSIX format)."""
    symbols = {}
    for line in text.splitlines():
        f = line.split()
        if len(f) >= 3 and _is_hex(f[0]) and len(f[1]) == 1:      # BSD: addr type name
            symbols.setdefault(f[2], int(f[0], 16))
        elif len(f) >= 3 and len(f[1]) == 1 and _is_hex(f[2]):    # POSIX: name type addr [size]
            symbols.setdefault(f[0], int(f[2], 16))
    return symbols


def _is_hex(s):
    return all(c in "0123456789abcdefABCDEF" for c in s) and bool(s)


def symbols_of_elf(path):
    try:
        res = subprocess.run(["nm", "-P", "--defined-only", path], capture_output=True, text=True)
    except OSError as e:
        raise TrzError("cannot run nm: %s" % e) from None
    if res.returncode != 0:
        raise TrzError("nm %s: %s" % (path, res.stderr.strip()))
    return read_symbols(res.stdout)


def _address(value, symbols, path):
    if isinstance(value, str):
        try:
            return int(value, 0)
        except ValueError:
            raise TrzError("address of %r must be a number or {\"symbol\": name}: %r"
                           % (path, value)) from None
    if isinstance(value, dict):
        name = value.get("symbol")
        if not isinstance(name, str) or set(value) != {"symbol"}:
            raise TrzError("address of %r: expected {\"symbol\": name}, got %r" % (path, value))
        if symbols is None:
            raise TrzError("address of %r names symbol %r but no symbols were given (--elf or "
                           "--symbols)" % (path, name))
        if name not in symbols:
            raise TrzError("symbol %r (address of %r) is not in the image" % (name, path))
        return symbols[name]
    return value


_VARIABLE_KEYS = {"path", "type", "pointer", "address", "offset", "flags", "dimensions",
                  "column_major"}
_TOP_KEYS = {"version", "root", "sampling_periods", "groups", "variables", "comment"}


def from_description(desc, symbols=None, constants=None):
    """A TrzImage from a parsed description (see README.md)."""
    if not isinstance(desc, dict):
        raise TrzError("the description must be a JSON object")
    unknown = set(desc) - _TOP_KEYS
    if unknown:
        raise TrzError("unknown keys in the description: %s" % ", ".join(sorted(unknown)))
    img = TrzImage(desc.get("version"), desc.get("root", ""), constants)
    for s in desc.get("sampling_periods", []):
        if not isinstance(s, dict) or set(s) - {"name", "id", "period"}:
            raise TrzError("a sampling period is {\"name\", \"id\", \"period\"}: %r" % (s,))
        img.add_sampling_period(s.get("name"), s.get("id", 0), s.get("period"))
    for g in desc.get("groups", []):
        img.add_group(g)
    for v in desc.get("variables", []):
        if not isinstance(v, dict):
            raise TrzError("a variable is a JSON object: %r" % (v,))
        unknown = set(v) - _VARIABLE_KEYS
        if unknown:
            raise TrzError("unknown keys %s in variable %r" % (", ".join(sorted(unknown)),
                                                               v.get("path")))
        for key in ("path", "type", "address"):
            if key not in v:
                raise TrzError("variable %r lacks %r" % (v.get("path"), key))
        img.add_variable(v["path"], v["type"], _address(v["address"], symbols, v["path"]),
                         v.get("offset", 0), v.get("flags", 0), v.get("dimensions"),
                         bool(v.get("column_major", False)), bool(v.get("pointer", False)))
    return img


def write_file(out, data):
    """Writes atomically: a reader never sees half an image."""
    directory = os.path.dirname(os.path.abspath(out))
    fd, tmp = tempfile.mkstemp(prefix=".trz-", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, 0o644)
        os.replace(tmp, out)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def dump(image, constants=None, out=sys.stdout):
    """A readable listing of an image (for people; the board's reader is the reference)."""
    k = constants or load_constants()
    if len(image) < 24:
        raise TrzError("not a TRZ image: %d bytes" % len(image))
    magic, version, w2, w3, w4, w5 = struct.unpack_from("<6I", image, 0)
    if magic != k["MAGIC_NUMBER"]:
        raise TrzError("not a TRZ image: magic %#x, expected %#x" % (magic, k["MAGIC_NUMBER"]))
    if version <= LAST_VERSION_WITHOUT_SAMPLING:
        sampling, nodes, strings, arrays = None, w2, w3, w4
    else:
        sampling, nodes, strings, arrays = w2, w3, w4, w5
    if not (24 <= (sampling or nodes) <= nodes <= strings <= arrays <= len(image)):
        raise TrzError("sections out of order: %r" % ((sampling, nodes, strings, arrays),))

    def name(off):
        at = strings + off
        end = image.find(b"\0", at, arrays)
        if at >= arrays or end < 0:
            raise TrzError("name at %d outside the string table" % off)
        return image[at:end].decode("utf-8", "surrogateescape")

    def record(at):
        if not (nodes <= at and at + 20 <= strings and (at - nodes) % 20 == 0):
            raise TrzError("node record at %d outside the node table" % at)
        return NODE_RECORD.unpack_from(image, at)

    print("version %s, %d bytes" % (version_text(version), len(image)), file=out)
    if sampling is not None:
        for at in range(sampling, nodes - 15, 16):
            o, i, p = SAMPLING_RECORD.unpack_from(image, at)
            print("sampling %r id %d period %r" % (name(o), i, p), file=out)

    def walk(at, depth, seen):
        n, info, value, offset, flags = record(at)
        kind = (info >> 24) & k["NODE_TYPE_MASK"]
        pad = "  " * depth
        if kind == 0:
            count = info & k["GROUP_LENGTH_MASK"]
            print("%s%s/ (%d)" % (pad, name(n), count), file=out)
            if at in seen or depth > 64:
                raise TrzError("node table loops at %d" % at)
            for j in range(count):
                walk(value + 20 * j, depth + 1, seen | {at})
            return
        code = kind - 1
        text = TYPE_NAMES.get(code & ~1, str(code & ~1)) + ("*" if code & 1 else "")
        line = "%s%s: %s at %#010x + %d flags %#x" % (pad, name(n), text, value, offset, flags)
        if (info >> 23) & k["FLAG_MASK"]:
            idx = info & k["GROUP_LENGTH_MASK"]
            at_a = arrays + 4 * idx
            if at_a + 24 > len(image):
                raise TrzError("array record %d outside the image" % idx)
            line += " array %r" % (list(struct.unpack_from("<6I", image, at_a)),)
        print(line, file=out)

    walk(nodes, 0, frozenset())


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--constants", help="path of variablemanager_const.py (default: this tree's)")
    sub = ap.add_subparsers(dest="command", required=True)
    w = sub.add_parser("write", help="write an image from a description")
    w.add_argument("description")
    w.add_argument("out")
    src = w.add_mutually_exclusive_group()
    src.add_argument("--elf", help="board image whose symbols resolve {\"symbol\": name} addresses")
    src.add_argument("--symbols", help="nm output that resolves {\"symbol\": name} addresses")
    d = sub.add_parser("dump", help="print an image")
    d.add_argument("image")
    a = ap.parse_args(argv)
    try:
        k = load_constants(a.constants)
        if a.command == "dump":
            with open(a.image, "rb") as f:
                dump(f.read(), k)
            return 0
        if a.description == "-":
            text = sys.stdin.read()
        else:
            with open(a.description, encoding="utf-8") as f:
                text = f.read()
        try:
            desc = json.loads(text)
        except json.JSONDecodeError as e:
            raise TrzError("%s: not JSON: %s" % (a.description, e)) from None
        symbols = None
        if a.elf:
            symbols = symbols_of_elf(a.elf)
        elif a.symbols:
            with open(a.symbols, encoding="utf-8", errors="replace") as f:
                symbols = read_symbols(f.read())
        image = from_description(desc, symbols, k).to_bytes()
        write_file(a.out, image)
    except (TrzError, OSError) as e:
        print("trz_writer: %s" % e, file=sys.stderr)
        return 1
    print("%s: %d bytes" % (a.out, len(image)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
