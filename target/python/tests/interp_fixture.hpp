// Shared helpers of the interpreter tests: the test archive in memory, running Python
// and reading its results, compiling byte code, and watching the engine's messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zip_builder.hpp"
#include "zpy_interp.h"

namespace zpy_test {

std::vector<uint8_t> read_file(const char* path);
// Puts the tests' stdlib.bcg into the library archive buffer (kept for the process).
void load_test_stdlib();

// Runs statements in __main__; "" or the exception as "Type: text".
std::string run(const std::string& code);
// Evaluates an expression in __main__; str() of the result or "!Type: text".
std::string eval(const std::string& expr);
// The pending exception as "Type: text", cleared.
std::string take_error();

// A .pyc image of this interpreter for `source`.
std::vector<uint8_t> compile_pyc(const std::string& source, const std::string& filename);

struct Message {
  int cls, module, number;
  std::string text;
};
// Starts collecting the engine's messages (replacing earlier ones).
void capture_messages();
std::vector<Message> take_messages();
bool has_message(const std::vector<Message>& ms, int cls, int module, const std::string& text);

}  // namespace zpy_test
