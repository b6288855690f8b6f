// The texts of the streaming objects' error information, by number. Most are stored with a
// double quote at each end, which goes into the description as it is.
#pragma once

#include <string>

namespace zprds {

// The stored text of an id ("" for an unknown one).
const char* storedText(int id);
// The text of an id formatted with printf-style arguments.
std::string formatText(int id, ...);

}  // namespace zprds
