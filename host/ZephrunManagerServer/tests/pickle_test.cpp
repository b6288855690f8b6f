// The server's pickle conversions: what a client's values become on the wire, compared with
// what Python 3.11 itself writes, and what the restricted reader refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "PythonInterpreter.hpp"

using namespace zpr::com;
using namespace zpr::manager;

namespace {

// Runs the expression in a real Python, through the shell, and collects the protocol 2 pickle from
// its standard output. If popen fails the result is empty, and the exit status is not looked at,
// so a failing script shows up only as bytes that don't match.
std::vector<std::uint8_t> pythonPickle(const std::string& expr) {
  std::string quoted;  // one shell word
  // Within single quotes the shell takes all but a single quote literally, so each quote in the
  // expression closes the word, adds an escaped quote and opens the word again.
  for (char c : "import pickle,sys; sys.stdout.buffer.write(pickle.dumps(" + expr + ", 2))")
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const std::string cmd = std::string(ZPR_PYTHON) + " -c '" + quoted + "'";
  std::vector<std::uint8_t> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  // c must be an int: the pickle of -1 holds 0xFF bytes, which a char could confuse with EOF.
  for (int c; (c = std::fgetc(p)) != EOF;) out.push_back(std::uint8_t(c));
  ::pclose(p);
  return out;
}

// A readable form of a VARIANT, to compare round trips.
std::string describe(const VARIANT& v) {
  switch (v.vt) {
    case VT_NULL: return "null";
    case VT_EMPTY: return "empty";
    case VT_BOOL: return v.boolVal ? "true" : "false";
    case VT_I4: return "i4:" + std::to_string(v.lVal);
    case VT_I8: return "i8:" + std::to_string(v.llVal);
    case VT_R8: return "r8:" + std::to_string(v.dblVal);
    case VT_BSTR: return "'" + utf8FromBstr(v.bstrVal) + "'";
    case VT_ARRAY | VT_UI1: {
      std::string s = "b:";
      for (std::uint32_t i = 0; i < v.parray->rgsabound[0].cElements; ++i)
        s += std::to_string(static_cast<const std::uint8_t*>(v.parray->pvData)[i]) + ",";
      return s;
    }
    // Each element is followed by a semicolon and nested arrays recurse, so an empty array reads
    // "()" and a one-element array holding 1 reads "(i4:1;)".
    case VT_ARRAY | VT_VARIANT: {
      std::string s = "(";
      for (std::uint32_t i = 0; i < v.parray->rgsabound[0].cElements; ++i)
        s += describe(static_cast<const VARIANT*>(v.parray->pvData)[i]) + ";";
      return s + ")";
    }
    default: return "vt" + std::to_string(v.vt);
  }
}

// Copies cElements bytes, so it fits only arrays with one-byte elements; the caller still has to
// destroy the array.
std::vector<std::uint8_t> arrayBytes(SAFEARRAY* a) {
  const auto* p = static_cast<const std::uint8_t*>(a->pvData);
  return {p, p + a->rgsabound[0].cElements};
}

// The caller owns the new array and must destroy it.
SAFEARRAY* arrayOf(const std::vector<std::uint8_t>& b) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, std::uint32_t(b.size()));
  // An empty vector's data() may be null, which memcpy must not be given even for a length of
  // zero.
  if (!b.empty()) std::memcpy(a->pvData, b.data(), b.size());
  return a;
}

Variant tupleOf(std::vector<Variant> items) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, std::uint32_t(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i) VariantCopy(&static_cast<VARIANT*>(a->pvData)[i], &items[i]);
  return Variant::array(a, VT_VARIANT);
}

// The tests share one interpreter, made before the first and deleted after the last. Its error
// object is shared too, so errorText() has to be read before another call can replace the text.
class Pickles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    interp = new VtCZPRPythonInterpreter(L"ZephrunManagerServer", L"Zephrun Manager Server Interpreter");
    ASSERT_TRUE(interp->Initialize(VtEPythonMainInterpreter, 0));
  }
  static void TearDownTestSuite() {
    delete interp;
    interp = nullptr;
  }
  static std::string errorText() {
    const auto* e = interp->getErrorObject();
    const wchar_t* t = e ? e->getError() : nullptr;
    std::string s;
    // A missing error object or text leaves t null and gives an empty string; characters beyond
    // ASCII become '?', so tests can search for ASCII words only.
    for (; t && *t; ++t) s += char(*t < 128 ? *t : '?');
    return s;
  }
  static VtCZPRPythonInterpreter* interp;
};
VtCZPRPythonInterpreter* Pickles::interp = nullptr;

