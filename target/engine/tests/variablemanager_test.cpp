// The module variablemanager as sequences see it: managers over the golden image, the
// results and texts of its four questions, its refusals, the global manager behind the
// module functions, and every prefix of an image refused with VariableManagerError.
#include <gtest/gtest.h>

#include <cstring>

#include "trz_battery.hpp"
#include "variables_fixture.hpp"
#include "vtzprpythonmanager.h"
#include "vtzprvariablemanager.h"

namespace {

using namespace zpy_test;
using vars_test::golden_trz;
using vars_test::use_image;

// A plain C string, so it has to be wrapped in std::string before another literal can be added to
// it.
const char* const kError = "VariableManagerError: ";

// Gives each test a fresh manager m over the golden image and switches back to the model's image
// afterwards.
class Manager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vars_test::ensure_started();
    ASSERT_EQ(vtzpr_python_initialized, 1);
    // vm and k stay bound in the interpreter's main namespace, and the scripts of all tests below
    // use them.
    ASSERT_EQ(run("import variablemanager as vm, zprlib.variablemanager_const as k"), "");
  }
  void SetUp() override {
    // The image has to be in place first: a manager takes the image that is current at its
    // construction, and the file name given does not select one.
    use_image(&golden_trz());
    ASSERT_EQ(run("m = vm.VariableManager('golden.trz')"), "");
  }
  // The model's image is put back and m dropped, so nothing of the golden image carries over to
  // the next test.
  void TearDown() override {
    use_image(&vars_test::model_trz());
    run("m = None");
  }
};

TEST_F(Manager, ReadsTheConstantsOfTheHostPackage) {
  int valid = 0;
  const vtzpr_trz_constants* k = vtzpr_variablemanager_constants(&valid);
  vtzpr_trz_constants want = trz_test::constants();
  EXPECT_EQ(valid, 1);
  // Compares the whole structure at once, so a constant that differs between the host package and
  // the battery fails here, though without telling which one.
  EXPECT_EQ(std::memcmp(k, &want, sizeof want), 0);
  EXPECT_EQ(eval("(vm.__doc__, vm.VariableManager.__name__, vm.VariableManagerError.__module__)"),
            "('Module that creates a variable manager class.\\n', 'VariableManager', 'variablemanager')");
}

TEST_F(Manager, GetVariableInfo) {
  const std::string m = "Model Root/";
  // The result is the tuple of type, address, byte offset, flags and bounds. Matrix m starts at
  // offset 16 and has rows 0 to 3 and columns 0 to 4, so m[2,3] is element (3 - 1) * 4 + (2 - 1) =
  // 9 and lies at 16 + 9 * 8 = 88. The bounds of a single element are all zero. In a path, "//"
  // stands for a slash within a name: a//b/c is element c of group a/b.
  struct {
    std::string path, result;
  } cases[] = {
      {m + "Sine/Amplitude", "(4, 4198400, 0, 0, [0, 0, 0, 0])"},
      {m + "a//b/c", "(8, 4198416, 0, 0, [0, 0, 0, 0])"},
      {m + "m", "(4, 4198656, 16, 2097152, [0, 3, 0, 4])"},
      {m + "m[2,3]", "(4, 4198656, 88, 2097152, [0, 0, 0, 0])"},
      {m + "v", "(10, 4198912, 0, 0, [0, 0, 0, 5])"},
      {m + "p", "(5, 4199176, 0, 5, [0, 0, 0, 0])"},
      // An address with its top bit set is a positive int.
      {m + "high", "(14, 2147487744, 0, 0, [0, 0, 0, 0])"},
      {m + "Température", "(0, 4199184, 0, 0, [0, 0, 0, 0])"},
      {m + "m[5,1]", std::string(kError) + "Error. The variable 'Model Root/m[5,1]' has wrong dimensions."},
      {m + "m3[1,2]", std::string(kError) + "Only two dimensions supported. Model Root/m3[1,2]"},
      {"Model Root", std::string(kError) + "Error during search for variable 'Model Root'."},
      {m + "Sine", std::string(kError) +
                       "No information for variable 'Model Root/Sine' found.\nAlready found part of the name: "
                       "'Model Root/', not found: 'Sine'.\nPossible reasons:\nThere is a mistake in the variable "
                       "name. \nThe path name could be the name of a group and not of an element."},
  };
  for (const auto& c : cases) {
    std::string r = eval("m.GetVariableInfo('" + c.path + "')");
    // eval() marks an exception with a leading '!', which is removed so that results and errors
    // can share one column of the table.
    if (r[0] == '!') r = r.substr(1);
    EXPECT_EQ(r, c.result) << c.path;
  }
  EXPECT_EQ(run("m.GetVariableInfo(3)"), "TypeError: the path must be str, not int");
  EXPECT_EQ(run("m.GetVariableInfo('Model Root/s\\0x')"), "ValueError: embedded null character");
}

