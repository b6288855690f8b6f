// Builds ZIP archives in memory for the tests, with every field at hand so that broken
// archives can be made on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zpy_test {

// Assembles a ZIP archive as a byte vector: a local header and data per member, then the central
// directory, then the end record. Fields are appended in little-endian order, so the order of the
// put calls is the file format. The returned layout records where each part starts, so that a test
// can overwrite a chosen field with poke32 afterwards.
struct ZipMember {
  std::string name;
  std::vector<uint8_t> data;
  uint16_t method = 0;  // 0 stored, 8 deflated (the data is not actually compressed)
};

inline void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

struct ZipLayout {
  std::vector<uint8_t> bytes;
  // Indexes into bytes, prefix included, unlike the offsets stored in the archive.
  size_t dir_offset = 0, dir_size = 0, eocd = 0;
  std::vector<size_t> local_offsets;
};

inline ZipLayout build_zip(const std::vector<ZipMember>& members, size_t prefix = 0) {
  ZipLayout z;
  z.bytes.assign(prefix, 0xAB);
  for (const ZipMember& m : members) {
    z.local_offsets.push_back(z.bytes.size());
    put32(z.bytes, 0x04034B50);
    put16(z.bytes, 20);
    put16(z.bytes, 0);
    put16(z.bytes, m.method);
    put16(z.bytes, 0);
    put16(z.bytes, 0x21);
    // The CRC-32 field stays 0 whatever the data.
    put32(z.bytes, 0);
    put32(z.bytes, uint32_t(m.data.size()));
    put32(z.bytes, uint32_t(m.data.size()));
    put16(z.bytes, uint16_t(m.name.size()));
    put16(z.bytes, 0);
    z.bytes.insert(z.bytes.end(), m.name.begin(), m.name.end());
    z.bytes.insert(z.bytes.end(), m.data.begin(), m.data.end());
  }
  z.dir_offset = z.bytes.size();
  for (size_t i = 0; i < members.size(); ++i) {
    const ZipMember& m = members[i];
    put32(z.bytes, 0x02014B50);
    put16(z.bytes, 20);
    put16(z.bytes, 20);
    put16(z.bytes, 0);
    put16(z.bytes, m.method);
    put16(z.bytes, 0);
    put16(z.bytes, 0x21);
    put32(z.bytes, 0);
    put32(z.bytes, uint32_t(m.data.size()));
    put32(z.bytes, uint32_t(m.data.size()));
    put16(z.bytes, uint16_t(m.name.size()));
    put16(z.bytes, 0);
    put16(z.bytes, 0);
    put16(z.bytes, 0);
    put16(z.bytes, 0);
    put32(z.bytes, 0);
    // Stored offsets count from the archive's start, not the buffer's: with prefix 10 the first
    // member is at index 10 but 0 is written.
    put32(z.bytes, uint32_t(z.local_offsets[i] - prefix));
    z.bytes.insert(z.bytes.end(), m.name.begin(), m.name.end());
  }
  z.dir_size = z.bytes.size() - z.dir_offset;
  z.eocd = z.bytes.size();
  put32(z.bytes, 0x06054B50);
  put16(z.bytes, 0);
  put16(z.bytes, 0);
  put16(z.bytes, uint16_t(members.size()));
  put16(z.bytes, uint16_t(members.size()));
  put32(z.bytes, uint32_t(z.dir_size));
  // With prefix 10, one member "a" and 3 data bytes, dir_offset is 10 + 30 + 1 + 3 = 44 and 34 is
  // stored.
  put32(z.bytes, uint32_t(z.dir_offset - prefix));
  put16(z.bytes, 0);
  return z;
}

// Overwrites four bytes in place without growing b, so at + 4 must not exceed its size.
inline void poke32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace zpy_test
