// The module variable over the tests' own model memory: every data type written with
// every kind of Python value (the bytes stored, or the exact error and nothing stored),
// reads by type, pointer types followed on every access, creation refusals, the engine's
// read-only variables, the engine-level accessors and the multiprocessor seam.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "variables_fixture.hpp"
#include "vtzpr_kernel.h"
#include "vtzprpythonmanager.h"
#include "vtzprvariable.h"

extern "C" {
// These are defined outside this test with C linkage, so the linker matches them by name alone and
// a type that differs here would go unnoticed.
extern float vt_float, vt_float32;
extern double vt_float64;
extern int32_t vt_int32;
extern int8_t vt_int8;
extern int16_t vt_int16;
extern uint8_t vt_uint8;
extern uint16_t vt_uint16;
extern uint32_t vt_uint32;
// Four rows by five columns stored column by column: element [row,col], counted from 1, sits at
// index (col - 1) * 4 + (row - 1).
extern double vt_matrix[20];
extern int16_t vt_vector[6];
// The Ptr/ paths resolve to these pointers, not to the values. A test may aim them elsewhere or
// null them, because SetUp aims them back before the next test.
extern float *vt_pfloat, *vt_pfloat32;
extern double* vt_pfloat64;
extern int32_t* vt_pint32;
extern int8_t* vt_pint8;
extern int16_t* vt_pint16;
extern uint8_t* vt_puint8;
extern uint16_t* vt_puint16;
extern uint32_t* vt_puint32;
}

// The service's element, as far as the stand-in below needs one.
struct vtzpr_mp_element {
  // Two separate fields, so a write through the service can be told apart from the value that
  // reads deliver.
  double read_value, write_back;
  int changed;
};

