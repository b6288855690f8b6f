// Dynamic variables: creation in and after a sequence's import (one warning per
// sequence, naming the caller's file and line), the export records at their offsets,
// the value cell shared with the host, the list the command server serves (with its
// index checked), the records outliving their objects, and allocation failures.
#include <gtest/gtest.h>

#include <cstring>

#include "variables_fixture.hpp"
#include "vtzpr_kernel.h"
#include "vtzprpythonmanager.h"
#include "vtzprvariable.h"
#include "zpr_sim.h"

namespace {

using namespace zpy_test;

const std::string kError = "DynamicVariableError: ";

class DynamicVariables : public ::testing::Test {
 protected:
  // Imports the names variable and zdv once; the Python snippets of the tests below rely on them.
  static void SetUpTestSuite() {
    vars_test::ensure_started();
    ASSERT_EQ(vtzpr_python_initialized, 1);
    ASSERT_EQ(run("import variable, zprlib.dynamicvariable as zdv"), "");
  }
  // Clears the current sequence, so that one test's sequence does not carry over into the next.
  void TearDown() override { zpy_set_current_sequence(0, 0, 0); }
};

// Gives null for an index at or past the count, so a missing record shows up as null instead of a
// read beyond the list. Negative indexes are not checked.
const vtzpr_dynamic_variableobject_export* record(int i) {
  return i < vtzpr_global_dynamic_variables_array_counter ? vtzpr_global_dynamic_variables_array[i] : nullptr;
}

// Reads the text at a raw byte offset, up to its first zero byte. Going by offset and not by
// member name pins the layout that the host depends on.
std::string field(const vtzpr_dynamic_variableobject_export* r, size_t offset) {
  return reinterpret_cast<const char*>(r) + offset;
}

TEST_F(DynamicVariables, NeedACurrentSequence) {
  zpy_set_current_sequence(0, 0, 0);
  EXPECT_EQ(run("variable.DynamicVariable('x')"), kError + "Could not get current sequence.");
  EXPECT_EQ(eval("(zdv._DynamicVariable is variable.DynamicVariable, zdv.DynamicVariableError.__name__)"),
            "(True, 'DynamicVariableError')");
  // Still without a current sequence, yet the complaint is about the type: arguments are parsed
  // before the sequence is looked up.
  EXPECT_EQ(run("variable.DynamicVariable(1)"),
            "TypeError: DynamicVariable() argument 'VariableName' must be str, not int");
}

TEST_F(DynamicVariables, RecordsAtTheirOffsetsAndACellSharedWithTheHost) {
  // Records outlive their objects, so earlier tests in this process may have left some. Indexes
  // and counts here are therefore relative to this starting value.
  const int before = vtzpr_dynamic_variables_count();
  zpy_set_current_sequence(1, 7, 1);
  capture_messages();
  ASSERT_EQ(run("a = variable.DynamicVariable('speed')\nb = zdv.DynamicVariable(VariableName='gain', Value=2)"), "");
  EXPECT_TRUE(take_messages().empty()) << "no warning while the sequence imports";
  ASSERT_EQ(vtzpr_dynamic_variables_count(), before + 2);
  // The list keeps a null pointer after its last record: with two added, the slot at before + 2
  // must be null.
  EXPECT_EQ(vtzpr_global_dynamic_variables_array[before + 2], nullptr);

  const auto* r = record(before);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(r);
  uint32_t type, cell;
  // Copies the two 32-bit words out by offset, independent of the struct's member names: the type
  // at 0 and the cell's board address at 4.
  std::memcpy(&type, bytes + 0, 4);
  std::memcpy(&cell, bytes + 4, 4);
  EXPECT_EQ(type, 4u);
  // Sixteen zero bytes print as 32 hex digits.
  EXPECT_EQ(vars_test::hex(bytes + 8, 16), std::string(32, '0'));
  // The text fields follow one another: 24 + 256 = 280, 280 + 512 = 792 and 792 + 512 = 1304. The
  // 256 bytes for the name hold the 255 characters allowed plus a terminator.
  EXPECT_EQ(field(r, 24), "speed");
  EXPECT_EQ(field(r, 280), "");
  EXPECT_EQ(field(r, 792), "ZPR Dynamic Variables");
  // The 7 is the second argument given to zpy_set_current_sequence above.
  EXPECT_EQ(field(r, 1304), "ZPRSequence_7");
  EXPECT_TRUE(sim_mem_is_board(r, sizeof *r));
  // The record holds a 32-bit board address, which sim_board_to_ptr turns into a pointer this
  // process can use. Eight bytes are checked because the value is a double.
  EXPECT_TRUE(sim_mem_is_board(sim_board_to_ptr(cell), 8));
  EXPECT_EQ(std::stoull(eval("a._Address()")), cell);
  EXPECT_EQ(std::stoull(eval("a._ArrayAddress()")), reinterpret_cast<uintptr_t>(&vtzpr_global_dynamic_variables_array));
  EXPECT_EQ(eval("(a.Value, a.Name(), b.Value, b.Name(), type(b).__name__)"),
            "(0.0, 'speed', 2.0, 'gain', 'DynamicVariable')");

  // The host reads and writes the value by its address.
  double* value = static_cast<double*>(sim_board_to_ptr(cell));
  EXPECT_EQ(run("a.Value = 12.5"), "");
  EXPECT_EQ(*value, 12.5);
  *value = -3.0;
  EXPECT_EQ(eval("a.Value"), "-3.0");
  // A refused assignment reports an error, while infinity on the next line is accepted as an
  // ordinary float.
  EXPECT_EQ(run("a.Value = 'fast'"), "VariableError: The first attribute 'Value' must be a Float64.");
  EXPECT_EQ(run("a.Value = float('inf')"), "");
  EXPECT_EQ(run("a.Other"), "AttributeError: 'variable.DynamicVariable' object has no attribute 'Other'");

  // Commands 7 and 8: the count and a copy of record i, the index checked.
  vtzpr_dynamic_variableobject_export copy;
  EXPECT_EQ(vtzpr_dynamic_variables_get(before + 1, &copy), 0);
  EXPECT_STREQ(copy.variable_name, "gain");
  EXPECT_STREQ(copy.group_path, "ZPR Dynamic Variables");
  // before + 2 equals the count, so it is the first index past the end; -1 and 1 << 30 cover the
  // far sides.
  for (int bad : {-1, before + 2, 1 << 30}) EXPECT_EQ(vtzpr_dynamic_variables_get(bad, &copy), -1) << bad;

  // The record and the cell stay when the object goes.
  EXPECT_EQ(run("del a"), "");
  // The same pointer must still be in the list, since a host may hold the address of the record or
  // of its cell after Python drops the object.
  EXPECT_EQ(record(before), r);
  EXPECT_EQ(field(r, 24), "speed");
  *value = 1.0;
  EXPECT_EQ(*value, 1.0);
}

TEST_F(DynamicVariables, CreatedWhileRunningWarnsOncePerSequence) {
  // Code of a sequence file calling the package's factory: the warning names the file
  // and the line of the call (the caller of the constructing frame).
  ASSERT_EQ(run("late_code = compile('x = 1\\nlate = zdv.DynamicVariable(\"late\")\\n', 'seq_late.py', 'exec')\n"
                "direct_code = compile('d = variable.DynamicVariable(\"direct\")', 'seq_direct.py', 'exec')"),
            "");
  // A last argument of 0 puts the sequence past its import, where creation warns; the tests that
  // pass 1 are still importing. Each case below uses a new sequence number because the warning is
  // given once per sequence.
  zpy_set_current_sequence(1, 11, 0);
  capture_messages();
  ASSERT_EQ(run("exec(late_code)"), "");
  ASSERT_EQ(run("exec(late_code)"), "");  // the same sequence: no second warning
  std::vector<Message> ms = take_messages();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].cls, VTZPR_MSG_WARNING);
  EXPECT_EQ(ms[0].module, 44);
  EXPECT_EQ(ms[0].text,
            "Dynamic variable 'late' created during ZPR run time in 'seq_late.py', line '2'. Move it to the import "
            "part of the sequence.");
  // The type called directly: the constructing frame is the sequence's, its caller the
  // code that ran it.
  zpy_set_current_sequence(1, 12, 0);
  ASSERT_EQ(run("exec(direct_code)"), "");
  ms = take_messages();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].text,
            "Dynamic variable 'direct' created during ZPR run time in '<string>', line '1'. Move it to the import "
            "part of the sequence.");
  ASSERT_EQ(run("def seq_body():\n    return variable.DynamicVariable('nested')\n"
                "nested_code = compile('n = seq_body()', 'seq_nested.py', 'exec')"),
            "");
  zpy_set_current_sequence(1, 13, 0);
  ASSERT_EQ(run("exec(nested_code)"), "");
  ms = take_messages();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].text,
            "Dynamic variable 'nested' created during ZPR run time in 'seq_nested.py', line '1'. Move it to the "
            "import part of the sequence.");
  // From C, with no Python frame at all.
  zpy_set_current_sequence(1, 14, 0);
  PyObject* args = Py_BuildValue("(s)", "from_c");
  PyObject* v = PyObject_Call(reinterpret_cast<PyObject*>(vtzpr_dynamic_variableType), args, nullptr);
  Py_DECREF(args);
  ASSERT_NE(v, nullptr) << take_error();
  Py_DECREF(v);
  ms = take_messages();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].text,
            "Dynamic variable 'from_c' created during ZPR run time in ' ', line '0'. Move it to the import part of "
            "the sequence.");
}

