// Decoding of the VT3741's USB stick image: per recording its admin record, the variable
// table entries as the controller copied them, and the data-FIFO records turned into rows
// of id, name, time in seconds and value. Time records set the high word and the half of
// the low word that the value records' 24 bits leave out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zpr_usbflrec_abi.h"

namespace zprstick {

// Data type code that the reader shows as a float; every other code as a 32-bit integer.
constexpr std::uint32_t kTypeFloat32 = ZPR_USBFLREC_TYPE_FLOAT32;

struct Variable {
  std::uint32_t id = 0, type = 0;
  std::string name;
};

struct Row {
  enum Kind { Value, Lost } kind = Value;
  std::uint32_t id = 0;  // Lost: 0
  std::string name;
  double seconds = 0;
  std::uint32_t word = 0;  // the value's 4 bytes, or the lost-values count word
  std::uint32_t type = 0;  // the variable's data type code
  // "id\tname\tseconds\tvalue" (a float with 9 digits, else a 32-bit integer),
  // "lost\t\tseconds\tcount word".
  std::string text() const;
};

struct Recording {
  std::uint32_t admin[6] = {};
  std::vector<Variable> variables;
  std::vector<Row> rows;
  std::uint32_t unknown = 0;  // records of no known kind
};

struct Stick {
  std::uint32_t size = 0, used = 0;
  std::vector<Recording> recordings;
};

// The image's bytes decoded; false with the reason for a file that is no stick image or is
// cut short.
bool decode(const std::vector<std::uint8_t>& image, Stick& out, std::string& error);

}  // namespace zprstick
