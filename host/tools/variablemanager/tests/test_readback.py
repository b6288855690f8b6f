"""Images made by the variable manager, read back by the board's variable manager: each
image goes to a board process whose interpreter answers GetVariableInfo, listings and
sampling periods, compared with what the description declares and the image's symbols."""

import os
import subprocess
import unittest

import zprtrcparserlib as trc
from vm_fixtures import (ARRAYS_SYMBOLS, ARRAYS_TRC, DEMO_DIR, TempDirCase, demo_addresses,
                         demo_copy, demo_table, run)

BOARD = os.environ.get("ZPR_READBACK_BOARD", "")
BUILD_TIME_DEMO = os.environ.get("ZPR_READBACK_DEMO_TRZ", "")


def info(type_code, address, offset, flags, bounds=(0, 0, 0, 0)):
    """GetVariableInfo's result as the board prints it."""
    return str((type_code, address, offset, flags, list(bounds)))


def parsed_paths(trc_path):
    """(board path, type code, offset) of every element, as zprtrcparserlib reads the file."""
    out = {}
    stack = [([], trc.TrcParser(trc_path).RootNode)]
    while stack:
        names, node = stack.pop()
        for i in range(node.NumberOfElements):
            e = node.Element(i)
            path = "/".join(n.replace("/", "//") for n in names + [e.ObjectName2])
            out[path] = (e.ObjectType, e.ObjectAddressOffset)
        for i in range(node.NumberOfChildNodes):
            c = node.ChildNode(i)
            stack.append((names + [c.GroupName], c))
    return out