TEST_F(DynamicVariables, NamesAreBoundedAndFailuresLeaveTheListAsItWas) {
  zpy_set_current_sequence(1, 21, 1);
  EXPECT_EQ(run("variable.DynamicVariable('n' * 255)"), "");
  EXPECT_EQ(field(record(vtzpr_dynamic_variables_count() - 1), 24), std::string(255, 'n'));
  // Count and array pointer are taken after the one successful creation, as the state that each
  // failure below must leave untouched.
  const int count = vtzpr_dynamic_variables_count();
  auto* const array = vtzpr_global_dynamic_variables_array;
  EXPECT_EQ(run("variable.DynamicVariable('n' * 256)"),
            kError + "The variable name is too long. The length is limited to 255 characters.");
  // The limit counts UTF-8 bytes: this character takes two, so 128 of them make 256 bytes, one too
  // many, although there are far fewer than 255 characters.
  EXPECT_EQ(run("variable.DynamicVariable('\\u00e9' * 128)"),
            kError + "The variable name is too long. The length is limited to 255 characters.");
  EXPECT_EQ(run("variable.DynamicVariable('a\\0b')"), "ValueError: embedded null character");
  // 1 makes the allocation of the value's cell fail and 2 the update of the list. Nothing here
  // sets it back to 0, so the final creation also shows that a forced failure hits only one
  // attempt.
  vtzpr_dynamic_variable_fail_next = 1;
  EXPECT_EQ(run("variable.DynamicVariable('no cell')"), kError + "Allocation of memory for dynamic variable failed.");
  vtzpr_dynamic_variable_fail_next = 2;
  EXPECT_EQ(run("variable.DynamicVariable('no list')"),
            kError + "Dynamic variable array update failed. The dynamic variable cannot be displayed on host.");
  // Count, array address and closing null are all compared, so a half-added record or a list
  // replaced before the failure would be noticed.
  EXPECT_EQ(vtzpr_dynamic_variables_count(), count);
  EXPECT_EQ(vtzpr_global_dynamic_variables_array, array);
  EXPECT_EQ(vtzpr_global_dynamic_variables_array[count], nullptr);
  EXPECT_EQ(run("ok = variable.DynamicVariable('after')"), "");
  EXPECT_EQ(vtzpr_dynamic_variables_count(), count + 1);
}

}  // namespace
