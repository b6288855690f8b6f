// Compiled-archive checks: the extension, the signature under the archive key (a setting),
// the Python version read from the members' byte-code headers, and signing by clients.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "BcgFileManager.hpp"
#include "BcgSigner.hpp"
#include "BcgSigningComponent.hpp"
#include "ErrorModuleAdapter.hpp"
#include "ServerModule.hpp"
#include "zip_builder.hpp"
#include "zpr/com/errorinfo.hpp"
#include "zpr/com/factory.hpp"
#include "zpr/win32/registry.hpp"

using namespace zpr::com;
using namespace zpr::manager;
namespace fs = std::filesystem;

namespace {

// Returns the whole file as bytes. A file that cannot be opened gives an empty vector, so callers
// that compare sizes or contents see the difference.
std::vector<std::uint8_t> readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Replaces the file's contents. The stream is a temporary, so it is flushed and closed when the
// statement ends, and the code under test can open the finished file straight away.
void writeAll(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// An archive of stored members whose byte-code headers carry the given magic numbers.
std::vector<std::uint8_t> archiveOf(std::initializer_list<unsigned> magics) {
  // Each magic number is stored low byte first and followed by 0x0D 0x0A: 3495 is 0x0DA7, so its
  // member starts A7 0D 0D 0A, then four zero bytes. Numbers above 16 bits would lose their upper
  // part.
  std::vector<zpy_test::ZipMember> members;
  int i = 0;
  for (unsigned m : magics)
    members.push_back(
        {"m" + std::to_string(i++) + ".pyc", {std::uint8_t(m), std::uint8_t(m >> 8), 0x0D, 0x0A, 0, 0, 0, 0}});
  // This member is there in each archive and has no byte-code header. An empty list of magics
  // therefore still gives a valid ZIP file, but one from which no version can be read.
  members.push_back({"data.txt", {'x'}});
  return zpy_test::build_zip(members).bytes;
}

// Counts the version reads, to show that a bad signature stops the check before them.
struct CountingManager : VtCBcgFileManager {
  int versionReads = 0;
  HRESULT GetPythonVersion(const std::string& path, std::string& version) override {
    // Counted before the real read, so that a read that fails counts as well. The tests hand the
    // manager to CheckArchive by pointer, and the count rises only when the check calls this
    // override.
    ++versionReads;
    return VtCBcgFileManager::GetPythonVersion(path, version);
  }
};

// A signing component whose every operation fails with code, leaving an error object with
// errorText when it is not empty, and message as its out message.
struct FailingComponent final : Dispatch<FailingComponent, IBcgSigningComponent> {
  // These are static because the class factory creates the component out of the test's reach. A
  // test sets them before the call it wants to fail, and the values stay until they are set again.
  static inline HRESULT code = S_OK;
  static inline std::string errorText, message;
  HRESULT Verify(BSTR, BSTR, BSTR* m, bool*) override { return fail(m); }
  HRESULT Sign(BSTR, BSTR, BSTR* m, bool*) override { return fail(m); }
  // Hands out a version although the call fails, which lets a test see whether the manager keeps
  // an output that came with an error.
  HRESULT PythonVersion(BSTR, BSTR* version, BSTR* m, bool*) override {
    *version = bstrFromUtf8("3.11");
    return fail(m);
  }
  // Shared ending of the three operations. The out message is filled in either way; an error
  // object is left only when errorText is set, so the tests can tell which of the two texts the
  // manager prefers.
  static HRESULT fail(BSTR* m) {
    *m = bstrFromUtf8(message);
    return errorText.empty() ? code : reportError(code, errorText, "signer", IBcgSigningComponent::iid);
  }
};

class Bcg : public ::testing::Test {
 protected:
  // Gives each test an empty directory of its own process, with the registry settings inside it,
  // so settings written by one test do not reach the next. The error module adapter is installed
  // last, and the tests need it for the error texts they compare.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zpr_bcg_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "registry");
    ::setenv("ZPR_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
    zpr::msgsvc::registerClassObjects();
    registerBcgSigningComponent();
    zpr::msgsvc::setLogPath((dir_ / "msgsvc.log").string());
    auto a = std::make_unique<VTCErrorModuleAdapter>();
    ASSERT_EQ(a->Initialize(72, 0, 0, "1.8", "Zephrun"), S_OK);
    setErrorModuleAdapter(std::move(a));
  }
  void TearDown() override {
    // A cookie other than 0 means the failing component is still registered, for instance because
    // an assertion ended the test early. Revoking it here keeps it from answering in the next
    // test.
    if (fakeCookie_) CoRevokeClassObject(fakeCookie_);
    setErrorModuleAdapter(nullptr);
    // The log lies in the test directory, so logging is turned away from it before the directory
    // is removed.
    zpr::msgsvc::setLogPath({});
    ::unsetenv("ZPR_REGISTRY_DIR");
    fs::remove_all(dir_);
  }
  // Gives the text a client would see for a failed result of the manager or of CheckArchive:
  // RaiseComError runs first, then the details are taken. Results of the service's SignBCGFile go
  // to takeErrorDetails directly.
  static std::string described(HRESULT h) {
    RaiseComError(h);
    return utf8FromUtf16(takeErrorDetails(h).description);
  }
  fs::path file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    writeAll(dir_ / name, bytes);
    return dir_ / name;
  }
  // Reads the key from the settings at each call, so a test that changes the setting and then
  // signs uses the new key. The key check is an EXPECT because an ASSERT cannot be used in a
  // function that returns a value.
  HRESULT sign(const fs::path& p) {
    std::string key, error;
    EXPECT_TRUE(ArchiveKey(key, error)) << error;
    return VtCBcgFileManager().SignArchive(key, p.string());
  }
  static void setting(const char* name, const std::string& value) {
    ASSERT_EQ(zpr::win32::regWriteString(zpr::win32::HKEY_LOCAL_MACHINE, kSettingsKey, name, value),
              zpr::win32::ERROR_SUCCESS);
  }
  // The class table answers the component's class id with the failing component instead.
  void useFailingComponent() {
    // The real component goes first, so that its registration cannot answer for the same class id.
    // Call this only while fakeCookie_ is 0: a second call would overwrite the cookie, and the
    // earlier registration could no longer be revoked.
    revokeBcgSigningComponent();
    auto factory = makeObject<ClassFactory<FailingComponent>>();
    ASSERT_EQ(CoRegisterClassObject(CLSID_BcgSigningComponent, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &fakeCookie_),
              S_OK);
  }
  fs::path dir_;
  DWORD fakeCookie_ = 0;
};

TEST_F(Bcg, ExtensionTable) {
  // Only the end of the last path component counts, in any letter case. So '.bcg' alone passes,
  // while 'dir.bcg/file' fails although the directory has the extension.
  struct Row {
    const char* path;
    bool passes;
  } rows[] = {{"seq.bcg", true},       {"SEQ.BCG", true}, {"a.b.Bcg", true},      {".bcg", true},
              {"x.bcg.bak", false},    {"nodot", false},  {"dir.v1/file", false}, {"x.bcgx", false},
              {"dir.bcg/file", false}, {"", false}};
  for (const auto& r : rows) {
    const HRESULT h = CheckBcgExtension(r.path);
    if (r.passes) {
      EXPECT_EQ(h, S_OK) << r.path;
      continue;
    }
    EXPECT_TRUE(FAILED(h)) << r.path;
    EXPECT_EQ(described(h),
              std::string("The file '") + r.path + "' is no compiled archive: its name must end in '.bcg'.");
  }
}

TEST_F(Bcg, SignedArchiveOfTheBoardsVersionPassesAndTheBuiltArchivesDo) {
  // The standard-library archive as the builder makes it, and one of our own.
  const fs::path stdlib = dir_ / "stdlib.bcg";
  // Signing changes the file in place, so the test works on a copy and leaves the built archive as
  // it was.
  fs::copy_file(ZPR_STDLIB_BCG, stdlib);
  const fs::path own = file("own.bcg", archiveOf({3495, 3495}));
  for (const fs::path& p : {stdlib, own}) {
    const auto before = readAll(p);
    CountingManager m;
    EXPECT_NE(described(CheckArchive(&m, p.string())).find("carries no signature"), std::string::npos) << p;
    ASSERT_EQ(sign(p), S_OK) << p;
    const auto signed1 = readAll(p);
    // The signature block is put in front and the archive's own bytes follow it unchanged: the
    // file grows by exactly kBlockSize.
    ASSERT_EQ(signed1.size(), before.size() + VtCBcgSigner::kBlockSize);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), signed1.begin() + VtCBcgSigner::kBlockSize));
    EXPECT_EQ(CheckArchive(&m, p.string()), S_OK) << p;
    // Signing again replaces the signature rather than stacking a second one.
    ASSERT_EQ(sign(p), S_OK);
    // Equal bytes also show that a signature depends on the key and the contents alone, not on the
    // time or a random value.
    EXPECT_EQ(readAll(p), signed1);
    std::string version;
    EXPECT_EQ(m.GetPythonVersion(p.string(), version), S_OK);
    EXPECT_EQ(version, "3.11");
  }
}

