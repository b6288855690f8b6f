// What the server and the message wrappers rely on from the message service: objects made
// through the class table, unique 16-bit ids, child and sibling trees, definitions,
// parameters in texts, headless dialogs with their record, and the product log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "zpr/msgsvc/msgsvc.hpp"

using namespace zpr::com;
using namespace zpr::msgsvc;

namespace {

// Exercises the message service through its public interfaces, with objects made by class id and
// then queried for the interface a test needs. The fixture gives each test an initialized handler
// for module 72 and afterwards checks that no message was left alive. Its helpers submit messages
// and read back ids, texts and child lists, which the tests compare with expected values. Logging,
// the dialog answer and the log path are shared by the process, so tests that change them set them
// again before they end.
template <class I>
ComPtr<I> create(const CLSID& clsid) {
  ComPtr<IUnknown> u;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, 23, IUnknown::iid, u.putVoid()), S_OK);
  EXPECT_EQ(OleRun(u.get()), S_OK);
  return u.query<I>();
}

class Contract : public ::testing::Test {
 protected:
  // The classes must be registered before create() can find them. The live count is taken before
  // the test submits anything, so it serves as the baseline for TearDown.
  void SetUp() override {
    registerClassObjects();
    live_ = liveMessages();
    handler_ = create<IComMessageHandler>(CLSID_MessageHandlerBase);
    ASSERT_TRUE(handler_);
    ASSERT_EQ(handler_->Initialize(72, 0, Bstr("1.8").get()), S_OK);
  }
  // The test body's local pointers are already gone here. The handler is dropped before counting,
  // so that nothing it might hold is taken for a leak.
  void TearDown() override {
    handler_.reset();
    EXPECT_EQ(liveMessages(), live_) << "messages left alive";
  }
  // Appends in the given order, which is the order in which the values appear in the texts.
  ComPtr<IComParameterList> params(std::vector<Variant> values) {
    auto p = create<IComParameterList>(CLSID_ParameterListCollection);
    for (auto& v : values) EXPECT_EQ(p->Append(v), S_OK);
    return p;
  }
  // The relative is the parent for a child and the neighbour for a sibling; with null, either way
  // gives a message without a parent. The result is checked with EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  ComPtr<IComMessage> submit(std::int64_t code, IComMessage* relative = nullptr, bool sibling = false,
                             std::int32_t severity = Info, IComParameterList* p = nullptr) {
    ComPtr<IComMessage> m;
    const HRESULT hr = sibling
                           ? handler_->SubmitSibling(code, severity, 8, p, relative, 72, 0, Bstr("1.8").get(), m.put())
                           : handler_->SubmitChild(code, severity, 8, p, relative, 72, 0, Bstr("1.8").get(), m.put());
    EXPECT_EQ(hr, S_OK);
    return m;
  }
  static std::int32_t idOf(IComMessage* m) {
    ComPtr<IComMessageInfo> info;
    EXPECT_EQ(m->get_Info(info.put()), S_OK);
    // Ids run from 1 to 65535, so -1 cannot pass for a real one if the getter writes nothing.
    std::int32_t id = -1;
    EXPECT_EQ(info->get_MessageId(&id), S_OK);
    return id;
  }
  static std::string textOf(IComMessage* m) {
    Bstr t;
    EXPECT_EQ(m->GetText(Bstr("en-us").get(), 0, t.put()), S_OK);
    return t.utf8();
  }
  // Walks the list from index 0 and keeps its order, so comparisons check the position of the
  // children as well as their presence.
  static std::vector<std::int32_t> childIds(IComMessage* m) {
    ComPtr<IComMessageList> list;
    EXPECT_EQ(m->get_Children(list.put()), S_OK);
    std::int32_t n = 0;
    list->get_Count(&n);
    std::vector<std::int32_t> ids;
    for (std::int32_t i = 0; i < n; ++i) {
      ComPtr<IComMessage> c;
      EXPECT_EQ(list->Item(i, c.put()), S_OK);
      ids.push_back(idOf(c.get()));
    }
    return ids;
  }

  long live_ = 0;
  ComPtr<IComMessageHandler> handler_;
};

}  // namespace

