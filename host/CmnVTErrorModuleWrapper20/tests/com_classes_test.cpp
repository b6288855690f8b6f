// The error module's COM classes as clients reach them: the library registered, activated by
// ProgID, called directly, by name and from many threads, checked against the service's record.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "CmnVTErrorModuleWrapper20/MessageModuleCom.hpp"
#include "server_library.hpp"
#include "twins.hpp"
#include "zpr/com/connection.hpp"
#include "zpr/com/factory.hpp"
#include "zpr/msgsvc/msgsvc.hpp"
#include "zpr/win32/registry.hpp"

namespace com = zpr::com;
namespace ms = zpr::msgsvc;
using namespace zpr::errmod;

namespace {

// Ties the shared helper to this module's library, so a test names just the exported entry point
// and gets its HRESULT back.
com::HRESULT callEntry(const char* name) { return serverlib::callEntry(ZPR_ERRMOD_LIBRARY, name); }

// Tells whether the module library is in the process at the moment; the unload tests read it
// before and after CoFreeUnusedLibraries.
bool loaded() { return serverlib::loaded(ZPR_ERRMOD_LIBRARY); }

using serverlib::classesRoot;
using namespace twins;

// A string collection over a plain vector that a test can refill between calls. The IDispatch
// members all refuse, so a callee can read the strings only through get_Item and get_Count, not by
// name. It also serves as an object that offers no IErrorInfo.
struct StringsDouble : com::Object<StringsDouble, IStringCollection> {
  std::vector<std::u16string> items;
  com::HRESULT GetTypeInfoCount(std::uint32_t*) override { return com::E_NOTIMPL; }
  com::HRESULT GetTypeInfo(std::uint32_t, com::LCID, void**) override { return com::E_NOTIMPL; }
  com::HRESULT GetIDsOfNames(com::REFIID, char16_t**, std::uint32_t, com::LCID, com::DISPID*) override {
    return com::E_NOTIMPL;
  }
  com::HRESULT Invoke(com::DISPID, com::REFIID, com::LCID, std::uint16_t, com::DISPPARAMS*, com::VARIANT*,
                      com::EXCEPINFO*, std::uint32_t*) override {
    return com::E_NOTIMPL;
  }
  // The index counts from zero. One outside the vector throws std::out_of_range instead of
  // returning a failure code; a negative index becomes a huge size_t and throws too. detach gives
  // the string up to the caller, who must free it.
  com::HRESULT get_Item(std::int32_t i, BSTR* s) override {
    *s = com::Bstr(items.at(std::size_t(i))).detach();
    return com::S_OK;
  }
  // The comma operator stores the count first and then yields S_OK as the result.
  com::HRESULT get_Count(std::int32_t* n) override { return *n = std::int32_t(items.size()), com::S_OK; }
};

// A plain outer object for aggregation.
struct Outer : com::Object<Outer, com::IUnknown> {
  // The inner object's own IUnknown, got by asking for that interface at creation. It stays null
  // until the activation has succeeded, and the test must drop it while the outer object is still
  // alive.
  com::ComPtr<com::IUnknown> inner;
  // Passes requests for interfaces other than IUnknown on to the inner object. IUnknown is held
  // back because the inner one would answer with its own identity, and the aggregate must show a
  // single one. Null means there is no inner object yet or it lacks the interface. The pointer
  // returned carries no reference of its own.
  void* queryExtra(com::REFIID riid) {
    void* p = nullptr;
    if (inner && riid != com::IUnknown::iid && inner->QueryInterface(riid, &p) == com::S_OK) {
      // The inner object's AddRef went to us; QueryInterface adds its own.
      static_cast<com::IUnknown*>(p)->Release();
      return p;
    }
    return nullptr;
  }
};

// Makes one late-bound call: the name is turned into a DISPID, then Invoke runs it. If the lookup
// fails, its HRESULT is returned and result is left as it was; otherwise the HRESULT is that of
// Invoke.
com::HRESULT invokeByName(com::IDispatch* d, const char16_t* name, std::vector<com::Variant> argsInOrder,
                          com::VARIANT* result) {
  // GetIDsOfNames takes pointers to writable characters, so the constant name is copied into a
  // string that outlives the call.
  std::u16string n(name);
  char16_t* names[] = {n.data()};
  com::DISPID id = 0;
  if (const com::HRESULT hr = d->GetIDsOfNames(com::IID_NULL, names, 1, 0, &id); hr != com::S_OK) return hr;
  // DISPPARAMS wants the last argument first: CreateError's 21, 0, x, y travels as y, x, 0, 21.
  // The rows can therefore list arguments in declaration order.
  std::vector<com::Variant> reversed(argsInOrder.rbegin(), argsInOrder.rend());
  // The null pointer and the final 0 say that there are no named arguments; all are matched by
  // position.
  com::DISPPARAMS params{reversed.data(), nullptr, std::uint32_t(reversed.size()), 0};
  return d->Invoke(id, com::IID_NULL, 0, com::DISPATCH_METHOD, &params, result, nullptr, nullptr);
}

// Gives each test a registry directory of its own and a freshly registered library, and takes both
// away afterwards. Objects a test creates must be gone by the end of its body, since TearDown asks
// for the library to be unloaded.
class ComClasses : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests of one process
    // reuse the same path one after another, which works because TearDown removes the directory.
    dir_ = std::filesystem::temp_directory_path() / ("zpr-errmodcom-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // Must come before DllRegisterServer, so that the registration is written to the test's
    // directory.
    setenv("ZPR_REGISTRY_DIR", dir_.c_str(), 1);
    ms::registerClassObjects();
    ASSERT_EQ(callEntry("DllRegisterServer"), com::S_OK);
  }
  // Call recording and the dialog answer outlive a single test, so both go back to their defaults.
  // The library is unregistered while the variable still points at the test's directory; only then
  // are the variable and the directory removed.
  void TearDown() override {
    ms::recordServiceCalls(false);
    ms::setDialogAnswer(1);
    com::CoFreeUnusedLibraries();
    callEntry("DllUnregisterServer");
    unsetenv("ZPR_REGISTRY_DIR");
    std::filesystem::remove_all(dir_);
  }
  // Resolves the ProgID through the registry and activates the class in process. Failures are
  // recorded with EXPECT and the pointer comes back null, so callers assert on it before use.
  template <class I>
  com::ComPtr<I> create(const char16_t* progId) {
    com::CLSID clsid{};
    EXPECT_EQ(com::CLSIDFromProgID(progId, &clsid), com::S_OK);
    com::ComPtr<I> p;
    EXPECT_EQ(com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER, I::iid, p.putVoid()), com::S_OK);
    return p;
  }
  // The class whose methods return the stack id as the HRESULT itself, which makes an error's id a
  // negative number.
  com::ComPtr<IMessageModuleCOMObject2> comObject() {
    return create<IMessageModuleCOMObject2>(u"errormoduledll.MessageModuleWrapperCOMObject3.1");
  }
  // The class whose methods return a plain success or failure and write the stack id through a
  // last out parameter.
  com::ComPtr<IVTMessageModule2> impl() { return create<IVTMessageModule2>(u"ErrorModuleDll.MessageModuleWrapperImpl3.1"); }
  std::filesystem::path dir_;
};

