// A VT3113's test-bus controller as its two I/O ports show it, with the serial EEPROM on
// its clock and data lines, and the library's per-board cache of the EEPROM's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "vtp32/vtp32_eeprom.h"

namespace vtp32 {

class TbcModel {
 public:
  using Eeprom = std::array<std::uint8_t, VTP32_EEPROM_BYTES>;

  std::uint8_t readControl() const { return control_; }
  void writeControl(std::uint8_t value, const Eeprom& eeprom);
  std::uint16_t readData(const Eeprom& eeprom);
  void writeData(std::uint16_t value, const Eeprom& eeprom);
  std::uint32_t accesses() const { return accesses_; }

 private:
  // Controller registers that carry the lines: 5 bit 11 pulls the data line low, 17 bit 3
  // reads it back; the clock is bit 6 of the control register.
  static constexpr std::uint16_t kSdaLow = 0x0800;
  static constexpr std::uint16_t kSdaIn = 0x0008;
  bool hostSda() const { return (regs_[5] & kSdaLow) == 0; }
  bool clock() const { return (control_ & 0x40) != 0; }
  bool line(const Eeprom& eeprom) const;
  void edges(bool oldClock, bool oldSda);

  enum class Phase { Idle, Command, Dummy, Data };
  std::uint8_t control_ = 0;
  std::array<std::uint16_t, 32> regs_{};
  Phase phase_ = Phase::Idle;
  std::uint32_t shift_ = 0, bits_ = 0, dummy_ = 0;
  std::uint8_t address_ = 0;
  int bit_ = 7;
  std::uint32_t accesses_ = 0;
};

// The EEPROM of a board: its memory object's last 16 bytes, or, while they are all zero,
// bytes made from its name with a good check word.
TbcModel::Eeprom eepromOf(const std::uint8_t* memoryTail, const char* name);

}  // namespace vtp32
