// The parse driver over real files: result codes, the listing file and the MAP path.
#include <gtest/gtest.h>

#include "trc_test_util.h"

namespace zpr::trc {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Each case pairs a source and a listing path with the code that must come back. A path that runs
// through a regular file (good.trc/x.trc) counts as a missing source, while a folder is found but
// cannot be read. The last case has a valid source, so it is the listing's missing folder that
// fails it.
TEST(TrcParseFile, ResultCodes) {
  TempDir dir;
  WriteFile(dir / "good.trc", "x INT\n");
  WriteFile(dir / "bad.trc", "x INT INT\n");
  std::filesystem::create_directory(dir / "folder.trc");
  struct Case {
    std::string source;
    std::string listing;
    int code;
  } cases[] = {
      {(dir / "good.trc").string(), (dir / "good.trcerr").string(), kTrcParseOk},
      {(dir / "bad.trc").string(), (dir / "bad.trcerr").string(), kTrcParseDiagnostics},
      {(dir / "missing.trc").string(), (dir / "missing.trcerr").string(), kTrcParseNoSource},
      {(dir / "good.trc/x.trc").string(), (dir / "x.trcerr").string(), kTrcParseNoSource},
      {(dir / "folder.trc").string(), (dir / "folder.trcerr").string(), kTrcParseSourceUnreadable},
      {(dir / "good.trc").string(), (dir / "no/such/dir.trcerr").string(), kTrcParseNoListing},
  };
  for (const Case& c : cases) {
    TrcParseOutput out;
    EXPECT_EQ(TrcParseFile(c.source, c.listing, out), c.code) << c.source;
    EXPECT_EQ(out.tree != nullptr, c.code == kTrcParseOk) << c.source;
  }
  // A diagnostic goes into the listing under its source line, with the caret at the offending
  // token: the second INT starts after six characters.
  EXPECT_EQ(ReadFile(dir / "bad.trcerr"), "x INT INT\n      ^ syntax error: extra characters\n");
  EXPECT_EQ(ReadFile(dir / "good.trcerr"), "x INT\n");
  // A missing source must leave no listing file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.trcerr"));
}

// The scanner's fatal read error must come back as a result code and a listing line; an exit
// inside the scanner would take the test process with it.
TEST(TrcParseFile, AReadErrorEndsTheParseNotTheProcess) {
  // Reading this file fails at once (offset 0 of the process's memory is unmapped).
  TempDir dir;
  TrcParseOutput out;
  EXPECT_EQ(TrcParseFile("/proc/self/mem", (dir / "mem.trcerr").string(), out), kTrcParseDiagnostics);
  EXPECT_EQ(ReadFile(dir / "mem.trcerr"), "***** fatal error: input in flex scanner failed\n");
}

// An _application line gives the MAP path as written, quotes included; without one it is the
// source path with its extension replaced. Both parses share one output, so the second must also
// overwrite the path of the first.
TEST(TrcParseFile, MapPathFromApplicationOrSourcePath) {
  TempDir dir;
  WriteFile(dir / "with.trc", "_application \"C:\\apps\\model.x86\"\n");
  WriteFile(dir / "without.trc", "x FLT\n");
  TrcParseOutput out;
  ASSERT_EQ(TrcParseFile((dir / "with.trc").string(), (dir / "l").string(), out), kTrcParseOk);
  EXPECT_EQ(out.map_path, "\"C:\\apps\\model.x86\"");
  ASSERT_EQ(TrcParseFile((dir / "without.trc").string(), (dir / "l").string(), out), kTrcParseOk);
  EXPECT_EQ(out.map_path, (dir / "without.map").string());

  // A dot starts an extension only after the last slash or backslash: C:\proj.d\model gets .map
  // appended, while model.v2.trc loses just .trc.
  struct Case {
    const char* source;
    const char* map;
  } cases[] = {
      {"C:\\proj\\model.trc", "C:\\proj\\model.map"},
      {"C:\\proj.d\\model", "C:\\proj.d\\model.map"},
      {"/home/a.b/model", "/home/a.b/model.map"},
      {"/home/a/model.v2.trc", "/home/a/model.v2.map"},
      {"model", "model.map"},
      {".trc", ".map"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrcDefaultMapPath(c.source), c.map) << c.source;
}

TEST(TrcParseFile, TextModeLargeFileAndEightBitNames) {
  TempDir dir;
  // The literal is split before the e because a hex escape takes in all hex digits that follow, so
  // \xdfe would be read as one character out of range.
  std::string text =
      "GROUP \"Gr\xfc\xdf"
      "e\"\r\n";
  std::string expected =
      "GROUP \"Gr\xfc\xdf"
      "e\"\n";  // the listing: text mode reads CR LF as LF
  for (int i = 0; i < 20000; ++i) {
    const std::string line = "  v" + std::to_string(i) + " [0..3] FLT(64, IEEE)";
    text += line + "\r\n";
    expected += line + "\n";
  }
  text += "ENDGROUP\r\n";
  expected += "ENDGROUP\n";
  WriteFile(dir / "big.trc", text);
  TrcParseOutput out;
  ASSERT_EQ(TrcParseFile((dir / "big.trc").string(), (dir / "big.trcerr").string(), out), kTrcParseOk)
      << ReadFile(dir / "big.trcerr").substr(0, 400);
  const TrcGroupRecord& g = *out.tree->root().subgroups.at(0);
  EXPECT_EQ(g.name,
            "Gr\xfc\xdf"
            "e");
  // 20000 declarations with cells 0 to 3 give 80000 elements.
  ASSERT_EQ(g.elements.size(), 80000u);
  EXPECT_EQ(g.elements.back()->display_name, "v19999[3]");
  EXPECT_EQ(ReadFile(dir / "big.trcerr"), expected);
}

// A token longer than the scanner's buffer is scanned again after each refill; that work
// must stay proportional to the token (it used to grow with its square: a refill every 8
// KiB, each restarting the whole token).
TEST(TrcParseFile, LongTokensAreRescannedInLinearWork) {
  constexpr std::size_t n = std::size_t{1} << 20;
  struct Case {
    const char* what;
    std::string text;
    int code;
  };
  const Case cases[] = {
      {"a quoted string", "_application \"" + std::string(n, 'a') + "\"\nx INT\n", kTrcParseOk},
      {"a comment line", "-- " + std::string(n, 'c') + "\nx INT\n", kTrcParseOk},
      {"a run of blanks", std::string(n, ' ') + "\t\nx INT\n", kTrcParseOk},
      {"an identifier", std::string(n, 'v') + " INT\n", kTrcParseOk},
      {"a string cut by the line's end", "_application \"" + std::string(n, 'a') + "\nx INT\n", kTrcParseDiagnostics},
  };
  TempDir dir;
  // File and text input are held to the same bound. The cut string ends in a diagnostic, so
  // refusing a long token must not cost more than accepting one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "long.trc", c.text);
    TrcParseOutput out;
    EXPECT_EQ(TrcParseFile((dir / "long.trc").string(), (dir / "long.trcerr").string(), out), c.code);
    // Each growth of the buffer rescans at most what it held: twice the final buffer.
    EXPECT_LE(out.rescanned_bytes, 4 * c.text.size());
    std::string text;
    EXPECT_EQ(TrcParseText(c.text, text, out), c.code);
    EXPECT_LE(out.rescanned_bytes, 4 * c.text.size());
  }
}

// The tree is shared out before the output goes out of scope. Names must therefore live in memory
// the tree owns, not in the source text or the output.
TEST(TrcParseFile, TreeOutlivesEverythingElse) {
  TempDir dir;
  WriteFile(dir / "m.trc", "GROUP g\n  x [0..1] FLT\nENDGROUP\n");
  std::shared_ptr<const TrcTree> tree;
  {
    TrcParseOutput out;
    ASSERT_EQ(TrcParseFile((dir / "m.trc").string(), (dir / "m.trcerr").string(), out), kTrcParseOk);
    tree = out.tree;
  }
  EXPECT_EQ(tree->root().subgroups[0]->elements[1]->display_name, "x[1]");
}

}  // namespace
}  // namespace zpr::trc