TEST_F(Bcg, AnyChangedByteFailsBeforeTheVersionIsRead) {
  const fs::path p = file("seq.bcg", archiveOf({3495}));
  ASSERT_EQ(sign(p), S_OK);
  const auto good = readAll(p);
  // In the marker, in the signature, in a member's data, in the end record.
  for (std::size_t at :
       {std::size_t(0), std::size_t(8), std::size_t(39), std::size_t(VtCBcgSigner::kBlockSize + 30), good.size() - 1}) {
    // Starts from the good bytes in each round, so that exactly one bit differs. XOR with 1
    // changes a byte whatever its value, which a fixed replacement byte would not.
    auto bad = good;
    bad[at] ^= 0x01;
    writeAll(p, bad);
    CountingManager m;
    const std::string text = described(CheckArchive(&m, p.string()));
    // rfind with position 0 matches only at the start of the text. The reason after the colon may
    // differ with the place of the change, so it is left out of the comparison.
    EXPECT_EQ(text.rfind("The signature of the archive '" + p.string() + "' is not valid: ", 0), 0u) << at << text;
    EXPECT_EQ(m.versionReads, 0) << at;
  }
  // Here no remaining byte is altered, only the last one is cut off, so the check has to notice
  // the length as well.
  writeAll(p, std::vector<std::uint8_t>(good.begin(), good.end() - 1));
  CountingManager m;
  EXPECT_NE(described(CheckArchive(&m, p.string())).find("is not valid"), std::string::npos) << "truncated";
}