TEST_F(Contract, IdsAreUniqueAmongLiveMessagesAcrossThreads) {
  ComPtr<IComProductInformation> product;
  ASSERT_EQ(handler_->get_ProductInformation(product.put()), S_OK);
  // Logging is switched off because this test submits 74000 messages in all.
  product->put_Logging(false);
  // Sized before the threads start: each thread appends only to its own inner vector, so no lock
  // is needed and the outer vector never moves.
  std::vector<std::vector<ComPtr<IComMessage>>> held(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // The messages stay held, so all 4000 ids (8 threads with 500 each) are in use at once and
      // must differ.
      for (int i = 0; i < 500; ++i) held[t].push_back(submit(3));
    });
  for (auto& th : threads) th.join();
  std::set<std::int32_t> ids;
  for (auto& v : held)
    for (auto& m : v) {
      const auto id = idOf(m.get());
      EXPECT_GT(id, 0);
      EXPECT_LE(id, 0xFFFF);
      EXPECT_TRUE(ids.insert(id).second) << "id " << id << " twice";
    }
  // Over a full wrap of the counter, no new message gets the id of one still alive.
  const auto kept = idOf(held[0][0].get());
  // The one-element copy is built before the old contents go, so this message stays alive while
  // the other 3999 are released.
  held.assign(1, {held[0][0]});
  // 70000 is more than the 65535 possible ids, so the counter must come past the kept one. Each
  // new message is released within its own iteration, so ids do not run out.
  for (int i = 0; i < 70000; ++i) ASSERT_NE(idOf(submit(3).get()), kept);
  product->put_Logging(true);
}