TEST_F(ComClasses, RegistrationActivationAndUnload) {
  const std::string object = "CLSID\\" + com::toString(CLSID_MessageModuleCOMObject);
  const std::string implKey = "CLSID\\" + com::toString(CLSID_MessageModuleImpl);
  // The registry value is compared as text, so the path is first made absolute and freed of
  // symbolic links.
  const std::string path = std::filesystem::canonical(ZPR_ERRMOD_LIBRARY).string();
  EXPECT_EQ(classesRoot(object), "MessageModuleWrapperCOMObject3 Class");
  EXPECT_EQ(classesRoot(object + "\\InprocServer32"), path);
  EXPECT_EQ(classesRoot(object + "\\InprocServer32", "ThreadingModel"), "Both");
  EXPECT_EQ(classesRoot(implKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(classesRoot(implKey + "\\TypeLib"), com::toString(LIBID_VTERRORMODULEWRAPPERLib3));
  // Only the presence of this key matters, so the check is merely that it does not read as
  // "<missing>", the text classesRoot gives for an absent entry.
  EXPECT_NE(classesRoot(implKey + "\\Programmable"), "<missing>");
  EXPECT_EQ(classesRoot(std::string(kImplVersionIndependentProgId) + "\\CurVer"), kImplProgId);
  EXPECT_EQ(classesRoot(std::string(kComObjectProgId) + "\\CLSID"), com::toString(CLSID_MessageModuleCOMObject));

  {
    // The inner scope sets the lifetime of the two objects: while they live CoFreeUnusedLibraries
    // must leave the library in place, and once the scope has released them the same call must
    // unload it.
    auto a = comObject();
    auto b = impl();
    ASSERT_TRUE(a && b);
    com::CoFreeUnusedLibraries();
    EXPECT_TRUE(loaded());
  }
  com::CoFreeUnusedLibraries();
  EXPECT_FALSE(loaded());
  // Unregistering must remove the keys of both classes. TearDown calls the same entry point again
  // and ignores its result.
  ASSERT_EQ(callEntry("DllUnregisterServer"), com::S_OK);
  EXPECT_EQ(classesRoot(object), "<missing>");
  EXPECT_EQ(classesRoot(implKey), "<missing>");
  EXPECT_EQ(classesRoot(kImplProgId), "<missing>");
}

TEST_F(ComClasses, ComObjectReturnsStackIdsAsResults) {
  auto m = comObject();
  ASSERT_TRUE(m);
  // Before Initialize there is no module to work with, so both creating and changing the mode give
  // E_FAIL.
  EXPECT_EQ(m->CreateError(1, 0, nullptr, nullptr), com::E_FAIL);
  EXPECT_EQ(m->SetMode(0), com::E_FAIL);
  ASSERT_EQ(m->Initialize(nullptr, com::Bstr(u"Com").get(), 7, 4), com::S_OK);
  ms::recordServiceCalls(true);
  const com::HRESULT error = m->CreateError(11, 0, nullptr, com::Bstr(u"b").get());
  // The mask keeps the failure bit and the 0x00040000 bit. E_FAIL, 0x80004005, would leave
  // 0x80000000 and not pass, so this tells a stack id from an ordinary failure. A warning's id
  // below keeps the second bit but not the first, and so counts as success.
  EXPECT_EQ(std::uint32_t(error) & 0x80040000u, 0x80040000u);
  // A log entry leaves no stack behind, so the result is plain S_OK rather than an id.
  EXPECT_EQ(m->CreateLogEntry(12, nullptr, nullptr), com::S_OK);
  const com::HRESULT warning = m->CreateWarning(13, 0, nullptr, nullptr);
  EXPECT_EQ(std::uint32_t(warning) & 0x80040000u, 0x00040000u);
  // A line starts with the message code and ends with the 7, 4 and Com given to Initialize and the
  // two strings in brackets. A null string shows as an empty pair of brackets.
  EXPECT_EQ(submits(), (std::vector<std::string>{"SubmitChild 11 3 1 0 7 4 Com [] [b]", "SubmitChild 12 1 7 0 7 4 Com [] []",
                                                 "SubmitChild 13 2 8 0 7 4 Com [] []"}));
  m->MergeStacks(error, warning);

  // By name: each method reaches the service as the direct call did.
  com::ComPtr<com::IDispatch> d = m.query<com::IDispatch>();
  auto i = [](std::int32_t n) { return com::Variant::i4(n); };
  auto s = [](const char* t) { return com::Variant::str(t); };
  using M = IMessageModuleCOMObject2;
  // Holds one call in two forms, a late-bound argument list and a direct lambda. The values must
  // agree in both, or the records compared below will differ for that reason alone.
  struct Row {
    const char16_t* name;
    std::vector<com::Variant> arguments;
    std::function<com::HRESULT(M&)> direct;
  } rows[] = {
      {u"CreateError", {i(21), i(0), s("x"), s("y")}, [](M& o) { return o.CreateError(21, 0, com::Bstr(u"x").get(), com::Bstr(u"y").get()); }},
      {u"CreateWarning", {i(22), i(0), s("x"), s("y")}, [](M& o) { return o.CreateWarning(22, 0, com::Bstr(u"x").get(), com::Bstr(u"y").get()); }},
      {u"CreateMessage", {i(23), i(0), s("x"), s("y")}, [](M& o) { return o.CreateMessage(23, 0, com::Bstr(u"x").get(), com::Bstr(u"y").get()); }},
      {u"CreateLogEntry", {i(24), s("x"), s("y")}, [](M& o) { return o.CreateLogEntry(24, com::Bstr(u"x").get(), com::Bstr(u"y").get()); }},
      {u"CreateCommonError", {i(25), i(0), s("x"), s("y")}, [](M& o) { return o.CreateCommonError(25, 0, com::Bstr(u"x").get(), com::Bstr(u"y").get()); }},
      {u"CreateCommonWarning", {i(26), i(0), s("x"), s("y")}, [](M& o) { return o.CreateCommonWarning(26, 0, com::Bstr(u"x").get(), com::Bstr(u"y").get()); }},
      {u"CreateCommonMessage", {i(27), i(0), s("x"), s("y")}, [](M& o) { return o.CreateCommonMessage(27, 0, com::Bstr(u"x").get(), com::Bstr(u"y").get()); }},
      {u"CreateCommonLogEntry", {i(28), s("x"), s("y")}, [](M& o) { return o.CreateCommonLogEntry(28, com::Bstr(u"x").get(), com::Bstr(u"y").get()); }},
      {u"CreateFormattedMessage", {i(4), i(3), i(1), i(29), i(0), s("x"), s("y")},
       [](M& o) { return o.CreateFormattedMessage(4, 3, 1, 29, 0, com::Bstr(u"x").get(), com::Bstr(u"y").get()); }},
      {u"CreateMessageFromStruct", {i(0x02280000), i(30), i(0), s("x"), s("y")},
       [](M& o) { return o.CreateMessageFromStruct(0x02280000, 30, 0, com::Bstr(u"x").get(), com::Bstr(u"y").get()); }},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(com::utf8FromUtf16(r.name));
    // Switching recording on again starts a new record, so expected holds the submits of the
    // direct call alone. The same step before the call by name keeps the two from piling up.
    ms::recordServiceCalls(true);
    const com::HRESULT direct = r.direct(*m.get());
    const auto expected = submits();
    ms::recordServiceCalls(true);
    com::Variant result;
    const com::HRESULT byName = invokeByName(d.get(), r.name, r.arguments, &result);
    EXPECT_EQ(submits(), expected);
    // The two calls create two different stacks, so the raw ids cannot be compared; their
    // descriptions can.
    EXPECT_EQ(describeId(byName, {}), describeId(direct, {}));
    // Error ids are negative as HRESULTs, so rows that create errors skip this merge. Warning ids
    // pass the test, and so does the S_OK of a log entry, which amounts to merging 0 with 0.
    if (byName >= 0 && direct >= 0) m->MergeStacks(direct, byName);
  }
}

// The members that change the object or its stacks, each on a twin of its own: by name on
// one, directly on the other, the same result, record, stacks and later submits.
TEST_F(ComClasses, ComObjectStateAndMergeByNameEqualTheDirectCalls) {
  // A separate object of the other class looks at and frees the twins' stacks. The twin under test
  // is then not disturbed by the inspection, and stacks can be examined even where the twin itself
  // was left uninitialized.
  auto viewer = impl();
  ASSERT_TRUE(viewer);
  ASSERT_EQ(viewer->Initialize(nullptr, com::Bstr(u"Viewer").get(), 1, 1), com::S_OK);
  const com::Bstr twin(u"Twin"), again(u"Again"), x(u"x"), y(u"y");
  auto i = [](std::int32_t n) { return com::Variant::i4(n); };
  // These two are placeholders. Real stack ids exist only once a twin has been built, and
  // withStacks then puts that twin's ids in their place.
  const com::Variant e = i(kStackE), w = i(kStackW), none;
  using M = IMessageModuleCOMObject2;
  struct Row {
    const char16_t* name;
    bool initialized;  // Initialize and the stacks first
    std::vector<com::Variant> arguments;
    // Takes the stacks as a parameter for the same reason: the ids differ from run to run, so a
    // lambda cannot have them written in.
    std::function<com::HRESULT(M&, const Stacks&)> direct;
  } rows[] = {
      {u"MergeStacks", true, {w, e}, [](M& o, const Stacks& s) { return o.MergeStacks(s.w, s.e); }},
      {u"MergeStacks", true, {e, w}, [](M& o, const Stacks& s) { return o.MergeStacks(s.e, s.w); }},
      {u"MergeStacks", true, {e, i(0)}, [](M& o, const Stacks& s) { return o.MergeStacks(s.e, 0); }},
      {u"MergeStacks", true, {i(0), w}, [](M& o, const Stacks& s) { return o.MergeStacks(0, s.w); }},
      {u"MergeStacks", true, {i(0), i(0)}, [](M& o, const Stacks&) { return o.MergeStacks(0, 0); }},
      {u"SetMode", true, {i(1)}, [](M& o, const Stacks&) { return o.SetMode(1); }},
      {u"SetMode", false, {i(1)}, [](M& o, const Stacks&) { return o.SetMode(1); }},
      {u"Initialize",
       false,
       {none, com::Variant::str("Twin"), i(7), i(4)},
       [&](M& o, const Stacks&) { return o.Initialize(nullptr, twin.get(), 7, 4); }},
      // A second Initialize keeps the first module.
      {u"Initialize",
       true,
       {none, com::Variant::str("Again"), i(1), i(2)},
       [&](M& o, const Stacks&) { return o.Initialize(nullptr, again.get(), 1, 2); }},
  };
  // Builds a new object, makes the row's call one way or the other and writes all that can be
  // observed into one text. Two runs agree when their texts are equal, and since no object is
  // shared, a row that changes the mode cannot affect the next.
  auto run = [&](const Row& r, bool byName) {
    auto m = comObject();
    Stacks s;
    if (r.initialized) {
      m->Initialize(nullptr, twin.get(), 7, 4);
      // Stack e ends up with two errors, because 82 is given the id returned for 81 as its parent.
      // Stack w holds the single warning 83. A merge therefore has stacks of different size and
      // kind to work on.
      s.e = m->CreateError(81, 0, x.get(), nullptr);
      m->CreateError(82, s.e, nullptr, nullptr);
      s.w = m->CreateWarning(83, 0, nullptr, y.get());
    }
    // Comes after the stacks are built and right before the call under test, so that the
    // preparation is not counted among its effects.
    startCall();
    com::Variant result;
    const com::HRESULT hr =
        byName ? invokeByName(m.query<com::IDispatch>().get(), r.name, withStacks(r.arguments, s), &result)
               : r.direct(*m.get(), s);
    std::string out = "result " + describeId(hr, s) + effects(*viewer.get(), {{"e", s.e}, {"w", s.w}});
    // A change of mode or module may not show in the call itself, so one more error is created and
    // its result and submits join the text. After a second Initialize, for example, the numbers in
    // this submit tell which module is in use.
    ms::recordServiceCalls(true);
    const com::HRESULT later = m->CreateError(99, 0, x.get(), nullptr);
    out += "\nthen CreateError " + describeId(later, s);
    for (const auto& c : submits()) out += "\n  call " + c;
    // The ids may be 0, already merged away, or in the case of later a failure code, so the
    // results of FreeStack are not looked at.
    for (L id : {s.e, s.w, L(later)}) viewer->FreeStack(id);
    return out;
  };
  for (const auto& r : rows) {
    const std::string direct = run(r, false);
    // The direct run's text goes into the trace, so a mismatch is reported with the row's name and
    // what was expected.
    SCOPED_TRACE(com::utf8FromUtf16(r.name) + ", direct:\n" + direct);
    EXPECT_EQ(run(r, true), direct);
  }
}

// Eight threads share one object and make fifty rounds each, 400 errors and 400 warnings in all,
// mixed with mode changes and merges. The checks cover the kind of id returned, not the order in
// which calls reach the service.
TEST_F(ComClasses, ComObjectTakesCallsFromManyThreads) {
  auto m = comObject();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Initialize(nullptr, com::Bstr(u"Threads").get(), 3, 1), com::S_OK);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // t is captured by value because the loop outside goes on changing it. The object and the
      // counter are captured by reference and must stay alive until the threads are joined.
      for (int n = 0; n < 50; ++n) {
        // The codes run from 100 to 107 here and from 200 to 207 for the warnings, one of each per
        // thread.
        const com::HRESULT stack = m->CreateError(100 + t, 0, nullptr, nullptr);
        const com::HRESULT more = m->CreateWarning(200 + t, stack, nullptr, nullptr);
        // The warning joined a stack holding an error: a failure result too.
        if ((std::uint32_t(stack) & 0x80040000u) != 0x80040000u || (std::uint32_t(more) & 0x80040000u) != 0x80040000u)
          ++failures;
        // The mode belongs to the object all threads share, so this write competes with the
        // creating calls of the other threads.
        m->SetMode(0);
        m->MergeStacks(stack, 0);
      }
    });
  // Joining first makes the count final and ends the use of the object before it is released.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ComClasses, ImplHandsStackIdsOut) {
  auto m = impl();
  ASSERT_TRUE(m);
  // Starts at a value no call here hands out, so the check after the failing call shows that the
  // out parameter was left alone.
  std::int32_t ret = -1;
  EXPECT_EQ(m->CreateError(1, 0, nullptr, nullptr, &ret), com::E_FAIL);
  EXPECT_EQ(ret, -1);
  ASSERT_EQ(m->Initialize(nullptr, com::Bstr(u"Impl").get(), 7, 4), com::S_OK);
  // A second Initialize still succeeds, leaving error information behind.
  EXPECT_EQ(m->Initialize(nullptr, com::Bstr(u"Impl").get(), 7, 4), com::S_OK);
  EXPECT_EQ(com::takeErrorDetails(com::S_OK).source, u"ErrorModuleDll.MessageModuleWrapperImpl3.1");

  // The record from here on covers four creating calls: a log entry, an error, a common warning
  // and a message. Their order gives the indexes 0 to 3 used below.
  ms::recordServiceCalls(true);
  EXPECT_EQ(m->CreateLogEntry(5, nullptr, nullptr, &ret), com::S_OK);
  // Success with 0 means that there is no stack to free; the earlier -1 has been overwritten.
  EXPECT_EQ(ret, 0);

  auto strings = com::makeObject<StringsDouble>();
  strings->items = {u"one", u"two", u"three"};
  std::int32_t first = 0;
  ASSERT_EQ(m->CreateErrorExt(6, 0, strings.get(), &first), com::S_OK);
  strings->items.clear();
  // Thirty strings, s0 to s29, go in and 25 reach the service, so the last to arrive is s24 and
  // the other five are dropped without an error.
  for (int n = 0; n < 30; ++n) strings->items.push_back(u"s" + com::utf16FromUtf8(std::to_string(n)));
  std::int32_t second = 0;
  ASSERT_EQ(m->CreateCommonWarningExt(7, 0, strings.get(), &second), com::S_OK);
  std::int32_t none = 0;
  // A null collection gives no parameters at all, while the log entry with two null strings gave
  // two empty ones.
  ASSERT_EQ(m->CreateMessageExt(8, 0, nullptr, &none), com::S_OK);
  const auto calls = ms::serviceCalls();
  // Keeps the parameter lists of calls whose method name begins with Submit, in call order; rfind
  // with position 0 matches at the start of the name only.
  std::vector<std::vector<std::string>> parameters;
  for (const auto& c : calls)
    if (c.method.rfind("Submit", 0) == 0) parameters.push_back(c.parameters);
  // Stops the test if the number is wrong, since the lines below index the list up to 3.
  ASSERT_EQ(parameters.size(), 4u);
  EXPECT_EQ(parameters[0], (std::vector<std::string>{"", ""}));
  EXPECT_EQ(parameters[1], (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_EQ(parameters[2].size(), 25u);
  EXPECT_EQ(parameters[2].front(), "s0");
  EXPECT_EQ(parameters[2].back(), "s24");
  EXPECT_TRUE(parameters[3].empty());

  // MergeStacks rewrites both arguments: the first receives the merged stack's id and the second
  // becomes 0. Copies are passed so that the original id in first is still at hand for the calls
  // further down.
  std::int32_t result = first, merged = second;
  ASSERT_EQ(m->MergeStacks(&result, &merged), com::S_OK);
  EXPECT_EQ(merged, 0);
  EXPECT_NE(result, 0);

  com::ComPtr<com::IUnknown> message;
  // A made-up address that is not dereferenced. Stack 0 has no message, which is still a success,
  // and the call must replace this value with null.
  com::IUnknown* stale = reinterpret_cast<com::IUnknown*>(0x1);
  EXPECT_EQ(m->GetMessageObject(0, &stale), com::S_OK);
  EXPECT_EQ(stale, nullptr);
  EXPECT_EQ(m->GetMessageObject(result, nullptr), com::E_POINTER);
  EXPECT_EQ(m->GetMessageObject(result, message.put()), com::S_OK);
  EXPECT_TRUE(message);
  message.reset();

  // A plain error object becomes a stack of one error, code 202.
  com::reportError(com::E_FAIL, std::u16string_view(u"plain"));
  // GetErrorInfo takes the error object off the thread, so from here on info holds it and the
  // thread has none pending.
  com::ComPtr<com::IErrorInfo> info;
  ASSERT_EQ(com::GetErrorInfo(0, info.put()), com::S_OK);
  ms::recordServiceCalls(true);
  std::int32_t imported = 0;
  ASSERT_EQ(m->CreateStackFromIErrorInfo(info.get(), &imported), com::S_OK);
  // The submit carries the name Impl from Initialize, but zeros where created errors show 7 and 4.
  // The error's description is its one string.
  EXPECT_EQ(submits(), std::vector<std::string>{"SubmitChild 202 3 1 0 0 0 Impl [plain]"});
  // The collection has no IErrorInfo, so it is refused. Unlike the call before Initialize, this
  // failure does reset the out parameter, from the id just imported to 0.
  EXPECT_EQ(m->CreateStackFromIErrorInfo(strings.get(), &imported), com::E_FAIL);
  EXPECT_EQ(imported, 0);

  std::int32_t response = 0;
  EXPECT_EQ(m->Display(result, 1, &response), com::S_OK);
  // 1 is the dialog answer in force unless a test sets another; TearDown restores the same value.
  EXPECT_EQ(response, 1);
  // Empties the list of dialogs shown, so this one is not found there by a later test.
  ms::clearShownDialogs();
  EXPECT_EQ(m->FreeStack(first), com::S_OK);
  // The id has just been freed, yet the call still reports success.
  EXPECT_EQ(m->SetErrorInfoFromStack(first), com::S_OK);
  EXPECT_EQ(m->Destroy(), com::S_OK);
  // The first Destroy gave the module up, so a second finds none and fails just as calls before
  // Initialize do.
  EXPECT_EQ(m->Destroy(), com::E_FAIL);
}

TEST_F(ComClasses, ImplByNameEqualsTheDirectCalls) {
  auto m = impl();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Initialize(nullptr, com::Bstr(u"Impl").get(), 7, 4), com::S_OK);
  auto strings = com::makeObject<StringsDouble>();
  strings->items = {u"a", u"b"};
  auto i = [](std::int32_t n) { return com::Variant::i4(n); };
  auto s = [](const char* t) { return com::Variant::str(t); };
  // Wraps the collection as a VT_UNKNOWN argument. Clearing such a variant releases its pointer,
  // so a reference is added for each one made; without it the rows would release the collection
  // too often.
  auto u = [&] {
    com::Variant v;
    v.vt = com::VT_UNKNOWN;
    v.punkVal = strings.get();
    strings->AddRef();
    return v;
  };
  const com::Bstr x(u"x"), y(u"y");
  // A borrowed pointer for the direct calls; strings owns the object and outlives the rows.
  com::IUnknown* list = strings.get();
  using M = IVTMessageModule2;
  using L = std::int32_t;
  // The direct call writes the new id through the pointer, whereas the call by name finds it in
  // the result variant. The loop brings the two together by comparing lVal with that number.
  struct Row {
    const char16_t* name;
    std::vector<com::Variant> arguments;
    std::function<com::HRESULT(M&, L*)> direct;
  } rows[] = {
      {u"CreateError", {i(41), i(0), s("x"), s("y")}, [&](M& o, L* r) { return o.CreateError(41, 0, x.get(), y.get(), r); }},
      {u"CreateWarning", {i(42), i(0), s("x"), s("y")}, [&](M& o, L* r) { return o.CreateWarning(42, 0, x.get(), y.get(), r); }},
      {u"CreateMessage", {i(43), i(0), s("x"), s("y")}, [&](M& o, L* r) { return o.CreateMessage(43, 0, x.get(), y.get(), r); }},
      {u"CreateLogEntry", {i(44), s("x"), s("y")}, [&](M& o, L* r) { return o.CreateLogEntry(44, x.get(), y.get(), r); }},
      {u"CreateCommonError", {i(45), i(0), s("x"), s("y")}, [&](M& o, L* r) { return o.CreateCommonError(45, 0, x.get(), y.get(), r); }},
      {u"CreateCommonWarning", {i(46), i(0), s("x"), s("y")}, [&](M& o, L* r) { return o.CreateCommonWarning(46, 0, x.get(), y.get(), r); }},
      {u"CreateCommonMessage", {i(47), i(0), s("x"), s("y")}, [&](M& o, L* r) { return o.CreateCommonMessage(47, 0, x.get(), y.get(), r); }},
      {u"CreateCommonLogEntry", {i(48), s("x"), s("y")}, [&](M& o, L* r) { return o.CreateCommonLogEntry(48, x.get(), y.get(), r); }},
      {u"CreateFormattedMessage", {i(4), i(3), i(1), i(49), i(0), s("x"), s("y")},
       [&](M& o, L* r) { return o.CreateFormattedMessage(4, 3, 1, 49, 0, x.get(), y.get(), r); }},
      {u"CreateMessageFromStruct", {i(0x02280000), i(50), i(0), u()},
       [&](M& o, L* r) { return o.CreateMessageFromStruct(0x02280000, 50, 0, list, r); }},
      {u"CreateErrorExt", {i(51), i(0), u()}, [&](M& o, L* r) { return o.CreateErrorExt(51, 0, list, r); }},
      {u"CreateWarningExt", {i(52), i(0), u()}, [&](M& o, L* r) { return o.CreateWarningExt(52, 0, list, r); }},
      {u"CreateMessageExt", {i(53), i(0), u()}, [&](M& o, L* r) { return o.CreateMessageExt(53, 0, list, r); }},
      {u"CreateLogEntryExt", {i(54), u()}, [&](M& o, L* r) { return o.CreateLogEntryExt(54, list, r); }},
      {u"CreateCommonErrorExt", {i(55), i(0), u()}, [&](M& o, L* r) { return o.CreateCommonErrorExt(55, 0, list, r); }},
      {u"CreateCommonWarningExt", {i(56), i(0), u()}, [&](M& o, L* r) { return o.CreateCommonWarningExt(56, 0, list, r); }},
      {u"CreateCommonMessageExt", {i(57), i(0), u()}, [&](M& o, L* r) { return o.CreateCommonMessageExt(57, 0, list, r); }},
      {u"CreateCommonLogEntryExt", {i(58), u()}, [&](M& o, L* r) { return o.CreateCommonLogEntryExt(58, list, r); }},
      {u"CreateFormattedMessageExt", {i(2), i(2), i(0), i(59), i(0), u()},
       [&](M& o, L* r) { return o.CreateFormattedMessageExt(2, 2, 0, 59, 0, list, r); }},
  };
  com::ComPtr<com::IDispatch> d = m.query<com::IDispatch>();
  for (auto& r : rows) {
    SCOPED_TRACE(com::utf8FromUtf16(r.name));
    ms::recordServiceCalls(true);
    L direct = 0;
    // Creating an error is itself a success for this class, so S_OK is required of the error rows
    // as well.
    ASSERT_EQ(r.direct(*m.get(), &direct), com::S_OK);
    const auto expected = submits();
    ms::recordServiceCalls(true);
    com::Variant result;
    ASSERT_EQ(invokeByName(d.get(), r.name, r.arguments, &result), com::S_OK);
    EXPECT_EQ(submits(), expected);
    EXPECT_EQ(result.vt, com::VT_I4);
    EXPECT_EQ(describeId(result.lVal, {}), describeId(direct, {}));
    // Both calls have made a stack of their own, so both ids are freed; for log entries they are
    // 0.
    m->FreeStack(direct);
    m->FreeStack(result.lVal);
  }
}

