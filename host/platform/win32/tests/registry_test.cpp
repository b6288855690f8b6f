// The file registry: keys and values, the merged classes view, and two processes writing
// one hive at once without losing each other's values.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "zpr/win32/registry.hpp"

using namespace zpr::win32;

namespace {
// Points the registry at an empty directory for each test. The process id in its name keeps test
// processes that run side by side apart.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zpr-reg-test-" + std::to_string(getpid()));
    // A run that died before TearDown may have left a directory under the same process id.
    std::filesystem::remove_all(dir_);
    setenv("ZPR_REGISTRY_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZPR_REGISTRY_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};
}  // namespace

TEST_F(Registry, ValuesTypesSizesAndLetterCase) {
  const std::string key = "SOFTWARE\\Vantor\\Zephrun\\Installations\\1.8\\Settings";
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // The size passed below is sizeof, so the terminating NUL is stored too: 20 ASCII characters,
  // two bytes for the last letter and the NUL make 23 bytes.
  const char text[] = "1 with spaces % and \xC3\xBC";
  ASSERT_EQ(RegSetValueEx(k, "ZPRServerLogging", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
            ERROR_SUCCESS);
  const DWORD number = 3000;
  RegSetValueEx(k, "SplashDuration", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
  RegCloseKey(k);

  ASSERT_EQ(
      RegOpenKeyEx(HKEY_LOCAL_MACHINE, "software\\vantor\\ZEPHRUN\\installations\\1.8\\settings", 0, KEY_READ, &k),
      ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // A null data pointer asks for type and size only.
  ASSERT_EQ(RegQueryValueEx(k, "zprserverlogging", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, sizeof text);
  // Four bytes cannot hold the 23 stored, so the query fails but still reports the size a second
  // try would need.
  BYTE small[4];
  DWORD smallSize = sizeof small;
  EXPECT_EQ(RegQueryValueEx(k, "ZPRServerLogging", nullptr, &type, small, &smallSize), ERROR_MORE_DATA);
  EXPECT_EQ(smallSize, sizeof text);
  std::string s;
  EXPECT_TRUE(regReadString(HKEY_LOCAL_MACHINE, key, "ZPRServerLogging", s));
  // Also shows that the stored NUL is not part of the string read back: with it, s would be 23
  // characters long and differ from the 22 of the text.
  EXPECT_EQ(s, text);
  DWORD d = 0;
  EXPECT_TRUE(regReadDword(HKEY_LOCAL_MACHINE, key, "SplashDuration", d));
  EXPECT_EQ(d, 3000u);
  EXPECT_FALSE(regReadDword(HKEY_LOCAL_MACHINE, key, "ZPRServerLogging", d));  // a text is no number
  EXPECT_EQ(RegDeleteValue(k, "SplashDuration"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValue(k, "SplashDuration"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
  // Not in the user's hive.
  EXPECT_FALSE(regReadString(HKEY_CURRENT_USER, key, "ZPRServerLogging", s));
}

TEST_F(Registry, SubkeysDeletionAndClassesView) {
  // {B} is in both hives, {A} only in the machine's and {C} only in the user's, so the view has to
  // merge, and to list {B} once. The empty value name is the key's default value.
  regWriteString(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\{B}\\ProgID", "", "machine.b");
  regWriteString(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\{A}", "", "a");
  regWriteString(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\{B}\\ProgID", "", "user.b");
  regWriteString(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\{C}", "", "c");
  std::string s;
  ASSERT_TRUE(regReadString(HKEY_CLASSES_ROOT, "CLSID\\{B}\\ProgID", "", s));
  EXPECT_EQ(s, "user.b");  // the user's entry wins
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &k), ERROR_SUCCESS);
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[64];
    // Set anew on each pass, because the call replaces the room (64) with the length of the name,
    // 3 for "{A}".
    DWORD size = sizeof name;
    if (RegEnumKeyEx(k, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  RegCloseKey(k);
  EXPECT_EQ(names, (std::vector<std::string>{"{A}", "{B}", "{C}"}));
  // {B} still has the subkey ProgID, and a plain delete refuses a key with subkeys.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\{B}"), ERROR_ACCESS_DENIED);
  // Deleting through the merged view has to reach both hives: were only the user's entry gone, the
  // read below would find "machine.b".
  EXPECT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, "CLSID\\{B}"), ERROR_SUCCESS);
  EXPECT_FALSE(regReadString(HKEY_CLASSES_ROOT, "CLSID\\{B}\\ProgID", "", s));
  EXPECT_TRUE(regReadString(HKEY_CLASSES_ROOT, "CLSID\\{A}", "", s));
}

TEST_F(Registry, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int perProcess = 60;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    if (children[c] == 0) {
      // Each child has its own key, P0 or P1, but both are in the machine hive, so a writer that
      // put back a stale copy of the hive would drop values of the other.
      for (int i = 0; i < perProcess; ++i)
        if (regWriteDword(HKEY_LOCAL_MACHINE, "Software\\Test\\P" + std::to_string(c), "v" + std::to_string(i),
                          DWORD(i)) != ERROR_SUCCESS)
          _exit(1);
      // Leaves without the exit handlers and without returning into the test runner, which the
      // child has as a copy of the parent's.
      _exit(0);
    }
  }
  // Both writers must have ended before the values are read.
  for (pid_t p : children) {
    int status = 0;
    waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < perProcess; ++i) {
      // Outside the written range 0 to 59, so a read that leaves it untouched cannot pass for a
      // stored value.
      DWORD v = 99999;
      EXPECT_TRUE(
          regReadDword(HKEY_LOCAL_MACHINE, "Software\\Test\\P" + std::to_string(c), "v" + std::to_string(i), v));
      EXPECT_EQ(v, DWORD(i));
    }
}