namespace {

using namespace zpy_test;
using vars_test::hex;

// run() reports an uncaught Python exception as its type, a colon and its text, so this prefix
// checks the exception type along with the message.
const std::string kVariableError = "VariableError: ";

// The memory is always that of the value itself. For a Ptr/ path it is the pointed-to value, which
// holds only while the pointers stand as point_pointers_at_values() leaves them.
struct Slot {
  const char* type;  // path below Model/ and Ptr/
  void* memory;
  size_t size;
};

// The size bounds both the filling and the hex dump of the memory, so it must equal the size of
// the C variable.
const Slot kSlots[] = {
    {"Float", &vt_float, 4},   {"Float32", &vt_float32, 4}, {"Float64", &vt_float64, 8},
    {"integer", &vt_int32, 4}, {"Int8", &vt_int8, 1},       {"Int16", &vt_int16, 2},
    {"UInt8", &vt_uint8, 1},   {"UInt16", &vt_uint16, 2},   {"UInt32", &vt_uint32, 4},
};

// The reference stays valid because it points into the static table. An unlisted name throws,
// which fails the test instead of running it on the wrong memory.
const Slot& slot(const std::string& type) {
  for (const Slot& s : kSlots)
    if (type == s.type) return s;
  throw std::runtime_error("no slot " + type);
}

// Gives each Ptr/ path the same target as the Model/ path of the same type, which lets one table
// of expectations serve both roots.
void point_pointers_at_values() {
  vt_pfloat = &vt_float;
  vt_pfloat32 = &vt_float32;
  vt_pfloat64 = &vt_float64;
  vt_pint32 = &vt_int32;
  vt_pint8 = &vt_int8;
  vt_pint16 = &vt_int16;
  vt_puint8 = &vt_uint8;
  vt_puint16 = &vt_uint16;
  vt_puint32 = &vt_uint32;
}

class Variables : public ::testing::Test {
 protected:
  // The import binds the module name in the interpreter's main namespace, where it stays for all
  // tests of the suite, as do the variables that the scripts assign.
  static void SetUpTestSuite() {
    vars_test::ensure_started();
    ASSERT_EQ(vtzpr_python_initialized, 1);
    ASSERT_EQ(run("import variable"), "");
  }
  // Needed before each test, since PointerTypesFollowThePointerOnEveryAccess ends with vt_pfloat64
  // null.
  void SetUp() override { point_pointers_at_values(); }
};

// value: a Python expression; stored: the bytes written (little endian), or the error.
struct Write {
  // A leading '!' in stored marks an expected error. Hex digits never start with that character,
  // so the two kinds of expectation cannot be confused.
  const char* type;
  const char* value;
  std::string stored;
};

// The type name is that of the message, which is not always that of the path: Float32 reports its
// range errors as "Float".
std::string range(const char* type) {
  return "!" + kVariableError + "The input value exceeds the " + type + " data type range.";
}
// The caller supplies the article and the final dot, because the texts differ between types: "a
// Float.", "an integer.", "an Int8 type.".
std::string must(const char* what) { return "!" + kVariableError + "The first attribute 'Value' must be " + what; }

// Each case runs through both roots. Success is judged by the bytes in memory, failure by the
// exact text together with untouched memory.
TEST_F(Variables, WritesConvertEveryValueKindOrStoreNothing) {
  // Floats written to integer types lose their fraction toward zero, so -1.9 stores -1 (ff for
  // Int8). The range is checked on the value before that: 127.5 is refused for Int8 although it
  // would truncate to 127, and -0.5 is refused for the unsigned types. Float refuses nan and inf
  // as out of range, while Float64 stores them. As an example of the byte order, 5 as a Float is
  // 0x40a00000 and so appears as 0000a040.
  const Write cases[] = {
      {"Float", "5", "0000a040"},
      {"Float", "True", "0000803f"},
      {"Float", "2**40", "00008053"},
      {"Float", "10**39", range("Float")},
      {"Float", "2**1100", range("Float")},
      {"Float", "1.5", "0000c03f"},
      {"Float", "3.4028234663852886e38", "ffff7f7f"},
      {"Float", "-1e39", range("Float")},
      {"Float", "float('nan')", range("Float")},
      {"Float", "float('inf')", range("Float")},
      {"Float", "'x'", must("a Float.")},
      {"Float", "None", must("a Float.")},
      {"Float32", "1.5", "0000c03f"},
      {"Float32", "1e39", range("Float")},
      {"Float32", "[1.0]", must("a Float.")},
      {"Float64", "5", "0000000000001440"},
      {"Float64", "2**1100", range("Float64")},
      {"Float64", "1e39", "1d4a9cf487820748"},
      {"Float64", "float('nan')", "000000000000f87f"},
      {"Float64", "float('-inf')", "000000000000f0ff"},
      {"Float64", "'1.0'", must("a Float64.")},
      {"Float64", "1j", must("a Float64.")},
      {"integer", "5", "05000000"},
      {"integer", "-1", "ffffffff"},
      {"integer", "2**31 - 1", "ffffff7f"},
      {"integer", "2**31", range("integer")},
      {"integer", "-2**31", "00000080"},
      {"integer", "-2**31 - 1", range("integer")},
      {"integer", "2**40", range("integer")},
      {"integer", "True", "01000000"},
      {"integer", "-1.9", "ffffffff"},
      {"integer", "2147483647.0", "ffffff7f"},
      {"integer", "2147483647.5", range("integer")},
      {"integer", "-2147483648.9", range("integer")},
      {"integer", "float('nan')", range("integer")},
      {"integer", "'x'", must("an integer.")},
      {"Int8", "127", "7f"},
      {"Int8", "128", range("Int8")},
      {"Int8", "-128", "80"},
      {"Int8", "-129", range("Int8")},
      {"Int8", "2**40", range("Int8")},
      {"Int8", "-1.9", "ff"},
      {"Int8", "127.0", "7f"},
      {"Int8", "127.5", range("Int8")},
      {"Int8", "-128.5", range("Int8")},
      {"Int8", "'x'", must("an Int8 type.")},
      {"Int16", "32767", "ff7f"},
      {"Int16", "32768", range("Int16")},
      {"Int16", "-32768", "0080"},
      {"Int16", "1.9", "0100"},
      {"Int16", "float('inf')", range("Int16")},
      {"Int16", "'x'", must("an Int16 type.")},
      {"Int16", "b'x'", must("an Int16 type.")},
      {"UInt8", "255", "ff"},
      {"UInt8", "256", range("UInt8")},
      {"UInt8", "-1", range("UInt8")},
      {"UInt8", "0.5", "00"},
      {"UInt8", "255.9", range("UInt8")},
      {"UInt8", "'x'", must("a UInt8 type.")},
      {"UInt16", "65535", "ffff"},
      {"UInt16", "65536", range("UInt16")},
      {"UInt16", "-0.5", range("UInt16")},
      {"UInt16", "None", must("a UInt16 type.")},
      {"UInt32", "-1", range("UInt32")},
      {"UInt32", "4294967295", "ffffffff"},
      {"UInt32", "2**32", range("UInt32")},
      {"UInt32", "4294967295.0", "ffffffff"},
      {"UInt32", "1.9", "01000000"},
      {"UInt32", "-0.5", range("UInt32")},
      {"UInt32", "False", "00000000"},
      {"UInt32", "[]", must("a UInt32 type.")},
  };
  for (const char* root : {"Model/", "Ptr/"}) {
    for (const Write& c : cases) {
      const Slot& s = slot(c.type);
      // The fill gives a known pattern that none of the expected results equals, so a write that
      // silently does nothing fails the success cases too.
      std::memset(s.memory, 0xA5, s.size);
      const std::string sentinel = hex(s.memory, s.size);
      // Creation and assignment run as one script, so an error in creating the variable also ends
      // up in err and fails the case.
      std::string err = run(std::string("v = variable.Variable('") + root + c.type + "')\nv.Value = " + c.value);
      const std::string where = std::string(root) + c.type + " = " + c.value;
      // run() returns the error without the marker, so it is put in front before comparing.
      if (c.stored[0] == '!') {
        EXPECT_EQ("!" + err, c.stored) << where;
        EXPECT_EQ(hex(s.memory, s.size), sentinel) << where << ": a failed write stored something";
      } else {
        EXPECT_EQ(err, "") << where;
        EXPECT_EQ(hex(s.memory, s.size), c.stored) << where;
      }
    }
  }
}

// Value reads as a Python float for integer types as well. The same byte ff gives -1.0 for Int8
// and 255.0 for UInt8, so the sign handling of each type is visible.
TEST_F(Variables, ReadsGiveFloatsBySignedness) {
  // The bytes are in memory order and must cover the slot's full size, two digits per byte. The
  // value is the repr text, in which nan can be compared like the others.
  struct {
    const char* type;
    const char* bytes;
    const char* value;
  } cases[] = {
      {"Float", "0000c03f", "1.5"},
      {"Float32", "0000803e", "0.25"},
      {"Float64", "000000000000f87f", "nan"},
      {"Float64", "1d4a9cf487820748", "1e+39"},
      {"integer", "00000080", "-2147483648.0"},
      {"Int8", "ff", "-1.0"},
      {"Int16", "0080", "-32768.0"},
      {"UInt8", "ff", "255.0"},
      {"UInt16", "ffff", "65535.0"},
      {"UInt32", "ffffffff", "4294967295.0"},
  };
  for (const auto& c : cases) {
    const Slot& s = slot(c.type);
    std::string b = c.bytes;
    // The reverse of hex(): for "0000c03f" the pairs 00, 00, c0, 3f go to bytes 0 to 3, which make
    // 0x3fc00000, the Float 1.5.
    for (size_t i = 0; i < s.size; ++i)
      static_cast<uint8_t*>(s.memory)[i] = uint8_t(std::stoi(b.substr(2 * i, 2), nullptr, 16));
    // The memory is filled once and read twice, directly and through the pointer.
    for (const char* root : {"Model/", "Ptr/"})
      EXPECT_EQ(eval(std::string("repr(variable.Variable('") + root + c.type + "').Value)"), c.value) << root << c.type;
  }
  // 4294967295 written reads back as 4294967295.0.
  EXPECT_EQ(run("u = variable.Variable('Model/UInt32')\nu.Value = 4294967295"), "");
  // The top bit counts as value here. Read as a signed number, the same four bytes would give
  // -1.0.
  EXPECT_EQ(eval("u.Value"), "4294967295.0");
}

TEST_F(Variables, ArrayElementsAndOffsetsBecomeIndices) {
  std::memset(vt_matrix, 0, sizeof vt_matrix);
  std::memset(vt_vector, 0, sizeof vt_vector);
  // The three writes share one script, which stops at the first exception, so the empty result
  // shows that all of them went through.
  EXPECT_EQ(run("variable.Variable('Model/m[2,3]').Value = 7\nvariable.Variable('Model/v[1,5]').Value = -3\n"
                "variable.Variable('Model/v3').Value = 9"),
            "");
  EXPECT_EQ(vt_matrix[9], 7.0);  // column-major: (3 - 1) * 4 + (2 - 1)
  // A vector is indexed as a matrix of one row: [1,5] is the fifth element, index 4.
  EXPECT_EQ(vt_vector[4], -3);
  EXPECT_EQ(vt_vector[3], 9);  // offset 6 of an Int16: index 3
  // The last element, [4,5]: (5 - 1) * 4 + (4 - 1) = 19.
  vt_matrix[19] = 0.5;
  EXPECT_EQ(eval("variable.Variable('Model/m[4,5]').Value"), "0.5");
  EXPECT_EQ(eval("variable.Variable('Model/m').Value"), "0.0");  // the first element
  // Row 5 lies outside the four rows. The bounds are checked when the variable is created, so no
  // object with a bad index comes to exist.
  EXPECT_EQ(run("variable.Variable('Model/m[5,5]')"),
            "VariableManagerError: Error. The variable 'Model/m[5,5]' has wrong dimensions.");
}

TEST_F(Variables, PointerTypesFollowThePointerOnEveryAccess) {
  vt_matrix[0] = 1.0;
  vt_matrix[1] = 2.0;
  // Two neighbouring matrix elements serve as targets, so the test can move the pointer and see
  // which of the two an access reaches.
  vt_pfloat64 = &vt_matrix[0];
  EXPECT_EQ(run("p = variable.Variable('Ptr/Float64')"), "");
  EXPECT_EQ(eval("p.Value"), "1.0");
  // p is not created again. Had it kept the target from its creation, it would still read 1.0
  // here.
  vt_pfloat64 = &vt_matrix[1];
  EXPECT_EQ(eval("p.Value"), "2.0");
  EXPECT_EQ(run("p.Value = 5.5"), "");
  EXPECT_EQ(vt_matrix[1], 5.5);
  // The former target must keep its value, which shows that the write went through the current
  // pointer.
  EXPECT_EQ(vt_matrix[0], 1.0);
  // A null pointer has to raise on reading and on writing instead of being followed. The object
  // itself survives, since the pointer is looked at only on access.
  vt_pfloat64 = nullptr;
  EXPECT_EQ(run("p.Value"), kVariableError + "The pointer of the variable 'Ptr/Float64' is null.");
  EXPECT_EQ(run("p.Value = 1.0"), kVariableError + "The pointer of the variable 'Ptr/Float64' is null.");
}

TEST_F(Variables, CreationRefusals) {
  const std::string unsupported = kVariableError + "The data type of the first attribute 'Value' is not supported.";
  // These names are found in the variable description, but their data types cannot be read or
  // written, so creation fails and not a later access.
  for (const char* code : {"Code12", "Code13", "Code20", "Code25"})
    EXPECT_EQ(run(std::string("variable.Variable('Model/") + code + "')"), unsupported) << code;
  // An unknown type has a text of its own, apart from the known but unsupported ones above.
  EXPECT_EQ(run("variable.Variable('Model/Code26')"),
            kVariableError + "The data type of the first attribute 'Value' is unknown.");
  // The lookup succeeds here and only the address is absent, hence VariableError, while a name
  // that is not found raises VariableManagerError.
  EXPECT_EQ(run("variable.Variable('Model/Nowhere')"),
            kVariableError + "The variable 'Model/Nowhere' has no address in the variable description.");
  EXPECT_EQ(run("variable.Variable('Model/Int9')"),
            "VariableManagerError: No information for variable 'Model/Int9' found.\nAlready found "
            "part of the name: 'Model/', not found: 'Int9'.\nPossible reasons:\nThere is a mistake in the variable "
            "name. \nThe path name could be the name of a group and not of an element.");
  EXPECT_EQ(run("variable.Variable(5)"), "TypeError: Variable() argument 'VariableName' must be str, not int");
  EXPECT_EQ(run("variable.Variable()"), "TypeError: Variable() missing required argument 'VariableName' (pos 1)");
  EXPECT_EQ(run("variable.Variable('Model/Int8', 2)"), "TypeError: Variable() takes at most 1 argument (2 given)");
  // The doubled backslash leaves the escape to Python, so the str really holds a null character.
  // It must be refused, because a C string would end there and name something else.
  EXPECT_EQ(run("variable.Variable('Model/\\0')"), "ValueError: embedded null character");
  // The argument can be passed by its keyword as well as by position.
  EXPECT_EQ(eval("variable.Variable(VariableName='Model/Int8').Name()"), "Model/Int8");
  EXPECT_EQ(run("class W(variable.Variable): pass"),
            "TypeError: type 'variable.Variable' is not an acceptable base type");
}

TEST_F(Variables, AttributesAndNames) {
  EXPECT_EQ(run("v = variable.Variable('Model/Int16')"), "");
  EXPECT_EQ(eval("(type(v).__name__, type(v).__module__, v.Name())"), "('Variable', 'variable', 'Model/Int16')");
  EXPECT_EQ(eval("variable.__doc__"), "Module that creates a variable class.\n");
  // "Value" spelt by another string object goes the generic way and still finds it.
  vt_int16 = 12;
  EXPECT_EQ(eval("getattr(v, ''.join(['Val', 'ue']))"), "12.0");
  EXPECT_EQ(run("setattr(v, ''.join(['Val', 'ue']), 13)"), "");
  EXPECT_EQ(vt_int16, 13);
  // Instances take no further attributes, so a misspelt "Value" raises on assignment too, instead
  // of being stored without effect on the model.
  EXPECT_EQ(run("v.Other"), "AttributeError: 'variable.Variable' object has no attribute 'Other'");
  EXPECT_EQ(run("v.Other = 1"), "AttributeError: 'variable.Variable' object has no attribute 'Other'");
  // Deletion reaches the attribute's setter as a store without a value and needs its own refusal.
  EXPECT_EQ(run("del v.Value"), "AttributeError: the attribute 'Value' cannot be deleted");
  EXPECT_EQ(run("variable.Variable.Value = 1"),
            "TypeError: cannot set 'Value' attribute of immutable type 'variable.Variable'");
  // A wrong type and a surplus argument both give the VariableError text, not Python's usual
  // TypeError.
  EXPECT_EQ(run("variable._SetTrcFile(3)"), kVariableError + "Invalid path name. ");
  EXPECT_EQ(run("variable._SetTrcFile('a', 'b')"), kVariableError + "Invalid path name. ");
  EXPECT_EQ(eval("variable._SetTrcFile('model.trz')"), "None");
  EXPECT_EQ(eval("repr(variable._TrcFileName())"), "''");
  // The lookup works as before after the call with a file name, and 13 is what setattr stored
  // above.
  EXPECT_EQ(eval("variable.Variable('Model/Int16').Value"), "13.0");
}

TEST_F(Variables, ReadOnlyEngineVariables) {
  const std::string read_only = kVariableError + "The variable is read-only.";
  // The pointer and the step size are engine globals and must be put back at the end, since t1 and
  // t2 live only as long as this function. The test uses only non-fatal checks, so a failure does
  // not skip the restoring.
  double* saved_time = vtzpr_current_time;
  // Without a time pointer the creation itself fails, so no object is returned that would have
  // nothing to read.
  vtzpr_current_time = nullptr;
  EXPECT_EQ(run("variable._GetCurrentTime()"),
            kVariableError +
                "Pointer to 'currentTime' is invalid. Use the function 'vtzpr_set_current_time' to "
                "initialize the pointer.");
  double t1 = 1.25, t2 = 7.5;
  vtzpr_current_time = &t1;
  EXPECT_EQ(run("t = variable._GetCurrentTime()"), "");
  EXPECT_EQ(eval("(t.Name(), t.Value)"), "('currentTime', 1.25)");
  // The object holds no copy of the time: a change of the variable behind the pointer shows at the
  // next read.
  t1 = 1.5;
  EXPECT_EQ(eval("t.Value"), "1.5");
  vtzpr_current_time = &t2;  // the engine's pointer is read on every access
  EXPECT_EQ(eval("t.Value"), "7.5");
  EXPECT_EQ(run("t.Value = 3.0"), read_only);
  // The refused write must not have reached the engine's time either.
  EXPECT_EQ(t2, 7.5);
  EXPECT_EQ(run("variable._GetCurrentTime(1)"),
            "TypeError: vtzpr_get_currentTime() takes exactly 0 arguments (1 given)");

  double saved_step = vtzpr_step_size;
  // The step size must be above zero. NaN is listed because it makes every ordered comparison
  // false, so a check written as "<= 0" would let it pass.
  for (double bad : {0.0, -0.001, std::nan("")}) {
    vtzpr_step_size = bad;
    EXPECT_EQ(run("variable._GetModelStepSize()"),
              kVariableError +
                  "Value of 'modelStepSize' is invalid. Use the function 'vtzpr_set_step_size' to update the value.");
  }
  vtzpr_step_size = 0.001;
  EXPECT_EQ(eval("(variable._GetModelStepSize().Name(), variable._GetModelStepSize().Value)"),
            "('modelStepSize', 0.001)");
  EXPECT_EQ(run("variable._GetModelStepSize().Value = 1"), read_only);
  EXPECT_EQ(run("variable._GetModelStepSize(None)"),
            "TypeError: vtzpr_get_modelStepSize() takes exactly 0 arguments (1 given)");

  vtzpr_pre_comp_exec_time = 0.25;
  vtzpr_post_comp_exec_time = 0.5;
  EXPECT_EQ(run("pre = variable._GetPreCompExecTime()\npost = variable._GetPostCompExecTime()"), "");
  EXPECT_EQ(eval("(pre.Name(), pre.Value, post.Name(), post.Value)"),
            "('vtzpr_pre_comp_exec_time', 0.25, 'vtzpr_post_comp_exec_time', 0.5)");
  // The object was created while the time was 0.5 and still gives the new value, so it too reads
  // the global on each access.
  vtzpr_post_comp_exec_time = 0.75;
  EXPECT_EQ(eval("post.Value"), "0.75");
  EXPECT_EQ(run("pre.Value = 0"), read_only);
  EXPECT_EQ(run("variable._GetPreCompExecTime(1)"),
            "TypeError: vtzpr_get_preCompExecTime() takes exactly 0 arguments (1 given)");
  EXPECT_EQ(run("variable._GetPostCompExecTime(1)"),
            "TypeError: vtzpr_get_postCompExecTime() takes exactly 0 arguments (1 given)");
  vtzpr_current_time = saved_time;
  vtzpr_step_size = saved_step;
}

// Returns a borrowed reference, as each of the three calls does: do not release it. It is valid
// while the name stays bound in __main__, and null if the name does not exist.
PyObject* main_object(const char* name) {
  return PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), name);
}

