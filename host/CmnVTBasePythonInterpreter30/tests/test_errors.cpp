// Python errors as wide texts: tracebacks of text and of real files, SyntaxError carets.
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

// Gives each test a sub-interpreter of its own. The flags are 0, so an error object is attached
// and ErrorText has something to read.
class Errors : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(interp.Initialize(VtEPythonSubInterpreter, 0)); }
  void TearDown() override { interp.Destroy(); }
  TestInterpreter interp;
};

TEST_F(Errors, DivisionByZeroInText) {
  EXPECT_FALSE(interp.Exec(L"1/0"));
  // Code run from text is named "<string>" and has no file to read from, so its frame shows no
  // source line. The format is the host's own, with the blank before the colon.
  EXPECT_EQ(
      L"Traceback innermost last:\n  File \"<string>\", line 1, in <module>\nZeroDivisionError :division by zero\n",
      interp.ErrorText());
  EXPECT_STREQ(L"ZeroDivisionError", interp.getErrorObject()->getException());
  EXPECT_STREQ(L"division by zero", interp.getErrorObject()->getValue());
}

TEST_F(Errors, FramesOfARealFileOutermostFirstWithSource) {
  std::string path = TempPath("frames.py");
  // The odd indentation of a tab and two blanks is deliberate: the expected traceback shows the
  // line stripped and indented again by four blanks.
  WriteFile(path, "def inner():\n\t  return 1/0\n\ninner()\n");
  EXPECT_FALSE(interp.ExecFile(Wide(path).c_str()));
  std::wstring file = Wide(path);
  EXPECT_EQ(
      L"Traceback innermost last:\n"
      L"  File \"" +
          file +
          L"\", line 4, in <module>\n    inner()\n"
          L"  File \"" +
          file +
          L"\", line 2, in inner\n    return 1/0\n"
          L"ZeroDivisionError :division by zero\n",
      interp.ErrorText());
  // A file that is gone leaves its entry without a source line.
  std::remove(path.c_str());
  // The code is compiled and run through the C API because the file no longer exists for ExecFile
  // to open; the path serves only as the name in the frames. These raw calls need the interpreter
  // held, and OnError has to come before EndCallPython, while the exception is still pending.
  interp.BeginCallPython();
  PyObject* code = Py_CompileString("def f():\n    return 1/0\nf()\n", path.c_str(), Py_file_input);
  ASSERT_NE(nullptr, code);
  PyObject* r = PyEval_EvalCode(code, interp.getMainDict(), interp.getMainDict());
  EXPECT_EQ(nullptr, r);
  Py_DECREF(code);
  interp.OnError();
  interp.EndCallPython();
  EXPECT_EQ(L"Traceback innermost last:\n  File \"" + file + L"\", line 3, in <module>\n  File \"" + file +
                L"\", line 2, in f\nZeroDivisionError :division by zero\n",
            interp.ErrorText());
}

// The value is a function rather than an object because the table is set up before any interpreter
// runs, when Python objects cannot be made yet.
struct SyntaxCase {
  const char* name;
  PyObject* (*value)();
  const wchar_t* text;
};

// Each tuple holds the message and then file, line, one-based offset and source text. In the first
// row offset 7 is index 6 of "  x = = 1"; stripping two leading blanks leaves column 4, hence four
// blanks before the caret. A tab before the caret is repeated as a tab so that both lines align,
// and an offset within the stripped blanks puts the caret in column 0.
const SyntaxCase kSyntaxCases[] = {
    {"caret under the second equals sign",
     [] { return Py_BuildValue("(s(siis))", "invalid syntax", "f.py", 1, 7, "  x = = 1"); },
     L"invalid syntax  File \"f.py\", line 1\nx = = 1\n    ^\n"},
    {"file None shows a question mark", [] { return Py_BuildValue("(s(Oiis))", "bad", Py_None, 3, 1, "y"); },
     L"bad  File \"?\", line 3\ny\n^\n"},
    {"tabs stay tabs", [] { return Py_BuildValue("(s(siis))", "m", "g.py", 2, 5, "\tab\tc"); },
     L"m  File \"g.py\", line 2\nab\tc\n  \t^\n"},
    {"offset inside the stripped whitespace", [] { return Py_BuildValue("(s(siis))", "m", "h", 1, 2, "   z"); },
     L"m  File \"h\", line 1\nz\n^\n"},
    {"no details", [] { return Py_BuildValue("(s)", "only"); }, L"only"},
};

TEST_F(Errors, SyntaxErrorTuples) {
  interp.BeginCallPython();
  for (const SyntaxCase& c : kSyntaxCases) {
    SCOPED_TRACE(c.name);
    PyObject* value = c.value();
    ASSERT_NE(nullptr, value);
    VtCPythonBaseErrorObject error;
    // No traceback is passed, so the full text asserted below has only the heading and the
    // exception line, without frames.
    ASSERT_TRUE(error.FormatError(PyExc_SyntaxError, value, nullptr));
    EXPECT_STREQ(c.text, error.getValue());
    EXPECT_EQ(std::wstring(L"Traceback innermost last:\nSyntaxError :") + c.text + L"\n", error.getError());
    // The test still owns the reference it built; FormatError only reads the value.
    Py_DECREF(value);
  }
  interp.EndCallPython();
}

// The error raised by Python's own compiler must give the same layout as the hand-made tuples: the
// second equals sign is at offset 5, so four blanks precede the caret.
TEST_F(Errors, SyntaxErrorInstanceFromTheCompiler) {
  EXPECT_FALSE(interp.Exec(L"x = = 1"));
  EXPECT_STREQ(L"SyntaxError", interp.getErrorObject()->getException());
  EXPECT_STREQ(L"invalid syntax  File \"<string>\", line 1\nx = = 1\n    ^\n", interp.getErrorObject()->getValue());
}

TEST_F(Errors, NullTypeLeavesTheTexts) {
  EXPECT_FALSE(interp.Exec(L"1/0"));
  std::wstring before = interp.ErrorText();
  interp.BeginCallPython();
  auto* error = static_cast<VtCPythonBaseErrorObject*>(interp.getErrorObject());
  EXPECT_FALSE(error->FormatError(nullptr, Py_None, nullptr));
  // The overload without arguments works on Python's pending error. It returns false when there is
  // none; otherwise it formats the error and leaves nothing pending, as the calls below show.
  EXPECT_FALSE(error->FormatError()) << "nothing pending";
  PyErr_SetString(PyExc_ValueError, "pending");
  EXPECT_TRUE(error->FormatError());
  EXPECT_EQ(nullptr, PyErr_Occurred());
  interp.EndCallPython();
  EXPECT_EQ(L"Traceback innermost last:\nValueError :pending\n", interp.ErrorText());
  EXPECT_NE(before, interp.ErrorText());
}

// The object can be made without an interpreter. Until an error is formatted its getters return
// null rather than an empty string, so callers have to test for that, as ErrorText does.
TEST(ErrorObject, EmptyUntilFormatted) {
  VtCPythonBaseErrorObject error;
  EXPECT_EQ(nullptr, error.getError());
  EXPECT_EQ(nullptr, error.getTraceback());
  EXPECT_EQ(nullptr, error.getValue());
  EXPECT_EQ(nullptr, error.getException());
}

}  // namespace
