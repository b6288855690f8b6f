// The board's variables on the fake engine: what a refresh appends and announces, the
// record's fields as the properties give them, name lookup, and values moved at exactly
// their own width in each board's byte order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HostMessageQueue.hpp"
#include "Variables.hpp"
#include "engine_board.hpp"
#include "fake_board.hpp"
#include "zpr/com/errorinfo.hpp"

using namespace zpr::com;
using namespace zpr::manager;
using zpr::test::FakeEngine;

namespace {

constexpr std::uint32_t kCfg = 0x27FF0000u;
constexpr std::uint32_t kFree = 0x21700000u;  // board memory the fake engine leaves alone

// Goes through RaiseComError first, so the text checked is the one a client would get for the
// failed call.
std::string description(HRESULT hr) {
  RaiseComError(hr);
  return utf8FromUtf16(takeErrorDetails(hr).description);
}

std::string nameOf(IRTVariable* v) {
  Bstr name;
  v->get_Name(name.put());
  return name.utf8();
}

// A client's sink of the collection's events: the variables it was given, by name.
class Sink final : public Object<Sink, IDispatch> {
 public:
  HRESULT GetTypeInfoCount(std::uint32_t* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t, LCID, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, char16_t**, std::uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
  // Stands for a client that accepts one kind of event: DISPID 1 with a single object argument.
  // Anything else is noted as "?" and still answered with S_OK, so a malformed event shows up in
  // the comparison of names.
  HRESULT Invoke(DISPID id, REFIID, LCID, std::uint16_t, DISPPARAMS* p, VARIANT*, EXCEPINFO*, std::uint32_t*) override {
    if (id != 1 || !p || p->cArgs != 1 || p->rgvarg[0].vt != VT_DISPATCH) {
      names.push_back("?");
      return S_OK;
    }
    // The event passes a plain IDispatch; an object that doesn't offer IRTVariable leaves v null
    // and is also noted as "?".
    ComPtr<IRTVariable> v;
    p->rgvarg[0].pdispVal->QueryInterface(IRTVariable::iid, v.putVoid());
    names.push_back(v ? nameOf(v.get()) : "?");
    return S_OK;
  }
  std::vector<std::string> names;
};

// Connects to a fake board and finds its engine, but leaves the collection to create(), so that a
// test can first register the variables the engine should already have.
class Variables : public ::testing::Test {
 protected:
  Variables() : board_(zpr::test::uniqueBoardName("var")) {}
  void SetUp() override {
    zpr::msgsvc::registerClassObjects();
    // The process id in the name keeps test processes that run at the same time from sharing a
    // log.
    log_ = std::filesystem::temp_directory_path() / ("zpr_var_" + std::to_string(::getpid()) + ".log");
    zpr::msgsvc::setLogPath(log_.string());
    auto a = std::make_unique<VTCErrorModuleAdapter>();
    ASSERT_EQ(a->Initialize(72, 0, 0, "1.8", "Zephrun"), S_OK);
    setErrorModuleAdapter(std::move(a));
    // Written before Connect, as in the VT3615 test below.
    board_.hlib().view().setWord(kCfg, 41);
    board_.fake()->setManualSteps(true);
    hw_ = std::make_unique<VtCHardwareAccess>(board_.hlib().board().name(), HLIB_BUS);
    ASSERT_EQ(hw_->Connect(), S_OK);
    ASSERT_EQ(hw_->FindEngineModule(engine_), S_OK);
  }
  void TearDown() override {
    // The variables work through the raw pointer hw_.get(), so they are detached before hw_ is
    // destroyed. The null check covers a SetUp that failed or a test that didn't call create(),
    // since TearDown runs in both cases.
    if (vars_) vars_->DetachAll();
    vars_ = nullptr;
    hw_.reset();
    setErrorModuleAdapter(nullptr);
    zpr::msgsvc::setLogPath({});
    std::filesystem::remove(log_);
  }
  FakeEngine& engine() { return *board_.fake(); }
  const zpr::test::BoardView& view() { return board_.hlib().view(); }
  // An ASSERT inside a helper leaves just the helper. After a failure here the test body goes on,
  // with vars_ possibly null.
  void create() { ASSERT_EQ(CreateBoardObject("board", std::int32_t(engine_), hw_.get(), vars_), S_OK); }
  std::int32_t count() {
    std::int32_t n = -1;
    EXPECT_EQ(vars_->get_Count(&n), S_OK);
    return n;
  }
  // Drops the result code: an unknown name shows as a null pointer. Tests that care about the code
  // call Item themselves.
  ComPtr<IRTVariable> item(const std::string& name) {
    ComPtr<IRTVariable> v;
    Variant key = Variant::str(name);
    vars_->Item(key, v.put());
    return v;
  }
  static FakeEngine::Variable var(const std::string& name, std::uint32_t type, std::uint32_t address) {
    FakeEngine::Variable v;
    v.name = name;
    v.type = type;
    v.address = address;
    return v;
  }

