#include "tbc_model.hpp"

#include <algorithm>
#include <cstring>

namespace vtp32 {

bool TbcModel::line(const Eeprom& eeprom) const {
  const bool out = phase_ != Phase::Data || ((eeprom[address_ & 0x0F] >> bit_) & 1) != 0;
  return hostSda() && out;  // open drain: either side pulls it low
}

void TbcModel::edges(bool oldClock, bool oldSda) {
  const bool scl = clock(), sda = hostSda();
  if (oldClock && scl && oldSda && !sda) {  // data falling while the clock is high: start
    phase_ = Phase::Command;
    shift_ = bits_ = 0;
    return;
  }
  if (!oldClock && scl) {  // rising: the EEPROM samples
    if (phase_ == Phase::Command) {
      shift_ = shift_ << 1 | (sda ? 1u : 0u);
      if (++bits_ == 6) {
        if ((shift_ >> 4) == 0b10) {  // read
          address_ = static_cast<std::uint8_t>(shift_ & 0x0F);
          phase_ = Phase::Dummy;
          dummy_ = 0;
        } else {
          phase_ = Phase::Idle;
        }
      }
    } else if (phase_ == Phase::Dummy) {
      ++dummy_;
    }
  } else if (oldClock && !scl) {  // falling: the EEPROM moves on
    if (phase_ == Phase::Dummy && dummy_ == 2) {
      phase_ = Phase::Data;
      bit_ = 7;
    } else if (phase_ == Phase::Data && --bit_ < 0) {
      phase_ = Phase::Idle;
    }
  }
}

void TbcModel::writeControl(std::uint8_t value, const Eeprom&) {
  ++accesses_;
  const bool oldClock = clock(), oldSda = hostSda();
  control_ = value;
  edges(oldClock, oldSda);
}

std::uint16_t TbcModel::readData(const Eeprom& eeprom) {
  ++accesses_;
  const unsigned r = control_ & 0x1F;
  if (r == 17) return static_cast<std::uint16_t>((regs_[17] & ~kSdaIn) | (line(eeprom) ? kSdaIn : 0));
  return regs_[r];
}

void TbcModel::writeData(std::uint16_t value, const Eeprom&) {
  ++accesses_;
  const bool oldClock = clock(), oldSda = hostSda();
  regs_[control_ & 0x1F] = value;
  edges(oldClock, oldSda);
}

TbcModel::Eeprom eepromOf(const std::uint8_t* tail, const char* name) {
  TbcModel::Eeprom e{};
  std::memcpy(e.data(), tail, e.size());
  for (std::uint8_t b : e)
    if (b != 0) return e;
  std::uint32_t h = 2166136261u;
  for (const char* p = name; *p; ++p) h = (h ^ static_cast<std::uint8_t>(*p)) * 16777619u;
  e[0] = static_cast<std::uint8_t>(h);
  e[1] = static_cast<std::uint8_t>(h >> 8);
  const std::uint16_t check = vtp32_eeprom_check_word(e[0], e[1]);
  e[2] = static_cast<std::uint8_t>(check);
  e[3] = static_cast<std::uint8_t>(check >> 8);
  std::memcpy(e.data() + 4, name, std::min<std::size_t>(std::strlen(name), 12));
  return e;
}

}  // namespace vtp32