// The members that show, hand out, forget or import stacks or change the object, each on a
// twin of its own: by name on one, directly on the other, the same result, out-parameter,
// record, dialogs, error information, stacks and later submits.
TEST_F(ComClasses, ImplStateAndStackMembersByNameEqualTheDirectCalls) {
  auto viewer = impl();
  ASSERT_TRUE(viewer);
  ASSERT_EQ(viewer->Initialize(nullptr, com::Bstr(u"Viewer").get(), 1, 1), com::S_OK);
  // An answer other than the default, so that the user's response is seen to come back.
  ms::setDialogAnswer(6);
  com::reportError(com::E_FAIL, std::u16string_view(u"plain"));
  com::ComPtr<com::IErrorInfo> plain;
  // Takes the error object off the thread before the rows run, so it is not mistaken for error
  // information left by one of the calls.
  ASSERT_EQ(com::GetErrorInfo(0, plain.put()), com::S_OK);
  auto notAnError = com::makeObject<StringsDouble>();
  const com::Bstr twin(u"Twin"), again(u"Again");
  auto i = [](std::int32_t n) { return com::Variant::i4(n); };
  const com::Variant e = i(kStackE), w = i(kStackW), none;
  using V = com::Variant;
  // The Out value says where a member leaves its output: a number, an object or nowhere. handedOut
  // needs it to turn a direct call's output into the variant that the call by name would fill.
  const MemberRow rows[] = {
      {u"Display", true, {e, i(0)}, Out::Value, [](Direct& c) { return c.o.Display(c.s.e, 0, &c.value); }},
      {u"Display", true, {w, i(1)}, Out::Value, [](Direct& c) { return c.o.Display(c.s.w, 1, &c.value); }},
      {u"Display", false, {i(0), i(1)}, Out::Value, [](Direct& c) { return c.o.Display(0, 1, &c.value); }},
      {u"GetMessageObject", true, {w}, Out::Object, [](Direct& c) { return c.o.GetMessageObject(c.s.w, &c.object); }},
      {u"GetMessageObject", true, {i(0)}, Out::Object, [](Direct& c) { return c.o.GetMessageObject(0, &c.object); }},
      {u"FreeStack", true, {e}, Out::None, [](Direct& c) { return c.o.FreeStack(c.s.e); }},
      {u"FreeStack", false, {i(0)}, Out::None, [](Direct& c) { return c.o.FreeStack(0); }},
      {u"SetErrorInfoFromStack", true, {e}, Out::None, [](Direct& c) { return c.o.SetErrorInfoFromStack(c.s.e); }},
      {u"SetErrorInfoFromStack", false, {i(0)}, Out::None, [](Direct& c) { return c.o.SetErrorInfoFromStack(0); }},
      {u"SetMode", true, {i(1)}, Out::None, [](Direct& c) { return c.o.SetMode(1); }},
      {u"Destroy", true, {}, Out::None, [](Direct& c) { return c.o.Destroy(); }},
      {u"Destroy", false, {}, Out::None, [](Direct& c) { return c.o.Destroy(); }},
      {u"Initialize", false, {none, V::str("Twin"), i(7), i(4)}, Out::None,
       [&](Direct& c) { return c.o.Initialize(nullptr, twin.get(), 7, 4); }},
      // A second Initialize succeeds with error information; later submits carry its numbers.
      {u"Initialize", true, {none, V::str("Again"), i(1), i(2)}, Out::None,
       [&](Direct& c) { return c.o.Initialize(nullptr, again.get(), 1, 2); }},
      {u"CreateStackFromIErrorInfo", true, {V::unknown(plain.get())}, Out::Value,
       [&](Direct& c) { return c.o.CreateStackFromIErrorInfo(plain.get(), &c.value); }},
      {u"CreateStackFromIErrorInfo", true, {V::unknown(notAnError.get())}, Out::Value,
       [&](Direct& c) { return c.o.CreateStackFromIErrorInfo(notAnError.get(), &c.value); }},
  };
  // Makes the row's call on a new object and returns the outcome as text, so the two ways can be
  // compared as a whole. Rows not marked as initialized get an empty set of stacks and an object
  // without a module.
  auto run = [&](const MemberRow& r, bool byName) {
    auto m = impl();
    const Stacks s = r.initialized ? prepareTwin(*m.get()) : Stacks{};
    startCall();
    com::Variant value;
    com::HRESULT hr;
    if (byName) {
      hr = invokeByName(m.query<com::IDispatch>().get(), r.name, withStacks(r.arguments, s), &value);
    } else {
      // Bundles the twin, its stacks and the slots for output, so that lambdas for members with
      // different signatures share one type.
      Direct call{*m.get(), s};
      hr = r.direct(call);
      value = handedOut(hr, r.out, call);
    }
    // The twin is passed along with the viewer because the outcome also covers what the object
    // does after the call.
    return outcome(*m.get(), *viewer.get(), s, called(hr, value, s));
  };
  for (const auto& r : rows) {
    const std::string direct = run(r, false);
    SCOPED_TRACE(com::utf8FromUtf16(r.name) + ", direct:\n" + direct);
    EXPECT_EQ(run(r, true), direct);
  }
}