TEST_F(Bcg, VersionTable) {
  struct Row {
    std::vector<std::uint8_t> bytes;
    const char* version;  // the one named in error 31; null: no version could be read
  } rows[] = {
      {archiveOf({3439}), "3.10"},        {archiveOf({62131}), "2.5"}, {archiveOf({3531, 3531}), "3.12"},
      {archiveOf({3495, 3439}), nullptr}, {archiveOf({}), nullptr},    {archiveOf({1234}), nullptr},
  };
  int i = 0;
  for (const auto& r : rows) {
    const fs::path p = file("v" + std::to_string(i++) + ".bcg", r.bytes);
    // Without a valid signature the check would stop early and never reach the version, so each
    // archive is signed first.
    ASSERT_EQ(sign(p), S_OK);
    CountingManager m;
    const std::string text = described(CheckArchive(&m, p.string()));
    EXPECT_EQ(m.versionReads, 1);
    // When no version can be read the same error appears with empty quotes. That covers members
    // that disagree (3495 with 3439), an archive without byte code and an unknown magic number.
    const std::string v = r.version ? r.version : "";
    EXPECT_EQ(text, "Invalid BCG file '" + p.string() + "'.  This file was generated for Python version '" + v +
                        "'. The Python version currently running on the Vantor platform is '3.11'. You must "
                        "generate the BCG file again.");
  }
}