TEST_F(Pickles, GoldenTableAndRoundTrips) {
  struct Row {
    Variant value;
    const char* python;   // the same value in Python
    // This can differ from value, because a pickle keeps neither the integer's width nor the
    // difference between empty and null: an i8 of 7 comes back as i4, and an empty VARIANT as
    // null.
    const char* decoded;  // describe() of the decoded VARIANT
  } rows[] = {
      {Variant::i4(42), "42", "i4:42"},
      {Variant::i4(-1), "-1", "i4:-1"},
      {Variant::i8(std::int64_t(1) << 40), "2**40", "i8:1099511627776"},
      {Variant::i8(7), "7", "i4:7"},
      {Variant::r8(1.5), "1.5", "r8:1.500000"},
      {Variant::boolean(true), "True", "true"},
      {Variant::null(), "None", "null"},
      {Variant(), "None", "null"},
      {Variant::str("abc"), "'abc'", "'abc'"},
      {Variant::str("\xc3\xa4\xe2\x82\xac"), "'\\u00e4\\u20ac'", "'\xc3\xa4\xe2\x82\xac'"},
      {Variant::bytes({0, 255, 'x'}), "bytes([0, 255, 120])", "b:0,255,120,"},
      {tupleOf({Variant::i4(1), tupleOf({Variant::str("a"), Variant::bytes({7})}), Variant::null()}),
       "(1, ('a', bytes([7])), None)", "(i4:1;('a';b:7,;);null;)"},
      {tupleOf({}), "()", "()"},
  };
  for (auto& r : rows) {
    SAFEARRAY* out = nullptr;
    // This has to be an ASSERT, as arrayBytes() would go through a null pointer after a failed
    // encoding.
    ASSERT_EQ(interp->EncodeToByteStream(r.value, &out), S_OK) << r.python;
    const auto bytes = arrayBytes(out);
    EXPECT_EQ(bytes, pythonPickle(r.python)) << r.python;
    Variant back;
    EXPECT_EQ(interp->DecodeFromByteStream(out, &back), S_OK) << r.python;
    EXPECT_EQ(describe(back), r.decoded) << r.python;
    SafeArrayDestroy(out);
  }
  SAFEARRAY* out = nullptr;
  ASSERT_EQ(interp->EncodeToByteStream(Variant::i4(42), &out), S_OK);
  // Fixed bytes hold the format in place without relying on the Python that the table's rows ask.
  EXPECT_EQ(arrayBytes(out), (std::vector<std::uint8_t>{0x80, 0x02, 0x4B, 0x2A, 0x2E}));
  SafeArrayDestroy(out);
  // What Python writes for a list comes back as an array too.
  SAFEARRAY* list = arrayOf(pythonPickle("[1, 'b']"));
  Variant back;
  EXPECT_EQ(interp->DecodeFromByteStream(list, &back), S_OK);
  EXPECT_EQ(describe(back), "(i4:1;'b';)");
  SafeArrayDestroy(list);
}

TEST_F(Pickles, RefusalsTable) {
  // The process id keeps test runs going on at the same time from sharing a marker, and removing a
  // leftover file first keeps the final check from failing for an old run.
  const std::string marker =
      std::filesystem::temp_directory_path() / ("zpr_pickle_marker_" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  struct Row {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* text;  // in the error object's text
  } rows[] = {
      {"no pickle", {'h', 'e', 'l', 'l', 'o'}, "UnpicklingError"},
      {"truncated", {0x80, 0x02, 0x4B}, "UnpicklingError"},
      {"os.system", {}, "UnpicklingError"},
      {"a dict", {}, "dict"},
      {"2^41 places in 200 bytes", {}, "larger than the codec accepts"},
      {"30 000 nested tuples", {0x80, 0x02, ')'}, "nested deeper"},
  };
  const std::string code = "cposix\nsystem\n(S'touch " + marker + "'\ntR.";
  // The rows are filled by index, so a row added or moved in the table means changing these
  // numbers too.
  rows[2].bytes.assign(code.begin(), code.end());
  rows[3].bytes = pythonPickle("{1: 2}");
  // Each of the 40 rounds makes (t, t) from one shared t, which pickle writes once and then refers
  // back to. The bytes grow by a few per round, while the places to fill double: 2 + 4 + ... +
  // 2^40 = 2^41 - 2. The lambda receives itself as f because it has no name to call.
  rows[4].bytes = pythonPickle("(lambda f: f(f, (), 40))(lambda f, t, n: t if n == 0 else f(f, (t, t), n - 1))");
  // Each of these bytes wraps the value so far in one more tuple, so the empty tuple at the start
  // ends up 30,000 levels deep.
  rows[5].bytes.insert(rows[5].bytes.end(), 30000, 0x85);
  rows[5].bytes.push_back('.');
  for (auto& r : rows) {
    SAFEARRAY* a = arrayOf(r.bytes);
    Variant out;
    // The refusals share one result code, so only the error text shows that each row failed for
    // its own reason.
    EXPECT_EQ(interp->DecodeFromByteStream(a, &out), E_POINTER) << r.what;
    EXPECT_NE(errorText().find(r.text), std::string::npos) << r.what << ": " << errorText();
    SafeArrayDestroy(a);
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the pickle ran code";

  // An array of the wrong element type is told apart from bad pickle bytes by its own code,
  // E_INVALIDARG.
  SAFEARRAY* ints = SafeArrayCreateVector(VT_I4, 0, 2);
  Variant out;
  EXPECT_EQ(interp->DecodeFromByteStream(ints, &out), E_INVALIDARG);
  SafeArrayDestroy(ints);
  EXPECT_EQ(interp->DecodeFromByteStream(nullptr, &out), E_POINTER);
  SAFEARRAY* bytes = nullptr;
  EXPECT_EQ(interp->EncodeToByteStream(Variant::i4(1), nullptr), E_POINTER);
  Variant unknownType;
  unknownType.vt = VT_HRESULT;
  EXPECT_EQ(interp->EncodeToByteStream(unknownType, &bytes), E_FAIL);
  // bytes was null before the call, so this shows that a failed encoding hands out no array the
  // caller would have to destroy.
  EXPECT_EQ(bytes, nullptr);
  EXPECT_NE(errorText().find("has no Python value"), std::string::npos) << errorText();
}

}  // namespace
