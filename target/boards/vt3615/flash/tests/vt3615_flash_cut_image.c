/* A VT3615 image for the power-cut tests, on the flash file in ZPR_VT3615_FLASH (a cut set
 * by ZPR_VT3615_FLASH_CUT ends it at that chip operation). Its argument says what it does:
 * "malloc" allocates a three-block application chain in slot 0, "free" releases it,
 * "churn" allocates and releases chains of one to three blocks until it is killed,
 * "check" scans and tests what a scan must give after any cut, "burn" stores a 64 KB
 * image with 8 KB of slave firmware in slot 0 ("burn <payload bytes> <slave bytes>": a
 * chain payload of that size, the program image filling what the record, the options'
 * room and the slave firmware leave) and "load" loads it. "fill" allocates every block the
 * handle counts free as one application chain in slot 3. "serve" fills the
 * board's handle with chains of every kind for a host to read, then runs until the
 * host's stop. Prints one line and exits
 * 0 when done (check: when the flash is sound), 1 otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "flash3615.h"
#include "vt3615.h"
#include "vtflash.h"
#include "vtflash_appl.h"
#include "zpr_sim.h"
#include "zpr_sim_flash.h"

static vtflash_handle_type h;

static uint32_t tag_of(uint32_t block) {
  uint32_t w = 0;
  flash3615_read32(block, &w);
  return w;
}

static int fail(const char *what, uint32_t value) {
  printf("check: %s 0x%08X\n", what, value);
  return 1;
}

/* Along the next links and back again, every block in use, sequences and counts agreeing. */
static int walk(uint32_t head) {
  uint32_t hd[VTFLASH_HEADER_WORDS], at = head, last = head, count = 0;
  if (flash3615_block_read32(head, VTFLASH_HEADER_WORDS, hd)) return fail("head unreadable", head);
  const uint32_t n = hd[VTFLASH_W_COUNT], tag = hd[VTFLASH_W_TAG];
  for (uint32_t seq = 0; at != VTFLASH_NONE; ++seq) {
    if (seq >= h.block_count) return fail("chain without end", head);
    flash3615_block_read32(at, VTFLASH_HEADER_WORDS, hd);
    if (hd[VTFLASH_W_TAG] != tag || hd[VTFLASH_W_SEQUENCE] != seq || hd[VTFLASH_W_COUNT] != n)
      return fail("chain block out of place", at);
    if (hd[VTFLASH_W_VALIDITY] != VTFLASH_VALID) return fail("chain block not valid", at);
    last = at;
    at = hd[VTFLASH_W_NEXT];
    ++count;
  }
  if (count != n) return fail("chain length", head);
  for (at = last; at != head; at = hd[VTFLASH_W_PREVIOUS]) {
    if (flash3615_block_read32(at, VTFLASH_HEADER_WORDS, hd) || hd[VTFLASH_W_PREVIOUS] == VTFLASH_NONE)
      return fail("backward walk misses the head", at);
    if (--count == 0) return fail("backward walk too long", at);
  }
  return 0;
}

static int check(void) {
  vtflash_init(&h);
  const uint32_t err = vt3615_cfg_section->vtflash_error_state;
  if (err == VTFLASH_E_ERASE_INFO) {
    puts("check: 18");
    return 0;
  }
  if (err) {
    int number = 0;
    const char *text = vtflash_error_text(err, &number);
    printf("check: scan error %u: %d %s\n", err, number, text ? text : "");
    return 1;
  }
  uint32_t erased = 0;
  for (uint32_t i = 0; i < h.block_count; ++i) erased += h.block[i] != VTFLASH_EXEMPT && tag_of(h.block[i]) == VTFLASH_NONE;
  if (erased != h.free_count) return fail("free count", h.free_count);
  uint32_t heads[32], n = 0;
  for (unsigned s = 0; s < 4; ++s) {
    heads[n++] = h.appl[s].appl;
    for (unsigned p = 0; p < 4; ++p) heads[n++] = h.appl[s].para[p];
  }
  heads[n++] = h.flrec_head, heads[n++] = h.nvdata, heads[n++] = h.custom;
  for (unsigned j = 0; j < 5; ++j) heads[n++] = h.data[j];
  for (uint32_t i = 0; i < n; ++i)
    if (heads[i] != VTFLASH_NONE && walk(heads[i])) return 1;
  vtflash_handle_type again;
  vtflash_init(&again);
  if (memcmp(&again, &h, sizeof h) != 0) return fail("a second scan differs", again.free_count);
  printf("check: ok appl %u free %u\n", h.appl_count, h.free_count);
  return 0;
}

static uint8_t slave[8192], host_area[16384], target[2 * SIM_FLASH_BLOCK];

static void layout(uint32_t program, uint32_t slave_bytes) {
  struct zpr_vt3615_cfg *c = vt3615_cfg_section;
  for (unsigned i = 0; i < sizeof slave; ++i) slave[i] = (uint8_t)(i * 13);
  c->memptr_program_end = ZPR_VT3615_LOCAL_BASE + program - 1;
  c->slvfw_start = (uint32_t)(uintptr_t)slave, c->slvfw_size = slave_bytes;
  c->memptr_hostmem_start = (uint32_t)(uintptr_t)host_area + ZPR_VT3615_HOST_WINDOW;
  c->hostmem_size = sizeof host_area;
}

