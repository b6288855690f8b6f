// The flash start-up scan under libFuzzer: a hostile flash image on the chip model (a new
// medium, or one holding chains of every kind and two recorder set-ups, with header and
// recorder configuration words overwritten by the input) on a newer or an older board.
// Whatever the scan reports, it must not fault; when it reports nothing, every registered
// chain is complete, no block belongs to two chains, the free count is what allocation can
// give, and a second scan finds nothing left to change.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_flash.h"
#include "vtflash.h"
#include "vtflash_port.h"

namespace {

constexpr std::uint32_t kSize = FUZZ_FLASH_BLOCK * FUZZ_FLASH_BLOCKS;
constexpr std::uint32_t B(std::uint32_t i) { return VTFLASH_BASE + i * FUZZ_FLASH_BLOCK; }

[[noreturn]] void broken(const char* what, std::uint32_t value) {
  std::fprintf(stderr, "scan fuzz: %s 0x%08X\n", what, value);
  std::abort();
}

std::vector<std::uint8_t> populated;

// Chains of every kind, made by the allocator itself, and slots 0 and 4 set up.
void populate() {
  fuzz_flash_format();
  fuzz_cfg = {0, 0, 12, 1};
  vtflash_handle_type h;
  vtflash_init(&h);
  vtflash_chain_malloc(&h, 3 * h.payload, VTFLASH_TAG_APPL, 0, 0);
  vtflash_chain_malloc(&h, 100, VTFLASH_TAG_PARA, 0, 1);
  vtflash_chain_malloc(&h, 100, VTFLASH_TAG_NVDA, 0, 0);
  const std::uint32_t head = vtflash_chain_malloc(&h, 100, VTFLASH_TAG_HEAD, 0, 0);
  vtflash_chain_malloc(&h, 3 * h.payload, VTFLASH_TAG_DATA, 0, 0);
  vtflash_chain_malloc(&h, 3 * h.payload, VTFLASH_TAG_DATA, 4, 0);
  vtflash_chain_malloc(&h, 2 * h.payload, VTFLASH_TAG_CUST, 0, 0);
  for (std::uint32_t j : {0u, 4u}) {
    const std::uint32_t at = head + 0x8000u * (j + 1);
    for (std::uint32_t w = 0; w < 32; ++w) fuzz_flash_put(at + 4 * w, 0);
    fuzz_flash_put(at, VTFLASH_FLREC_MAGIC);
    fuzz_flash_put(at + 4, at + 0x80);
    fuzz_flash_put(at + 8, h.data[j]);
    fuzz_flash_put(at + 28, j == 4 ? 1u : 0u);
    fuzz_flash_put(at + 36, 0x00010000u);
  }
  if (fuzz_cfg.vtflash_error_state) broken("the populated medium", fuzz_cfg.vtflash_error_state);
  populated.assign(fuzz_flash, fuzz_flash + kSize);
}

std::uint32_t erasedBlocks() {
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < FUZZ_FLASH_BLOCKS; ++i) n += B(i) != VTFLASH_EXEMPT && fuzz_flash_word(B(i)) == VTFLASH_NONE;
  return n;
}

// A registered head's chain along its next links, each block taken once over all chains.
void walk(std::uint32_t head, std::vector<bool>& taken) {
  if (head == VTFLASH_NONE) return;
  const std::uint32_t tag = fuzz_flash_word(head), count = fuzz_flash_word(head + 16);
  std::uint32_t at = head, previous = VTFLASH_NONE, seq = 0;
  for (; at != VTFLASH_NONE; ++seq) {
    if (at < VTFLASH_BASE || at >= VTFLASH_BASE + kSize || (at - VTFLASH_BASE) % FUZZ_FLASH_BLOCK)
      broken("a link to no block", at);
    const std::uint32_t i = (at - VTFLASH_BASE) / FUZZ_FLASH_BLOCK;
    if (taken[i]) broken("a block of two chains", at);
    taken[i] = true;
    if (fuzz_flash_word(at) != tag || fuzz_flash_word(at + 12) != seq || fuzz_flash_word(at + 16) != count ||
        fuzz_flash_word(at + 20) != previous || fuzz_flash_word(at + 36) != VTFLASH_VALID)
      broken("a registered chain out of order", at);
    previous = at;
    at = fuzz_flash_word(at + 24);
  }
  if (seq != count) broken("a registered chain's length", head);
}

void check(const vtflash_handle_type& h) {
  if (h.free_count != erasedBlocks()) broken("free count", h.free_count);
  std::vector<bool> taken(FUZZ_FLASH_BLOCKS);
  for (const auto& a : h.appl) {
    walk(a.appl, taken);
    for (std::uint32_t p : a.para) walk(p, taken);
  }
  for (std::uint32_t d : h.data) walk(d, taken);
  walk(h.flrec_head, taken);
  walk(h.nvdata, taken);
  walk(h.custom, taken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (populated.empty()) populate();
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  if (flags & 1u) std::memcpy(fuzz_flash, populated.data(), kSize);
  else fuzz_flash_format();
  fuzz_cfg = {0, 0, (flags & 2u) ? 9u : 12u, (flags & 4u) ? 2u : 1u};
  // Six bytes a word: block, position (a header word, or a word of slot 4's or slot 0's
  // recorder configuration), value.
  for (std::size_t at = 1; at + 6 <= size; at += 6) {
    const std::uint32_t block = B(data[at] % FUZZ_FLASH_BLOCKS), position = data[at + 1] % 64u;
    const std::uint32_t value = std::uint32_t{data[at + 2]} << 24 | std::uint32_t{data[at + 3]} << 16 |
                                std::uint32_t{data[at + 4]} << 8 | data[at + 5];
    const std::uint32_t address = position < 24 ? block + 4 * position
                                  : position < 56 ? block + 0x28000u + 4 * (position - 24)
                                                  : block + 0x8000u + 4 * (position - 56);
    fuzz_flash_put(address, value);
  }
  vtflash_handle_type h;
  vtflash_init(&h);
  if (fuzz_cfg.vtflash_error_state) return 0;  // reported; the board stops at its start
  check(h);
  const std::vector<std::uint8_t> scanned(fuzz_flash, fuzz_flash + kSize);
  vtflash_handle_type again;
  vtflash_init(&again);
  if (std::memcmp(&again, &h, sizeof h) != 0) broken("a second scan differs", again.free_count);
  if (std::memcmp(scanned.data(), fuzz_flash, kSize) != 0) broken("a second scan changes the flash", 0);
  for (std::uint32_t slot = 0; slot < 4 && h.free_count; ++slot) {
    if (h.appl[slot].appl != VTFLASH_NONE) continue;
    if (!vtflash_chain_malloc(&h, h.free_count * h.payload, VTFLASH_TAG_APPL, slot, 0))
      broken("the counted free blocks cannot be allocated", fuzz_cfg.vtflash_error_state);
    if (h.free_count != 0 || erasedBlocks() != 0) broken("free blocks after allocating them all", h.free_count);
  }
  return 0;
}