TEST_F(Manager, GetNodeSubElements) {
  // The two flags are separate bits, so they can be combined to list groups and elements together.
  EXPECT_EQ(eval("(k.GROUPS, k.ELEMENTS)"), "(2, 1)");
  EXPECT_EQ(eval("m.GetNodeSubElements('Model Root', k.GROUPS)"), "['Empty', 'G1', 'G2', 'Sine', 'X', 'a/b']");
  EXPECT_EQ(eval("m.GetNodeSubElements('Model Root/X', k.GROUPS | k.ELEMENTS)"), "['y']");
  // A group without matching entries gives an empty list. The error is kept for paths that do not
  // lead to a group.
  EXPECT_EQ(eval("m.GetNodeSubElements('Model Root/Empty', k.ELEMENTS)"), "[]");
  // Existing elements and a name that does not exist get the same text.
  for (const char* path : {"Model Root/m", "Model Root/s", "Model Root/Sine/Amplitude", "Model Root/nothing"})
    EXPECT_EQ(run(std::string("m.GetNodeSubElements('") + path + "', k.ELEMENTS)"),
              std::string(kError) + "Path name '" + path + "' is not a path to a TRC node.");
  // A flag of 0 is an int and passes the argument check, but it selects nothing and is reported as
  // a bad path.
  EXPECT_EQ(run("m.GetNodeSubElements('Model Root', 0)"),
            std::string(kError) + "Path name 'Model Root' is not a path to a TRC node.");
  // The '0' is a fixed part of the text as far as these calls go: it appears whichever argument is
  // wrong and whatever value it had.
  const std::string invalid =
      std::string(kError) +
      "Invalid value '0' of function parameter 'FlagForGroupsOrElements', value must be '2' or '1'.";
  // In turn: a path that is no str, a flag left out, a flag of the wrong type, one argument too
  // many, and an int too large for a C integer.
  for (const char* args : {"1, 2", "'Model Root'", "'Model Root', 'x'", "'Model Root', 2, 3", "'Model Root', 2**70"})
    EXPECT_EQ(run(std::string("m.GetNodeSubElements(") + args + ")"), invalid) << args;
}

TEST_F(Manager, SamplingPeriods) {
  // Each name maps to a pair whose second item is the period.
  EXPECT_EQ(eval("m.GetSamplingPeriods()"), "{'Base rate': (2, 0.002), 'Slow': (1, 0.01)}");
  use_image(&vars_test::old_trz());
  EXPECT_EQ(run("old = vm.VariableManager('old.trz')"), "");
  // In this image m starts at offset 0, so the same element 9 lies at 9 * 8 = 72 instead of 88.
  EXPECT_EQ(eval("old.GetVariableInfo('Model Root/m[2,3]')"), "(4, 4198656, 72, 2097152, [0, 0, 0, 0])");
  // An older image still answers lookups. Only the question that its format has no data for is
  // refused.
  EXPECT_EQ(run("old.GetSamplingPeriods()"),
            std::string(kError) +
                "Error. The sampling period information is available from TRZ file version 1.1.0.2 (current "
                "version: 1.0.0.1).");
}

