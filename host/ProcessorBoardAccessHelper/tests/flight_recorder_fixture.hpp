// A VT3615 flash laid out by hand for the flight-recorder tests: block headers, the HEAD
// block's configuration headers and variable tables, and records in 64-byte units.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessorBoardAccessHelper/VTFlightRecorderFlash.hpp"
#include "recording_library.hpp"
#include "vtp32/vtp32.h"

namespace pbah_test {

struct Variable {
  std::uint8_t type;
  std::uint8_t number;
  std::string name;
};

struct Record {
  std::uint32_t value;
  std::uint32_t kind;
  std::uint32_t time = 0;
};

class FlashImage {
 public:
  static constexpr std::uint32_t kBase = 0x18000000u, kBlock = 0x40000u, kUnit = 64;

  explicit FlashImage(std::uint32_t blocks = 16) : blocks_(blocks), words_(blocks * kBlock / 4, 0xFFFFFFFFu) {}

  VTFlRecFlashType geometry(std::uint32_t recorder = 1) const {
    return {3615, kBase, blocks_ * kBlock, kBlock, kBlock - 96, kUnit, 2, 128, recorder};
  }
  std::uint32_t address(std::uint32_t block) const { return kBase + block * kBlock; }
  const std::vector<std::uint32_t>& words() const { return words_; }
  std::uint32_t& word(std::uint32_t address) { return words_.at((address - kBase) / 4); }

  void header(std::uint32_t block, std::uint32_t tag, std::uint32_t number, std::uint32_t position,
              std::uint32_t length, std::uint32_t next = 0xFFFFFFFFu, std::uint32_t state = vtflrec::kStateValid) {
    const std::uint32_t a = address(block);
    const std::uint32_t h[10] = {tag, number, 0, position, length, 0xFFFFFFFFu, next, 96, 0xFFFFFFFFu, state};
    for (std::uint32_t i = 0; i < 10; ++i) word(a + 4 * i) = h[i];
  }
  // A DATA chain of recorder `recorder` over the blocks, in order.
  void chain(std::uint32_t recorder, const std::vector<std::uint32_t>& blocks) {
    const auto n = static_cast<std::uint32_t>(blocks.size());
    for (std::uint32_t i = 0; i < n; ++i)
      header(blocks[i], vtflrec::kTagData, recorder - 1, i, n, i + 1 < n ? address(blocks[i + 1]) : 0xFFFFFFFFu);
  }
  // The HEAD block with recorder r's configuration header and its variable table behind it.
  void head(std::uint32_t block) {
    head_ = block;
    header(block, vtflrec::kTagHead, 0, 0, 1);
  }
  std::uint32_t configAddress(std::uint32_t r) const { return address(head_) + r * vtflrec::kConfigStride; }
  std::uint32_t tableAddress(std::uint32_t r) const { return configAddress(r) + 128; }
  void config(std::uint32_t r, std::uint32_t firstData, std::uint32_t mode = 0, std::uint32_t layout = 0x010000) {
    const std::uint32_t c = configAddress(r);
    for (std::uint32_t i = 0; i < 32; ++i) word(c + 4 * i) = 0;
    word(c) = vtflrec::kMarker;
    word(c + 4) = tableAddress(r);
    word(c + 8) = firstData;
    word(c + 20) = (2u << 16) | 1u;  // major 2, minor 1 as big-endian 16-bit fields
    word(c + 24) = 0;
    word(c + 28) = mode;
    word(c + 36) = layout;
  }
  // Entries as the board lays out their bytes; bigEndian picks how bytes pack into words (the
  // board's writer packs them most significant first, whatever its memory's order).
  void table(std::uint32_t r, const std::vector<Variable>& vars, bool bigEndian, bool endEntry = true) {
    std::uint32_t at = tableAddress(r);
    auto entry = [&](const std::uint8_t* bytes) {
      for (std::uint32_t w = 0; w < 32; ++w) {
        const std::uint8_t* b = bytes + 4 * w;
        word(at + 4 * w) = bigEndian ? (std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | b[2] << 8 | b[3])
                                     : (std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 | b[1] << 8 | b[0]);
      }
      at += 128;
    };
    for (const Variable& v : vars) {
      std::uint8_t bytes[128] = {};
      bytes[4] = v.type;
      bytes[5] = v.number;
      std::memcpy(bytes + 6, v.name.data(), v.name.size());
      entry(bytes);
    }
    if (endEntry) {
      std::uint8_t bytes[128];
      std::memset(bytes, 0xFF, sizeof bytes);
      entry(bytes);
    }
  }
  // Records in 64-byte units from the block's payload on; a last partial unit is filled with
  // records of kind 0. Returns the unit index after the last one written.
  std::uint32_t records(std::uint32_t block, const std::vector<Record>& recs, std::uint32_t unit = 0) {
    std::uint32_t a = address(block) + 128 + unit * kUnit, i = 0;
    for (const Record& r : recs) {
      word(a) = r.value;
      word(a + 4) = r.kind << 24 | (r.time & 0xFFFFFFu);
      a += 8;
      ++i;
    }
    while (i % 8) {
      word(a) = 0;
      word(a + 4) = 0;
      a += 8;
      ++i;
    }
    return unit + i / 8;
  }
  // The rest of the block's units filled with records of kind 0, as a board that went on.
  void fill(std::uint32_t block) {
    for (std::uint32_t a = address(block) + 128; a < address(block) + kBlock; a += 8)
      if (word(a + 4) == 0xFFFFFFFFu) word(a) = word(a + 4) = 0;
  }

