"""The demo models' TRZ images, as the build makes them from the models' TRC files, read
back by the board's variable manager: every variable the TRC declares is found with its
type, its symbol's address in the board image and its offset, and the sampling periods
are the TRC's."""

import os
import subprocess
import unittest

import variablemanager as vm
from vm_fixtures import TempDirCase

BOARD = os.environ.get("ZPR_READBACK_BOARD", "")
# "TRC|IMAGE|TRZ" for each demo model image, separated by ";".
MODELS = [m.split("|") for m in os.environ.get("ZPR_MODEL_IMAGES", "").split(";") if m]


def declared(trc_path, image):
    """(board path, type code, address, offset) of every element, and the sampling
    periods, as the TRC parser reads the description with the image's symbols."""
    parser = vm._parse(trc_path, image)
    elements = []
    stack = [([], parser.RootNode)]
    while stack:
        names, node = stack.pop()
        for i in range(node.NumberOfElements):
            e = node.Element(i)
            path = "/".join(n.replace("/", "//") for n in names + [e.ObjectName2])
            elements.append((path, e.ObjectType, e.ObjectBaseAddress & 0xFFFFFFFF, e.ObjectAddressOffset))
        for i in range(node.NumberOfChildNodes):
            c = node.ChildNode(i)
            stack.append((names + [c.GroupName], c))
    periods = sorted(("sampling_period[%d]" % i, (i, parser.SamplingPeriod(i)))
                     for i in range(parser.SamplingPeriodCount) if parser.SamplingPeriod(i) != -1.0)
    return elements, periods


class ModelImages(TempDirCase):
    def test_every_declared_variable_reads_back(self):
        self.assertGreaterEqual(len(MODELS), 3, os.environ.get("ZPR_MODEL_IMAGES"))
        for trc_path, image, trz in MODELS:
            with self.subTest(trz=os.path.basename(trz)):
                elements, periods = declared(trc_path, image)
                self.assertGreater(len(elements), 10)
                cases = [("m.GetVariableInfo(%r)[:3]" % path, str((code, address, offset)))
                         for path, code, address, offset in elements]
                cases.append(("sorted(m.GetSamplingPeriods().items())", str(periods)))
                expect = self.path("expect.txt")
                with open(expect, "w", encoding="utf-8") as f:
                    for expr, want in cases:
                        f.write("%s\t%s\n" % (expr, want))
                env = dict(os.environ, ZPR_READBACK_TRZ=trz, ZPR_READBACK_EXPECT=expect)
                res = subprocess.run([BOARD], env=env, capture_output=True, text=True, timeout=120)
                self.assertEqual(res.returncode, 0, res.stdout[-6000:] + res.stderr[-3000:])
                self.assertIn("[  PASSED  ] 1 test", res.stdout)


if __name__ == "__main__":
    unittest.main()
