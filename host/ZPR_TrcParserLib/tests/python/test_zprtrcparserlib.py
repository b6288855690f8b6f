"""The zprtrcparserlib module from Python: construction, tree access, errors and addresses."""

import os
import threading
import unittest

import zprtrcparserlib as z
from trc_fixtures import TempDirCase, demo_addresses, demo_copy, walk

Error = z.Error


class ModuleContents(unittest.TestCase):
    def test_types_exception_and_documentation(self):
        self.assertEqual(z.__doc__, "Module to access MAP and TRC file informations.")
        self.assertTrue(issubclass(Error, Exception))
        self.assertEqual(Error.__module__ + "." + Error.__name__,
                         "zprtrcparserlib.zprtrcparserlibError")
        for name in ("TrcParser", "TrcNode", "TrcElement"):
            t = getattr(z, name)
            self.assertEqual((t.__module__, t.__name__), ("zprtrcparserlib", name))
            self.assertEqual(t.__doc__, name + " objects")
        public = {n for n in dir(z) if not n.startswith("__")}
        self.assertEqual(public, {"TrcParser", "TrcNode", "TrcElement", "Error"})
        self.assertEqual(z.TrcParser.RootNodeName.__doc__, "Returns the application name.")
        self.assertEqual(z.TrcParser.SamplingPeriod.__doc__, "Returns the sampling period.")
        self.assertEqual(z.TrcNode.Flags.__doc__, "Group flags")
        self.assertEqual(z.TrcNode.ChildNode.__doc__, "Return the trc child node[Index].")
        self.assertEqual(z.TrcElement.ObjectAddressOffset.__doc__, "ObjectAddressOffset")

    def test_nodes_and_elements_have_no_constructor(self):
        for t in (z.TrcNode, z.TrcElement):
            with self.assertRaises(TypeError):
                t()

    def test_types_allow_subclassing(self):
        for t in (z.TrcParser, z.TrcNode, z.TrcElement):
            type("Sub" + t.__name__, (t,), {})


class Construction(TempDirCase):
    def test_argument_errors(self):
        path = self.write("a.trc", "x INT\n")
        for args, kwargs in (((), {}), ((path, path), {}), ((42,), {}), ((path.encode(),), {}),
                             ((), {"path": path})):
            with self.assertRaises(TypeError, msg=repr((args, kwargs))):
                z.TrcParser(*args, **kwargs)
        with self.assertRaises(ValueError):
            z.TrcParser(path + "\0x")

    def test_parse_failures_name_the_code_and_the_listing(self):
        missing = self.path("missing.trc")
        bad = self.write("bad.trc", "x INT\nx INT INT\n")
        blocked = self.write("blocked.trc", "x INT\n")
        os.mkdir(blocked + "err")  # the listing cannot be created
        cases = ((missing, 2), (bad, 1), (blocked, 8))
        for path, code in cases:
            with self.assertRaises(Error) as cm:
                z.TrcParser(path)
            self.assertEqual(str(cm.exception),
                             "Error '%d' while parsing TRC file. Error see file: '%serr'." % (code, path))
        self.assertFalse(os.path.exists(missing + "err"))
        with open(bad + "err") as f:
            self.assertEqual(f.read(), "x INT\nx INT INT\n      ^ syntax error: extra characters\n")

    def test_a_clean_file_leaves_no_listing(self):
        path = self.write("clean.trc", "x INT\n")
        p = z.TrcParser(path)
        self.assertFalse(os.path.exists(path + "err"))
        self.assertEqual(p.SourceFileName, path)

    def test_map_file_errors(self):
        no_map = self.write("nomap.trc", "x INT\n", data=False)
        with self.assertRaises(Error) as cm:
            z.TrcParser(no_map)
        self.assertEqual(str(cm.exception), "Error '2' while parsing MAP file '%s'." % self.path("nomap.map"))
        app = self.write("app.trc", '_application "%s"\nx INT\n' % self.path("none.elf"), data=False)
        with self.assertRaises(Error) as cm:
            z.TrcParser(app)
        self.assertEqual(str(cm.exception), "Error '2' while parsing MAP file '\"%s\"'." % self.path("none.elf"))

    def test_root_node_name(self):
        class Lenient(z.TrcParser):
            """Keeps the object of a failed construction, to read its path-based names."""
            def __init__(self, path):
                try:
                    super().__init__(path)
                except Error:
                    pass

        cases = (("C:\\proj\\model.trc", "model"), ("C:/proj/model", ""),
                 ("/tmp/x.y/m.trc", "m"), ("C:\\a/b\\c.d.trc", "c.d"), ("plain", ""),
                 ("dir\\.trc", ""))
        for path, name in cases:
            p = Lenient(path)
            self.assertEqual(p.RootNodeName, name, path)
            self.assertEqual(p.SourceFileName, path)
            with self.assertRaises(Error) as cm:
                p.RootNode
            self.assertEqual(str(cm.exception), "Error creating root node.")
        real = self.write("model.v2.trc", "x INT\n")
        self.assertEqual(z.TrcParser(real).RootNodeName, "model.v2")

    def test_object_without_construction(self):
        p = z.TrcParser.__new__(z.TrcParser)
        for attr, text in (("RootNode", "Error creating root node."),
                           ("SamplingPeriodCount", "Error getting number of sampling periods."),
                           ("SourceFileName", "Error getting trc source file name."),
                           ("RootNodeName", "Error getting trc source file name.")):
            with self.assertRaises(Error) as cm:
                getattr(p, attr)
            self.assertEqual(str(cm.exception), text)
        with self.assertRaises(Error) as cm:
            p.SamplingPeriod(0)
        self.assertEqual(str(cm.exception), "Sampling period index ('0') out of range ['0', '-1'].")

    def test_constructions_from_several_threads(self):
        paths = [self.write("t%d.trc" % i, "GROUP g%d\n  v [0..99] INT\nENDGROUP\n" % i) for i in range(8)]
        results, errors = {}, []

        def run(path):
            try:
                for _ in range(5):
                    results[path] = z.TrcParser(path).RootNode.ChildNode(0).NumberOfElements
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=run, args=(p,)) for p in paths]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(set(results.values()), {100})