  // Declared first and so destroyed last, after the members that use the board.
  zpr::test::FakeEngineBoard board_;
  std::unique_ptr<VtCHardwareAccess> hw_;
  std::uint32_t engine_ = 0;
  ComPtr<VtCVariables> vars_;
  std::filesystem::path log_;
};

}  // namespace

TEST_F(Variables, ACreateThatRegistersTwoVariablesAddsTwoAndAnnouncesEach) {
  // Registered before create(), so the collection starts with one variable. The sink is advised
  // later and must not hear of it.
  engine().addVariable(var("before", 4, kFree));
  create();
  EXPECT_EQ(count(), 1);
  auto sink = makeObject<Sink>();
  DWORD cookie = 0;
  ASSERT_EQ(vars_->events().Advise(sink.get(), &cookie), S_OK);

  const auto dir = zpr::test::hostRuntimeDir();
  const auto archive = dir / ("two_vars_" + std::to_string(::getpid()) + ".bcg");
  // Two variables of type 4, which is an eight-byte double, so the addresses lie 8 apart.
  std::ofstream(archive) << "variable speed 4 0x21700010\nvariable gain 4 0x21700018\nwait\n";
  std::uint32_t control = 0;
  ASSERT_EQ(hw_->FindEntry(engine_, 0x1610, &control), S_OK);
  // The queue is opened on the control address just found, and its handle is what CreateSequence
  // needs.
  VtCHostMessageQueue global("board", control, hw_.get());
  ASSERT_EQ(global.Open(), S_OK);
  unsigned char none[] = {0x80, 0x02, 'N', '.'};
  unsigned long id = 0;
  ASSERT_EQ(
      hw_->CreateSequence(global.handle(), archive.string(), byte_array_t{4, none}, scPreComputation, 0, "two", 0, id),
      S_OK);
  ASSERT_EQ(vars_->RefreshVariables(), S_OK);
  EXPECT_EQ(count(), 3);
  // Events come in the order of registration, and "before" is absent although the refresh went
  // over a list that contains it.
  EXPECT_EQ(sink->names, (std::vector<std::string>{"speed", "gain"}));
  auto speed = item("speed");
  ASSERT_TRUE(speed);
  Bstr sequence;
  ASSERT_EQ(speed->get_SequenceName(sequence.put()), S_OK);
  // rfind with position 0 tests for a prefix; what follows it isn't fixed by the test.
  EXPECT_EQ(sequence.utf8().rfind("ZPRSequence_", 0), 0u) << sequence.utf8();
  // Nothing new: no event, no object.
  ASSERT_EQ(vars_->RefreshVariables(), S_OK);
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(sink->names.size(), 2u);
  vars_->events().unadviseAll();
  std::filesystem::remove(archive);
}

// The record's fields where the engine puts them, whatever their neighbours hold.
TEST_F(Variables, ThePropertiesReadTheRecordsFieldsAtTheirOffsets) {
  create();
  // The size is the sum of the parts: six words make 24 bytes, then 256 + 512 + 512 + 256 bring it
  // to 1560. The fill has no NUL, so a read from a wrong offset returns visible x characters.
  unsigned char raw[1560];
  std::memset(raw, 'x', sizeof raw);
  // Type, address and flags come first and are checked below. The other three words just have to
  // stay out of the results.
  const std::uint32_t words[6] = {18, 0x21700040u, 7, 1, 2, 3};
  std::memcpy(raw, words, sizeof words);
  struct Field {
    const char* property;
    std::size_t offset, size;
    std::string text;
  } fields[] = {{"Name", 24, 256, "Name@24"},
                {"Description", 280, 512, "Description@280"},
                {"PathName", 792, 512, "PathName@792"},
                {"SequenceName", 1304, 256, "SequenceName@1304"}};
  // The extra byte copies the terminator; behind it the field keeps its x fill, which must not
  // appear in the text.
  for (const auto& f : fields) std::memcpy(raw + f.offset, f.text.c_str(), f.text.size() + 1);
  // The last field ends at the record's end without a NUL: the text stops there.
  std::memset(raw + 1304, 's', 256);
  // All 256 bytes are text, so the property has to stop at the field's size instead of searching
  // for a NUL beyond the record.
  fields[3].text = std::string(256, 's');
  vtzpr_dynamic_variableobject_export record;
  // Copying raw bytes over the struct ties the test to its layout: a changed member size or
  // padding moves the fields away from the offsets above.
  std::memcpy(&record, raw, sizeof raw);
  ComPtr<IRTVariable> v;
  ASSERT_EQ(vars_->AddVariable(nullptr, record, v.put()), S_OK);
  ASSERT_TRUE(v);
  for (const auto& f : fields) {
    Bstr text;
    // Starts as a failure, so a property name that matches none of the branches fails the test.
    HRESULT hr = E_FAIL;
    if (std::string(f.property) == "Name") hr = v->get_Name(text.put());
    if (std::string(f.property) == "Description") hr = v->get_Description(text.put());
    if (std::string(f.property) == "PathName") hr = v->get_PathName(text.put());
    if (std::string(f.property) == "SequenceName") hr = v->get_SequenceName(text.put());
    ASSERT_EQ(hr, S_OK) << f.property;
    EXPECT_EQ(text.utf8(), f.text) << f.property;
  }
  std::int32_t type = 0, address = 0, flags = 0;
  ASSERT_EQ(v->get_DataType(&type), S_OK);
  ASSERT_EQ(v->get_Address(&address), S_OK);
  ASSERT_EQ(v->get_Flags(&flags), S_OK);
  EXPECT_EQ(type, 18);
  // The property is a signed 32-bit integer, so the address is cast back before comparing; one
  // from 0x80000000 up would come out negative.
  EXPECT_EQ(std::uint32_t(address), 0x21700040u);
  EXPECT_EQ(flags, 7);
  EXPECT_EQ(v->get_Name(nullptr), E_POINTER);
  EXPECT_EQ(v->get_DataType(nullptr), E_POINTER);
}

TEST_F(Variables, NamesAreLookedUpWithTheirLetterCase) {
  engine().addVariable(var("Speed", 4, kFree));
  engine().addVariable(var("speed", 4, kFree + 8));
  create();
  struct Row {
    std::string key;
    bool found;
    std::uint32_t address;
  } rows[] = {{"Speed", true, kFree}, {"speed", true, kFree + 8}, {"SPEED", false, 0}, {"Spee", false, 0}};
  // Two names that differ in case must lead to different addresses. "SPEED" and the prefix "Spee"
  // match neither and give E_INVALIDARG.
  for (const auto& r : rows) {
    ComPtr<IRTVariable> v;
    Variant key = Variant::str(r.key);
    const HRESULT hr = vars_->Item(key, v.put());
    EXPECT_EQ(hr, r.found ? S_OK : E_INVALIDARG) << r.key;
    if (!r.found) continue;
    std::int32_t address = 0;
    v->get_Address(&address);
    EXPECT_EQ(std::uint32_t(address), r.address) << r.key;
  }
}

// Fewer variables reported (the engine restarted its list) keeps every object; the count
// growing again gives no second object for a record already held; a record whose read was
// refused is read at the next refresh.
TEST_F(Variables, ShrinkGrowAndARefusedReadGiveEachVariableOnce) {
  for (int i = 0; i < 3; ++i) engine().addVariable(var("v" + std::to_string(i), 4, kFree + 8 * i));
  // Refuses the read of record 1 once, so create() ends with v0 and v2 while v1 is still owed.
  engine().failVariableRead(1);
  create();
  EXPECT_EQ(count(), 2);
  EXPECT_FALSE(item("v1"));
  ASSERT_EQ(vars_->RefreshVariables(), S_OK);
  EXPECT_EQ(count(), 3);
  EXPECT_TRUE(item("v1"));
  // The engine now reports one variable while the collection holds three, and none of the three
  // may go.
  engine().setReportedVariables(1);
  ASSERT_EQ(vars_->RefreshVariables(), S_OK);
  EXPECT_EQ(count(), 3);
  // Ends the override, so the count follows the engine's list again, which then grows to four.
  engine().setReportedVariables(-1);
  engine().addVariable(var("v3", 4, kFree + 24));
  ASSERT_EQ(vars_->RefreshVariables(), S_OK);
  EXPECT_EQ(count(), 4);
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    ComPtr<IRTVariable> v;
    Variant index = Variant::i4(i);
    ASSERT_EQ(vars_->Item(index, v.put()), S_OK);
    names.push_back(nameOf(v.get()));
  }
  // The index follows the order in which objects were added, not the engine's order: v1 came with
  // the second refresh and stands behind v2.
  EXPECT_EQ(names, (std::vector<std::string>{"v0", "v2", "v1", "v3"}));
}

