"""The list-file library from Python through ctypes: the same reads as a C caller makes, and
the library's exports, which are exactly its three names."""
import ctypes
import os
import subprocess
import sys
import tempfile
import unittest

LIBRARY = sys.argv.pop(1)


class ListFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = ctypes.CDLL(LIBRARY)
        cls.lib.MyListGetElement.restype = ctypes.c_char_p
        cls.lib.MyListGetElement.argtypes = [ctypes.c_int]
        cls.lib.MyListGetSize.restype = ctypes.c_int
        cls.lib.MyListReadFromFile.restype = ctypes.c_int
        cls.lib.MyListReadFromFile.argtypes = [ctypes.c_char_p]

    def lines(self):
        return [self.lib.MyListGetElement(n) for n in range(self.lib.MyListGetSize())]

    def test_files_in_order(self):
        # Each read follows the one above: a read replaces the list, a failed one empties it.
        table = [
            ("empty", b"", 0, []),
            ("no-end", b"alpha\nbeta", 0, [b"alpha", b"beta"]),
            ("crlf", b"one\r\ntwo\r\n", 0, [b"one", b"two"]),
            ("blank", b"\n\nx\n", 0, [b"", b"", b"x"]),
            ("second", b"only\n", 0, [b"only"]),
            ("missing", None, -1, []),
            ("large", b"".join(b"%d\n" % n for n in range(100000)), 0, None),
        ]
        with tempfile.TemporaryDirectory() as d:
            for name, content, result, lines in table:
                with self.subTest(name):
                    path = os.path.join(d, name)
                    if content is not None:
                        with open(path, "wb") as f:
                            f.write(content)
                    self.assertEqual(self.lib.MyListReadFromFile(path.encode()), result)
                    got = self.lines()
                    if lines is None:
                        self.assertEqual(got, [b"%d" % n for n in range(100000)])
                    else:
                        self.assertEqual(got, lines)
                    size = self.lib.MyListGetSize()
                    self.assertIsNone(self.lib.MyListGetElement(-1))
                    self.assertIsNone(self.lib.MyListGetElement(size))

    def test_exports_are_the_three_names(self):
        out = subprocess.run(["nm", "-D", "--defined-only", LIBRARY], check=True, capture_output=True, text=True)
        names = {line.split()[-1] for line in out.stdout.splitlines() if line.split()[-2] in "TtDdBbRrWwVvi"}
        names = {n.split("@")[0] for n in names}
        self.assertEqual(names, {"MyListGetElement", "MyListGetSize", "MyListReadFromFile"})


if __name__ == "__main__":
    unittest.main()
