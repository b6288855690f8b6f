"""The TRZ writer: the golden image byte for byte, the layout the board's binary search
relies on, path splitting, symbols, and a clear refusal of every bad description."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import trz_writer as tw  # noqa: E402

WRITER = os.path.join(os.path.dirname(HERE), "trz_writer.py")
GOLDEN = os.path.join(HERE, "golden")
K = tw.load_constants()


def run(*args, stdin=None):
    return subprocess.run([sys.executable, WRITER, *args], capture_output=True, text=True,
                          input=stdin)


def sections(image):
    magic, version, w2, w3, w4, w5 = struct.unpack_from("<6I", image, 0)
    if version <= tw.LAST_VERSION_WITHOUT_SAMPLING:
        return None, w2, w3, w4
    return w2, w3, w4, w5


def members(image, group_at):
    """(name, node type, record words) of a group's run."""
    _, _, strings, arrays = sections(image)
    _, info, first, _, _ = struct.unpack_from("<5I", image, group_at)
    out = []
    for i in range(info & K["GROUP_LENGTH_MASK"]):
        rec = struct.unpack_from("<5I", image, first + 20 * i)
        end = image.index(b"\0", strings + rec[0])
        out.append((image[strings + rec[0]:end], rec[1] >> 24, rec))
    return out


