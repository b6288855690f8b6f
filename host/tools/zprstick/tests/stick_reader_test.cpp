// The stick reader over images built here: rows from value, time and lost-values records
// with the variables' names and types, a new recording restarting the clock, and the
// images it refuses; and the tool's commands on a real file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "stick_reader.hpp"
#include "zpr_usbflrec_abi.h"

namespace {

// Builds a stick image in memory as an eight-word header followed by chunks, each a kind word, a
// length in bytes and that many bytes. The calls append in the order made and return the object,
// so they chain; done() ends the chain with a finished copy.
class Image {
 public:
  // Words 2 and 3 stay 0 here because done() fills them in once the sizes are known.
  Image() { put({ZPR_USBSTICK_MAGIC, ZPR_USBSTICK_VERSION, 0, 0, 0, 0, 0, 0}); }
  Image& chunk(std::uint32_t kind, const std::vector<std::uint32_t>& words) {
    // The length counts bytes, not words: the six admin words of a recording give 24.
    put({kind, static_cast<std::uint32_t>(4 * words.size())});
    put(words);
    return *this;
  }
  Image& variable(std::uint32_t id, std::uint32_t type, const std::string& name) {
    // Bytes of the entry that are not set below stay 0xFF.
    std::vector<std::uint8_t> e(ZPR_USBFLREC_ENTRY_SIZE, 0xFF);
    // The type sits in the high byte and the id in the low one, so an id above 255 would run into
    // the type.
    const std::uint16_t type_id = static_cast<std::uint16_t>(type << 8 | id);
    std::memcpy(&e[ZPR_USBFLREC_ENTRY_TYPE_ID], &type_id, 2);
    // Names are held as 16-bit words with the first character in the high byte: "speed" starts
    // with 0x7370 for 's' and 'p'. Words past the name's end are 0, and a name longer than the
    // field is cut.
    for (std::size_t k = 0; k < ZPR_USBFLREC_NAME_BYTES / 2; ++k) {
      const auto at = [&](std::size_t i) { return i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0; };
      const std::uint16_t w = static_cast<std::uint16_t>(at(2 * k) << 8 | at(2 * k + 1));
      std::memcpy(&e[ZPR_USBFLREC_ENTRY_NAME + 2 * k], &w, 2);
    }
    put({ZPR_USBSTICK_VARIABLES, ZPR_USBFLREC_ENTRY_SIZE});
    bytes_.insert(bytes_.end(), e.begin(), e.end());
    return *this;
  }
  std::vector<std::uint8_t> done(std::uint32_t extra = 0) {
    auto b = bytes_;
    // The used length is taken before the extra bytes are added, so done(64) gives a size 64 above
    // it and a zeroed tail that belongs to no chunk.
    const auto used = static_cast<std::uint32_t>(b.size());
    b.resize(b.size() + extra);
    const auto size = static_cast<std::uint32_t>(b.size());
    std::memcpy(&b[8], &size, 4);
    std::memcpy(&b[12], &used, 4);
    return b;
  }