TEST_F(Manager, ConstructionAndClosing) {
  EXPECT_EQ(run("vm.VariableManager()"), "TypeError: VariableManager() takes exactly 1 argument (0 given)");
  EXPECT_EQ(run("vm.VariableManager(1)"), "TypeError: VariableManager() argument 1 must be str, not int");
  EXPECT_EQ(run("vm.VariableManager(name='x')"), "TypeError: VariableManager() takes no keyword arguments");
  // The limit is inclusive: 1025 characters are refused and 1024 accepted. The accepted name
  // belongs to no file, as the data comes from the current image.
  EXPECT_EQ(run("vm.VariableManager('x' * 1025)"),
            std::string(kError) + "The TRZ file name is limited to 1024 characters.");
  EXPECT_EQ(run("vm.VariableManager('x' * 1024)"), "");
  EXPECT_EQ(run("class Sub(vm.VariableManager): pass"),
            "TypeError: type 'variablemanager.VariableManager' is not an acceptable base type");

  // A copy, because golden_trz() is shared with the other tests.
  std::vector<uint8_t> bad = golden_trz();
  // Inverts the lowest byte of the little-endian number at the start. The message shows the number
  // found and the one expected, and 0x54 ^ 0xff = 0xab gives the difference between them.
  bad[0] ^= 0xFF;
  use_image(&bad);
  EXPECT_EQ(run("vm.VariableManager('bad.trz')"), std::string(kError) + "TRC file is invalid. (315a52ab, 315a5254)");
  use_image(nullptr);
  EXPECT_EQ(run("vm.VariableManager('none.trz')"),
            std::string(kError) + "No TRZ image has been received from the host.");

  EXPECT_EQ(eval("m.CloseFile()"), "None");
  // Once closed, a manager must refuse each of its questions with an error of its own kind rather
  // than touch the image it gave up.
  for (const char* call :
       {"m.GetVariableInfo('Model Root/s')", "m.GetSamplingPeriods()", "m.GetNodeSubElements('Labels', 1)"})
    EXPECT_EQ(run(call), std::string(kError) + "The variable manager has no TRZ image: it was closed.") << call;
  // Closing a second time does nothing and is no error.
  EXPECT_EQ(eval("m.CloseFile()"), "None");
}