TEST_F(Variables, EngineLevelAccess) {
  ASSERT_EQ(run("i8 = variable.Variable('Model/Int8')\nf64 = variable.Variable('Ptr/Float64')\n"
                "ro = variable._GetPreCompExecTime()"),
            "");
  PyObject* i8 = main_object("i8");
  PyObject* f64 = main_object("f64");
  // Fatal on purpose, because the calls below use both objects.
  ASSERT_TRUE(vtzpr_variable_check(i8) && vtzpr_variable_check(f64));
  EXPECT_FALSE(vtzpr_variable_check(Py_None));

  PyObject* v = PyFloat_FromDouble(-7.0);
  // The custom functions take and return Python objects and apply the same conversion and range
  // checks as the attribute. They return 0 on success, or -1 with a Python exception set.
  EXPECT_EQ(vtzpr_variable_setValue_custom(i8, v), 0);
  Py_DECREF(v);
  EXPECT_EQ(vt_int8, -7);
  PyObject* got = vtzpr_variable_getValue_custom(i8);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(PyFloat_AsDouble(got), -7.0);
  Py_DECREF(got);
  // 200 lies above the Int8 maximum of 127.
  v = PyFloat_FromDouble(200.0);
  EXPECT_EQ(vtzpr_variable_setValue_custom(i8, v), -1);
  Py_DECREF(v);
  EXPECT_EQ(take_error(), kVariableError + "The input value exceeds the Int8 data type range.");
  // Objects of a foreign type are refused with null and a TypeError, so a caller need not check
  // the type first.
  EXPECT_EQ(vtzpr_variable_getValue_custom(Py_None), nullptr);
  EXPECT_EQ(take_error(), "TypeError: a variable.Variable or variable.DynamicVariable is required");

  // Raw stores in the variable's own representation, through the pointer for f64.
  int8_t raw8 = 99;
  EXPECT_EQ(vtzpr_variable_setValue(i8, &raw8), 0);
  EXPECT_EQ(vt_int8, 99);
  double raw64 = 4.5;
  EXPECT_EQ(vtzpr_variable_setValue(f64, &raw64), 0);
  EXPECT_EQ(vt_float64, 4.5);
  // The raw store is refused for read-only variables and foreign objects too, and reports it by
  // -1.
  EXPECT_EQ(vtzpr_variable_setValue(main_object("ro"), &raw64), -1);
  EXPECT_EQ(vtzpr_variable_setValue(Py_None, &raw64), -1);

  double out = 0;
  // For a pointer type the address is that of the pointer, not of the value: code 5 follows
  // vt_pfloat64 to vt_float64, which holds the 4.5 just stored.
  EXPECT_EQ(vtzpr_variable_getValue_basic(5, &vt_pfloat64, 0, &out), 0);
  EXPECT_EQ(out, 4.5);
  uint16_t v16 = 0x1234;
  // The index counts elements, not bytes: index 2 of this 16-bit type starts at byte 4.
  EXPECT_EQ(vtzpr_variable_setValue_basic(16, vt_vector, 2, &v16), 0);
  EXPECT_EQ(static_cast<uint16_t>(vt_vector[2]), 0x1234);
  // Wider than any value stored here, and it gives the refused codes a valid address, so that only
  // the code can be the reason for the -1.
  uint64_t wide = 0;
  for (int code : {12, 13, 20, 25, 26, 99, -1}) {
    EXPECT_EQ(vtzpr_variable_getValue_basic(code, &wide, 0, &out), -1) << code;
    EXPECT_EQ(vtzpr_variable_setValue_basic(code, &wide, 0, &out), -1) << code;  // never a silent success
  }
  double* saved = vt_pfloat64;
  vt_pfloat64 = nullptr;
  EXPECT_EQ(vtzpr_variable_getValue_basic(5, &vt_pfloat64, 0, &out), -1);
  EXPECT_EQ(vtzpr_variable_setValue(f64, &raw64), -1);
  // Put back at once, because the null above would otherwise remain for the rest of the test.
  vt_pfloat64 = saved;

  // A size of 0 means failure and comes with an exception, which take_error() picks up so that it
  // does not stay pending for the next call.
  EXPECT_EQ(vtzpr_variable_getSize(20), 0);
  EXPECT_EQ(take_error(), kVariableError + "The data type of the first attribute 'Value' is not supported.");
  EXPECT_EQ(vtzpr_variable_getSize(9), 1);

  // The start values differ from the expected results, so an output that the call leaves untouched
  // is noticed.
  int type = -1;
  void* address = nullptr;
  uint32_t offset = 1;
  // This function returns 1 for success and 0 for failure, unlike the setters above with 0 and -1.
  // The address is the start of the array and the offset is separate and in bytes: v3 is 6 bytes
  // in, which is element 3 of a 2-byte type.
  EXPECT_EQ(vtzpr_GetInfoFromVarManager("Model/v3", &type, &address, &offset), 1);
  EXPECT_EQ(type, 10);
  EXPECT_EQ(address, static_cast<void*>(vt_vector));
  EXPECT_EQ(offset, 6u);
  EXPECT_EQ(vtzpr_GetInfoFromVarManager("Model/none", &type, &address, &offset), 0);
  EXPECT_NE(take_error(), "");
  EXPECT_EQ(vtzpr_PrepareVariableManager(), 1);
}