TEST_F(ComClasses, ImplMergeStacksByNameEqualsTheDirectCall) {
  auto m = impl();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Initialize(nullptr, com::Bstr(u"Impl").get(), 7, 4), com::S_OK);
  com::ComPtr<com::IDispatch> d = m.query<com::IDispatch>();
  using L = std::int32_t;
  // The kinds of stack a merge may be given; None stands for id 0. In the trace they print as
  // numbers, so an error merged with a warning reads "1 2".
  enum Stack { None, Error, Warning };
  auto make = [&](Stack kind) {
    L id = 0;
    if (kind == Error) m->CreateError(61, 0, nullptr, nullptr, &id);
    if (kind == Warning) m->CreateWarning(62, 0, nullptr, nullptr, &id);
    return id;
  };
  // What the merged stack is, in terms of the two given.
  auto relation = [](L merged, L first, L second) {
    return merged == 0 ? "none" : merged == first ? "first" : merged == second ? "second" : "other";
  };
  const std::pair<Stack, Stack> rows[] = {
      {Error, Warning}, {Warning, Error}, {Error, None}, {None, Error}, {None, None}};
  for (const auto& [a, b] : rows) {
    SCOPED_TRACE(testing::Message() << a << " " << b);
    // A merge uses up its inputs, so the direct call and the call by name each get a pair of
    // stacks made the same way.
    const L a1 = make(a), b1 = make(b);
    L direct = a1, directSecond = b1;
    ASSERT_EQ(m->MergeStacks(&direct, &directSecond), com::S_OK);
    const L a2 = make(a), b2 = make(b);
    L first = a2, second = b2;
    // Raw variants suffice here: by-reference ones point at the local ids and own nothing that
    // would need clearing.
    com::VARIANT refs[2];
    for (auto* v : {&refs[0], &refs[1]}) com::VariantInit(v);
    refs[0].vt = refs[1].vt = com::VARTYPE(com::VT_BYREF | com::VT_I4);
    refs[0].byref = &first;
    refs[1].byref = &second;
    std::u16string name = u"MergeStacks";
    char16_t* names[] = {name.data()};
    com::DISPID id = 0;
    ASSERT_EQ(d->GetIDsOfNames(com::IID_NULL, names, 1, 0, &id), com::S_OK);
    // Pins the number under which early-built clients may have stored this member, not just the
    // fact that the name is found.
    EXPECT_EQ(id, 36);
    // Last argument first again, so the reference to second precedes the one to first.
    com::VARIANT reversed[] = {refs[1], refs[0]};
    com::DISPPARAMS params{reversed, nullptr, 2, 0};
    com::Variant result;
    ASSERT_EQ(d->Invoke(id, com::IID_NULL, 0, com::DISPATCH_METHOD, &params, &result, nullptr, nullptr), com::S_OK);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(directSecond, 0);
    // The ids differ between the two pairs, so what is compared is which input survived: if the
    // direct merge kept a1, the one by name must keep a2.
    EXPECT_STREQ(relation(first, a2, b2), relation(direct, a1, b1));
    // The second ids are 0 by now, so freeing the merged ones covers both pairs.
    m->FreeStack(direct);
    m->FreeStack(first);
  }
}

