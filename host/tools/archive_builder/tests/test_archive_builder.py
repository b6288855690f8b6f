"""The archive builder: byte-identical archives from identical sources, stored members of
3.11 byte code, and clear refusals."""
import importlib.util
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
