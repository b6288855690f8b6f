"""The variable manager as a program: the server's call, the image it writes for each kind
of description entry, addresses from a board image, and its refusals."""

import os
import unittest

import trz_writer as tw
from vm_fixtures import (ARRAYS_SYMBOLS, ARRAYS_TRC, TempDirCase, demo_addresses, demo_copy,
                         demo_table, run, write_map)

COLUMN_MAJOR = 0x200000


class ServerCall(TempDirCase):
    def test_argument_vector_with_blanks_and_shell_characters(self):
        # The path reaches the program as one argument: nothing in it is interpreted.
        folder = "Model files; $(touch pwned) `id` & 'x'"
        path = self.write_trc(os.path.join(folder, 'demo "1".trc'), "x INT\n", {"x": 0x1000})
        status, out, err = run("-g", path)
        self.assertEqual((status, err), (0, ""))
        trz = os.path.join(self.dir, folder, 'demo "1".trz')
        self.assertEqual(out.strip(), "%s: %d bytes" % (trz, os.path.getsize(trz)))
        self.assertFalse(os.path.exists(self.path("pwned")) or os.path.exists("pwned"))
        self.assertEqual(sorted(os.listdir(os.path.join(self.dir, folder))),
                         ['demo "1".map', 'demo "1".trc', 'demo "1".trz'])

    def test_quoted_path_and_output_elsewhere(self):
        path = self.write_trc("m.trc", "x INT\n", {"x": 0x1000})
        status, _, err = run("-g", '"%s"' % path)
        self.assertEqual(status, 0, err)
        with open(self.path("m.trz"), "rb") as f:
            beside = f.read()
        status, _, err = run("-g", path, "-o", self.path("other.trz"))
        self.assertEqual(status, 0, err)
        with open(self.path("other.trz"), "rb") as f:
            self.assertEqual(f.read(), beside)

    def test_command_line_errors(self):
        for args in ((), ("-g",), ("-x", "a.trc"), ("a.trc",)):
            status, _, err = run(*args)
            self.assertEqual(status, 2, args)
            self.assertIn("usage: variablemanager", err)


class Mapping(TempDirCase):
    def test_every_kind_of_entry(self):
        # The expected image is written by the TRZ writer from a hand-made table; the
        # writer's output is deterministic, so the bytes must agree.
        path = self.write_trc("arrays.trc", ARRAYS_TRC, ARRAYS_SYMBOLS)
        status, _, err = run("-g", path)
        self.assertEqual(status, 0, err)
        s = ARRAYS_SYMBOLS
        want = tw.TrzImage()
        want.add_sampling_period("sampling_period[0]", 0, 0.005)
        for path_, code, sym, offset, flags, dims in (
                ("g/m", 4, "m", 0, COLUMN_MAJOR, [3, 4]),
                ("g/r", 4, "r", 0, COLUMN_MAJOR, [2, 3]),      # not "col": still by columns
                ("g/v", 16, "v", 0, 0x400000, [1, 5]),          # one dimension, widened
                ("g/t3", 8, "t3", 0, 0, [2, 2, 2]),
                ("g/i16", 10, "i16", 0, 0, None),               # after _integer_type (16)
                ("g/u64", 20, "u64", 0, 0, None),
                ("g/f", 0, "f", 0, 0, None),
                ("g/pf", 3, "pf", 0, 0x10, None),
                ("g/high", 18, "high", 0, 0, None),
                ("g/cells[2]", 8, "cells", 2, 0, None),
                ("g/cells[3]", 8, "cells", 3, 0, None),
                ("g/Temp\xe9rature", 2, "temp", 0, 0x5, None),
                ("g/Speed", 0, "renamed", 0, 0, None),
                ("a//b/c", 6, "c", 0, 0, None),
                ("X/y", 6, "y", 0, 0, None),
                ("X", 6, "X", 0, 0, None)):
            want.add_variable(path_, code, s[sym], offset, flags, dims)
        for i in range(12):
            want.add_variable("g/mc[%d]" % i, 4, s["mc"], 8 * i, COLUMN_MAJOR)
        want.add_group("Empty")
        with open(self.path("arrays.trz"), "rb") as f:
            got = f.read()
        if got != want.to_bytes():
            self.fail(_dumps(got, want.to_bytes()))

    def test_demo_model(self):
        path = demo_copy(self.dir)
        status, _, err = run("-g", path)
        self.assertEqual(status, 0, err)
        addresses = demo_addresses()
        want = tw.TrzImage()
        want.add_sampling_period("sampling_period[0]", 0, 0.001)
        want.add_sampling_period("sampling_period[2]", 2, 0.01)
        for p, (sym, code, offset, flags) in demo_table().items():
            want.add_variable(p, code, addresses[sym], offset, flags)
        with open(self.path("demo_model.trz"), "rb") as f:
            got = f.read()
        if got != want.to_bytes():
            self.fail(_dumps(got, want.to_bytes()))