class Golden(unittest.TestCase):
    def test_the_golden_description_gives_the_golden_bytes(self):
        with open(os.path.join(GOLDEN, "model.json"), encoding="utf-8") as f:
            desc = json.load(f)
        with open(os.path.join(GOLDEN, "model.trz"), "rb") as f:
            golden = f.read()
        self.assertEqual(tw.from_description(desc).to_bytes(), golden)

    def test_cli_writes_the_same_bytes_every_time_and_dumps_them(self):
        with tempfile.TemporaryDirectory() as d:
            outs = []
            for i in range(2):
                out = os.path.join(d, "m%d.trz" % i)
                r = run("write", os.path.join(GOLDEN, "model.json"), out)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(out, "rb") as f:
                    outs.append(f.read())
            self.assertEqual(outs[0], outs[1])
            r = run("dump", os.path.join(d, "m0.trz"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("    a/b/ (1)\n      c: Int8 at 0x00401010", r.stdout)
            self.assertIn("m: Float64 at 0x00401100 + 16 flags 0x200000 array [5, 2, 0, 3, 0, 4]",
                          r.stdout)
            self.assertEqual(sorted(os.listdir(d)), ["m0.trz", "m1.trz"])  # no temporary left


class Layout(unittest.TestCase):
    def image(self, *variables, version=None, groups=(), sampling=()):
        img = tw.TrzImage(version)
        for s in sampling:
            img.add_sampling_period(*s)
        for g in groups:
            img.add_group(g)
        for v in variables:
            img.add_variable(*v)
        return img.to_bytes()

    def test_members_are_sorted_bytewise_with_a_group_before_its_namesake(self):
        data = self.image(("b", "Int8", 1), ("X", "Int8", 2), ("X/y", "Int8", 3), ("ab", "Int8", 4),
                          ("a", "Int8", 5), ("é", "Int8", 6), ("Z", "Int8", 7), ("a[1]", "Int8", 8))
        _, nodes, _, _ = sections(data)
        got = [(n, t) for n, t, _ in members(data, nodes)]
        int8 = 8 + 1
        self.assertEqual(got, [(b"X", 0), (b"X", int8), (b"Z", int8), (b"a", int8), (b"a[1]", int8),
                               (b"ab", int8), (b"b", int8), ("é".encode(), int8)])

    def test_header_sections_and_records(self):
        data = self.image(("g/m", "Float64", 0x1000, 16, 5, [4, 5], True),
                          ("g/p", "UInt16", 0x2000, 0, 0, None, False, True),
                          sampling=[("Base", -3, 0.5)], groups=["g/empty"])
        magic, version = struct.unpack_from("<II", data, 0)
        self.assertEqual((magic, version), (K["MAGIC_NUMBER"], 0x01010002))
        sampling, nodes, strings, arrays = sections(data)
        self.assertEqual((sampling, nodes), (24, 40))
        name, sid, period = struct.unpack_from("<Iid", data, sampling)
        self.assertEqual((data[strings + name:strings + name + 5], sid, period), (b"Base\0", -3, 0.5))
        (gname, gtype, grec), = members(data, nodes)
        self.assertEqual((gname, gtype, grec[1]), (b"g", 0, 3))
        run = members(data, nodes + 20)
        self.assertEqual([n for n, _, _ in run], [b"empty", b"m", b"p"])
        self.assertEqual(run[0][2][1:3], (0, 0))  # an empty group: no members, no run
        m = run[1][2]
        self.assertEqual(m[1], ((4 + 1) << 24) | (1 << 23) | 0)
        self.assertEqual(m[2:], (0x1000, 16, 5 | tw.COLUMN_MAJOR))
        self.assertEqual(struct.unpack_from("<6I", data, arrays), (5, 2, 0, 3, 0, 4))
        self.assertEqual(run[2][2][1], (17 + 1) << 24)  # UInt16 pointer: code 17
        self.assertEqual(strings % 4, 0)
        self.assertEqual(arrays % 4, 0)
        self.assertEqual(len(data), arrays + 24)

    def test_an_old_version_has_no_sampling_table(self):
        data = self.image(("a", "Float", 8), version="1.0.0.1")
        words = struct.unpack_from("<6I", data, 0)
        self.assertEqual(words[1], 0x01000001)
        self.assertEqual(words[2], 24)            # node table right after the header
        self.assertEqual(words[5], 0)
        self.assertEqual(words[4], len(data))     # no arrays: the table is empty
        with self.assertRaisesRegex(tw.TrzError, "version 1.0.0.1 has no sampling table"):
            self.image(("a", "Float", 8), version="1.0.0.1", sampling=[("Base", 0, 1.0)])

    def test_names_are_stored_once(self):
        data = self.image(("a/x", "Int8", 1), ("b/x", "Int8", 2), ("x", "Int8", 3))
        _, _, strings, arrays = sections(data)
        self.assertEqual(data[strings:arrays].rstrip(b"\0").split(b"\0"), [b"", b"a", b"b", b"x"])


class Paths(unittest.TestCase):
    def test_split_table(self):
        cases = [
            ("a/b/c", ["a", "b", "c"]),
            ("a//b/c", ["a/b", "c"]),
            ("a///b", ["a/", "b"]),
            ("//x", ["/x"]),
            ("m[2,3]", ["m[2,3]"]),
            (["a/b", "c"], ["a/b", "c"]),
        ]
        for path, parts in cases:
            self.assertEqual(tw.split_path(path), parts, path)
        for bad in ["", "a/", "/a", "a///", "a/\0b", [], ["a", ""], 5]:
            with self.assertRaises(tw.TrzError, msg=repr(bad)):
                tw.split_path(bad)

    def test_symbols_from_nm_output(self):
        text = ("0000000000401000 B model_gain\n"
                "model_ptr D 0000000000401008 0000000000000008\n"
                "                 U printf\n"
                "0000000000401000 b model_gain_alias\n")
        self.assertEqual(tw.read_symbols(text), {"model_gain": 0x401000, "model_ptr": 0x401008,
                                                 "model_gain_alias": 0x401000})
        with tempfile.TemporaryDirectory() as d:
            syms = os.path.join(d, "syms")
            with open(syms, "w") as f:
                f.write(text)
            desc = json.dumps({"variables": [{"path": "g", "type": "Float64",
                                              "address": {"symbol": "model_ptr"}}]})
            out = os.path.join(d, "o.trz")
            r = run("write", "-", out, "--symbols", syms, stdin=desc)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(out, "rb") as f:
                data = f.read()
            _, nodes, _, _ = sections(data)
            self.assertEqual(members(data, nodes)[0][2][2], 0x401008)


class Refusals(unittest.TestCase):
    CASES = [
        ({"variabls": []}, "unknown keys in the description: variabls"),
        ({"variables": [{"path": "a", "type": "Float64"}]}, "variable 'a' lacks 'address'"),
        ({"variables": [{"path": "a", "type": "Double", "address": 1}]}, "unknown data type 'Double'"),
        ({"variables": [{"path": "a", "type": 6, "pointer": True, "address": 1}]},
         "'pointer' goes with a type name"),
        ({"variables": [{"path": "a", "type": 255, "address": 1}]}, "does not fit the node type"),
        ({"variables": [{"path": "a", "type": "Int8", "address": 2**32}]},
         "address of 'a' must be an integer from 0 to 0xFFFFFFFF"),
        ({"variables": [{"path": "a", "type": "Int8", "address": "12k"}]}, "must be a number"),
        ({"variables": [{"path": "a", "type": "Int8", "address": {"symbol": "s"}}]},
         "names symbol 's' but no symbols were given"),
        ({"variables": [{"path": "a", "type": "Int8", "address": 1},
                        {"path": "a", "type": "Int16", "address": 2}]}, "element 'a' is described twice"),
        ({"variables": [{"path": "a/", "type": "Int8", "address": 1}]}, "empty name in path"),
        ({"variables": [{"path": "a", "type": "Int8", "address": 1, "dimensions": [3]}]},
         "must be two or more sizes"),
        ({"variables": [{"path": "a", "type": "Int8", "address": 1, "dimensions": [0, 2]}]},
         "must be two or more sizes"),
        ({"variables": [{"path": "a", "type": "Int8", "address": 1, "column_major": True}]},
         "column_major without dimensions"),
        ({"variables": [{"path": "a", "type": "Int8", "address": 1, "size": 1}]}, "unknown keys size"),
        ({"version": "1.1.0"}, "version must be 'a.b.c.d'"),
        ({"version": "1.0.0.1", "sampling_periods": [{"name": "x", "id": 0, "period": 1}]},
         "has no sampling table"),
        ({"sampling_periods": [{"name": "", "id": 0, "period": 1}]}, "must be a non-empty string"),
        ({"sampling_periods": [{"name": "x", "id": 2**31, "period": 1}]}, "signed 32-bit"),
        ([], "must be a JSON object"),
        # What the board could never look up: a matrix it would index as a vector, a name
        # whose path text splits otherwise, an element name that reads as an index.
        ({"variables": [{"path": "m", "type": "Float64", "address": 1, "dimensions": [4, 5]}]},
         "must be stored by columns"),
        ({"variables": [{"path": "m", "type": "Float64", "address": 1, "dimensions": [2, 2],
                         "flags": 0x400000}]}, "must be stored by columns"),
        ({"variables": [{"path": ["G", "/lead"], "type": "Int8", "address": 1}]},
         "cannot be looked up: the board reads its text 'G///lead' as ['G/', 'lead']"),
        ({"groups": [["a", "/b", "c"]]}, "cannot be looked up"),
        ({"variables": [{"path": "G/x[1,1]", "type": "Int8", "address": 1}]}, "reads as an index"),
        ({"variables": [{"path": "x[ +1,\t-2]tail", "type": "Int8", "address": 1}]}, "reads as an index"),
        ({"variables": [{"path": ["x[1,2]/y"], "type": "Int8", "address": 1}]}, "reads as an index"),
        # A group beside an array element of its name: the board's listing finds the array.
        ({"groups": ["G/a"], "variables": [{"path": "G/a", "type": "Int8", "address": 1, "dimensions": [1, 2]}]},
         "has the name of a group beside it"),
        ({"variables": [{"path": "G/a", "type": "Int8", "address": 1, "dimensions": [1, 2]},
                        {"path": "G/a/b", "type": "Int8", "address": 1}]}, "has the name of an array element"),
    ]

    def test_bad_descriptions_are_refused_with_their_reason(self):
        for desc, text in self.CASES:
            with self.assertRaises(tw.TrzError, msg=repr(desc)) as cm:
                tw.from_description(desc).to_bytes()
            self.assertIn(text, str(cm.exception), desc)

    def test_names_and_arrays_the_board_reaches_are_written(self):
        img = tw.TrzImage()
        for path in (["G/", "lead"], ["/top"], ["/top", "x/"], "m[2]", "x[1]", "y[1,1", "z[1, 1 ]",
                     "w[1,1]x[2]", "G//x[1,1]/y"):
            img.add_variable(path, "Int8", 1)
        img.add_group(["G/", "x[1,1]"])
        img.add_variable("v", "Int16", 2, dimensions=[1, 6])
        img.add_variable("u", "Int16", 2, dimensions=[6, 1])
        img.add_variable("c", "Float64", 2, dimensions=[4, 5], flags=tw.COLUMN_MAJOR)
        img.add_variable("t", "Float64", 2, dimensions=[2, 2, 2])
        self.assertGreater(len(img.to_bytes()), K["TRC_HEADER_SIZE"])

    def test_cli_reports_and_leaves_no_file(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "o.trz")
            r = run("write", "-", out, stdin="{not json")
            self.assertEqual(r.returncode, 1)
            self.assertIn("trz_writer: -: not JSON", r.stderr)
            r = run("write", "-", out, stdin='{"variables": [{"path": "a", "type": "X", "address": 1}]}')
            self.assertEqual(r.returncode, 1)
            self.assertIn("unknown data type 'X'", r.stderr)
            self.assertEqual(os.listdir(d), [])

    def test_constants_come_from_the_given_file(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "k.py")
            with open(path, "w") as f:
                f.write("".join("%s = %d\n" % (n, v) for n, v in K.items()
                                if n != "MAGIC_NUMBER") + "MAGIC_NUMBER = 0x12345678\n")
            img = tw.TrzImage(constants=tw.load_constants(path))
            img.add_variable("a", "Int8", 1)
            self.assertEqual(struct.unpack_from("<I", img.to_bytes(), 0)[0], 0x12345678)
            with open(path, "w") as f:
                f.write("ELEMENTS = 1\n")
            with self.assertRaisesRegex(tw.TrzError, "lacks the integer constants GROUPS, FLAG_MASK"):
                tw.load_constants(path)


if __name__ == "__main__":
    unittest.main()
