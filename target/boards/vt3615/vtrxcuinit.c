/* Start-up of an attached unit on its board's channel: the unit handle, the channel over its
 * dual-port memory, the start handshake, synchronisation, the registry tree and the
 * topology check; then the close of the initialisation command list. Every failure is
 * fatal. A second init of a unit hands back the handle of the first. */
#include <stdlib.h>
#include <string.h>

#include "vtrxcu.h"
#include "zpr_vt6421_abi.h"

#define CONNECTION_TIMEOUT_S 12.0
#define PRESENCE_TIMEOUT_S 1.0

static void wait_connection(uint32_t base, uint32_t channel, uint32_t slot) {
  const double start = ts_time_read();
  for (;;) {
    const int up = vtrxcu_board_connected(base, channel);
    if (ts_time_read() - start > CONNECTION_TIMEOUT_S)
      vtrxcu_fatal(30720, slot, VTRXCU_TAG " Init: timeout during check connection", (unsigned long)slot);
    if (up) return;
  }
}

static void restart(uint32_t base, uint32_t c) {
  vtrxcu_dpm_write(base, c, VTRXCU_DPM_CONTROL, 2);
  vtrxcu_barrier();
  vtrxcu_dpm_write(base, c, VTRXCU_DPM_CONTROL, 3);
}

void vtrxcu_init(VtRxcuHandle **handle, uint32_t base, uint32_t channel, uint16_t topology_id) {
  uint16_t master[8], slave[8];
  vtmsc_signature_words(VTMSC_UNIT_MASTER_SIGNATURE, master);
  vtmsc_signature_words(VTMSC_UNIT_SLAVE_SIGNATURE, slave);
  VtRxcuInit = 1;
  const uint32_t slot = vtrxcu_slot_code(base);
  const int n = vtrxcu_board_number(base);
  if (n < 0) vtrxcu_fatal(30724, slot, VTRXCU_TAG " Init: no such module available", (unsigned long)slot);
  if (channel == 0 || channel > VTRXCU_CHANNELS)
    vtrxcu_fatal(30723, slot, VTRXCU_TAG " Init: illegal ECU channel number specified", (unsigned long)slot);
  const unsigned u = (unsigned)n * 2u + channel - 1u;
  if (VtRxcuInitFlag[u]) {
    if (handle) *handle = VtRxcuAccessPtrArray[u];
    return;
  }
  VtRxcuHandle *h = calloc(1, sizeof *h);
  if (!h) vtrxcu_fatal(30725, slot, VTRXCU_TAG " Init: memory allocation error", (unsigned long)slot);
  *handle = h;
  VtRxcuAccessPtrArray[u] = h;
  h->boardNumber = (uint16_t)n;
  h->topologyId = topology_id;

  vtrxcu_board_host_line_enable();
  vtrxcu_board_setup(base, channel);
  wait_connection(base, channel, slot);
  vtrxcu_board_subint_init(base, channel);
  int rc = vtmsc_handle_get(&h->channel, base, channel, 0, VTMSC_UNIT_MEMORY, 2, 2, VTRXCU_MSC_WRITE,
                            VTRXCU_MSC_READ, 256, 64);
  if (rc) vtrxcu_msc_communication_error((uint16_t)n, (uint16_t)rc);

  const double start = ts_time_read();
  while (vtrxcu_dpm_read(base, channel, VTRXCU_DPM_PRESENCE) != VTRXCU_PRESENT)
    if (ts_time_read() - start > PRESENCE_TIMEOUT_S)
      vtrxcu_fatal(30726, slot, VTRXCU_TAG " Init: no RXCU board connected", (unsigned long)slot);
  VtRxcuInitFlag[u] = 1;

  vtrxcu_dpm_write(base, channel, VTRXCU_DPM_TRIGGER, 0);
  /* The master presence word says that the signature below is written: one left by an
   * earlier master (a burn leaves it set) would let the restarted unit show itself while
   * the signature is half written. */
  vtrxcu_dpm_write(base, channel, VTRXCU_DPM_MASTER_PRESENCE, 0);
  vtrxcu_barrier();
  vtrxcu_dpm_write(base, channel, VTRXCU_DPM_COMMAND, VTRXCU_CMD_START);
  restart(base, channel);
  wait_connection(base, channel, slot);
  for (uint32_t k = 0; k < 8; ++k) vtrxcu_dpm_write(base, channel, k, (uint16_t)~slave[k]);
  vtrxcu_barrier();
  vtrxcu_dpm_write(base, channel, VTRXCU_DPM_MASTER_PRESENCE, VTRXCU_PRESENT);
  vtrxcu_barrier();

  VtMscInfoSection *s = NULL;
  rc = vtmsc_info_section_init(&s, 0x1080, 0x80, 0xAFFE, 8194, 0x2000, VtRxcuMstInfoSec);
  if (rc) vtrxcu_msc_communication_error((uint16_t)n, (uint16_t)rc);
  VtRxcuInfoSecPtr[u] = s;
  if ((rc = vtmsc_version_set(s, 1, 1, 11, 0, 15, 0, 0)) != 0 ||
      (rc = vtmsc_version_set(s, 2, (uint16_t)VTRXCUEngProtocolVerMAR, (uint16_t)VTRXCUEngProtocolVerMIR,
                              (uint16_t)VTRXCUEngProtocolVerMAI, (uint16_t)VTRXCUEngProtocolVerSPB,
                              (uint16_t)VTRXCUEngProtocolVerSPN, (uint16_t)VTRXCUEngProtocolVerPLV)) != 0 ||
      (rc = vtmsc_synchronize(h->channel, s, 0x1000, 0, master, slave)) != 0)
    vtrxcu_msc_communication_error((uint16_t)n, (uint16_t)rc);
  vtrxcu_dpm_write(base, channel, VTRXCU_DPM_COMMAND, VTRXCU_CMD_INIT_DONE);

  vtmsc_vcm_register();
  uint16_t reported = 0;
  vtrxcu_board_vcm_register(h, &reported);
  vtrxcu_vcm_register(h);
  if (topology_id != 0 && reported != topology_id) {
    vtrxcu_dpm_write(base, channel, VTRXCU_DPM_COMMAND, VTRXCU_CMD_RESTART);
    restart(base, channel);
    vtrxcu_fatal(30729, slot, VTRXCU_TAG " Init: unequal TopologyID for Rendix system send by slave",
                 (unsigned long)slot);
  }
  if (vtrxcu_board_debug() & 1u)
    vtrxcu_msg(VTRXCU_MSG_INFO, 14336, slot, VTRXCU_TAG " Init: RXCU initialized successfully", (unsigned long)slot);
}