class TreeAccess(TempDirCase):
    TEXT = (
        "sampling_period [0] 0.001\n"
        "sampling_period [2] 0.5\n"
        "GROUP top\n{\n  flags: HIDDEN | BLOCK\n}\n"
        "  GROUP empty\n  ENDGROUP\n"
        "  s FLT(64, IEEE)\n"
        "  arr [0..4] INT(16)\n"
        "  m [0..1][0..2] UINT(32)\n"
        "  {\n    alias: \"Matrix\"\n    flags: PARAM | READONLY\n  }\n"
        "  p INT*\n"
        "  \"Gr\xfc\xdfe\" RENAMES s\n"
        "ENDGROUP\n"
    )

    def setUp(self):
        super().setUp()
        self.parser = z.TrcParser(self.write("tree.trc", self.TEXT))
        self.root = self.parser.RootNode
        self.top = self.root.ChildNode(0)

    def raises(self, text, fn, *args):
        with self.assertRaises(Error) as cm:
            fn(*args)
        self.assertEqual(str(cm.exception), text)

    def test_sampling_periods(self):
        p = self.parser
        self.assertEqual(p.SamplingPeriodCount, 3)
        self.assertEqual([p.SamplingPeriod(i) for i in range(3)], [0.001, -1.0, 0.5])
        for i in (-1, 3):
            self.raises("Sampling period index ('%d') out of range ['0', '2']." % i, p.SamplingPeriod, i)
        self.raises("Error getting number of sampling periods.",
                    lambda: z.TrcParser(self.write("none.trc", "x INT\n")).SamplingPeriodCount)

    def test_nodes(self):
        self.raises("Error getting node name.", lambda: self.root.GroupName)
        self.assertEqual((self.root.NumberOfElements, self.root.NumberOfChildNodes), (0, 1))
        self.raises("Node has no elements.", self.root.Element, 0)
        top = self.top
        self.assertEqual((top.GroupName, top.NumberOfElements, top.NumberOfChildNodes, top.Flags),
                         ("top", 1 + 5 + 6 + 1, 1, 0x2 | 0x80))
        empty = top.ChildNode(0)
        self.assertEqual(empty.GroupName, "empty")
        self.raises("Child node index ('0') out of range ['0', '-1'].", empty.ChildNode, 0)
        self.raises("Node has no elements.", empty.Element, 0)
        self.raises("Child node index ('1') out of range ['0', '0'].", top.ChildNode, 1)
        self.raises("Child node index ('-1') out of range ['0', '0'].", top.ChildNode, -1)
        self.raises("Element index ('13') out of range ['0', '12'].", top.Element, 13)
        with self.assertRaises(TypeError):
            top.Element("0")

    def test_elements(self):
        e = [self.top.Element(i) for i in range(self.top.NumberOfElements)]
        s, arr3, m4, p = e[0], e[4], e[10], e[12]
        self.assertEqual((s.ObjectName2, s.ObjectType, s.Dimension, s.Flags), ("Gr\xfc\xdfe", 4, 0, 0))
        self.assertEqual((s.DimensionMin(0), s.DimensionMax(7)), (-1, -1))
        self.assertEqual((arr3.ObjectName2, arr3.ObjectType, arr3.ObjectAddressOffset), ("arr[3]", 10, 6))
        self.assertEqual((arr3.Dimension, arr3.DimensionMin(0), arr3.DimensionMax(0)), (1, 0, 4))
        self.raises("Dimension index ('1') out of range ['0', '0'].", arr3.DimensionMin, 1)
        self.raises("Dimension index ('-1') out of range ['0', '0'].", arr3.DimensionMax, -1)
        self.assertEqual((m4.ObjectName2, m4.Flags, m4.ObjectAddressOffset), ("Matrix[4]", 0x5, 16))
        self.assertEqual([m4.DimensionMax(i) for i in range(m4.Dimension)], [1, 2])
        self.assertEqual((p.ObjectType, p.Flags, p.ObjectAddressOffset), (7, 0x10, 0))

    def test_addresses_of_unknown_symbols(self):
        self.raises("Error '4' while reading address of code symbol 's' from map file'.",
                    lambda: self.top.Element(0).ObjectBaseAddress)


