// The variable modules across interpreter starts: a restart empties the dynamic-variable
// list and binds a new global manager; a start without the host package, with missing or
// unreadable constants, without an image or with a broken one leaves working modules that
// refuse with clear errors.
#include <gtest/gtest.h>

#include "variables_fixture.hpp"
#include "vtzpr_kernel.h"
#include "vtzprpythonmanager.h"
#include "vtzprvariable.h"

namespace {

using namespace zpy_test;
using vars_test::start;
using vars_test::stdlib;

// run() answers the empty string on success and otherwise the exception's type and text, so these
// prefixes also check which module raised the error.
const std::string kManagerError = "VariableManagerError: ";
const std::string kVariableError = "VariableError: ";

// Capturing begins before the start, so the messages of the start itself are in the result. The
// interpreter has to come up whatever the archive lacks, and a null trz means a start without an
// image.
std::vector<Message> start_with(const char* archive, const std::vector<uint8_t>* trz) {
  capture_messages();
  start(stdlib(archive), trz);
  EXPECT_EQ(vtzpr_python_initialized, 1);
  return take_messages();
}

// Only for the output of a failed check: one line for each message, with its class and module.
std::string texts(const std::vector<Message>& ms) {
  std::string out;
  for (const Message& m : ms) {
    out += "[";
    out += std::to_string(m.cls);
    out += ",";
    out += std::to_string(m.module);
    out += "] ";
    out += m.text;
    out += "\n";
  }
  return out;
}

// Two starts in one process, first with the model image and then with the golden one. Nothing of
// the first may show through after the second.
TEST(VariableStart, ARestartEmptiesTheListAndBindsTheNewImage) {
  std::vector<Message> ms = start_with("stdlib.bcg", &vars_test::model_trz());
  EXPECT_TRUE(ms.empty()) << texts(ms);
  zpy_set_current_sequence(1, 3, 1);
  ASSERT_EQ(run("import variable\nd1 = variable.DynamicVariable('one')\nd2 = variable.DynamicVariable('two')"), "");
  zpy_set_current_sequence(0, 0, 0);
  EXPECT_EQ(vtzpr_dynamic_variables_count(), 2);

  ms = start_with("stdlib.bcg", &vars_test::golden_trz());
  EXPECT_TRUE(ms.empty()) << texts(ms);
  EXPECT_EQ(vtzpr_dynamic_variables_count(), 0);
  // The list is emptied, not removed: the array is there after the restart and its first entry is
  // null.
  ASSERT_NE(vtzpr_global_dynamic_variables_array, nullptr);
  EXPECT_EQ(vtzpr_global_dynamic_variables_array[0], nullptr);
  // The module's manager now reads the golden image.
  EXPECT_EQ(run("import variable\nv = variable.Variable('Model Root/Sine/Amplitude')"), "");
  EXPECT_EQ(eval("(v.Name(), __import__('variablemanager').GetVariableInfo('Labels/Top')[0])"),
            "('Model Root/Sine/Amplitude', 18)");
  // This name exists in the first image only, so the refusal shows that the manager has let go of
  // it.
  EXPECT_EQ(run("variable.Variable('Model/Float64')").rfind(kManagerError + "No information for variable", 0), 0u);
}

// The variable module must load without zprlib. It then lacks its two types, but the step size,
// which does not need the package, can still be read.
TEST(VariableStart, WithoutTheHostPackage) {
  std::vector<Message> ms = start_with("stdlib_no_zprlib.bcg", &vars_test::model_trz());
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_WARNING, 44, "Cannot import zprlib.dynamicvariable.")) << texts(ms);
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_WARNING, 0, " unable to get package zprlib in init.\n")) << texts(ms);
  // No types, no manager module; what is there still works.
  EXPECT_EQ(eval("(hasattr(__import__('variable'), 'Variable'), hasattr(__import__('variable'), 'DynamicVariable'))"),
            "(False, False)");
  EXPECT_EQ(eval("'variablemanager' in __import__('sys').modules"), "False");
  // Set from the C side and read back through Python in the next line, which shows that the value
  // is fetched from the kernel's variable. It is put back to 0 at the end because it outlives this
  // test.
  vtzpr_step_size = 0.002;
  EXPECT_EQ(eval("__import__('variable')._GetModelStepSize().Value"), "0.002");
  EXPECT_EQ(run("__import__('variable')._GetModelStepSize().Value = 1"), kVariableError + "The variable is read-only.");
  vtzpr_step_size = 0;
}