class Readback(TempDirCase):
    def read_back(self, trz, cases):
        """Runs the board process over trz with the (expression, expected) cases."""
        expect = self.path("expect.txt")
        with open(expect, "w", encoding="utf-8") as f:
            for expr, want in cases:
                self.assertNotIn("\t", expr)
                want = want.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")
                f.write("%s\t%s\n" % (expr, want))
        env = dict(os.environ, ZPR_READBACK_TRZ=trz, ZPR_READBACK_EXPECT=expect)
        res = subprocess.run([BOARD], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(res.returncode, 0, res.stdout[-6000:] + res.stderr[-3000:])
        self.assertIn("[  PASSED  ] 1 test", res.stdout)

    def demo_cases(self):
        addresses = demo_addresses()
        table = demo_table()
        cases = [("m.GetVariableInfo(%r)" % path, info(code, addresses[sym], offset, flags))
                 for path, (sym, code, offset, flags) in sorted(table.items())]
        # The cell of row 1, column 2 of the C matrix is element 1 + 2 * 3 of the description.
        sym, code, offset, flags = table["Model Root/Parameters/DemoModel_P_Table[7]"]
        self.assertEqual(addresses[sym] + offset, addresses["DemoModel_P_Table(1,2)"])
        members = sorted({p.split("/")[1] for p in table if p.count("/") == 1} |
                         {"Outputs", "Parameters"}, key=lambda n: n.encode())
        cases += [
            ("m.GetNodeSubElements('Model Root', 3)", str(members)),
            ("m.GetNodeSubElements('Model Root', 2)", "['Outputs', 'Parameters']"),
            ("m.GetNodeSubElements('Model Root/Outputs', 1)", "['Sine']"),
            ("sorted(m.GetSamplingPeriods().items())",
             "[('sampling_period[0]', (0, 0.001)), ('sampling_period[2]', (2, 0.01))]"),
            ("m.GetVariableInfo('Model Root/Parameters/Gain')",
             "!VariableManagerError: No information for variable 'Model Root/Parameters/Gain' found.\n"
             "Already found part of the name: 'Model Root/Parameters/', not found: 'Gain'.\n"
             "Possible reasons:\nThere is a mistake in the variable name. \n"
             "The path name could be the name of a group and not of an element."),
        ]
        return cases

    def test_demo_model_by_the_servers_call(self):
        # Paths and types as the parser reads the description, addresses as the model
        # itself reports them; the converter is run as the server runs it.
        path = demo_copy(self.dir)
        table = demo_table()
        self.assertEqual(parsed_paths(path),
                         {p: (code, offset) for p, (_, code, offset, _) in table.items()})
        status, _, err = run("-g", path)
        self.assertEqual(status, 0, err)
        self.read_back(self.path("demo_model.trz"), self.demo_cases())

    def test_demo_model_made_at_build_time_from_the_image(self):
        self.assertTrue(os.path.isfile(BUILD_TIME_DEMO), BUILD_TIME_DEMO)
        self.read_back(BUILD_TIME_DEMO, self.demo_cases())

    def test_arrays_groups_and_names(self):
        path = self.write_trc("arrays.trc", ARRAYS_TRC, ARRAYS_SYMBOLS)
        status, _, err = run("-g", path)
        self.assertEqual(status, 0, err)
        s = ARRAYS_SYMBOLS
        cm = 0x200000
        cases = [
            # A column typedef: the whole matrix, indexed by the board's column formula,
            # agreeing with the cells the description numbers first index fastest.
            ("m.GetVariableInfo('g/m')", info(4, s["m"], 0, cm, (0, 2, 0, 3))),
            ("m.GetVariableInfo('g/m[2,3]')", info(4, s["m"], 8 * (1 + 2 * 3), cm)),
            ("m.GetVariableInfo('g/m[3,4]')", info(4, s["m"], 8 * 11, cm)),
            ("m.GetVariableInfo('g/mc[7]')", info(4, s["mc"], 8 * 7, cm)),
            # A typedef without "col" is stored the same way and gets the column formula.
            ("m.GetVariableInfo('g/r')", info(4, s["r"], 0, cm, (0, 1, 0, 2))),
            ("m.GetVariableInfo('g/r[2,3]')", info(4, s["r"], 8 * (1 + 2 * 2), cm)),
            # A one-dimensional typedef: a vector of one row.
            ("m.GetVariableInfo('g/v')", info(16, s["v"], 0, 0x400000, (0, 0, 0, 4))),
            ("m.GetVariableInfo('g/v[1,3]')", info(16, s["v"], 2 * 2, 0x400000)),
            ("m.GetVariableInfo('g/v[2,1]')",
             "!VariableManagerError: Error. The variable 'g/v[2,1]' has wrong dimensions."),
            ("m.GetVariableInfo('g/t3[1,1]')",
             "!VariableManagerError: Only two dimensions supported. g/t3[1,1]"),
            ("m.GetVariableInfo('g/i16')", info(10, s["i16"], 0, 0)),
            ("m.GetVariableInfo('g/u64')", info(20, s["u64"], 0, 0)),
            ("m.GetVariableInfo('g/f')", info(0, s["f"], 0, 0)),
            ("m.GetVariableInfo('g/pf')", info(3, s["pf"], 0, 0x10)),
            ("m.GetVariableInfo('g/high')", info(18, s["high"], 0, 0)),
            ("m.GetVariableInfo('g/cells[3]')", info(8, s["cells"], 3, 0)),
            ("m.GetVariableInfo('g/Temp\\xe9rature')", info(2, s["temp"], 0, 0x5)),
            ("m.GetVariableInfo('g/Speed')", info(0, s["renamed"], 0, 0)),
            ("m.GetVariableInfo('a//b/c')", info(6, s["c"], 0, 0)),
            ("m.GetVariableInfo('X')", info(6, s["X"], 0, 0)),
            ("m.GetVariableInfo('X/y')", info(6, s["y"], 0, 0)),
            ("m.GetNodeSubElements('a//b', 3)", "['c']"),
            ("m.GetNodeSubElements('g', 2)", "[]"),
            ("m.GetNodeSubElements('X', 3)", "['y']"),
            ("m.GetNodeSubElements('Empty', 3)", "[]"),
            ("m.GetSamplingPeriods()", "{'sampling_period[0]': (0, 0.005)}"),
        ]
        self.read_back(self.path("arrays.trz"), cases)


if __name__ == "__main__":
    unittest.main()
