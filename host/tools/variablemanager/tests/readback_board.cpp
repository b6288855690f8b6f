// Board side of the read-back: the interpreter starts with the real standard-library archive
// and the TRZ image named by ZPR_READBACK_TRZ, and every line "expression<TAB>expected" of
// ZPR_READBACK_EXPECT is evaluated there, with `m` a variablemanager.VariableManager.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "interp_fixture.hpp"
#include "vtzprpythonmanager.h"
#include "vtzprvariable.h"
#include "vtzprvariablemanager.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The expected text with \\n, \\t and \\\\ for newline, tab and backslash.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> expectations(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    out.emplace_back(line.substr(0, tab), unescape(line.substr(tab + 1)));
  }
  return out;
}

TEST(Readback, TheImageAnswersAsDescribed) {
  const std::string trz_path = env("ZPR_READBACK_TRZ"), expect_path = env("ZPR_READBACK_EXPECT");
  ASSERT_FALSE(trz_path.empty()) << "ZPR_READBACK_TRZ is not set (the test driver sets it)";
  ASSERT_FALSE(expect_path.empty()) << "ZPR_READBACK_EXPECT is not set";
  static const std::vector<uint8_t> trz = zpy_test::read_file(trz_path.c_str());
  const auto cases = expectations(expect_path);
  ASSERT_FALSE(cases.empty()) << expect_path;

  zpy_test::load_test_stdlib();
  vtzpr_engine_module_inits.variable = initvariable;
  vtzpr_model_trz_file_buf = trz.data();
  vtzpr_model_trz_file_size = trz.size();
  vtzpr_python_init();
  ASSERT_EQ(vtzpr_python_initialized, 1);
  ASSERT_EQ(zpy_test::run("import variablemanager\nm = variablemanager.VariableManager('readback')"), "");
  for (const auto& [expr, want] : cases) EXPECT_EQ(zpy_test::eval(expr), want) << expr;
  zpy_test::run("m = None");
  vtzpr_python_deinit();
}

}  // namespace
