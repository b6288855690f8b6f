// The in-memory archive reader against crafted archives: what it finds, what it refuses,
// and that no read leaves the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "zip_builder.hpp"
#include "zpy_archive.h"

namespace {

using zpy_test::build_zip;
using zpy_test::poke32;
using zpy_test::ZipLayout;
using zpy_test::ZipMember;

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The third member is marked with compression method 8 (deflate in the ZIP format), although its
// bytes are plain text, because the reader has to refuse it on the method alone. "a.pyc" must stay
// first: the cases below corrupt the first directory entry and local_offsets[0], then look that
// name up.
ZipLayout sample(size_t prefix = 0) {
  return build_zip(
      {{"a.pyc", bytes_of("AAAA"), 0}, {"pkg/__init__.pyc", bytes_of("PKG"), 0}, {"zipped.pyc", bytes_of("ZZZZ"), 8}},
      prefix);
}

// Where open is not ZPY_ZIP_OK, the test stops before using the later fields, so member may be
// null there. In the same way data is compared only if found is true.
struct Case {
  const char* what;
  std::function<std::vector<uint8_t>()> make;
  int open;            // zpy_zip_open
  const char* member;  // looked up if open succeeds
  bool found;
  int data;  // zpy_zip_data of the found member
};

TEST(Archive, CraftedArchives) {
  const Case cases[] = {
      {"stored member", [] { return sample().bytes; }, ZPY_ZIP_OK, "a.pyc", true, ZPY_ZIP_OK},
      {"package member", [] { return sample().bytes; }, ZPY_ZIP_OK, "pkg/__init__.pyc", true, ZPY_ZIP_OK},
      {"compressed member", [] { return sample().bytes; }, ZPY_ZIP_OK, "zipped.pyc", true, ZPY_ZIP_COMPRESSED},
      {"missing member", [] { return sample().bytes; }, ZPY_ZIP_OK, "b.pyc", false, 0},
      {"bytes in front of the archive", [] { return sample(100).bytes; }, ZPY_ZIP_OK, "a.pyc", true, ZPY_ZIP_OK},
      {"empty buffer", [] { return std::vector<uint8_t>{}; }, ZPY_ZIP_NOT_ZIP, nullptr, false, 0},
      {"shorter than the end record",
       [] {
         // The end record without a comment is 22 bytes long, so the last 21 bytes are one too few
         // to hold it.
         auto b = sample().bytes;
         return std::vector<uint8_t>(b.end() - 21, b.end());
       },
       ZPY_ZIP_NOT_ZIP, nullptr, false, 0},
      {"no end record signature",
       [] {
         auto z = sample();
         z.bytes[z.eocd] ^= 0xFF;
         return z.bytes;
       },
       ZPY_ZIP_NOT_ZIP, nullptr, false, 0},
      {"archive comment (end record not last)",
       [] {
         // One byte more moves the end record away from the last 22 bytes, the place where the
         // reader expects it.
         auto b = sample().bytes;
         b.push_back('x');
         return b;
       },
       ZPY_ZIP_NOT_ZIP, nullptr, false, 0},
      {"directory larger than the buffer",
       [] {
         // Offset 12 of the end record holds the size of the central directory.
         auto z = sample();
         poke32(z.bytes, z.eocd + 12, 0x7FFFFFF0);
         return z.bytes;
       },
       ZPY_ZIP_NOT_ZIP, nullptr, false, 0},
      {"directory offset making the archive offset negative",
       [] {
         // Offset 16 holds the directory's recorded offset. The bytes in front of the archive are
         // the real position minus the recorded one: here dir_offset - (dir_offset + 1) = -1.
         auto z = sample();
         poke32(z.bytes, z.eocd + 16, uint32_t(z.dir_offset + 1));
         return z.bytes;
       },
       ZPY_ZIP_NOT_ZIP, nullptr, false, 0},
      {"directory entry signature corrupt (ends the directory)",
       [] {
         // Opening does not look at the entries, so it still succeeds; the walk then stops at the
         // first one and finds nothing.
         auto z = sample();
         z.bytes[z.dir_offset] = 0;
         return z.bytes;
       },
       ZPY_ZIP_OK, "a.pyc", false, 0},
      {"name length past the directory",
       [] {
         // Offsets 28 and 29 of a directory entry are the name length, here 65535.
         auto z = sample();
         z.bytes[z.dir_offset + 28] = 0xFF;
         z.bytes[z.dir_offset + 29] = 0xFF;
         return z.bytes;
       },
       ZPY_ZIP_OK, "a.pyc", false, 0},
      {"local header offset outside the buffer",
       [] {
         auto z = sample();
         poke32(z.bytes, z.dir_offset + 42, 0xFFFFFF00);
         return z.bytes;
       },
       ZPY_ZIP_OK, "a.pyc", false, 0},
      {"bad local header",
       [] {
         // The directory is intact, so the lookup succeeds and the damage shows when zpy_zip_data
         // reads the local header.
         auto z = sample();
         z.bytes[z.local_offsets[0]] = 0;
         return z.bytes;
       },
       ZPY_ZIP_OK, "a.pyc", true, ZPY_ZIP_BAD_LOCAL},
      {"member data past the end",
       [] {
         // Offset 20 of a directory entry is the compressed size, here about 16 MiB for a member
         // of four bytes.
         auto z = sample();
         poke32(z.bytes, z.dir_offset + 20, 0x00FFFFFF);
         return z.bytes;
       },
       ZPY_ZIP_OK, "a.pyc", true, ZPY_ZIP_CANT_READ},
      {"local header extra length past the end",
       [] {
         // The data begin after the local header's own name and extra fields, so an extra length
         // of 65535 puts their start outside the buffer.
         auto z = sample();
         z.bytes[z.local_offsets[0] + 28] = 0xFF;
         z.bytes[z.local_offsets[0] + 29] = 0xFF;
         return z.bytes;
       },
       ZPY_ZIP_OK, "a.pyc", true, ZPY_ZIP_CANT_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each archive lives in a block of exactly its own size, so a read past it is a read
    // past the allocation (the sanitizers and the heap check see it).
    std::vector<uint8_t> bytes = c.make();
    // The case's own vector may have spare capacity, for instance after push_back, and a short
    // overrun would go unnoticed in it.
    std::vector<uint8_t> exact(bytes);
    exact.shrink_to_fit();
    zpy_zip z;
    ASSERT_EQ(zpy_zip_open(&z, exact.empty() ? nullptr : exact.data(), exact.size()), c.open);
    if (c.open != ZPY_ZIP_OK) continue;
    zpy_zip_entry e;
    ASSERT_EQ(zpy_zip_find(&z, c.member, &e), c.found ? 1 : 0);
    if (!c.found) continue;
    const uint8_t* data;
    size_t size;
    EXPECT_EQ(zpy_zip_data(&z, &e, &data, &size), c.data);
    if (c.data == ZPY_ZIP_OK) {
      // The end may equal the buffer's end, since it points one past the last byte.
      EXPECT_GE(data, exact.data());
      EXPECT_LE(data + size, exact.data() + exact.size());
    }
  }
}

// The long name sits in the middle on purpose: finding "three.pyc" after it shows that the walk
// steps over the name's full 1500 bytes, not over the shortened length it reports.
TEST(Archive, DirectoryWalkListsEveryMemberAndCutsLongNames) {
  std::string long_name(1500, 'n');
  ZipLayout z =
      build_zip({{"one.pyc", bytes_of("1"), 0}, {long_name, bytes_of("2"), 0}, {"three.pyc", bytes_of("3"), 0}});
  zpy_zip zip;
  ASSERT_EQ(zpy_zip_open(&zip, z.bytes.data(), z.bytes.size()), ZPY_ZIP_OK);
  std::vector<std::string> names;
  // The walk starts at position 0, and zpy_zip_next moves pos on from call to call.
  size_t pos = 0;
  zpy_zip_entry e;
  while (zpy_zip_next(&zip, &pos, &e)) names.emplace_back(e.name, e.name_len);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "one.pyc");
  EXPECT_EQ(names[1], std::string(ZPY_ZIP_NAME_MAX, 'n'));
  EXPECT_EQ(names[2], "three.pyc");
}

}  // namespace