// The first argument forces a message out at level 0, the second gives its severity: 0 info, 1
// warning, 2 error.
TEST_F(Variables, DiagnosticReportsFollowTheMessageLevel) {
  capture_messages();
  unsigned saved = vtzpr_vtmsg_loglevel;
  vtzpr_vtmsg_loglevel = 0;
  // Neither forced nor enabled by the level, so it must not appear: four calls below give only
  // three messages.
  vtzpr_variable_msg_printf(0, 0, "quiet %d", 1);
  vtzpr_variable_msg_printf(1, 1, "forced %s", "warning");
  vtzpr_vtmsg_loglevel = 1;
  vtzpr_variable_msg_printf(0, 2, "an error");
  // The text is too long for one message: 510 characters are kept and a '~' marks the cut, 511 in
  // all.
  vtzpr_variable_msg_printf(0, 0, "%s", std::string(600, 'x').c_str());
  // The level is restored before the first fatal check, which could otherwise leave the function
  // early with the level changed.
  vtzpr_vtmsg_loglevel = saved;
  std::vector<Message> ms = take_messages();
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_WARNING, 44, "forced warning"));
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_ERROR, 44, "an error"));
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_INFO, 44, std::string(510, 'x') + "~"));
  for (const Message& m : ms) EXPECT_EQ(m.number, 0);
}

