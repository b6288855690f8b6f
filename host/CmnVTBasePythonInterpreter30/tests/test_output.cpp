// Output objects: what Python prints reaches OnWrite as wide text; the "BaseStdOut" attributes.
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using Texts = std::vector<std::wstring>;

// Records what sys.stdout reports as Encoding before the outputs are replaced, since the original
// output is out of reach afterwards. From then on each call of OnWrite adds one entry to out or
// err.
class Output : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(interp.Initialize());
    ASSERT_TRUE(interp.Exec(L"import sys\nfirst_encoding = sys.stdout.Encoding"));
    ASSERT_TRUE(interp.AttachStdOut(new RecordingOutput(&out)));
    ASSERT_TRUE(interp.AttachStdErr(new RecordingOutput(&err)));
  }
  // The recorders keep pointers to out and err. Those members are declared after interp and so are
  // destroyed before it, which is why the interpreter has to end here, while the vectors still
  // exist.
  void TearDown() override { interp.Destroy(); }
  TestInterpreter interp;
  Texts out;
  Texts err;
};

TEST_F(Output, PrintWritesTextThenLineEnd) {
  EXPECT_TRUE(interp.Exec(L"print('abc')\nprint('\u00e4\u00df\u20ac\u0416', file=sys.stderr)"));
  EXPECT_EQ((Texts{L"abc", L"\n"}), out);
  EXPECT_EQ((Texts{L"\u00e4\u00df\u20ac\u0416", L"\n"}), err);
}

TEST_F(Output, EncodingConvertsWrittenBytes) {
  EXPECT_EQ(L"1252", interp.EvalStr(L"first_encoding")) << "the ANSI code page when Initialize attached it";
  EXPECT_EQ(L"65001", interp.EvalStr(L"sys.stdout.Encoding")) << "the interpreter's code page on attach";
  // Written bytes are decoded with the Encoding in force at that moment: first UTF-8, then 1251,
  // where C6 is U+0416. A bytearray is accepted like bytes, and flush adds no entry.
  EXPECT_TRUE(
      interp.Exec(L"sys.stdout.write('\u00e4\u20ac'.encode('utf-8'))\n"
                  L"sys.stdout.Encoding = 1251\n"
                  L"sys.stdout.write(b'\\xc6')\n"
                  L"sys.stdout.write(bytearray(b'ok'))\n"
                  L"sys.stdout.flush()"));
  EXPECT_EQ((Texts{L"\u00e4\u20ac", L"\u0416", L"ok"}), out);
  EXPECT_EQ(L"1251", interp.EvalStr(L"sys.stdout.Encoding"));
}

struct AttributeCase {
  const wchar_t* code;
  const wchar_t* exception;  // null: runs
  const wchar_t* value;
};

// The rows run in order in one interpreter, so attributes set by one row stay set for the next.
// 2**40 does not fit a 32-bit number and is refused like a negative one. Byte AA has no character
// in 1253, so the failed decoding surfaces as a UnicodeError.
const AttributeCase kAttributeCases[] = {
    {L"sys.stdout.Encoding = -1", L"TypeError", L"Positive integers required"},
    {L"sys.stdout.Encoding = 'utf-8'", L"TypeError", L"Positive integers required"},
    {L"sys.stdout.Encoding = 2**40", L"TypeError", L"Positive integers required"},
    {L"del sys.stdout.Encoding", L"AttributeError", L"Cannot delete Encoding attribute"},
    {L"sys.stdout.softspace = 'x'", L"TypeError", L"Integers required"},
    {L"del sys.stdout.softspace", L"AttributeError", L"Cannot delete softspace attribute"},
    {L"sys.stdout.other = 1", L"AttributeError", L"Read only object."},
    {L"assert sys.stdout.softspace == 0\nsys.stdout.softspace = 1\nassert sys.stdout.softspace == 1", nullptr, nullptr},
    {L"sys.stdout.Encoding = 1253\nsys.stdout.write(b'\\xaa')", L"UnicodeError",
     L"Invalid or incomplete multibyte or wide character"},
    {L"sys.stdout.write(3)", L"TypeError", L"write() argument must be str or bytes, not int"},
    {L"assert repr(sys.stdout) == 'Recorder'\nassert type(sys.stdout).__name__ == 'BaseStdOut'", nullptr, nullptr},
};

TEST_F(Output, Attributes) {
  for (const AttributeCase& c : kAttributeCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.code)));
    // Exec must succeed exactly for the rows that name no exception.
    EXPECT_EQ(c.exception == nullptr, interp.Exec(c.code));
    if (c.exception != nullptr) {
      EXPECT_STREQ(c.exception, interp.getErrorObject()->getException());
      EXPECT_STREQ(c.value, interp.getErrorObject()->getValue());
    }
  }
  // The two failing writes in the table must not have passed anything on to OnWrite.
  EXPECT_TRUE(out.empty());
}

TEST_F(Output, AKeptOldOutputDropsWrites) {
  // The Python variable keeps the old output's Python object alive after the host has replaced the
  // output. Writes and flush on it still succeed but go nowhere, its repr is empty, and reading or
  // setting Encoding raises an error.
  ASSERT_TRUE(interp.Exec(L"old = sys.stdout"));
  Texts later;
  ASSERT_TRUE(interp.AttachStdOut(new RecordingOutput(&later)));
  EXPECT_TRUE(interp.Exec(L"old.write('lost')\nold.write(b'lost')\nold.flush()\nprint('kept')"));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ((Texts{L"kept", L"\n"}), later);
  EXPECT_TRUE(interp.Exec(L"assert repr(old) == ''"));
  EXPECT_FALSE(interp.Exec(L"old.Encoding"));
  EXPECT_STREQ(L"Could not get attribute Encoding.", interp.getErrorObject()->getValue());
  EXPECT_FALSE(interp.Exec(L"old.Encoding = 1252"));
  EXPECT_STREQ(L"Could not set attribute.", interp.getErrorObject()->getValue());
}

// The Python side of an output can only be made while an interpreter is held, so the constructor
// leaves it null here and attaching makes up for it.
TEST_F(Output, AnOutputMadeOutsideTheInterpreterIsMadeOnAttach) {
  Texts late;
  auto* output = new RecordingOutput(&late);
  EXPECT_EQ(nullptr, output->getPythonObject()) << "no interpreter held";
  ASSERT_TRUE(interp.AttachStdOut(output));
  EXPECT_NE(nullptr, output->getPythonObject());
  EXPECT_TRUE(interp.Exec(L"sys.stdout.write('x')"));
  EXPECT_EQ((Texts{L"x"}), late);
}

// A missing and an empty name both fall back to "StdOut". Without an interpreter the encoding is
// 1252.
TEST(OutputObject, Names) {
  VtCPythonBaseOutput unnamed;
  VtCPythonBaseOutput empty(L"");
  VtCPythonBaseOutput named(L"Log");
  EXPECT_STREQ(L"StdOut", unnamed.getName());
  EXPECT_STREQ(L"StdOut", empty.getName());
  EXPECT_STREQ(L"Log", named.getName());
  EXPECT_EQ(1252u, named.getEncoding());
}

}  // namespace
