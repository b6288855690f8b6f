// Model variables by path from a TRZ image (the file the engine is initialised with):
// "Model Root/Plant/Out1", a '/' inside a name spelled "//". Groups are runs of node
// records; an element holds its type code (a pointer's is the value's + 1), address and
// the data's offset from it.
#pragma once

#include <string>
#include <vector>

#include "signals.hpp"

namespace zprdaq {

class Trz {
 public:
  // Empty on success, else what is wrong with the file.
  std::string load(const std::string& path);
  // Fills address, type, levels and offset of the variable at path (its name is kept).
  std::string find(const std::string& path, Signal& out) const;

 private:
  std::vector<unsigned char> image_;
  std::uint32_t nodes_ = 0, strings_ = 0, arrays_ = 0;
};

}  // namespace zprdaq
