// What zprdaq records and when: signals given as NAME=[*...]ADDRESS[:TYPE] (each '*' one
// pointer level on the way) or by their path in the model's TRZ image, and trigger conditions as RPN text compiled for the board's
// double evaluator (type code 266).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zprdaq {

// Board value types: 1 u8, 2 i8, 3 u16, 4 i16, 5 u32, 6 i32, 7 u64, 8 i64, 9 f32, 10 f64.
struct Signal {
  std::string name;
  std::uint32_t address = 0;
  std::uint32_t type = 10;
  std::uint32_t levels = 0;
  std::uint32_t offset = 0;  // added after the first pointer level
  std::uint32_t size() const;
  double value(const std::uint8_t* bytes) const;  // the value as a double
  bool integral() const { return type <= 8; }
};

// Empty error text on success.
std::string parse_signal(const std::string& text, Signal& out);
// The descriptor words {address, size, levels, 0, 0, 0} of each signal.
std::vector<std::uint32_t> descriptors(const std::vector<Signal>& signals);

// Tokens apart by spaces: numbers; s0, s1 ... the signals by position; operators
// + - * / ** abs neg and or xor not == != > < >= <= min max sin cos; history operators
// rise fall (signal threshold), changed up down (value), delta (signal step); '|' between
// stages that must come true one after the other.
std::string compile_rpn(const std::string& text, const std::vector<Signal>& signals, std::vector<std::uint32_t>& words);

constexpr std::uint32_t kRpnDouble = 266;

}  // namespace zprdaq