// ---- the multiprocessor seam, with a stand-in of the service ------------------------

struct FakeMp {
  static inline vtzpr_mp_element element{};
  static inline std::string short_name, request;
  // importing starts at -1, a value the test does not expect, so it shows whether create() was
  // called.
  static inline int importing = -1, released = 0, created = 0;
  static int multiprocessor() { return 1; }
  static const char* local_name() { return "local"; }
  // Records what the engine asked for before deciding, so a refused request is recorded too. It
  // reports failure by returning null with a Python exception set, which the engine must pass on
  // unchanged.
  static vtzpr_mp_element* create(const char* s, const char* r, int imp, int* data_type) {
    short_name = s;
    request = r;
    importing = imp;
    if (short_name == "missing") {
      PyErr_SetString(vtzpr_variable_error, "Could not create remote variable 'far/missing'.");
      return nullptr;
    }
    // Counts successful creations only.
    ++created;
    *data_type = 4;
    // Every element handed out is the same static object, so release() must count and never free.
    return &element;
  }
  static void* read_slot(vtzpr_mp_element* e) { return &e->read_value; }
  // Sets the changed flag when the slot is handed out, before the caller has stored its value
  // there.
  static void* write_slot(vtzpr_mp_element* e) {
    e->changed = 1;
    return &e->write_back;
  }
  static void release(vtzpr_mp_element*) { ++released; }
};