TEST_F(Contract, ChildAndSiblingTrees) {
  auto root = submit(3);
  auto a = submit(4, root.get());
  auto b = submit(6, a.get(), true);   // beside a, below root
  auto c = submit(7, a.get());         // below a
  auto d = submit(10, a.get(), true);  // beside a again: between a and b
  auto lone = submit(14, nullptr, true);
  // A sibling goes directly behind its relative and not to the end: the list grows from a to a, b
  // and then to a, d, b. c is absent because it lies one level deeper.
  EXPECT_EQ(childIds(root.get()), (std::vector{idOf(a.get()), idOf(d.get()), idOf(b.get())}));
  EXPECT_EQ(childIds(a.get()), std::vector{idOf(c.get())});
  std::int32_t n = -1;
  EXPECT_EQ(root->get_ChildCount(&n), S_OK);
  EXPECT_EQ(n, 3);
  ComPtr<IComMessage> parent;
  EXPECT_EQ(c->get_Parent(parent.put()), S_OK);
  EXPECT_TRUE(sameObject(parent.get(), a.get()));
  // A message without a parent answers S_OK with a null pointer, not an error.
  EXPECT_EQ(root->get_Parent(parent.put()), S_OK);
  EXPECT_FALSE(parent);
  EXPECT_EQ(lone->get_Parent(parent.put()), S_OK);
  EXPECT_FALSE(parent);

  // AddChild moves a message; a cycle is refused.
  EXPECT_EQ(lone->AddChild(c.get()), S_OK);
  EXPECT_TRUE(childIds(a.get()).empty());
  EXPECT_EQ(c->get_Parent(parent.put()), S_OK);
  EXPECT_TRUE(sameObject(parent.get(), lone.get()));
  // c is now below lone, so putting lone below c would close a ring. The next line tries the
  // shortest ring, a message below itself.
  EXPECT_EQ(c->AddChild(lone.get()), E_INVALIDARG);
  EXPECT_EQ(c->AddChild(c.get()), E_INVALIDARG);

  // A tree lives while any message of it is held: a held child keeps its released parent,
  // and the last holder's release frees the whole tree.
  const long before = liveMessages();
  const auto loneId = idOf(lone.get());
  lone.reset();
  // parent still points to lone from the check above. It has to let go too, so that c is the only
  // holder of the tree.
  parent.reset();
  EXPECT_EQ(c->get_Parent(parent.put()), S_OK);
  ASSERT_TRUE(parent);
  EXPECT_EQ(idOf(parent.get()), loneId);
  parent.reset();
  EXPECT_EQ(liveMessages(), before);
  c.reset();
  // Two messages go: c, and lone, which only the hold on c kept alive.
  EXPECT_EQ(liveMessages(), before - 2);
  root.reset();
  EXPECT_EQ(a->get_Parent(parent.put()), S_OK);
  ASSERT_TRUE(parent);
  EXPECT_EQ(childIds(parent.get()), (std::vector{idOf(a.get()), idOf(d.get()), idOf(b.get())}));
  parent.reset();

  // A sibling of a root: both go below a new empty parent. Moving the root's children away
  // leaves the old parent without holders: it goes.
  auto r1 = submit(3);
  auto s1 = submit(4, r1.get(), true);
  ComPtr<IComMessage> p1;
  ASSERT_EQ(r1->get_Parent(p1.put()), S_OK);
  ASSERT_TRUE(p1);
  EXPECT_EQ(childIds(p1.get()), (std::vector{idOf(r1.get()), idOf(s1.get())}));
  // Without this reset the test itself would hold the new parent, and it could not vanish below.
  p1.reset();
  const long withParent = liveMessages();
  EXPECT_EQ(a->AddChild(r1.get()), S_OK);
  // After the first move the parent still has s1 below it. This move takes its last child, and the
  // count falls by exactly one, since r1 and s1 live on below a.
  EXPECT_EQ(a->AddChild(s1.get()), S_OK);
  EXPECT_EQ(liveMessages(), withParent - 1);

  // An empty message from the factory serves as parent.
  auto factory = handler_.query<IComMessageFactory>();
  ASSERT_TRUE(factory);
  ComPtr<IComMessage> empty;
  ASSERT_EQ(factory->NewMessage(empty.put()), S_OK);
  auto e = submit(95, empty.get());
  EXPECT_EQ(childIds(empty.get()), std::vector{idOf(e.get())});
}

TEST_F(Contract, DefinitionCarriesSeverityCodeAndFormat) {
  struct Row {
    std::int64_t code;
    // The fourth code needs more than 32 bits: cut to 32 it would come back as 0x43, which is 67.
    std::int32_t severity, format;
  } rows[] = {{3, Info, 8}, {101, Warning, 8}, {11004, Error, 1}, {0x1'0000'0043, SystemError, 3}, {49, Trace, 0}};
  for (const auto& r : rows) {
    ComPtr<IComMessage> m;
    ASSERT_EQ(
        handler_->CreateMessage(r.code, r.severity, r.format, nullptr, nullptr, 72, 0, Bstr("1.8").get(), m.put()),
        S_OK);
    ComPtr<IComMessageInfo> info;
    ASSERT_EQ(m->get_Info(info.put()), S_OK);
    ComPtr<IComMessageDefinition> def;
    ASSERT_EQ(info->get_Definition(def.put()), S_OK);
    // The starting values occur in no row, so a getter that writes nothing makes the comparison
    // fail.
    std::int64_t code = 0;
    std::int32_t severity = -1, format = -1;
    def->get_Code(&code);
    def->get_Severity(&severity);
    def->get_DialogFormat(&format);
    EXPECT_EQ(code, r.code);
    EXPECT_EQ(severity, r.severity);
    EXPECT_EQ(format, r.format);
    EXPECT_TRUE(m.query<IComCreatedMessage>());
  }
  ComPtr<IComMessage> m;
  // Severities 7 and -1 are refused, and the out pointer stays null.
  EXPECT_EQ(handler_->SubmitChild(3, 7, 8, nullptr, nullptr, 72, 0, nullptr, m.put()), E_INVALIDARG);
  EXPECT_EQ(handler_->SubmitChild(3, -1, 8, nullptr, nullptr, 72, 0, nullptr, m.put()), E_INVALIDARG);
  EXPECT_FALSE(m);
}

