// The application manager's pieces that need no board: the application stamp, the path
// split (both separators) and the check of texts a board hands out for FTP.
#include <gtest/gtest.h>

#include <string>

#include "ApplManDetail.h"

namespace {

TEST(ApplManDetail, TheApplicationStampOfAFixedLocalTime) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 109 and 2 stand for March 2009.
  t.tm_year = 2009 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 7;
  t.tm_sec = 9;
  // Year, month, day, hour and minute run together with leading zeros, then a point and the
  // seconds: 14:07:09 ends the stamp as 1407.09.
  EXPECT_EQ(VtNApplMan::applicationStamp(t), "200903051407.09");
}

TEST(ApplManDetail, PathsSplitAtEitherSeparator) {
  // The last separator of either kind splits the path. It is dropped from the directory except at
  // a root, where "/" and "C:\" keep it.
  const struct {
    const char* path;
    bool ok;
    const char* directory;
    const char* name;
  } cases[] = {
      {"/a/b/app.x", true, "/a/b", "app.x"},
      {"/app.x", true, "/", "app.x"},
      {"C:\\app.x", true, "C:\\", "app.x"},
      {"C:\\d\\e/app.x", true, "C:\\d\\e", "app.x"},
      {"app.x", false, "", ""},
      {"/a/", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string directory, name;
    ASSERT_EQ(VtNApplMan::splitPath(c.path, &directory, &name), c.ok) << c.path;
    if (!c.ok) continue;
    EXPECT_EQ(directory, c.directory) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
}

TEST(ApplManDetail, RemoteTextsThatCouldSteerFtpAreRefused) {
  // A name is held to more than a directory: "a/b" fails as a name. Two dots are refused as a
  // whole component, so "..x" passes. The NUL case needs the explicit length 3, or the string
  // would end at "a".
  const struct {
    std::string text;
    bool isName, ok;
  } cases[] = {
      {"/apps", false, true},
      {"app.x", true, true},
      {"..x", true, true},
      {"a\r\nDELE b", true, false},
      {"/apps\n", false, false},
      {"../etc", false, false},
      {"/a/../b", false, false},
      {"..", true, false},
      {"a/b", true, false},
      {"", true, false},
      {std::string(1025, 'a'), false, false},
      {std::string("a\0b", 3), true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(VtNApplMan::remoteTextAcceptable(c.text, c.isName), c.ok) << c.text;
}

}  // namespace
