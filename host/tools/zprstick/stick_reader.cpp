/*
 * Turns the bytes of a stick image into recordings with their variables and rows, and formats a
 * row as tab-separated text. decode checks the header and walks the chunks in order, handing
 * record chunks to records. One Clock runs through all record chunks of a recording, because a
 * record carries only part of its time. Variables have to come before the records that use them,
 * as names and types are looked up when a row is made.
 */
#include "stick_reader.hpp"

#include <cstdio>
#include <cstring>

#include "zpr_usbflrec_abi.h"

namespace zprstick {
namespace {

// Does no bounds check, so callers make sure that four bytes remain.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// A table entry: the id in the low byte of its 16-bit word, the name in 16-bit words with
// the first character in the high byte.
Variable entry(const std::vector<std::uint8_t>& b, std::size_t at) {
  Variable v;
  // A word of 0x0203 gives id 3 and type 2.
  const std::uint16_t type_id = le16(b, at + ZPR_USBFLREC_ENTRY_TYPE_ID);
  v.id = type_id & 0xFFu;
  v.type = type_id >> 8;
  for (std::size_t k = 0; k < ZPR_USBFLREC_NAME_BYTES / 2; ++k) {
    const std::uint16_t w = le16(b, at + ZPR_USBFLREC_ENTRY_NAME + 2 * k);
    const char c[2] = {static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)};
    for (char ch : c) {
      if (!ch) return v;
      v.name.push_back(ch);
    }
  }
  return v;
}

struct Clock {
  std::uint32_t high = 0, half = 0;
  double seconds(std::uint32_t word1) const {
    // The record supplies bits 7 to 30, half bit 31 and high the rest. With high 1, half set and a
    // record field of 1 the count is 2^32 + 2^31 + 128 ticks.
    const std::uint64_t low = half | (word1 & 0xFFFFFFu) << 7;
    return static_cast<double>((std::uint64_t{high} << 32) + low) * ZPR_USBFLREC_TICK;
  }
};

void records(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t length, Recording& r, Clock& clock) {
  for (std::size_t i = 0; i + 8 <= length; i += 8) {
    const std::uint32_t w0 = le32(b, at + i), w1 = le32(b, at + i + 4);
    const std::uint32_t tag = w1 & ZPR_USBFLREC_TAG_MASK;
    if (tag == ZPR_USBFLREC_TIME_TAG) {
      clock.high = w0;
      clock.half = w1 & ZPR_USBFLREC_TIME_HALF ? 0x80000000u : 0u;
    } else if (tag == ZPR_USBFLREC_LOST_TAG) {
      r.rows.push_back({Row::Lost, 0, "", clock.seconds(w1), w0});
    } else if ((tag >> 24) <= ZPR_USBFLREC_MAX_VARIABLES) {
      Row row{Row::Value, tag >> 24, "", clock.seconds(w1), w0};
      // An id missing from the table leaves the name empty; of two entries with the same id the
      // later one wins.
      for (const auto& v : r.variables)
        if (v.id == row.id) row.name = v.name, row.type = v.type;
      r.rows.push_back(row);
    } else {
      ++r.unknown;
    }
  }
}

}  // namespace

std::string Row::text() const {
  char t[64];
  std::snprintf(t, sizeof t, "%.7f", seconds);
  // The empty name keeps a lost row at four columns like a value row.
  if (kind == Lost) return std::string("lost\t\t") + t + "\t" + std::to_string(word);
  char value[32];
  if (type == kTypeFloat32) {
    float f;
    std::memcpy(&f, &word, 4);
    // Nine significant digits are enough to get the same 32-bit float back.
    std::snprintf(value, sizeof value, "%.9g", static_cast<double>(f));
  } else {
    std::snprintf(value, sizeof value, "%d", static_cast<std::int32_t>(word));
  }
  return std::to_string(id) + "\t" + name + "\t" + t + "\t" + value;
}

bool decode(const std::vector<std::uint8_t>& b, Stick& out, std::string& error) {
  out = Stick{};
  constexpr std::size_t header = sizeof(zpr_usbstick_header), chunk = sizeof(zpr_usbstick_chunk);
  if (b.size() < header || le32(b, 0) != ZPR_USBSTICK_MAGIC || le32(b, 4) != ZPR_USBSTICK_VERSION) {
    error = "not a USB stick image";
    return false;
  }
  out.size = le32(b, 8);
  out.used = le32(b, 12);
  if (out.used < header || out.used > b.size()) {
    error = "the header's used size lies outside the image";
    return false;
  }
  Clock clock;
  for (std::size_t at = header; at < out.used;) {
    if (out.used - at < chunk) {
      error = "a chunk cut short at byte " + std::to_string(at);
      return false;
    }
    const std::uint32_t kind = le32(b, at), length = le32(b, at + 4);
    at += chunk;
    // Comparing with the remaining bytes avoids a sum that a huge length could overflow.
    if (length > out.used - at) {
      error = "a chunk longer than the image at byte " + std::to_string(at - chunk);
      return false;
    }
    if (kind == ZPR_USBSTICK_RECORDING) {
      out.recordings.emplace_back();
      // A short chunk fills only the words it holds in full: length 10 sets two.
      for (std::size_t k = 0; k < 6 && 4 * k + 4 <= length; ++k) out.recordings.back().admin[k] = le32(b, at + 4 * k);
      clock = Clock{};
    } else if (out.recordings.empty()) {
      error = "records before the first recording";
      return false;
    } else if (kind == ZPR_USBSTICK_VARIABLES) {
      for (std::size_t e = 0; e + ZPR_USBFLREC_ENTRY_SIZE <= length; e += ZPR_USBFLREC_ENTRY_SIZE)
        out.recordings.back().variables.push_back(entry(b, at + e));
    } else if (kind == ZPR_USBSTICK_RECORDS) {
      records(b, at, length, out.recordings.back(), clock);
    }
    // Chunks of an unknown kind are skipped by their length.
    at += length;
  }
  return true;
}

}  // namespace zprstick