// The two archives fail at different points: one cannot import the constants and warns about that,
// the other imports them and has a value refused. The refusal has the same form in both, with its
// own reason.
TEST(VariableStart, MissingOrUnreadableConstantsAreRefused) {
  struct {
    const char* archive;
    std::vector<std::string> warnings;
    std::string reason;
  } cases[] = {
      {"stdlib_no_constants.bcg",
       {" unable to get zprlib.variablemanager_const in init.\n"},
       "zprlib.variablemanager_const could not be imported"},
      {"stdlib_bad_constants.bcg", {}, "TRC_INFO_SIZE must be 20"},
  };
  for (const auto& c : cases) {
    std::vector<Message> ms = start_with(c.archive, &vars_test::model_trz());
    for (const auto& w : c.warnings) EXPECT_TRUE(has_message(ms, VTZPR_MSG_WARNING, 0, w)) << c.archive << texts(ms);
    const std::string refusal =
        kManagerError + "The constants of zprlib.variablemanager_const are missing or invalid: " + c.reason + ".";
    // The start reports why there is no global manager ...
    bool printed = false;
    // The refusal may be wrapped in other text and may be in any message, hence the search for a
    // part over all of them.
    for (const Message& m : ms) printed |= m.text.find(refusal) != std::string::npos;
    EXPECT_TRUE(printed) << c.archive << texts(ms);
    // ... and every manager refuses the image instead of reading it with zeros.
    EXPECT_EQ(run("import variablemanager, variable\nvariablemanager.VariableManager('model.trz')"), refusal)
        << c.archive;
    EXPECT_EQ(run("variablemanager.GetVariableInfo('Model/Float64')"), refusal) << c.archive;
    // Variable does not pass the reason on. It raises its own general error, so only the manager's
    // calls above name the constants.
    EXPECT_EQ(run("variable.Variable('Model/Float64')"),
              kVariableError + "Error parsing results of VariableManager method.")
        << c.archive;
  }
}

// A missing image and a broken one differ at the start: the first passes without a message, the
// second is reported. Variable gives the same general error after both.
TEST(VariableStart, WithoutAnImageOrWithABrokenOne) {
  std::vector<Message> ms = start_with("stdlib.bcg", nullptr);
  EXPECT_TRUE(ms.empty()) << texts(ms);
  EXPECT_EQ(run("import variable, variablemanager\nvariable.Variable('Model/Float64')"),
            kVariableError + "Error parsing results of VariableManager method.");
  EXPECT_EQ(run("variablemanager.VariableManager('x.trz')"),
            kManagerError + "No TRZ image has been received from the host.");
  EXPECT_EQ(run("variablemanager.GetSamplingPeriods()"),
            kManagerError + "No TRZ image has been received from the host.");
  EXPECT_EQ(eval("variable._TrcFileName()"), "None");
  EXPECT_EQ(eval("variable._SetTrcFile('')"), "None");
  EXPECT_EQ(
      run("variable._SetTrcFile('model.trz')"),
      kVariableError + "There is no variable manager for 'model.trz': no TRZ image has been received from the host.");
  EXPECT_EQ(vtzpr_PrepareVariableManager(), 0);

  // A copy, since the model image is shared by the tests.
  std::vector<uint8_t> broken = vars_test::model_trz();
  // Byte 15 is the top byte of the little-endian word at 12, so the offset becomes at least
  // 0x7F000000, over two thousand million, far past the end of the image.
  broken[15] = 0x7F;  // the node table's offset beyond the image
  ms = start_with("stdlib.bcg", &broken);
  bool printed = false;
  for (const Message& m : ms)
    printed |= m.text.find(kManagerError + "TRC file is invalid. Its tables at") != std::string::npos;
  EXPECT_TRUE(printed) << texts(ms);
  EXPECT_EQ(run("import variable\nvariable.Variable('Model/Float64')"),
            kVariableError + "Error parsing results of VariableManager method.");
  // Back to a good start for whatever runs next.
  start_with("stdlib.bcg", &vars_test::model_trz());
  // Shows that the failed starts left nothing behind that would keep a good image from being
  // bound.
  EXPECT_EQ(run("import variable\nvariable.Variable('Model/Float64')"), "");
}

}  // namespace
