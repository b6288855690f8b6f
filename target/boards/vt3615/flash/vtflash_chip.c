/* The management's side of the chip: the interface it calls, header transfers and the
 * results they leave in the configuration section. */
#include "vtcrc.h"
#include "vtflash_internal.h"

/* Flash accesses go through the operations table this pointer selects, so the chip can be
   exchanged without touching the callers. Header transfers and block releases record their results
   in the error words through vtflash_chip_result. The plain block accesses, the CRC reader built
   on them and the status query only return theirs. The switch functions split one board reading
   into the application and parameter positions. */
const vtflash_chip_ops *vtflash_chip = VTFLASH_CHIP_DEFAULT;

/* NULL selects the default table again. */
void vtflash_chip_set(const vtflash_chip_ops *ops) { vtflash_chip = ops ? ops : VTFLASH_CHIP_DEFAULT; }

/* Success resets the chip word to 0 but leaves the module word, so an earlier failure stays
   readable there until it is reported or cleared. */
int vtflash_chip_result(int rc) {
  vtflash_cfg()->flash_error_state = (uint32_t)rc;
  if (rc) vtflash_cfg()->vtflash_error_state = (uint32_t)rc;
  return rc;
}

int vtflash_header_read(uint32_t block, uint32_t header[VTFLASH_HEADER_WORDS]) {
  return vtflash_chip_result(vtflash_chip->block_read32(block, VTFLASH_HEADER_WORDS, header));
}

int vtflash_header_write(uint32_t block, const uint32_t header[VTFLASH_HEADER_WORDS]) {
  return vtflash_chip_result(vtflash_chip->block_write32(block, VTFLASH_HEADER_WORDS, header));
}

void vtflash_header_make(uint32_t header[VTFLASH_HEADER_WORDS], uint32_t tag, uint32_t slot, uint32_t subslot,
                         uint32_t sequence, uint32_t count, uint32_t previous, uint32_t next) {
  /* Words not set below stay erased and can be programmed later without an erase, as the
     allocation does with the next link. */
  for (unsigned i = 0; i < VTFLASH_HEADER_WORDS; ++i) header[i] = VTFLASH_NONE;
  header[VTFLASH_W_TAG] = tag, header[VTFLASH_W_SLOT] = slot, header[VTFLASH_W_SUBSLOT] = subslot;
  header[VTFLASH_W_SEQUENCE] = sequence, header[VTFLASH_W_COUNT] = count;
  header[VTFLASH_W_PREVIOUS] = previous, header[VTFLASH_W_NEXT] = next;
  header[VTFLASH_W_HEADER_SIZE] = VTFLASH_HEADER_SIZE, header[VTFLASH_W_VERSION] = VTFLASH_VERSION;
  header[VTFLASH_W_VALIDITY] = VTFLASH_VALID;
}

int vtflash_block_release(uint32_t block) {
  /* A refused marker passes through vtflash_chip_result too, which would leave a verify error for
     a release that carries on. */
  const uint32_t error_before = vtflash_cfg()->vtflash_error_state;
  int rc = vtflash_chip_result(vtflash_chip->write32(block + 4u * VTFLASH_W_VALIDITY, VTFLASH_RELEASING));
  /* A word 9 holding other data (a block of no chain, an older layout) cannot take the
   * marker; it is not "vali" either, so a cut erase is still found: the block is erased. */
  if (rc == VTFLASH_E_VERIFY) vtflash_cfg()->vtflash_error_state = error_before;
  else if (rc) return rc;
  /* The final mark tells a finished erase from one cut short, while the tag stays erased so that
     the allocation takes the block as free. */
  if ((rc = vtflash_chip_result(vtflash_chip->clear(block, vtflash_block_size()))) ||
      (rc = vtflash_chip_result(vtflash_chip->write32(block + 4u * VTFLASH_W_VALIDITY, VTFLASH_VALID))))
    return rc;
  return 0;
}

int vtflash_is_tag(uint32_t w) {
  return w == VTFLASH_TAG_APPL || w == VTFLASH_TAG_PARA || w == VTFLASH_TAG_HEAD || w == VTFLASH_TAG_DATA ||
         w == VTFLASH_TAG_NVDA || w == VTFLASH_TAG_CUST;
}

int16_t vtflash_block_write32(uint32_t address, uint32_t count, const uint32_t *source) {
  return (int16_t)vtflash_chip->block_write32(address, count, source);
}

int16_t vtflash_block_read32(uint32_t address, uint32_t count, uint32_t *destination) {
  return (int16_t)vtflash_chip->block_read32(address, count, destination);
}

/* Adapts the 16-bit result to the int-returning reader that the CRC functions are given. */
static int crc_reader(uint32_t address, uint32_t count, uint32_t *destination) {
  return vtflash_block_read32(address, count, destination);
}

uint32_t vtflash_crc_generation(uint32_t address, uint32_t length) {
  return vtcrc_calculation(address, length, crc_reader);
}

uint32_t vtflash_crc_swop_generation(uint32_t address, uint32_t length) {
  return vtcrc_swop_calculation(address, length, crc_reader);
}

/* Returns 0 for a free block, 1 for a used one, and 2 for an address outside the area or a failed
   read. The read bypasses vtflash_chip_result, so a query leaves the error words alone. */
int vtflash_block_status_get(uint32_t address) {
  if (address < VTFLASH_BASE || address >= vtflash_area_end()) return 2;
  uint32_t tag = 0;
  if (vtflash_chip->block_read32(address & ~(vtflash_block_size() - 1u), 1, &tag)) return 2;
  return tag == VTFLASH_NONE ? 0 : 1;
}

#ifndef VTFLASH_SWITCH_FROM_BOARD
uint32_t vtflash_switch_position_get(void) { return vtflash_board_switch() & 0xFu; }
#endif
/* Bits 3-2 give the application and bits 1-0 the parameter set: position 9 (binary 1001) is
   application 2, parameter set 1. */
uint32_t vtflash_appl_switch_position_get(void) { return (vtflash_switch_position_get() >> 2) & 3u; }
uint32_t vtflash_para_switch_position_get(void) { return vtflash_switch_position_get() & 3u; }