// The entries are matched by position and must keep the order of the members in
// vtzpr_variable_mp_service.
const vtzpr_variable_mp_service kFakeMp = {FakeMp::multiprocessor, FakeMp::local_name, FakeMp::create,
                                           FakeMp::read_slot,      FakeMp::write_slot, FakeMp::release};

TEST_F(Variables, MultiprocessorPathsGoToTheService) {
  // From here until it is set back to null, the first part of a path may name a processor.
  vtzpr_variable_mp = &kFakeMp;
  zpy_set_current_sequence(1, 4, 1);
  // The local application's name in another letter case: the rest is looked up here.
  vt_float64 = 3.25;
  EXPECT_EQ(eval("variable.Variable('LoCaL/Model/Float64').Value"), "3.25");
  EXPECT_EQ(FakeMp::created, 0);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // text names the path without its "local/" part.
  EXPECT_EQ(run("variable.Variable('local/Model/none')")
                .rfind("VariableManagerError: No information for "
                       "variable 'Model/none' found.",
                       0),
            0u);
  // Another processor's: a remote element, read from its read slot, written to its
  // write-back slot.
  FakeMp::element = {6.5, 0.0, 0};
  EXPECT_EQ(run("r = variable.Variable('FAR/Model/x')"), "");
  EXPECT_EQ(FakeMp::short_name, "Model/x");
  // The processor name is passed on in lower case while the rest of the path keeps its spelling.
  EXPECT_EQ(FakeMp::request, "far/Model/x");
  EXPECT_EQ(FakeMp::importing, 1);
  EXPECT_EQ(eval("r.Value"), "6.5");
  EXPECT_EQ(run("r.Value = 1.75"), "");
  EXPECT_EQ(FakeMp::element.write_back, 1.75);
  EXPECT_EQ(FakeMp::element.changed, 1);
  // The write leaves the read slot alone, so r.Value would still give 6.5 until the service
  // updates it.
  EXPECT_EQ(FakeMp::element.read_value, 6.5);
  // This drops the last reference, so CPython destroys the object at once and the element goes
  // back to the service.
  EXPECT_EQ(run("del r"), "");
  EXPECT_EQ(FakeMp::released, 1);
  EXPECT_EQ(run("variable.Variable('far/missing')"),
            kVariableError + "Could not create remote variable 'far/missing'.");
  // Without a '/' the lookup's own error stands.
  EXPECT_EQ(run("variable.Variable('nopath')").rfind("VariableManagerError: No information", 0), 0u);
  // The service and the sequence state are global and would otherwise affect the tests that
  // follow.
  zpy_set_current_sequence(0, 0, 0);
  vtzpr_variable_mp = nullptr;
  // Without a service no processor name is split off, so "local" is searched as part of the model
  // path and not found.
  EXPECT_EQ(run("variable.Variable('local/Model/Float64')").rfind("VariableManagerError: No information", 0), 0u);
}

}  // namespace