// The rows cover string and number values, markup characters, line breaks and non-ASCII letters,
// which come through unchanged. Code 2001 takes one or two values and leaves no trailing space
// when the second is missing. Code 9999 falls back to a general text naming code and module,
// followed by any values.
TEST_F(Contract, ParametersFillTheCatalogueText) {
  struct Row {
    std::int64_t code;
    std::vector<Variant> values;
    std::string text;
  } rows[] = {
      {67,
       {Variant::str("Sequences"), Variant::str("0x1601")},
       "The object 'Sequences' (id 0x1601) is no longer valid."},
      {47, {Variant::i4(-7006)}, "Error code -7006."},
      {131, {Variant::str("<a&b>"), Variant::i4(3)}, "The board is locked by the application '<a&b>' (index 3)."},
      {49, {Variant::str("ZPR:  tick[5] \nZPR: x")}, "ZPR:  tick[5] \nZPR: x"},
      {95, {Variant::str("1.8")}, "Zephrun Manager Server version 1.8."},
      {2001, {Variant::str("open"), Variant::str("pipe")}, "Engine host API error 2001. open pipe"},
      {2001, {Variant::str("open")}, "Engine host API error 2001. open"},
      {9999, {Variant::str("x"), Variant::i4(2)}, "Message 9999 of module 72. x 2"},
      {9999, {}, "Message 9999 of module 72."},
      {31, {Variant::str("äß€")}, "äß€"},
  };
  for (auto& r : rows) {
    auto p = params(r.values);
    auto m = submit(r.code, nullptr, false, Error, p.get());
    EXPECT_EQ(textOf(m.get()), r.text) << r.code;
  }
  // Submits for module 0 instead of 72, where code 11004 reads as error 1004, which is 10000 less.
  auto m0 = create<IComMessageHandler>(CLSID_MessageHandlerBase);
  ComPtr<IComMessage> hlib;
  ASSERT_EQ(m0->CreateMessage(11004, Error, 1, nullptr, nullptr, 0, 0, Bstr("1.8").get(), hlib.put()), S_OK);
  EXPECT_EQ(textOf(hlib.get()), "Board access library error 1004.");
}

TEST_F(Contract, DialogsAreRecordedAndAnsweredWithTheSetResult) {
  // The record is shared by the process; emptying it makes the later count of two cover this
  // test's dialogs alone.
  clearShownDialogs();
  // The temporary parameter list lives until the end of this statement, so the raw pointer is
  // valid throughout the submit.
  auto a = submit(67, nullptr, false, Error, params({Variant::str("A"), Variant::str("1")}).get());
  auto b = submit(3);
  auto list = create<IComMessageList>(CLSID_MessageList);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Add(a.get()), S_OK);
  ASSERT_EQ(list->Add(b.get()), S_OK);
  std::int32_t result = 0;
  EXPECT_EQ(handler_->ShowList(list.get(), Bstr("Zephrun Manager Server").get(), &result), S_OK);
  EXPECT_EQ(result, 1);
  // Applies to dialogs shown from now on: the first entry keeps its result of 1, the second gets
  // 7.
  setDialogAnswer(7);
  // The message comes first and the second argument after it, so the recorded ids are b, a, the
  // reverse of the list dialog.
  EXPECT_EQ(handler_->ShowOne(b.get(), a.get(), Bstr("One").get(), &result), S_OK);
  EXPECT_EQ(result, 7);
  setDialogAnswer(1);
  const auto shown = shownDialogs();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Zephrun Manager Server");
  EXPECT_EQ(shown[0].texts,
            (std::vector<std::string>{"The object 'A' (id 1) is no longer valid.", "Zephrun Manager Server started."}));
  EXPECT_EQ(shown[0].ids, (std::vector{idOf(a.get()), idOf(b.get())}));
  EXPECT_EQ(shown[0].result, 1);
  EXPECT_EQ(shown[1].title, "One");
  EXPECT_EQ(shown[1].ids, (std::vector{idOf(b.get()), idOf(a.get())}));
  EXPECT_EQ(shown[1].result, 7);
  ComPtr<IComMessage> none;
  // Indexes start at 0, so with two messages 2 is the first one out of range.
  EXPECT_EQ(list->Item(2, none.put()), E_INVALIDARG);
  EXPECT_FALSE(none);
  clearShownDialogs();
}