TEST_F(Bcg, KeyIsASetting) {
  const fs::path p = file("seq.bcg", archiveOf({3495}));
  std::string key, error;
  ASSERT_TRUE(ArchiveKey(key, error));
  EXPECT_EQ(key.size(), 16u) << "the built-in key";
  setting("BCGArchiveKey", "another key of ours");
  ASSERT_EQ(sign(p), S_OK);
  CountingManager m;
  EXPECT_EQ(CheckArchive(&m, p.string()), S_OK);
  setting("BCGArchiveKey", "");
  // The file still carries the signature made under the previous key. The error has to name the
  // key as the reason, so that it can be told from damaged contents.
  EXPECT_NE(described(CheckArchive(&m, p.string())).find("signed under another key"), std::string::npos);

  // A key file is used only when no one else can read it.
  const fs::path keyFile = dir_ / "key";
  // Only the first line of the file is the key: these four bytes give 'k1', without the line break
  // or the 'x' after it.
  writeAll(keyFile, {'k', '1', '\n', 'x'});
  setting("BCGArchiveKeyFile", keyFile.string());
  ::chmod(keyFile.c_str(), 0644);
  EXPECT_FALSE(ArchiveKey(key, error));
  EXPECT_NE(error.find("mode 0600"), std::string::npos) << error;
  EXPECT_NE(described(CheckArchive(&m, p.string())).find("mode 0600"), std::string::npos);
  ::chmod(keyFile.c_str(), 0600);
  ASSERT_TRUE(ArchiveKey(key, error)) << error;
  EXPECT_EQ(key, "k1");
  EXPECT_EQ(VtCBcgFileManager().SignArchive(key, p.string()), S_OK);
  EXPECT_EQ(CheckArchive(&m, p.string()), S_OK);
  setting("BCGArchiveKeyFile", (dir_ / "missing").string());
  // A key file that is named but missing is an error of its own; the check does not quietly go on
  // with another key.
  EXPECT_NE(described(CheckArchive(&m, p.string())).find("cannot be opened"), std::string::npos);
}

TEST_F(Bcg, ServiceSignsOnlyArchives) {
  auto service = makeObject<VtCBCGServiceProvider>();
  // The contents are a proper archive, so the name is the only possible ground for refusal.
  const fs::path txt = file("a.txt", archiveOf({3495}));
  const auto before = readAll(txt);
  const HRESULT h = service->SignBCGFile(Bstr(txt.string()).get(), nullptr);
  EXPECT_EQ(utf8FromUtf16(takeErrorDetails(h).description),
            "The file '" + txt.string() + "' is no compiled archive: its name must end in '.bcg'.");
  EXPECT_EQ(readAll(txt), before);
  EXPECT_FALSE(fs::exists(txt.string() + ".bcg"));

  const fs::path bcg = file("b.bcg", archiveOf({3495}));
  EXPECT_EQ(service->SignBCGFile(Bstr(bcg.string()).get(), nullptr), S_OK);
  CountingManager m;
  EXPECT_EQ(CheckArchive(&m, bcg.string()), S_OK);

  const fs::path notZip = file("c.bcg", {'n', 'o', ' ', 'z', 'i', 'p'});
  const HRESULT refused = service->SignBCGFile(Bstr(notZip.string()).get(), nullptr);
  EXPECT_NE(utf8FromUtf16(takeErrorDetails(refused).description).find("is no ZIP archive"), std::string::npos);
  // A refused file keeps its six bytes: signing must not touch the original before the input has
  // been accepted.
  EXPECT_EQ(readAll(notZip).size(), 6u);
  const HRESULT missing = service->SignBCGFile(Bstr((dir_ / "none.bcg").string()).get(), nullptr);
  EXPECT_NE(utf8FromUtf16(takeErrorDetails(missing).description).find("cannot open"), std::string::npos);
  std::size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    leftovers += e.path().filename().string().find(".sign") != std::string::npos;
  EXPECT_EQ(leftovers, 0u) << "no temporary file left behind";
}

}  // namespace

namespace {

// The builder's sign step runs the server's own signing code: what it signs, the check passes.
TEST_F(Bcg, BuilderSignStepSignsWhatTheCheckAccepts) {
  const fs::path a = file("a.bcg", archiveOf({3495})), b = file("b.bcg", archiveOf({3495}));
  const fs::path bad = file("c.bcg", {'x'});
  // The child processes inherit ZPR_REGISTRY_DIR, so the signer reads its key from the same
  // settings as the checks below.
  const std::string cmd = std::string("/usr/bin/python3.11 ") + ZPR_ARCHIVE_BUILDER + " sign --signer " + ZPR_BCGSIGN +
                          " " + a.string() + " " + b.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  CountingManager m;
  EXPECT_EQ(CheckArchive(&m, a.string()), S_OK);
  EXPECT_EQ(CheckArchive(&m, b.string()), S_OK);
  // Runs the signer directly on a file that is no archive. It exits with 1 when any of its files
  // fails, and its message is sent away to keep the test output readable.
  const std::string refused = std::string(ZPR_BCGSIGN) + " " + bad.string() + " 2>/dev/null";
  EXPECT_NE(std::system(refused.c_str()), 0);
  EXPECT_EQ(readAll(bad).size(), 1u);
}

}  // namespace

