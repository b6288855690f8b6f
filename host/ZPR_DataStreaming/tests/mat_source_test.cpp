// The MAT-file data source on files written by scipy and by libmatio, read through the
// shim libraries of a fake installation found in the registry.
#include <cstring>
#include <fstream>
#include <memory>

#include "DataStreamInfo.hpp"
#include "MatLibWrapper.hpp"
#include "MatPlugIn.hpp"
#include "StringTable.hpp"
#include "ds_fixture.hpp"

namespace {

using namespace zprds;
using namespace zprds_test;
using zpr::com::DISP_E_EXCEPTION;
using zpr::com::E_FAIL;
using zpr::com::E_POINTER;
using zpr::com::S_OK;

// Seventeen significant digits carry a double through Python source unchanged, which the exact
// comparisons of samples further down rely on. The comma after the last number is legal Python.
std::string pyList(const std::vector<double>& v) {
  std::ostringstream s;
  s.precision(17);
  s << "np.array([";
  for (double x : v) s << x << ",";
  s << "])";
  return s.str();
}

// Loads a source for a description whose file holds `t` and `u`, written by the writer.
struct Loaded {
  // The source is handed a pointer to this record, so the record is declared first: members are
  // destroyed in reverse order, and the source goes before what it points at.
  VtCDataStreamInfo record;
  std::unique_ptr<VtCZPRPlugInBase> source;
  HRESULT hr = S_OK;
};

// An ASSERT in a helper ends the helper, not the test. If Decode fails, hr keeps its initial S_OK
// and source stays null, so a test that expects success has to look at source as well.
void load(Loaded& l, const Description& d) {
  ASSERT_EQ(l.record.Decode(0, 0, d.bytes()), S_OK);
  l.hr = CreatePlugIn(&l.record, l.source);
}

enum class Writer { scipy, matio };

// scipy stores both one-dimensional arrays as rows, while libmatio is given t as a row and u as a
// column, so the two writers together cover both orientations.
void writeFile(Writer w, const fs::path& file, const std::vector<double>& t, const std::vector<double>& u) {
  if (w == Writer::scipy) scipyWrite(file, "d = {'t': " + pyList(t) + ", 'u': " + pyList(u) + "}");
  else matioWrite(file, {{"t", t}, {"u", u, false, true}});
}

// Runs its tests once per writer. The sandbox redirects the registry when it is constructed, so
// the installation made in SetUp lands in the private registry and is there before a test creates
// a source.
class MatSource : public ::testing::TestWithParam<Writer> {
 protected:
  Sandbox box{"mat"};
  void SetUp() override { box.install("R2010a", "7.10.0.499"); }
  fs::path file(const char* name = "data.mat") { return box.dir() / name; }
};

TEST_P(MatSource, TimeStampChecks) {
  struct Case {
    const char* what;
    std::vector<double> t;
    double step, epsilon;
    int text;  // 0: accepted
    int entry;
  } cases[] = {
      {"even steps", {0.0, 0.001, 0.002}, 0.001, 0.0, 0, 0},
      {"half a step", {0.0, 0.0005}, 0.001, 0.0, 101, 1},
      {"first stamp far below zero", {-0.0011, 0.0}, 0.001, 0.0, 101, 0},
      {"first stamp just below zero", {-0.00000005, 0.001}, 0.001, 0.0, 0, 0},
      {"epsilon: 0.95 rounds up to step 1", {0.0, 0.95}, 1.0, 0.1, 0, 0},
      {"epsilon: 0.05 too close", {0.0, 0.05}, 1.0, 0.1, 101, 1},
      {"epsilon: two stamps in one step", {0.2, 1.05}, 1.0, 0.1, 128, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // As long as t, so that the length check cannot refuse the file before the stamps are judged.
    std::vector<double> u(c.t.size(), 1.5);
    writeFile(GetParam(), file(), c.t, u);
    Description d;
    d.file = file();
    d.names = {"t", "u"};
    d.step = c.step;
    d.epsilon = c.epsilon;
    Loaded l;
    load(l, d);
    if (c.text == 0) {
      EXPECT_EQ(l.hr, S_OK) << l.record.lastError().text;
      ASSERT_TRUE(l.source);
      EXPECT_EQ(l.source->GetSampleCount(), c.t.size());
    } else {
      EXPECT_EQ(l.hr, E_FAIL);
      EXPECT_FALSE(l.source);
      // The message takes the failing entry counted from zero and from one: for entry 1 the
      // numbers are 1 and 2.
      EXPECT_EQ(l.record.lastError().text, formatText(c.text, c.entry, c.entry + 1, "t"));
    }
  }
}

// Column 0 of a sample is t and column 1 is u because the description names them in that order.
// Exact equality is meant, as the values are copied and not computed.
TEST_P(MatSource, SamplesComeOutInListOrderAndSwapped) {
  std::vector<double> t{0.0, 0.001, 0.002, 0.003}, u{10.5, -2.25, 3e10, 0.125};
  writeFile(GetParam(), file(), t, u);
  Description d;
  d.file = file();
  d.names = {"t", "u"};
  Loaded l;
  load(l, d);
  ASSERT_EQ(l.hr, S_OK) << l.record.lastError().text;
  ASSERT_EQ(l.source->GetValuesPerSample(), 2u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    double out[2];
    ASSERT_TRUE(l.source->FillSample(out, sizeof out, 1, i, false, 2));
    EXPECT_EQ(out[0], t[i]);
    EXPECT_EQ(out[1], u[i]);
    unsigned char swapped[16], plain[16];
    ASSERT_TRUE(l.source->FillSample(swapped, sizeof swapped, 1, i, true, 2));
    std::memcpy(plain, out, 16);
    // Bytes are reversed within a value while the values keep their places: k = 0 maps to plain
    // byte 7, and k = 9 to 8 + 7 - 1 = 14.
    for (int k = 0; k < 16; ++k) EXPECT_EQ(swapped[k], plain[(k / 8) * 8 + 7 - k % 8]);
  }
  // The copy is bounds-checked: a short destination or a sample past the end fills nothing.
  double guard[2] = {7, 7};
  // One byte short of the two doubles asked for; the copy is refused as a whole, not cut to the
  // value that would fit.
  EXPECT_FALSE(l.source->FillSample(guard, sizeof guard - 1, 1, 0, false, 2));
  // Four samples have the indices 0 to 3, so 4 is the first one past the end.
  EXPECT_FALSE(l.source->FillSample(guard, sizeof guard, 1, 4, false, 2));
  // Sample 2 was filled above with 1 as the third argument; with 2 there the same sample is
  // refused.
  EXPECT_FALSE(l.source->FillSample(guard, sizeof guard, 2, 2, false, 2));
  EXPECT_FALSE(l.source->FillSample(nullptr, 16, 1, 0, false, 2));
  // The sevens were put in beforehand, so a refusal that had already copied something would show
  // here.
  EXPECT_EQ(guard[0], 7);
  EXPECT_EQ(guard[1], 7);
}

// The generator ends the test names in scipy or matio instead of a number, so a failure tells
// which writer's file caused it.
INSTANTIATE_TEST_SUITE_P(Writers, MatSource, ::testing::Values(Writer::scipy, Writer::matio),
                         [](const auto& info) { return info.param == Writer::scipy ? "scipy" : "matio"; });

class MatSourceRefusals : public ::testing::Test {
 protected:
  Sandbox box{"matref"};
  void SetUp() override { box.install("R2010a", "7.10.0.499"); }
};

TEST_F(MatSourceRefusals, VectorsThatCannotBeReplayed) {
  fs::path f = box.dir() / "data.mat";
  // The vector ints has the same three entries as t, so its type alone can be the reason for
  // refusing it; short differs from t in length alone.
  matioWrite(f, {{"t", {0.0, 0.001, 0.002}}, {"short", {1.0, 2.0}}, {"ints", {1, 2, 3}, true}});
  scipyWrite(box.dir() / "py.mat", "d = {'t': np.array([0.0, 0.001]), 'i': np.array([1, 2], dtype=np.int32)}");
  // 272 bytes whose header announces 65 536 values (512 KiB) for the vector of 11.
  const fs::path huge = box.dir() / "huge.mat";
  {
    // Eleven doubles take 88 bytes, and with the headers before them the file comes to 272.
    matioWrite(huge, {{"t", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}});
    std::fstream m(huge, std::ios::in | std::ios::out | std::ios::binary);
    char dims[16];
    // The dimensions element starts at 152, after the 128-byte file header, the 8-byte matrix tag
    // and 16 bytes of array flags. Its first 12 bytes are compared before patching, so a change in
    // libmatio's layout fails here instead of corrupting some other field.
    m.seekg(152).read(dims, sizeof dims);
    ASSERT_EQ(std::string(dims, 12), std::string("\x05\0\0\0\x08\0\0\0\x01\0\0\0", 12))
        << "1 x n, as libmatio writes it";
    // The second dimension sits at 152 + 12 = 164. The four bytes are 0x00010000 in little-endian
    // order, so 11 becomes 65 536 while the data stays as it was. The explicit length is needed
    // because the text contains zero bytes.
    m.seekp(164).write("\0\0\x01\0", 4);
  }
  // Headers that announce gigabytes in a few hundred bytes: a level-5 name of 3.75 GiB, a
  // level-4 name of 2 GiB (read while the file opens). Refused before libmatio allocates.
  auto le = [](std::initializer_list<std::uint32_t> words) {
    std::string b;
    for (std::uint32_t w : words)
      for (int i = 0; i < 4; ++i) b += char(w >> (8 * i));
    // Lowest byte first whatever the host's byte order, to match the little-endian marks of the
    // files built from it.
    return b;
  };
  const fs::path longName5 = box.dir() / "name5.mat", longName4 = box.dir() / "name4.mat";
  {
    std::string head = "MATLAB 5.0 MAT-file";
    head.resize(124, ' ');
    // Fills the header up to 128 bytes. The length 4 is given because the literal begins with a
    // zero byte and would otherwise come out empty.
    head += std::string("\x00\x01IM", 4);
    // A 1 x 3 matrix of doubles that is consistent except for the name: its tag announces
    // 0xF0000000 bytes, and one letter with seven bytes of padding follows.
    const std::string body = le({6, 8, 6, 0}) + le({5, 8, 1, 3}) + le({1, 0xF0000000}) + "t" + std::string(7, '\0') +
                             le({9, 24}) + std::string(24, '\0');
    // The outer element carries the body's true length, so a check of that length alone does not
    // catch the name inside.
    std::ofstream(longName5, std::ios::binary) << head << le({14, std::uint32_t(body.size())}) << body;
    // The five header words are followed by 26 bytes, enough for a two-byte name and three
    // doubles, against an announced name of 0x7FFFFFF0 bytes. The temporary streams close at the
    // end of their statements, so both files are complete before they are loaded.
    std::ofstream(longName4, std::ios::binary) << le({0, 1, 3, 0, 0x7FFFFFF0}) << "t" << std::string(25, '\0');
  }
  auto seed = [](const char* name) { return fs::path(ZPR_MAT_SEEDS) / name; };
  // The expected codes fall in two groups: text 102, which names the file, comes with
  // DISP_E_EXCEPTION, and the texts that name a vector (104, 105 and 107) come with E_FAIL.
  struct Case {
    const char* what;
    fs::path file;
    std::vector<std::string> names;
    HRESULT hr;
    std::string text;
  } cases[] = {
      {"a level-5 name beyond the file", longName5, {"t"}, DISP_E_EXCEPTION, formatText(102, longName5.c_str())},
      {"a level-4 name beyond the file", longName4, {"t"}, DISP_E_EXCEPTION, formatText(102, longName4.c_str())},
      // Found by the fuzz target, which keeps them as seeds.
      {"a sparse matrix's indices beyond the file", seed("sparse_indices_beyond_the_file.mat"), {"t"},
       DISP_E_EXCEPTION, formatText(102, seed("sparse_indices_beyond_the_file.mat").c_str())},
      {"an empty element for a variable", seed("empty_variable_element.mat"), {"x"}, DISP_E_EXCEPTION,
       formatText(102, seed("empty_variable_element.mat").c_str())},
      {"a cell with the complex flag", seed("complex_cell.mat"), {"x"}, E_FAIL, formatText(107, "x")},
      {"a sparse matrix without its indices", seed("sparse_without_its_indices.mat"), {"t"}, DISP_E_EXCEPTION,
       formatText(102, seed("sparse_without_its_indices.mat").c_str())},
      {"a level-4 machine digit of the other byte order", seed("level4_machine_order_differs.mat"), {"t"},
       DISP_E_EXCEPTION, formatText(102, seed("level4_machine_order_differs.mat").c_str())},
      {"length mismatch names both", f, {"t", "short"}, E_FAIL, formatText(105, "short", "t")},
      {"int32 vector (matio)", f, {"t", "ints"}, E_FAIL, formatText(107, "ints")},
      {"int32 vector (scipy)", box.dir() / "py.mat", {"t", "i"}, E_FAIL, formatText(107, "i")},
      {"missing variable", f, {"t", "nothere"}, E_FAIL, formatText(104, "nothere", f.c_str())},
      {"a count beyond the file's data", huge, {"t"}, E_FAIL, formatText(104, "t", huge.c_str())},
      {"missing file",
       box.dir() / "none.mat",
       {"t"},
       DISP_E_EXCEPTION,
       formatText(102, (box.dir() / "none.mat").c_str())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Description d;
    d.file = c.file;
    d.names = c.names;
    Loaded l;
    load(l, d);
    EXPECT_EQ(l.hr, c.hr);
    EXPECT_FALSE(l.source);
    EXPECT_EQ(l.record.lastError().text, c.text);
  }
}

TEST_F(MatSourceRefusals, Parameters) {
  fs::path f = box.dir() / "data.mat";
  matioWrite(f, {{"t", {0.0, 0.001}}});
  // Builds a valid description, lets the caller alter the second tuple, and packs it again. The
  // indices used by the cases are 0 data type, 1 downsampling, 2 names, 3 step size and 4 epsilon.
  auto with = [&](auto change) {
    Description d;
    d.file = f;
    d.names = {"t"};
    auto top = d.value().as<Tuple>().items;
    auto params = top[1].as<Tuple>().items;
    change(params);
    top[1] = zprpickle::tuple(std::move(params));
    return Value(zprpickle::tuple(std::move(top)));
  };
  struct Case {
    const char* what;
    Value description;
    HRESULT hr;
    std::string text;
  } cases[] = {
      {"data type 0", with([](auto& p) { p[0] = Value(0); }), E_FAIL, formatText(130, "0", "DataType")},
      {"data type 5 (8 bytes)", with([](auto& p) { p[0] = Value(5); }), S_OK, ""},
      {"step size an int", with([](auto& p) { p[3] = Value(1); }), E_FAIL, formatText(130, "1", "MdlStepSize")},
      {"names a tuple", with([](auto& p) { p[2] = zprpickle::tuple({"t"}); }), E_FAIL,
       formatText(130, "('t',)", "ListOfMATVectorNames")},
      {"epsilon missing", with([](auto& p) { p.pop_back(); }), E_FAIL, formatText(130, "<NULL>", "Epsilon")},
      {"a name that is no string", with([](auto& p) { p[2] = List{Value(3)}; }), E_FAIL, formatText(129)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loaded l;
    // Decoding has to accept the altered parameters; their types are judged later, when the source
    // is created.
    ASSERT_EQ(l.record.Decode(0, 0, zprpickle::dumps(c.description)), S_OK);
    l.hr = CreatePlugIn(&l.record, l.source);
    EXPECT_EQ(l.hr, c.hr);
    EXPECT_EQ(l.record.lastError().text, c.text);
  }
  // No source parameters at all.
  Loaded l;
  // Keeps the first inner tuple and drops the second, so the stream itself is still described but
  // its source is not.
  Value bare = zprpickle::tuple({with([](auto&) {}).as<Tuple>().items[0]});
  ASSERT_EQ(l.record.Decode(0, 0, zprpickle::dumps(bare)), S_OK);
  EXPECT_EQ(CreatePlugIn(&l.record, l.source), E_POINTER);
  EXPECT_EQ(l.record.lastError().text, formatText(130, "<NULL>", ""));
}

// None of these files exists, so text 114 instead of the missing file's 102 shows that the name is
// judged first. The comparison is case-sensitive, and the extension runs from the first dot:
// a.b.txt gives .b.txt. A name without a dot is shown whole.
TEST_F(MatSourceRefusals, ExtensionIsCheckedBeforeAnyFileIsTouched) {
  struct Case {
    const char* file;
    const char* shown;
  } cases[] = {
      {"data.MAT", ".MAT"}, {"data.csv", ".csv"}, {"data", "data"}, {"a.b.txt", ".b.txt"}, {".data", "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Description d;
    d.file = c.file;
    d.names = {"t"};
    Loaded l;
    load(l, d);
    EXPECT_EQ(l.hr, E_POINTER);
    EXPECT_FALSE(l.source);
    EXPECT_EQ(l.record.lastError().text, formatText(114, c.shown, c.file));
  }
}

TEST(MatLibraries, TheNewestInstallationIsLoaded) {
  Sandbox box("find");
  box.install("A", "7.9.0.529");
  fs::path newest = box.install("B", "7.10.0.499");
  box.install("C", "7.10.0.x");  // 7.10.0.0: not newer
  box.install("D", "8.0", false);
  // The fourth has no libraries but the highest version: the loader takes it and fails.
  MatLibWrapper w;
  EXPECT_EQ(w.FindMatlab(), box.dir() / "matlab-D/bin/win32/");
  // The choice goes by version alone, with no falling back to the next installation when the
  // libraries are absent.
  EXPECT_FALSE(w.Load());
  // With D gone, the same wrapper has to search the registry again and settle on B.
  zpr::win32::RegDeleteTree(zpr::win32::HKEY_LOCAL_MACHINE, "SOFTWARE\\MathWorks\\MATLAB\\D");
  EXPECT_EQ(w.FindMatlab(), (newest / "bin/win32/").string());
  EXPECT_EQ(w.version(), (std::array<std::uint32_t, 4>{7, 10, 0, 499}));
  ASSERT_TRUE(w.Load()) << w.lastLoadError();
  EXPECT_NE(w.mat("matOpen"), nullptr);
  EXPECT_NE(w.mx("mxGetPr"), nullptr);
  w.Unload();
  // After Unload a look-up gives null and not an address inside a library that is no longer
  // loaded.
  EXPECT_EQ(w.mat("matOpen"), nullptr);
}

// Absent parts count as zero, a part that is no number ends the reading (7.x.3 loses its 3), and a
// fifth part is ignored. Without either the product name or the version the file is not accepted.
TEST(MatLibraries, VersionTexts) {
  Sandbox box("ver");
  struct Case {
    const char* text;
    bool found;
    std::array<std::uint32_t, 4> parts;
  } cases[] = {
      {"ProductName=MATLAB\nProductVersion=7.10.0.499\n", true, {7, 10, 0, 499}},
      {"ProductName=MATLAB\nProductVersion=7.9\n", true, {7, 9, 0, 0}},
      {"ProductName=MATLAB\nProductVersion=7.x.3\n", true, {7, 0, 0, 0}},
      {"ProductName=MATLAB\nProductVersion=7.1.2.3.4\n", true, {7, 1, 2, 3}},
      {"ProductVersion=7.10.0.499\n", false, {0, 0, 0, 0}},
      {"ProductName=MATLAB\n", false, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(box.dir() / "Matlab.exe.version") << c.text;
    // Starting from nines shows that the parts are written in every case, with zeros when no
    // version is found.
    std::array<std::uint32_t, 4> parts{9, 9, 9, 9};
    // Matlab.exe itself does not exist here; the version comes from the text file beside it.
    EXPECT_EQ(MatLibWrapper::GetFileVersion((box.dir() / "Matlab.exe").string(), parts), c.found);
    EXPECT_EQ(parts, c.parts);
  }
}

TEST(MatLibraries, NoInstallationLeavesTheSystemSearch) {
  Sandbox box("none");
  MatLibWrapper w;
  // The sandbox's registry is empty, so an installation on the machine running the test has no
  // influence.
  EXPECT_EQ(w.FindMatlab(), "");
  // The test's own library path does not hold the shims: nothing is found.
  EXPECT_FALSE(w.Load());
}

}  // namespace