 private:
  std::uint32_t blocks_;
  std::uint32_t head_ = 0;
  std::vector<std::uint32_t> words_;
};

// The recording library serving a flash image, and the flash operations over it.
class Library {
 public:
  Library() : handle_(::dlopen(PBAH_RECORDING_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) throw std::runtime_error(::dlerror());
  }
  ~Library() { ::dlclose(handle_); }
  void* handle() const { return handle_; }
  template <typename Fn>
  Fn hook(const char* name) const {
    return reinterpret_cast<Fn>(::dlsym(handle_, name));
  }

 private:
  void* handle_;
};

// Words as the memory of a board holds them: turned on a board in the other byte order than
// this host. Its flash holds values whatever that order.
inline std::vector<std::uint32_t> asBoardHolds(std::vector<std::uint32_t> words, bool otherOrder) {
  if (otherOrder)
    for (auto& w : words) w = __builtin_bswap32(w);
  return words;
}

// The recording library installed as the bus and network libraries in a directory of this
// process, where the access object finds them.
inline const std::filesystem::path& libraryDir() {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("pbah_access_" + std::to_string(::getpid()));
    fs::create_directories(d);
    fs::copy_file(PBAH_RECORDING_LIBRARY, d / VTP32_LIBRARY_BUS, fs::copy_options::overwrite_existing);
    fs::copy_file(PBAH_RECORDING_LIBRARY, d / VTP32_LIBRARY_NET, fs::copy_options::overwrite_existing);
    ::setenv(VTP32_PATH_ENV, d.c_str(), 1);
    return d;
  }();
  return dir;
}

// One of the two installed copies, as the test reaches its hooks.
class Copy {
 public:
  explicit Copy(const char* file) : handle_(::dlopen((libraryDir() / file).c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~Copy() { ::dlclose(handle_); }
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  template <typename Fn>
  Fn hook(const char* name) const {
    return reinterpret_cast<Fn>(::dlsym(handle_, name));
  }
  std::int32_t calls(std::int32_t ordinal) const {
    std::int32_t n = 0;
    for (std::int32_t i = 0, all = hook<PbahRecCount>("PbahRecCallCount")(); i < all; ++i)
      n += hook<PbahRecCall>("PbahRecGetCall")(i).ordinal == ordinal;
    return n;
  }

 private:
  void* handle_;
};

class RecordingBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    lib().hook<PbahRecReset>("PbahRecResetAll")();
    wrapper_.InitWrapper(5, lib().handle());
  }
  static Library& lib() {
    static Library l;
    return l;
  }
  void serve(const FlashImage& f) const {
    lib().hook<PbahRecBytes>("PbahRecSetBytes")(FlashImage::kBase, f.words().data(),
                                                static_cast<std::uint32_t>(f.words().size()), FlashImage::kBlock);
  }
  std::int32_t calls(std::int32_t ordinal) const {
    std::int32_t n = 0;
    for (std::int32_t i = 0, all = lib().hook<PbahRecCount>("PbahRecCallCount")(); i < all; ++i)
      n += lib().hook<PbahRecCall>("PbahRecGetCall")(i).ordinal == ordinal;
    return n;
  }
  void fail(std::int32_t ordinal, std::int32_t nth, std::int32_t status) const {
    lib().hook<PbahRecFail>("PbahRecFailCall")(ordinal, nth, status);
  }
  void expectUnlocked() const { EXPECT_EQ(calls(4), calls(5)); }

  VTCHlibWrapper wrapper_;
  VTCFlightRecorderFlash flash_{wrapper_};
  std::unique_ptr<vtflash_handle_type> index_ = std::make_unique<vtflash_handle_type>();
};


}  // namespace pbah_test
