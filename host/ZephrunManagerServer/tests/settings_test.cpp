// The server's settings switch on only for the exact text "1" in the settings key.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "ServerModule.hpp"
#include "zpr/win32/registry.hpp"

using namespace zpr::win32;
using namespace zpr::manager;

// Each row is written and read back through the same settings key, so every row needs its own
// value name.
TEST(Settings, OnlyTheTextOneIsOn) {
  char tmpl[] = "/tmp/zpr-settings-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  // Set before the first registry call, so that the reads and writes below use this test's own
  // directory.
  setenv("ZPR_REGISTRY_DIR", tmpl, 1);
  EXPECT_FALSE(ReadSettingFlag("ZPRServerLogging")) << "missing key";
  // Creates the key with an unrelated value, which lets the last check cover a missing value in an
  // existing key.
  ASSERT_EQ(regWriteString(HKEY_LOCAL_MACHINE, kSettingsKey, "Other", "1"), ERROR_SUCCESS);
  struct Row {
    const char* name;
    const char* text;  // null: a DWORD 1
    bool on;
  } rows[] = {{"A", "1", true},   {"B", "1 ", false}, {"C", "0", false},    {"D", "", false},
              {"E", " 1", false}, {"F", "11", false}, {"G", nullptr, false}};
  for (const auto& r : rows) {
    // Row G goes to the else branch and stores the number 1, which must read as off because it
    // isn't text.
    if (r.text) ASSERT_EQ(regWriteString(HKEY_LOCAL_MACHINE, kSettingsKey, r.name, r.text), ERROR_SUCCESS);
    else ASSERT_EQ(regWriteDword(HKEY_LOCAL_MACHINE, kSettingsKey, r.name, 1), ERROR_SUCCESS);
    EXPECT_EQ(ReadSettingFlag(r.name), r.on) << r.name;
  }
  EXPECT_FALSE(ReadSettingFlag("ZPRServerMiniDump")) << "missing value";
  unsetenv("ZPR_REGISTRY_DIR");
  std::filesystem::remove_all(tmpl);
}