def _dumps(got, want):
    import io
    a, b = io.StringIO(), io.StringIO()
    tw.dump(got, out=a)
    tw.dump(want, out=b)
    return "image differs:\n--- written\n%s--- expected\n%s" % (a.getvalue(), b.getvalue())


class BoardImage(TempDirCase):
    def test_addresses_from_the_symbol_table_of_the_model(self):
        path = demo_copy(self.dir, with_map=False)
        image = os.path.join(os.environ["ZPR_TRC_DEMO_DIR"], "demo_model")
        status, _, err = run("-g", path, "--image", image)
        self.assertEqual(status, 0, err)
        with_map = demo_copy(self.mkdir("map"))
        status, _, err = run("-g", with_map)
        self.assertEqual(status, 0, err)
        with open(self.path("demo_model.trz"), "rb") as a, open(self.path("map", "demo_model.trz"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(sorted(os.listdir(self.dir)), ["demo_model.trc", "demo_model.trz", "map"])

    def test_the_image_replaces_the_one_the_description_names(self):
        path = self.write_trc("app.trc", '_application "%s"\nx INT\n' % self.path("gone.elf"), False)
        write_map(self.path("image.map"), {"x": 0x2000})
        status, _, err = run("-g", path)
        self.assertEqual(status, 1)
        self.assertIn("while parsing MAP file", err)
        status, _, err = run("-g", path, "--image", self.path("image.map"))
        self.assertEqual(status, 0, err)
        img = tw.TrzImage()
        img.add_variable("x", 6, 0x2000)
        with open(self.path("app.trz"), "rb") as f:
            self.assertEqual(f.read(), img.to_bytes())

    def test_a_parse_error_leaves_the_listing_beside_the_description(self):
        path = self.write_trc("bad.trc", "x INT\nx INT INT\n", False)
        write_map(self.path("image.map"), {"x": 0x2000})
        status, _, err = run("-g", path, "--image", self.path("image.map"))
        self.assertEqual(status, 1)
        self.assertIn("Error '1' while parsing TRC file. Error see file: '%serr'." % path, err)
        with open(path + "err") as f:
            self.assertEqual(f.read(), "x INT\nx INT INT\n      ^ syntax error: extra characters\n")

    def mkdir(self, name):
        os.mkdir(self.path(name))
        return self.path(name)


class Refusals(TempDirCase):
    def test_nothing_is_written_and_the_reason_is_given(self):
        cases = (
            # name, description (None: no file), symbols (False: no map), extra args, text
            ("missing", None, False, (), "does not exist or is not a file"),
            ("syntax", "x INT\nx INT INT\n", {"x": 1}, (), "Error '1' while parsing TRC file"),
            ("nomap", "x INT\n", False, (), "Error '2' while parsing MAP file"),
            ("symbol", "GROUP g\n  x INT\nENDGROUP\n", {"y": 1}, (),
             "g/x: Error '4' while reading address of code symbol 'x'"),
            ("twice", "x INT\ny INT\n\"x\" RENAMES y\n", {"x": 1, "y": 2}, (), "x: element ['x'] is described twice"),
            ("noimage", "x INT\n", False, ("--image", "/nonexistent/image"), "is not a file"),
            ("dirimage", "x INT\n", False, ("--image", "/"), "is not a file"),
        )
        for name, text, symbols, extra, message in cases:
            with self.subTest(name):
                path = self.path(name + ".trc")
                if text is not None:
                    self.write_trc(name + ".trc", text, symbols)
                trz = self.path(name + ".trz")
                with open(trz, "wb") as f:
                    f.write(b"earlier image")
                status, out, err = run("-g", path, *extra)
                self.assertEqual((status, out), (1, ""))
                self.assertIn(message, err)
                self.assertTrue(err.startswith("variablemanager: %s: " % path), err)
                with open(trz, "rb") as f:
                    self.assertEqual(f.read(), b"earlier image")
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.endswith("err")), ["syntax.trcerr"])


if __name__ == "__main__":
    unittest.main()