// SetUp has made the golden image current, yet the module functions must go on answering from the
// model's image.
TEST_F(Manager, ModuleFunctionsAskTheGlobalManager) {
  // The global manager reads the image the interpreter started with (the model's).
  EXPECT_EQ(eval("vm.GetVariableInfo('Model/Float64')[0]"), "4");
  EXPECT_EQ(eval("vm.GetSamplingPeriods()"), "{'Base rate': (0, 0.001)}");
  EXPECT_EQ(eval("vm.GetNodeSubElements('Model', k.GROUPS)"), "[]");
  EXPECT_EQ(run("vm.CloseFile()"),
            std::string(kError) + "The global variable manager serves the engine and cannot be closed.");
  // The refused close must leave the global manager working.
  EXPECT_EQ(eval("vm.GetVariableInfo('Model/Float64')[0]"), "4");
  PyObject* g = vtzpr_get_variablemanager();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g, vtzpr_variablemanager_trc_file_open_free());
  PyObject* name = vtzpr_variablemanager_get_trc_file_name();
  EXPECT_EQ(PyUnicode_GetLength(name), 0);
  Py_DECREF(name);
  // The engine-level lookup, with and without the optional results.
  int type = -1;
  // Start values that differ from the expected results, so an output that is never written shows
  // up.
  uint32_t address = 0, offset = 1, flags = 1;
  PyObject *bounds = nullptr, *names = nullptr;
  // Returns 0 on success, or -1 with an exception set. The bounds come as a new list that the
  // caller has to release.
  EXPECT_EQ(vtzpr_get_variable_info(g, "Model/m", 0, &type, &address, &offset, &flags, &bounds, nullptr), 0);
  EXPECT_EQ(type, 4);
  EXPECT_EQ(flags, 0x200000u);
  ASSERT_NE(bounds, nullptr);
  EXPECT_EQ(PyList_Size(bounds), 4);
  Py_DECREF(bounds);
  // Outputs that are not wanted may be null. For a single element no list is made and bounds is
  // set to null, which also clears the pointer released above. Element [2,1] is index 1, so its
  // offset is 8 bytes.
  EXPECT_EQ(vtzpr_get_variable_info(g, "Model/m[2,1]", 0, &type, nullptr, &offset, nullptr, &bounds, nullptr), 0);
  EXPECT_EQ(offset, 8u);
  EXPECT_EQ(bounds, nullptr);
  // With an output for names, a group can be asked for its entries: here the nine pointer
  // variables.
  EXPECT_EQ(vtzpr_get_variable_info(g, "Ptr", 1, nullptr, nullptr, nullptr, nullptr, nullptr, &names), 0);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(PyList_Size(names), 9);
  Py_DECREF(names);
  // The same group without an output for names is an error.
  EXPECT_EQ(vtzpr_get_variable_info(g, "Ptr", 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(take_error(), std::string(kError) + "Path name 'Ptr' is not a path to a TRC node.");
  EXPECT_EQ(vtzpr_get_variable_info(nullptr, "Ptr", 0, &type, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(take_error(), std::string(kError) + "No variable manager.");
  Py_DECREF(g);
  EXPECT_EQ(vtzpr_variablemanager_getVariableSize(13), 0);
  EXPECT_EQ(take_error(), std::string(kError) + "The data type of the first attribute 'Value' is not supported.");
  EXPECT_EQ(vtzpr_variablemanager_getVariableSize(26), 0);
  EXPECT_EQ(take_error(), std::string(kError) + "The data type of the first attribute 'Value' is unknown.");
  EXPECT_EQ(vtzpr_variablemanager_getVariableSize(17), 2);
  // Maps a pointer type to the type it points to, here 5 to 4. A code without such a type gives
  // -1.
  EXPECT_EQ(vtzpr_variablemanager_getNonPtrType(5), 4);
  EXPECT_EQ(vtzpr_variablemanager_getNonPtrType(13), -1);
}

TEST_F(Manager, NamesOfAnyBytesRoundTrip) {
  // "Top" made "T\xFFp": not UTF-8; listed with a surrogate escape, found again by it.
  std::vector<uint8_t> b = golden_trz();
  auto at = std::search(b.begin(), b.end(), std::begin("\0Top"), std::end("\0Top") - 1);
  ASSERT_NE(at, b.end());
  // at[0] is the zero byte before the name and at[1] the 'T', so this replaces the 'o' and leaves
  // the length of the name unchanged.
  at[2] = 0xFF;
  use_image(&b);
  EXPECT_EQ(run("odd = vm.VariableManager('odd.trz')\nn = odd.GetNodeSubElements('Labels', k.ELEMENTS)[0]"), "");
  // The byte 0xff is no valid UTF-8 and becomes the surrogate U+DCFF. ascii() turns it into an
  // escape that can be compared as plain text.
  EXPECT_EQ(eval("ascii(n)"), "'T\\udcffp'");
  EXPECT_EQ(eval("odd.GetVariableInfo('Labels/' + n)[:2]"), "(18, 4199216)");
  // Only U+DC80 to U+DCFF stand for escaped bytes. U+D800 is outside that range and cannot be
  // encoded; it is at position 7, right after "Labels/".
  EXPECT_EQ(run("odd.GetVariableInfo('Labels/\\ud800')"),
            "UnicodeEncodeError: 'utf-8' codec can't encode character "
            "'\\ud800' in position 7: surrogates not allowed");
}

// Every prefix of the golden image: what the manager answers is a result or a
// VariableManagerError, never another error and never a crash.
TEST_F(Manager, EveryPrefixIsRefusedWithItsError) {
  // probe() returns 'refused' if no manager could be made, else the number of questions that
  // failed. It catches only VariableManagerError, so an exception of another type leaves it and
  // reaches the test through eval().
  ASSERT_EQ(run("def probe():\n"
                "    try:\n"
                "        p = vm.VariableManager('prefix.trz')\n"
                "    except vm.VariableManagerError:\n"
                "        return 'refused'\n"
                "    errors = 0\n"
                "    for q in PATHS:\n"
                "        try:\n"
                "            p.GetVariableInfo(q)\n"
                "        except vm.VariableManagerError:\n"
                "            errors += 1\n"
                "    for g in ('Model Root', 'Labels', 'Model Root/X'):\n"
                "        try:\n"
                "            p.GetNodeSubElements(g, 3)\n"
                "        except vm.VariableManagerError:\n"
                "            errors += 1\n"
                "    try:\n"
                "        p.GetSamplingPeriods()\n"
                "    except vm.VariableManagerError:\n"
                "        errors += 1\n"
                "    return errors\n"),
            "");
  // Builds the source of a Python list. The comma after the last path is valid there.
  std::string paths = "PATHS = [";
  for (const auto& p : trz_test::golden_paths()) paths += "'" + p + "', ";
  ASSERT_EQ(run(paths + "]"), "");
  // The baseline, taken while the whole image is current: some of the paths are meant to fail even
  // there.
  const std::string full = eval("probe()");
  const auto& g = golden_trz();
  // Runs from the empty image to the one lacking just its last byte. The whole image is left out,
  // as it would match the baseline and not exceed it.
  for (size_t n = 0; n < g.size(); ++n) {
    std::vector<uint8_t> prefix(g.begin(), g.begin() + long(n));
    use_image(&prefix);
    std::string r = eval("probe()");
    // Fatal, because text marked as an exception could not be converted to a number below.
    ASSERT_NE(r[0], '!') << n << " bytes: " << r;
    // The count must be strictly higher than the baseline: a cut image that still opens has to
    // lose at least one answer, whichever byte is missing.
    EXPECT_TRUE(r == "refused" || std::stoi(r) > std::stoi(full))
        << n << " bytes: " << r << " errors, whole image " << full;
  }
}

}  // namespace