void vtrxcu_init_cmd_finished(VtRxcuHandle *h) {
  if (h->initCmdDone) return;
  h->initCmdDone = 1;
  const uint32_t slot = vtrxcu_slot_code(h->channel->context);
  const int r = vtmsc_init_cmd_finished(h->channel);
  if (r == VTMSC_TIMEOUT) vtrxcu_msc_communication_error(h->boardNumber, (uint16_t)r);
  if (r != 0) {
    vtrxcu_slave_error(VTRXCU_SLAVE_UNIT(h), (uint16_t)r);
    vtrxcu_board_exit(1);
  }
  if (vtrxcu_board_debug() & 1u)
    vtrxcu_msg(VTRXCU_MSG_INFO, 14337, slot, VTRXCU_TAG " Init command finished: initialization finished successfully",
               (unsigned long)slot);
}

/* Nine aligned words from the source's word, then six from its byte offset within them. */
void *vtrxcu_str_cpy(void *dest, const void *src) {
  const uintptr_t at = (uintptr_t)src, offset = at & 3u;
  uint32_t words[9];
  const uint32_t *aligned = (const uint32_t *)(at - offset);
  for (unsigned k = 0; k < 9; ++k) words[k] = aligned[k];
  memcpy(dest, (const unsigned char *)words + offset, 24);
  return dest;
}