TEST_F(ComClasses, ImplIsAnEmptyConnectionPointContainer) {
  auto m = impl();
  ASSERT_TRUE(m);
  auto container = m.query<com::IConnectionPointContainer>();
  ASSERT_TRUE(container);
  // Set to a made-up address so that the null written on failure can be seen.
  com::IConnectionPoint* point = reinterpret_cast<com::IConnectionPoint*>(0x1);
  EXPECT_EQ(container->FindConnectionPoint(IVTMessageModule::iid, &point), com::CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point, nullptr);
  com::ComPtr<com::IEnumConnectionPoints> points;
  ASSERT_EQ(container->EnumConnectionPoints(points.putVoid()), com::S_OK);
  com::IConnectionPoint* got = nullptr;
  // Likewise set to 7, to show that Next writes 0 when it has nothing to give.
  com::ULONG n = 7;
  EXPECT_EQ(points->Next(1, &got, &n), com::S_FALSE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(points->Skip(1), com::S_FALSE);
  // The container answers for the object: it is the same identity.
  EXPECT_TRUE(com::sameObject(container.get(), m.get()));
  // The object offers the container interface only and is not itself a connection point.
  EXPECT_FALSE(m.query<com::IConnectionPoint>());
}

// Repeats load, use and unload three times, so that tables left behind or registered twice by one
// round would show in the next.
TEST_F(ComClasses, LateBindingAcrossUnloadAndReload) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The library's tables are known while it is loaded, and only then.
    EXPECT_EQ(com::findInterfaceInfo(IVTMessageModule::iid), nullptr);
    auto m = impl();
    ASSERT_TRUE(m);
    ASSERT_TRUE(loaded());
    // A plain pointer that keeps nothing loaded; it is used again after the library has gone.
    const com::InterfaceInfo* table = com::findInterfaceInfo(IVTMessageModule2::iid);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->idOfName(u"GetMessageObject"), 42);
    ASSERT_NE(com::findInterfaceInfo(IMessageModuleCOMObject2::iid), nullptr);
    com::ComPtr<com::IDispatch> d = m.query<com::IDispatch>();
    com::Variant out;
    // The empty variant stands for the null first argument of a direct Initialize.
    EXPECT_EQ(invokeByName(d.get(), u"Initialize",
                           {com::Variant(), com::Variant::str("Late"), com::Variant::i4(3), com::Variant::i4(1)}, &out),
              com::S_OK);
    EXPECT_EQ(
        invokeByName(d.get(), u"CreateError",
                     {com::Variant::i4(9), com::Variant::i4(0), com::Variant::str("a"), com::Variant::str("b")}, &out),
        com::S_OK);
    // The new stack's id arrives in the result variant, so a value other than 0 shows that the
    // call reached a working module.
    EXPECT_NE(out.lVal, 0);
    // Both references must go before the unload, since an object still alive keeps the library in
    // the process.
    d.reset();
    m.reset();
    com::CoFreeUnusedLibraries();
    EXPECT_FALSE(loaded());
    // A table read before the unload is still readable.
    EXPECT_EQ(table->idOfName(u"GetMessageObject"), 42);
  }
}

