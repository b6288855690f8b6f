// Runs an outside console tool (platform manager, variable manager) with its standard output
// and error captured. The tool gets an argument vector, never a command line to split.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zpr/com/base.hpp"

namespace zpr::manager {

inline constexpr unsigned kToolTimeoutMs = 600000;

// wait: read both outputs to their end and wait for the tool; a tool still running after
// timeoutMs is killed and the result is E_FAIL. Exit code not 0: E_FAIL with the output.
// A tool that cannot be started: E_FAIL, the system's text in standardOutput.
// Without waiting, nothing is read and exitCode keeps the caller's value.
com::HRESULT RunExternalTool(const std::string& tool, const std::vector<std::string>& arguments, bool wait,
                             std::string& standardOutput, std::string& standardError, std::int32_t& exitCode,
                             unsigned timeoutMs = kToolTimeoutMs);

// Bytes to UTF-8 text: valid sequences kept, anything else becomes U+FFFD.
std::string decodeToolOutput(const std::string& bytes);

}  // namespace zpr::manager
