"""The archive builder: byte-identical archives from identical sources, stored members of
3.11 byte code, and clear refusals."""
import importlib.util
import marshal
import operator
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

BUILDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "zpr_archive_builder.py")


def run(*args):
    return subprocess.run([sys.executable, BUILDER, *args], capture_output=True, text=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class ArchiveBuilder(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        src = os.path.join(self.dir, "src")
        os.makedirs(os.path.join(src, "pkg", "inner"))
        self.files = {
            "MySeq.py": "import util\ndef MainGenerator(arg):\n    yield None\n",
            "util.py": "NAME = 'A'\n",
            "pkg/__init__.py": "from . import sub\n",
            "pkg/sub.py": "SUBNAME = 'sub'\n",
            "pkg/inner/__init__.py": "",
            "pkg/notes.txt": "not a module\n",
        }
        for rel, text in self.files.items():
            with open(os.path.join(src, rel), "w") as f:
                f.write(text)
        self.src = src

    def tearDown(self):
        self.tmp.cleanup()

    def build_sequence(self, out):
        s = self.src
        r = run("sequence", out, os.path.join(s, "MySeq.py"), os.path.join(s, "util.py"), os.path.join(s, "pkg"))
        self.assertEqual(r.returncode, 0, r.stderr)
        return read(out)

    def check_members(self, path):
        magic = importlib.util.MAGIC_NUMBER
        with zipfile.ZipFile(path) as z:
            for info in z.infolist():
                self.assertEqual(info.compress_type, zipfile.ZIP_STORED, info.filename)
                self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0))
                data = z.read(info)
                self.assertEqual(data[:4], magic, info.filename)
                self.assertEqual(int.from_bytes(data[4:8], "little"), 1, info.filename)  # unchecked hash
            return [i.filename for i in z.infolist()]

    def test_sequence_archive_is_deterministic(self):
        a = self.build_sequence(os.path.join(self.dir, "a.bcg"))
        # New mtimes and another output directory change nothing.
        for rel in self.files:
            os.utime(os.path.join(self.src, rel), (1_700_000_000, 1_700_000_000))
        os.makedirs(os.path.join(self.dir, "other"))
        b = self.build_sequence(os.path.join(self.dir, "other", "b.bcg"))
        self.assertEqual(a, b)
        names = self.check_members(os.path.join(self.dir, "a.bcg"))
        self.assertEqual(names, ["MySeq.pyc", "pkg/__init__.pyc", "pkg/inner/__init__.pyc", "pkg/sub.pyc", "util.pyc"])
        # A changed source changes the archive.
        with open(os.path.join(self.src, "util.py"), "w") as f:
            f.write("NAME = 'B'\n")
        self.assertNotEqual(a, self.build_sequence(os.path.join(self.dir, "c.bcg")))

    def test_stdlib_archive_is_deterministic_and_complete(self):
        zprlib = os.path.join(self.dir, "zprlib")
        os.makedirs(zprlib)
        with open(os.path.join(zprlib, "__init__.py"), "w") as f:
            f.write("VERSION = 1\n")
        outs = []
        for n in ("s1.bcg", "s2.bcg"):
            out = os.path.join(self.dir, n)
            r = run("stdlib", out, "--package", zprlib)
            self.assertEqual(r.returncode, 0, r.stderr)
            outs.append(read(out))
        self.assertEqual(outs[0], outs[1])
        names = set(self.check_members(os.path.join(self.dir, "s1.bcg")))
        for need in ("encodings/__init__.pyc", "encodings/utf_8.pyc", "encodings/aliases.pyc", "re/_parser.pyc",
                     "pickle.pyc", "random.pyc", "json/decoder.pyc", "zprlib/__init__.pyc"):
            self.assertIn(need, names)
        # What the interpreter has frozen or built in is not duplicated.
        for frozen in ("os.pyc", "io.pyc", "codecs.pyc", "abc.pyc", "posixpath.pyc"):
            self.assertNotIn(frozen, names)

    def test_sequence_comparisons_go_through_the_engine_builtin(self):
        # The same results as exact comparisons, chains evaluating each operand once and
        # stopping early, `is`/`in` untouched, and Python's rules on where an assignment
        # expression may stand kept (the module compiles at all).
        source = (
            "calls = []\n"
            "def f(v):\n    calls.append(v)\n    return v\n"
            "r = {}\n"
            "r['once'] = 1 < f(2) < 3\n"
            "r['short'] = 3 < f(1) < f(99)\n"
            "r['comp'] = [x for x in range(6) if 1 < x <= 4]\n"
            "r['nested'] = (1 < 2) < (3 < f(4) < 5) < 9\n"
            "r['mixed'] = 1 < 2 in [2] and 1 is not 2 != 3\n"
            "r['iterable'] = [z for z in range(3 if 1 < 2 < 3 else 0)]\n"
            "class K:\n    a = 1 < 2 <= 2\n    b = [y for y in range(4) if 0 < y < 3]\n"
            "r['class'] = (K.a, K.b)\n"
            "def g(a=1 < 2 < 3, *, k=2 < 1) -> 1 < 2:\n    return a, k\n"
            "r['defaults'] = g()\n"
            "r['floats'] = [1.0 == 1.0, 0.5 < 1, 2 >= 2.0, float('nan') != 1.0]\n"
        )
        path = os.path.join(self.dir, "Cmp.py")
        with open(path, "w") as f:
            f.write(source)
        out = os.path.join(self.dir, "cmp.bcg")
        r = run("sequence", out, path)
        self.assertEqual(r.returncode, 0, r.stderr)
        with zipfile.ZipFile(out) as z:
            code = marshal.loads(z.read("Cmp.pyc")[16:])
        seen = []
        ops = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]

        def compare(a, op, b):
            seen.append(op)
            return ops[op](a, b)

        rewritten = {"__zpr_compare__": compare}
        exec(code, rewritten)
        exact = {}
        exec(compile(source, "Cmp.py", "exec"), exact)
        self.assertEqual(rewritten["r"], exact["r"])
        self.assertEqual(rewritten["calls"], exact["calls"])
        self.assertEqual(rewritten["calls"], [2, 1, 4])
        self.assertTrue(seen)

    def test_library_code_keeps_its_comparisons(self):
        zprlib = os.path.join(self.dir, "zprlib")
        os.makedirs(zprlib)
        with open(os.path.join(zprlib, "__init__.py"), "w") as f:
            f.write("def lt(a, b):\n    return a < b\n")
        out = os.path.join(self.dir, "s.bcg")
        r = run("stdlib", out, "--modules", "heapq", "--package", zprlib)
        self.assertEqual(r.returncode, 0, r.stderr)

        def names(code):
            yield from code.co_names
            for c in code.co_consts:
                if hasattr(c, "co_names"):
                    yield from names(c)

        with zipfile.ZipFile(out) as z:
            for member in ("zprlib/__init__.pyc", "heapq.pyc"):
                code = marshal.loads(z.read(member)[16:])
                self.assertNotIn("__zpr_compare__", set(names(code)), member)

    def test_refusals(self):
        bad = os.path.join(self.src, "pkg", "notes.txt")
        cases = [
            (("sequence", os.path.join(self.dir, "x.bcg"), bad), "not a Python source"),
            (("sequence", os.path.join(self.dir, "x.bcg"), os.path.join(self.src, "pkg", "inner", "..", "..")),
             "not a package"),
            (("stdlib", os.path.join(self.dir, "x.bcg"), "--modules", "no_such_module_here"), "no module no_such_module_here"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(text, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "x.bcg")))


if __name__ == "__main__":
    unittest.main()