namespace {

// Each operation creates the component through the class table: without the class there it
// gives 88 with the code; a failing call gives the operation's error with "0x%08x: " and the
// component's error text (its out message when it left no error object).
TEST_F(Bcg, ComponentFailuresReachTheirErrors) {
  const fs::path p = file("f.bcg", archiveOf({3495}));
  const std::string path = p.string();
  struct Row {
    const char* what;
    bool registered;
    HRESULT code;
    const char* errorText;
    const char* message;
    std::string verify, sign, version;
  } rows[] = {
      {"no class", false, S_OK, "", "", "The archive signing component cannot be created (0x80040154).",
       "The archive signing component cannot be created (0x80040154).",
       "The archive signing component cannot be created (0x80040154)."},
      {"error object", true, HRESULT(0x80070005u), "access refused", "ignored",
       "The signature of the archive '" + path + "' is not valid: 0x80070005: access refused",
       "Signing the archive '" + path + "' failed: 0x80070005: access refused",
       "The Python version of the archive '" + path + "' cannot be read: 0x80070005: access refused"},
      {"message only", true, E_OUTOFMEMORY, "", "no room",
       "The signature of the archive '" + path + "' is not valid: 0x8007000e: no room",
       "Signing the archive '" + path + "' failed: 0x8007000e: no room",
       "The Python version of the archive '" + path + "' cannot be read: 0x8007000e: no room"},
  };
  for (const auto& r : rows) {
    revokeBcgSigningComponent();
    if (r.registered) useFailingComponent();
    FailingComponent::code = r.code;
    FailingComponent::errorText = r.errorText;
    FailingComponent::message = r.message;
    VtCBcgFileManager m;
    EXPECT_EQ(described(m.VerifySignature("k", path, true)), r.verify) << r.what;
    EXPECT_EQ(described(m.SignArchive("k", path)), r.sign) << r.what;
    // Starts with a value that no row expects, so a version left untouched would be noticed: it
    // must become empty when the component cannot be created.
    std::string version = "old";
    EXPECT_EQ(described(m.GetPythonVersion(path, version)), r.version) << r.what;
    // The version the component gave is kept even when its call failed.
    EXPECT_EQ(version, r.registered ? "3.11" : "") << r.what;
    // The exchange sets the cookie back to 0, so neither the next round nor TearDown revokes the
    // same registration twice.
    if (fakeCookie_) CoRevokeClassObject(std::exchange(fakeCookie_, 0));
  }
  // The check stops at the first failure; the service reports the signing error.
  useFailingComponent();
  FailingComponent::code = HRESULT(0x80070005u);
  // The message still holds 'no room' from the last row; it does not show up because the error
  // object's text comes first.
  FailingComponent::errorText = "access refused";
  CountingManager counting;
  EXPECT_EQ(described(CheckArchive(&counting, path)),
            "The signature of the archive '" + path + "' is not valid: 0x80070005: access refused");
  EXPECT_EQ(counting.versionReads, 0);
  auto service = makeObject<VtCBCGServiceProvider>();
  EXPECT_EQ(utf8FromUtf16(takeErrorDetails(service->SignBCGFile(Bstr(path).get(), nullptr)).description),
            "Signing the archive '" + path + "' failed: 0x80070005: access refused");
  CoRevokeClassObject(std::exchange(fakeCookie_, 0));

  // Registered again, the real component signs, and its operations are dispatch members.
  registerBcgSigningComponent();
  ComPtr<IDispatch> real;
  ASSERT_EQ(CoCreateInstance(CLSID_BcgSigningComponent, nullptr, CLSCTX_INPROC_SERVER, IDispatch::iid, real.putVoid()),
            S_OK);
  // The lower-case 'sign' is deliberate: names of dispatch members are looked up without regard to
  // letter case.
  const std::pair<std::u16string, DISPID> names[] = {{u"Verify", 1}, {u"sign", 2}, {u"PythonVersion", 3}};
  for (auto [name, id] : names) {
    char16_t* n = name.data();
    DISPID got = -1;
    EXPECT_EQ(real->GetIDsOfNames(IID_NULL, &n, 1, 0, &got), S_OK);
    EXPECT_EQ(got, id);
  }
  EXPECT_EQ(sign(p), S_OK);
  EXPECT_EQ(CheckArchive(&counting, path), S_OK);
}

}  // namespace
