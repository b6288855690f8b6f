/* Start-up of an attached unit on a VT6421 channel: the unit handle, the channel over its
 * dual-port memory, the start handshake, synchronisation, the registry tree and the
 * topology check; then the close of the initialisation command list. Every failure is
 * fatal. A second init of a unit hands back the handle of the first. */
#include <stdlib.h>
#include <string.h>

#include "vt3615.h"
#include "vt6421.h"
#include "vt6421_svc.h"
#include "vtrxcu.h"
#include "zpr_vt6421_abi.h"

#define CONNECTION_TIMEOUT_S 12.0
#define PRESENCE_TIMEOUT_S 1.0
#define HOST_LINE 18
#define EE_BIT 0x8000u

void vtrxcu_board_init(uint32_t base, uint32_t channel) {
  (void)channel;
  const uint32_t slot = (base & 0x07800000u) >> 23;
  if (VtRxcuBoardInit[slot]) return;
  vt6421_init(base);
  VtRxcuBoardInit[slot] = 1;
}

static void wait_connection(uint32_t base, uint32_t channel, uint32_t slot) {
  const double start = ts_time_read();
  for (;;) {
    const int rc = vt6421_connection_check(base, channel);
    if (ts_time_read() - start > CONNECTION_TIMEOUT_S)
      vtrxcu_fatal(30720, slot, "(0x%02lX) Init: timeout during check connection", (unsigned long)slot);
    if (rc == 0) return;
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
  if (n < 0) vtrxcu_fatal(30724, slot, "(0x%02lX) Init: no such module available", (unsigned long)slot);
  if (channel == 0 || channel > 2)
    vtrxcu_fatal(30723, slot, "(0x%02lX) Init: illegal ECU channel number specified", (unsigned long)slot);
  const unsigned u = (unsigned)n * 2u + channel - 1u;
  if (VtRxcuInitFlag[u]) {
    if (handle) *handle = VtRxcuAccessPtrArray[u];
    return;
  }
  VtRxcuHandle *h = calloc(1, sizeof *h);
  if (!h) vtrxcu_fatal(30725, slot, "(0x%02lX) Init: memory allocation error", (unsigned long)slot);
  *handle = h;
  VtRxcuAccessPtrArray[u] = h;
  h->boardNumber = (uint16_t)n;
  h->topologyId = topology_id;

  vt3615_enable_hardware_int(HOST_LINE);
  vt3615_set_interrupt_status(EE_BIT);
  vtrxcu_board_init(base, channel);
  wait_connection(base, channel, slot);
  vt6421_subint_bb_init(base, channel, 128, VTRXCU_DPM_SINT_FLAGS, VTRXCU_DPM_SINT_ACKS, VTRXCU_DPM_TRIGGER, 16);
  int rc = vtmsc_handle_get(&h->channel, base, channel, 0, VTMSC_UNIT_MEMORY, 2, 2, vt6421_be_p_int_write16,
                            vt6421_be_p_int_read16, 256, 64);
  if (rc) vtrxcu_msc_communication_error((uint16_t)n, (uint16_t)rc);

  const double start = ts_time_read();
  while (vtrxcu_dpm_read(base, channel, VTRXCU_DPM_PRESENCE) != VTRXCU_PRESENT)
    if (ts_time_read() - start > PRESENCE_TIMEOUT_S)
      vtrxcu_fatal(30726, slot, "(0x%02lX) Init: no RXCU board connected", (unsigned long)slot);
  VtRxcuInitFlag[u] = 1;

  vtrxcu_dpm_write(base, channel, VTRXCU_DPM_TRIGGER, 0);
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
    vtrxcu_fatal(30729, slot, "(0x%02lX) Init: unequal TopologyID for Rendix system send by slave",
                 (unsigned long)slot);
  }
  if (vt3615_debug & 1u)
    vtrxcu_msg(VT6421_MSG_INFO, 14336, slot, "(0x%02lX) Init: RXCU initialized successfully", (unsigned long)slot);
}

void vtrxcu_init_cmd_finished(VtRxcuHandle *h) {
  if (h->initCmdDone) return;
  h->initCmdDone = 1;
  const uint32_t slot = vtrxcu_slot_code(h->channel->context);
  const int r = vtmsc_init_cmd_finished(h->channel);
  if (r == VTMSC_TIMEOUT) vtrxcu_msc_communication_error(h->boardNumber, (uint16_t)r);
  if (r != 0) {
    vtrxcu_slave_error(h, (uint16_t)r);
    vt6421_svc_exit(1);
  }
  if (vt3615_debug & 1u)
    vtrxcu_msg(VT6421_MSG_INFO, 14337, slot, "(0x%02lX) Init command finished: initialization finished successfully",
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