 private:
  void put(const std::vector<std::uint32_t>& words) {
    // Shifting puts the low byte first whatever the host's byte order.
    for (std::uint32_t w : words)
      for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  std::vector<std::uint8_t> bytes_;
};

std::uint32_t bits(float f) {
  std::uint32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}

TEST(StickReader, RowsTakeTheirTimeFromTheLastTimeRecord) {
  // Each record is a data word and then a word with the id or record kind in its top byte. In
  // value records the lower 24 bits are the time in units of 128 ticks.
  auto image = Image()
                   .chunk(ZPR_USBSTICK_RECORDING, {1, 2, 0x03680000u, 0x03688000u, 0x180C1E00u, 0xFB041A0Cu})
                   .variable(1, zprstick::kTypeFloat32, "speed")
                   .variable(2, 0, std::string(121, 'n'))
                   .chunk(ZPR_USBSTICK_RECORDS, {bits(2.5f), 1u << 24 | 100u,   // t24 100
                                                 0xFFFFFFFFu, 2u << 24 | 100u,  // -1
                                                 1u, 0xFE800000u,               // high 1, upper half
                                                 7u, 0xFC000000u | 5u,          // lost-values
                                                 3u, 0u << 24 | 0xFFFFFFu,      // id 0
                                                 9u, 0xFD000000u})              // no known kind
                   .chunk(ZPR_USBSTICK_RECORDING, {0, 1, 0, 0, 0, 0})
                   .chunk(ZPR_USBSTICK_RECORDS, {4u, 1u << 24 | 1u})
                   .done(64);
  zprstick::Stick s;
  std::string error;
  ASSERT_TRUE(zprstick::decode(image, s, error)) << error;
  ASSERT_EQ(s.recordings.size(), 2u);
  const auto& r = s.recordings[0];
  EXPECT_EQ(r.admin[5], 0xFB041A0Cu);
  ASSERT_EQ(r.variables.size(), 2u);
  EXPECT_EQ(r.variables[1].name, std::string(121, 'n'));
  // Six records give four rows: the time record only moves the clock, and the one of no known kind
  // is only counted.
  ASSERT_EQ(r.rows.size(), 4u);
  EXPECT_EQ(r.unknown, 1u);
  EXPECT_EQ(r.rows[0].text(), "1\tspeed\t0.0010240\t2.5");  // 100 x 128 ticks of 80 ns
  EXPECT_EQ(r.rows[1].text(), "2\t" + std::string(121, 'n') + "\t0.0010240\t-1");
  // 24 bits of 128 ticks span 2^31 ticks, so the time record has to supply the rest: 1 x 2^32 from
  // its data word and 2^31 from its bit 23. The lost-values record adds its own 5 x 128, which
  // makes about 515.396 s.
  const double upper = (4294967296.0 + 2147483648.0 + 5 * 128) * 8e-08;
  EXPECT_DOUBLE_EQ(r.rows[2].seconds, upper);
  EXPECT_EQ(r.rows[2].kind, zprstick::Row::Lost);
  EXPECT_EQ(r.rows[2].text().substr(0, 6), "lost\t\t");
  // Id 0 has no variable entry here and still gives a row. Its time bits are the largest possible
  // and end 128 ticks short of the next high word.
  EXPECT_EQ(r.rows[3].id, 0u);
  EXPECT_DOUBLE_EQ(r.rows[3].seconds, (4294967296.0 + 2147483648.0 + 0xFFFFFF * 128.0) * 8e-08);
  // A new recording starts its clock again.
  ASSERT_EQ(s.recordings[1].rows.size(), 1u);
  // A clock carried over from the first recording would put this row beyond 515 s.
  EXPECT_DOUBLE_EQ(s.recordings[1].rows[0].seconds, 128 * 8e-08);
}

TEST(StickReader, RefusesWhatIsNoWholeImage) {
  // The whole image is 64 bytes: 32 of header, 8 of chunk header and 24 of admin words. The cases
  // below count on these offsets.
  const auto good = Image().chunk(ZPR_USBSTICK_RECORDING, {0, 1, 0, 0, 0, 0}).done();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> image;
  } cases[] = {
      {"short", std::vector<std::uint8_t>(good.begin(), good.begin() + 16)},
      {"magic",
       [&] {
         auto b = good;
         b[0] ^= 1;
         return b;
       }()},
      {"used beyond",
       [&] {
         auto b = good;
         // Used goes from 64 to 255, past the end of the 64 bytes.
         b[12] = 0xFF;
         return b;
       }()},
      {"used inside the header",
       [&] {
         auto b = good;
         b[12] = 8, b[13] = 0;
         return b;
       }()},
      {"cut chunk header",
       [&] {
         auto b = good;
         // Used becomes 36, which leaves 4 of the chunk header's 8 bytes.
         b[12] = static_cast<std::uint8_t>(b[12] - 28);
         return b;
       }()},
      {"chunk beyond used",
       [&] {
         auto b = good;
         // Byte 36 is the low byte of the chunk's length: 24 becomes 128, more than what is left.
         b[36] = 0x80;
         return b;
       }()},
      {"records first", Image().chunk(ZPR_USBSTICK_RECORDS, {1, 1u << 24}).done()},
  };
  for (const auto& c : cases) {
    zprstick::Stick s;
    std::string error;
    EXPECT_FALSE(zprstick::decode(c.image, s, error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // The undamaged image must decode, or the refusals above would prove nothing about the damage.
  zprstick::Stick s;
  std::string error;
  EXPECT_TRUE(zprstick::decode(good, s, error)) << error;
}

// Runs the tool through the shell and returns its exit code, or -1 if it could not be started or
// did not exit normally. Arguments are put in single quotes and so must not contain one; only
// standard output is collected.
int tool(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::string cmd = ZPRSTICK_EXE;
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::string text;
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  const int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StickTool, CreateEraseAndDumpAFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("zprstick_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string stick = (dir / "s.img").string();
  EXPECT_EQ(tool({"create", stick, "16"}), 2);  // smaller than a header and a chunk
  EXPECT_EQ(tool({"dump", (dir / "none").string()}), 1);
  EXPECT_EQ(tool({"frobnicate"}), 2);
  ASSERT_EQ(tool({"create", stick, "4096"}), 0);
  EXPECT_EQ(std::filesystem::file_size(stick), 4096u);
  std::string out;
  EXPECT_EQ(tool({"dump", stick}, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(tool({"erase", stick}), 0);
  // Eight bytes are less than the header, so both commands have to fail on the file rather than on
  // their arguments.
  std::filesystem::resize_file(stick, 8);
  EXPECT_EQ(tool({"erase", stick}), 1);
  EXPECT_EQ(tool({"dump", stick}), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