volatile uint32_t image_flash_ready;

static int serve(void) {
  vtflash_handle_type *fh = &vt3615_flash_handle;
  vtflash_init(fh);
  if (vt3615_cfg_section->vtflash_error_state) return fail("scan error", vt3615_cfg_section->vtflash_error_state);
  vt3615_cfg_section->bs_appl_location = 1;
  if (fh->appl[1].appl == VTFLASH_NONE) {
    vtflash_chain_malloc(fh, 3 * fh->payload, VTFLASH_TAG_APPL, 1, 0);
    vtflash_chain_malloc(fh, 100, VTFLASH_TAG_PARA, 1, 2);
    vtflash_chain_malloc(fh, 100, VTFLASH_TAG_NVDA, 0, 0);
    vtflash_chain_malloc(fh, 100, VTFLASH_TAG_HEAD, 0, 0);
    vtflash_chain_malloc(fh, 2 * fh->payload, VTFLASH_TAG_DATA, 3, 0);
    vtflash_chain_malloc(fh, 2 * fh->payload, VTFLASH_TAG_CUST, 0, 0);
  }
  image_flash_ready = vt3615_cfg_section->vtflash_error_state ? 2u : 1u;
  while (!sim_stop_requested()) sim_cpu_idle();
  sim_stop_answer();
  return 0;
}

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";
  sim_clock_set_read_increment(sim_tsc_hz() / 1000000u);
  sim_flash_timing(200000, 2000, 1000);
  if (strcmp(mode, "check") == 0) return check();
  vtflash_init(&h);
  if (vt3615_cfg_section->vtflash_error_state) return fail("scan error", vt3615_cfg_section->vtflash_error_state);
  if (strcmp(mode, "malloc") == 0) {
    uint32_t head = vtflash_chain_malloc(&h, 3 * h.payload, VTFLASH_TAG_APPL, 0, 0);
    printf("malloc: 0x%08X after %u operations\n", head, sim_flash_operations());
    return head ? 0 : 1;
  }
  if (strcmp(mode, "free") == 0) {
    if (h.appl[0].appl == VTFLASH_NONE) return fail("nothing to free", 0);
    vtflash_chain_free(&h, h.appl[0].appl);
    printf("free: %u free after %u operations\n", h.free_count, sim_flash_operations());
    return vt3615_cfg_section->vtflash_error_state ? 1 : 0;
  }
  if (strcmp(mode, "burn") == 0) {
    const uint32_t room = VTFLASH_APPL_RECORD_SIZE + 4u * vt3615_cfg_section->mp_opt_size;
    const uint32_t slave_bytes = argc > 3 ? (uint32_t)strtoul(argv[3], NULL, 0) : sizeof slave;
    const uint32_t payload = argc > 3 ? (uint32_t)strtoul(argv[2], NULL, 0) : room + 65536u + slave_bytes;
    const uint32_t program = payload - room - slave_bytes;
    if (payload < room + slave_bytes + 4u || program > sizeof target || slave_bytes > sizeof slave || program % 4u)
      return fail("burn sizes", payload);
    layout(program, slave_bytes);
    vtflash_application_burn(&h, 0);
    printf("burn: %u after %u operations\n", vt3615_cfg_section->vtflash_error_state, sim_flash_operations());
    return vt3615_cfg_section->vtflash_error_state ? 1 : 0;
  }
  if (strcmp(mode, "serve") == 0) return serve();
  if (strcmp(mode, "fill") == 0) {
    const uint32_t n = h.free_count;
    const uint32_t head = vtflash_chain_malloc(&h, n * h.payload, VTFLASH_TAG_APPL, 3, 0);
    printf("fill: %u blocks at 0x%08X error %u\n", n, head, vt3615_cfg_section->vtflash_error_state);
    return head ? 0 : 1;
  }
  if (strcmp(mode, "churn") == 0) {
    puts("churn: running");
    fflush(stdout);
    for (uint32_t n = 0;; ++n) {
      const uint32_t slot = n % 4, blocks = 1 + n % 3;
      if (h.appl[slot].appl != VTFLASH_NONE) vtflash_chain_free(&h, h.appl[slot].appl);
      else vtflash_chain_malloc(&h, blocks * h.payload, VTFLASH_TAG_APPL, slot, 0);
      if (vt3615_cfg_section->vtflash_error_state) return fail("churn error", vt3615_cfg_section->vtflash_error_state);
    }
  }
  if (strcmp(mode, "load") == 0) {
    int rc = vtflash_application_load(&h, 0, target, sizeof target);
    printf("load: %d error %u slave %u\n", rc, vt3615_cfg_section->vtflash_error_state,
           vt3615_cfg_section->slvfw_size);
    return 0;
  }
  return fail("unknown mode", 0);
}