class DemoModel(TempDirCase):
    """Offsets and addresses of the demo model's variables against the running image."""

    EXPECTED = [
        # group path, display name, declared symbol, type, flags, element index
        (("Model Root", "Outputs"), "Sine", "DemoModel_B_Sine", 4, 0x80000, 0),
        (("Model Root", "Parameters"), "Gain[0]", "DemoModel_P_Gain", 2, 0x4, 0),
        (("Model Root", "Parameters"), "Gain[3]", "DemoModel_P_Gain", 2, 0x4, 3),
    ]

    def check(self, parser, addresses):
        self.assertEqual(parser.RootNodeName, "demo_model")
        self.assertEqual(parser.SamplingPeriodCount, 3)
        self.assertEqual(parser.SamplingPeriod(2), 0.01)
        elements = {e.ObjectName2: (path, e) for path, e in walk(parser.RootNode)}
        self.assertEqual(len(elements), 1 + 4 + 15 + 4)
        root = parser.RootNode.ChildNode(0)
        self.assertEqual((root.GroupName, root.Flags), ("Model Root", 0x40))
        for path, name, symbol, typ, flags, index in self.EXPECTED:
            where, e = elements[name]
            self.assertEqual(where, path)
            self.assertEqual((e.ObjectType, e.Flags), (typ, flags), name)
            self.assertEqual(e.ObjectBaseAddress, addresses[symbol], name)
            self.assertEqual(e.ObjectAddressOffset, 4 * index, name)
        # Row 1, column 2 of the 3 by 5 table: first index fastest, as the model stores it.
        _, cell = elements["DemoModel_P_Table[7]"]
        self.assertEqual(cell.ObjectBaseAddress + cell.ObjectAddressOffset, addresses["DemoModel_P_Table(1,2)"])
        for name in ("DemoModel_Mode", "DemoModel_Counter", "DemoModel_InputPtr", "DemoModel_Time"):
            self.assertEqual(elements[name][1].ObjectBaseAddress, addresses[name], name)
        self.assertEqual((elements["DemoModel_InputPtr"][1].ObjectType, elements["DemoModel_Time"][1].Flags),
                         (5, 0x1 | 0x40000))

    def test_addresses_from_the_linker_map(self):
        self.check(z.TrcParser(demo_copy(self.dir)), demo_addresses())

    def test_addresses_from_the_image_symbol_table(self):
        with open(demo_copy(self.dir), encoding="latin-1") as f:
            text = f.read()
        image = os.path.join(os.environ["ZPR_TRC_DEMO_DIR"], "demo_model")
        path = self.write("demo_model.trc", '_application "%s"\n' % image + text, data=False)
        os.remove(self.path("demo_model.map"))  # only the image may answer
        self.check(z.TrcParser(path), demo_addresses())


if __name__ == "__main__":
    unittest.main()