TEST_F(Contract, ProductInformationAndTheLog) {
  // The process id in the name keeps test processes running side by side from writing to the same
  // file.
  const auto path = std::filesystem::temp_directory_path() / ("zpr_msgsvc_log_" + std::to_string(::getpid()));
  // A file left behind under this name could satisfy or spoil the text searches below.
  std::filesystem::remove(path);
  setLogPath(path.string());
  auto service = create<IComMessageService>(CLSID_MessageService);
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Initialize(72, 0, Bstr("1.8").get()), S_OK);
  ComPtr<IComProductInformation> product;
  ASSERT_EQ(service->get_ProductInformation(product.put()), S_OK);
  ASSERT_EQ(product->put_DisplayMode(1), S_OK);
  ASSERT_EQ(product->put_ProductName(Bstr("Zephrun").get()), S_OK);
  ASSERT_EQ(product->LogHeader(Bstr("Version: 1.8").get(), true, true), S_OK);
  // The handler's product information is the same process-wide state.
  ComPtr<IComProductInformation> viaHandler;
  ASSERT_EQ(handler_->get_ProductInformation(viaHandler.put()), S_OK);
  std::int32_t mode = 0;
  Bstr name;
  viaHandler->get_DisplayMode(&mode);
  viaHandler->get_ProductName(name.put());
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(name.utf8(), "Zephrun");
  // Logged as severity, then module and code, hence the search for "warning 72.101 #" below.
  submit(101, nullptr, false, Warning);
  viaHandler->put_Logging(false);
  submit(3);  // not logged
  viaHandler->put_Logging(true);
  ASSERT_EQ(product->LogTerminator(Bstr("The Zephrun Manager Server shut down.").get()), S_OK);
  ASSERT_EQ(service->End(), S_OK);

  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  const std::string log = all.str();
  EXPECT_NE(log.find("==== Version: 1.8"), std::string::npos) << log;
  EXPECT_NE(log.find("warning 72.101 #"), std::string::npos) << log;
  EXPECT_NE(log.find("Force Shutdown was chosen in the tray menu."), std::string::npos) << log;
  // The trailing " #" ends the code, so a line for a code such as 30 would not match.
  EXPECT_EQ(log.find("72.3 #"), std::string::npos) << log;
  EXPECT_LT(log.find("==== Version"), log.find("---- The Zephrun Manager Server shut down."));
  std::filesystem::remove(path);
  // The path outlives the test in the shared state, so it must not go on naming the removed file.
  setLogPath({});
}

// TearDown is not final: submits fail with E_UNEXPECTED and leave the out pointer null until
// Initialize is called again on the same handler.
TEST_F(Contract, TornDownHandlerRefusesSubmissions) {
  ASSERT_EQ(handler_->TearDown(), S_OK);
  ComPtr<IComMessage> m;
  EXPECT_EQ(handler_->SubmitChild(3, Info, 8, nullptr, nullptr, 72, 0, nullptr, m.put()), E_UNEXPECTED);
  EXPECT_FALSE(m);
  ASSERT_EQ(handler_->Initialize(72, 0, Bstr("1.8").get()), S_OK);
  EXPECT_EQ(handler_->SubmitChild(3, Info, 8, nullptr, nullptr, 72, 0, nullptr, m.put()), S_OK);
}
