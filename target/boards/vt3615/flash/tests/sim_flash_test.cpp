// The flash model's medium: a file kept across starts, words most significant byte first,
// a new file with every block free, and a file of another size refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "flash_fixture.hpp"

namespace {

using SimFlash = FlashFixture;

struct TempFile {
  std::string path;
  TempFile() {
    char tmpl[] = "/tmp/zpr_flash_XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path = tmpl;
    std::remove(path.c_str());
  }
  ~TempFile() {
    std::remove(path.c_str());
    sim_flash_start(nullptr, SIM_FLASH_SIZE, SIM_FLASH_BLOCK);
  }
};

TEST_F(SimFlash, FileKeepsTheContentsAcrossStarts) {
  TempFile file;
  ASSERT_EQ(sim_flash_start(file.path.c_str(), SIM_FLASH_SIZE, SIM_FLASH_BLOCK), 0);
  for (uint32_t b = 0; b < SIM_FLASH_SIZE; b += SIM_FLASH_BLOCK) {
    ASSERT_EQ(sim_flash_word(b + 36), SIM_FLASH_FREE_MARK) << b;
    ASSERT_EQ(sim_flash_word(b), 0xFFFFFFFFu) << b;
  }
  sim_clock_set_read_increment(sim_tsc_hz() / 1000000u);
  ASSERT_EQ(flash3615_write32(FLASH3615_BASE + 2 * SIM_FLASH_BLOCK, 0x4150504Cu), 0);  // "APPL"
  ASSERT_EQ(sim_flash_start(file.path.c_str(), SIM_FLASH_SIZE, SIM_FLASH_BLOCK), 0);
  EXPECT_EQ(sim_flash_word(2 * SIM_FLASH_BLOCK), 0x4150504Cu) << "not formatted again";
  FILE* f = std::fopen(file.path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char tag[5] = {};
  std::fseek(f, 2 * SIM_FLASH_BLOCK, SEEK_SET);
  ASSERT_EQ(std::fread(tag, 1, 4, f), 4u);
  std::fclose(f);
  EXPECT_STREQ(tag, "APPL");
  EXPECT_EQ(truncate(file.path.c_str(), SIM_FLASH_SIZE / 2), 0);
  EXPECT_EQ(sim_flash_start(file.path.c_str(), SIM_FLASH_SIZE, SIM_FLASH_BLOCK), -1);
}

}  // namespace
