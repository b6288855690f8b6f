"""Nodes and elements stay valid when Python drops their parser first, or parses again.

Run against the AddressSanitizer build of the module too, where a node reading a released
tree or address table is a reported fault, not a silent garbage read."""

import gc
import random
import unittest

import zprtrcparserlib as z
from trc_fixtures import TempDirCase


def snapshot(element):
    return (element.ObjectName2, element.ObjectType, element.Dimension, element.Flags,
            element.ObjectBaseAddress, element.ObjectAddressOffset,
            [element.DimensionMin(i) for i in range(element.Dimension)],
            [element.DimensionMax(i) for i in range(element.Dimension)])


class Lifetime(TempDirCase):
    def make(self, name, groups, size):
        text = "".join("GROUP g%d\n  v%d [0..%d] FLT\nENDGROUP\n" % (g, g, size - 1) for g in range(groups))
        symbols = {"v%d" % g: 0x400000 + 0x100 * g for g in range(groups)}
        return self.write(name, text, symbols)

    def test_parser_dropped_first(self):
        parser = z.TrcParser(self.make("a.trc", 3, 4))
        root = parser.RootNode
        node = root.ChildNode(2)
        element = node.Element(3)
        before = (node.GroupName, node.NumberOfElements, snapshot(element))
        del parser, root
        gc.collect()
        self.assertEqual((node.GroupName, node.NumberOfElements, snapshot(element)), before)
        self.assertEqual(element.ObjectBaseAddress, 0x400200)
        # A node of a dropped parser still hands out new elements and children.
        self.assertEqual(snapshot(node.Element(0))[0], "v2[0]")

    def test_element_outlives_node_and_parser(self):
        element = z.TrcParser(self.make("b.trc", 1, 2)).RootNode.ChildNode(0).Element(1)
        gc.collect()
        self.assertEqual(snapshot(element)[:2], ("v0[1]", 0))
        self.assertEqual(element.ObjectBaseAddress, 0x400000)

    def test_parsing_again_keeps_the_old_tree_for_old_nodes(self):
        parser = z.TrcParser(self.make("c.trc", 2, 3))
        old = parser.RootNode.ChildNode(1)
        old_element = old.Element(2)
        parser.__init__(self.make("d.trc", 5, 1))
        gc.collect()
        self.assertEqual((old.GroupName, old.NumberOfElements, old_element.ObjectName2), ("g1", 3, "v1[2]"))
        self.assertEqual(old_element.ObjectBaseAddress, 0x400100)
        self.assertEqual(parser.RootNode.NumberOfChildNodes, 5)
        # A failed second parse leaves the parser empty, its old nodes intact.
        with self.assertRaises(z.Error):
            parser.__init__(self.path("missing.trc"))
        with self.assertRaises(z.Error):
            parser.RootNode
        self.assertEqual(old_element.ObjectName2, "v1[2]")

    def test_random_drop_order(self):
        rng = random.Random(7)
        live = []
        for round_ in range(30):
            parser = z.TrcParser(self.make("r%d.trc" % round_, 4, 5))
            for _ in range(10):
                node = parser.RootNode.ChildNode(rng.randrange(4))
                live.append((node, node.Element(rng.randrange(5))))
            del parser
            rng.shuffle(live)
            del live[: len(live) // 2]
            gc.collect()
            for node, element in live:
                self.assertEqual(element.ObjectName2.split("[")[0], "v" + node.GroupName[1:])
                self.assertGreaterEqual(element.ObjectBaseAddress, 0x400000)


if __name__ == "__main__":
    unittest.main()