// Each data type moves its own bytes: the words around the value keep their sentinels.
TEST_F(Variables, AValueMovesExactlyItsOwnWidth) {
  // Bytes are little-endian here: 4000000000 is 0xEE6B2800 and is stored as 00 28 6B EE. The
  // refused rows cover a fraction for type 6, 2147483648 as one past its maximum, a negative
  // number for type 18, the narrow types 8 and 16, and type 5.
  struct Row {
    std::uint32_t type;
    std::uint32_t offset;             // from a word boundary
    double put, expected;             // expected: what a read gives back (NAN: the put is refused)
    std::vector<std::uint8_t> bytes;  // the value's bytes in board memory after the put
  } rows[] = {
      {4, 0, 1.5, 1.5, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
      {0, 0, -2.5, -2.5, {0, 0, 0x20, 0xC0}},
      {6, 0, -2, -2, {0xFE, 0xFF, 0xFF, 0xFF}},
      {18, 0, 4000000000.0, 4000000000.0, {0x00, 0x28, 0x6B, 0xEE}},
      {6, 0, 1.5, NAN, {}},
      {6, 0, 2147483648.0, NAN, {}},
      {18, 0, -1, NAN, {}},
      {8, 1, 3, NAN, {}},
      {16, 2, 3, NAN, {}},
      {5, 0, 1, NAN, {}},
  };
  create();
  std::uint32_t at = kFree + 0x100;
  for (const auto& r : rows) {
    SCOPED_TRACE("type " + std::to_string(r.type) + " put " + std::to_string(r.put));
    // Each row owns the 32 bytes from at - 0x10 to at + 0x0F, so with this step the neighbouring
    // rows' sentinels don't overlap.
    at += 0x20;
    for (std::uint32_t w = 0; w < 0x20; w += 4) view().setWord(at - 0x10 + w, 0xA5A5A5A5u);
    std::vector<std::uint8_t> before(view().ptr(at - 0x10, 0x20), view().ptr(at - 0x10, 0x20) + 0x20);
    vtzpr_dynamic_variableobject_export record{};
    record.data_type = r.type;
    record.address = at + r.offset;
    // The name matters for the refused rows, whose error text must contain it, such as t18.
    std::snprintf(record.name, sizeof record.name, "t%u", r.type);
    ComPtr<IRTVariable> v;
    ASSERT_EQ(vars_->AddVariable(nullptr, record, v.put()), S_OK);
    const HRESULT hr = v->put_Value(r.put);
    std::vector<std::uint8_t> after(view().ptr(at - 0x10, 0x20), view().ptr(at - 0x10, 0x20) + 0x20);
    // A refused put must leave the memory exactly as it was, so the check has to come before any
    // byte is written.
    if (std::isnan(r.expected)) {
      EXPECT_TRUE(FAILED(hr));
      EXPECT_NE(description(hr).find("t" + std::to_string(r.type)), std::string::npos);
      EXPECT_EQ(after, before);
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    std::vector<std::uint8_t> expected = before;
    // The expected image is the old memory with just the value's bytes replaced. The value starts
    // 0x10 into the window, so a write that is too wide hits a sentinel.
    std::copy(r.bytes.begin(), r.bytes.end(), expected.begin() + 0x10 + r.offset);
    EXPECT_EQ(after, expected);
    double back = 0;
    ASSERT_EQ(v->get_Value(&back), S_OK);
    EXPECT_EQ(back, r.expected);
  }
}

TEST_F(Variables, NarrowValuesAreReadOutOfTheirWord) {
  create();
  const std::uint32_t at = kFree + 0x400;
  const std::uint8_t bytes[4] = {0x85, 0xF0, 0x34, 0x92};
  std::memcpy(view().ptr(at, 4), bytes, 4);
  struct Row {
    std::uint32_t type, offset;
    double value;
  } rows[] = {{8, 0, -123}, {14, 0, 0x85}, {14, 3, 0x92}, {8, 2, 0x34}, {10, 2, -28108}, {16, 0, 0xF085}};
  // Type 8 at +0 is 0x85 as a signed byte, 133 - 256 = -123, while type 14 reads the same byte as
  // 133. Type 10 at +2 joins 34 92 to 0x9234, and 37428 - 65536 = -28108.
  for (const auto& r : rows) {
    vtzpr_dynamic_variableobject_export record{};
    record.data_type = r.type;
    record.address = at + r.offset;
    ComPtr<IRTVariable> v;
    ASSERT_EQ(vars_->AddVariable(nullptr, record, v.put()), S_OK);
    double value = 0;
    ASSERT_EQ(v->get_Value(&value), S_OK) << r.type;
    EXPECT_EQ(value, r.value) << r.type << " at +" << r.offset;
  }
}

// A variable held by a client after its board object went fails, and touches nothing.
TEST_F(Variables, AVariableOutlivingItsBoardFails) {
  engine().addVariable(var("kept", 4, kFree));
  create();
  auto kept = item("kept");
  ASSERT_TRUE(kept);
  // kept still holds its reference, so the object lives on without its board. Reading and writing
  // the value must fail, but the name comes from the record it holds and stays readable.
  vars_->DetachAll();
  double value = 0;
  EXPECT_TRUE(FAILED(kept->get_Value(&value)));
  EXPECT_TRUE(FAILED(kept->put_Value(2.0)));
  EXPECT_EQ(nameOf(kept.get()), "kept");
}

// On the PowerPC boards the double's high word comes first, each word in the board's order:
// the value's eight bytes are the big-endian double.
TEST(VariableWords, APutOnAVt3615WritesTheBigEndianDouble) {
  zpr::msgsvc::registerClassObjects();
  zpr::test::HlibBoard board(zpr::test::uniqueBoardName("v15"), true, "VT3615");
  board.view().setWord(kCfg, 41);
  VtCHardwareAccess hw(board.board().name(), HLIB_BUS);
  ASSERT_EQ(hw.Connect(), S_OK);
  // Makes sure that the board was recognised as the expected type before its byte order is judged.
  ASSERT_EQ(hw.boardType(), 10);
  auto v = makeObject<VtCVariable>();
  // The variable is used without a collection, so the test itself supplies the hardware access and
  // then the record.
  v->Initialize("board", 0, &hw);
  vtzpr_dynamic_variableobject_export record{};
  record.data_type = 4;
  record.address = 0x20C00100u;
  v->SetRecord(record, nullptr);
  ASSERT_EQ(v->put_Value(1.5), S_OK);
  // 1.5 is 0x3FF8000000000000, and its highest byte lies at the lowest address. On the fixture's
  // board the same value ends in F8 3F.
  const std::uint8_t expected[8] = {0x3F, 0xF8, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(board.view().ptr(0x20C00100u, 8), expected, 8), 0);
  double back = 0;
  ASSERT_EQ(v->get_Value(&back), S_OK);
  EXPECT_EQ(back, 1.5);
  record.data_type = 6;
  record.address = 0x20C00110u;
  // The same object takes a second record, now a four-byte integer at another address.
  v->SetRecord(record, nullptr);
  ASSERT_EQ(v->put_Value(-2), S_OK);
  // -2 is 0xFFFFFFFE, so the byte that differs comes last here and first on the fixture's board.
  const std::uint8_t word[4] = {0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(std::memcmp(board.view().ptr(0x20C00110u, 4), word, 4), 0);
}