TEST_F(ComClasses, AggregatedImplKeepsTheOuterIdentity) {
  com::CLSID clsid{};
  ASSERT_EQ(com::CLSIDFromProgID(u"ErrorModuleDll.MessageModuleWrapperImpl3.1", &clsid), com::S_OK);
  auto outer = com::makeObject<Outer>();
  // An aggregated object may be asked for IUnknown alone at creation, because the outer object
  // needs the inner's own IUnknown to control it. Asking for another interface is refused, and the
  // same activation with IUnknown then succeeds.
  com::ComPtr<IVTMessageModule2> refused;
  EXPECT_EQ(com::CoCreateInstance(clsid, outer.get(), com::CLSCTX_INPROC_SERVER, IVTMessageModule2::iid,
                                  refused.putVoid()),
            com::CLASS_E_NOAGGREGATION);
  ASSERT_EQ(com::CoCreateInstance(clsid, outer.get(), com::CLSCTX_INPROC_SERVER, com::IUnknown::iid,
                                  outer->inner.putVoid()),
            com::S_OK);
  // The query starts at the outer object, which has no such interface itself and gets it from the
  // inner one through queryExtra.
  com::ComPtr<IVTMessageModule2> m = com::ComPtr<com::IUnknown>(outer->identity()).query<IVTMessageModule2>();
  ASSERT_TRUE(m);
  com::ComPtr<com::IUnknown> identity;
  ASSERT_EQ(m->QueryInterface(com::IUnknown::iid, identity.putVoid()), com::S_OK);
  // Asking the inner interface for IUnknown must lead back to the outer object, so clients see one
  // identity whichever interface they start from.
  EXPECT_EQ(identity.get(), outer->identity());
  EXPECT_TRUE(m.query<com::ISupportErrorInfo>());
  EXPECT_EQ(m.query<com::ISupportErrorInfo>()->InterfaceSupportsErrorInfo(IVTMessageModule::iid), com::S_OK);
  std::int32_t ret = -1;
  EXPECT_EQ(m->CreateError(1, 0, nullptr, nullptr, &ret), com::E_FAIL);
  // These two references count on the outer object, so they go first; the inner object is released
  // last, while the outer one is still there for it to refer to.
  m.reset();
  identity.reset();
  outer->inner.reset();
}

}  // namespace
