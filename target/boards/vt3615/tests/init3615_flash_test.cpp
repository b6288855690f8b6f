// The initialisation's flash steps: an error the previous run left is reported and the
// start goes on; a flash whose start-up scan fails (two interrupted erases) ends the
// application with the flash's report and exit status 1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "init3615.h"
#include "init3615_host.hpp"
#include "ktest_child.hpp"
#include "vt3615.h"
#include "vtflash.h"
#include "vtvcm.h"
#include "zpr_sim_flash.h"

namespace {

using init3615_host::has;

TEST(Init3615Flash, DISABLED_Child) {
  sim_irq_disable();
  vcm_module_descriptor_struct* fw = vcm_module_find(VT3615_VCM_FIRMWARE, nullptr);
  ASSERT_NE(fw, nullptr);
  fw->version_word = VT3615_FW_REQUIRED_WORD;
  fw->version_word2 = VT3615_FW_REQUIRED_WORD2;
  if (std::getenv("INIT3615_LEFT_ERROR")) vt3615_cfg_section->vtflash_error_state = 8;
  if (std::getenv("INIT3615_TWO_ERASES"))  // validity words left erased in two blocks
    for (uint32_t block : {3u, 7u}) std::memset(sim_flash_contents() + block * SIM_FLASH_BLOCK + 36, 0xFF, 4);
  init3615_host::host_after_exit();
  vt3615_init();
  std::fprintf(stderr, "passed\n");
  std::fflush(stderr);
  std::exit(0);
}

ktest::ChildResult run(const char* setting) {
  if (setting) setenv(setting, "1", 1);
  ktest::ChildResult r = ktest::run_disabled_test("Init3615Flash.DISABLED_Child");
  if (setting) unsetenv(setting);
  return r;
}

TEST(Init3615Flash, FlashErrorEndsTheApplication) {
  const ktest::ChildResult ok = run(nullptr);
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_TRUE(has(ok.err, "passed")) << ok.err;
  // Left by the previous run: reported once, cleared, and the start goes on.
  const ktest::ChildResult left = run("INIT3615_LEFT_ERROR");
  EXPECT_EQ(left.exit_code, 0) << left.err;
  EXPECT_TRUE(has(left.err, "ring 3 2 167 vtflash_chain_malloc: Flash memory allocation error.")) << left.err;
  EXPECT_TRUE(has(left.err, "passed")) << left.err;
  const ktest::ChildResult bad = run("INIT3615_TWO_ERASES");
  EXPECT_EQ(bad.exit_code, 1) << bad.err;
  EXPECT_TRUE(has(bad.err, "ring 3 2 175 vtflash_handle_get: illegal flash erase information. Please clear flash!"))
      << bad.err;
  EXPECT_TRUE(has(bad.err, "ring 3 2 14 Application terminated.")) << bad.err;
  EXPECT_FALSE(has(bad.err, "passed")) << bad.err;
}

}  // namespace
