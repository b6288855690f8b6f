// The serial layer's reports that end the application, as the tests see them: each case
// runs in a fresh board process (a disabled test of the same executable, told its case
// by VTSER_CASE), which must end with status 1 after "error (29, number): text".
#pragma once

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ktest_child.hpp"

namespace vtsertest {

struct ErrorCase {
  const char* name;
  int number;
  const char* text;
};

// `text_of` turns a case's text into the one expected (a base address only the test knows).
template <std::size_t N>
void expect_reports(const char* child, const ErrorCase (&cases)[N],
                    const std::function<std::string(const std::string&)>& text_of = {}) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("VTSER_CASE", c.name, 1);
    ktest::ChildResult r = ktest::run_disabled_test(child);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string line = "error (29, " + std::to_string(c.number) + "): " + (text_of ? text_of(c.text) : c.text);
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  unsetenv("VTSER_CASE");
}

}  // namespace vtsertest
