/* Model can_road in the shape of generated code: a CAN multi-message block for sequences.
 * A slot whose transmit request is raised is sent on the channel with its identifier,
 * format, length and data, then its pending flag is cleared; every frame received for an
 * identifier of the configuration fills the receive record of each lent slot with that
 * identifier and format.
 *
 * The VT6442 is the one in slot 3 as the launcher describes the board; run as a bare
 * board process (tests), the model puts one there itself with its socketcand bridge. */
#include "can_road.h"

#include <string.h>

#include "hostsvc.h"
#include "mbi_daq.h"
#include "rtkit.h"
#include "vt6442.h"
#include "vtmsg.h"
#include "xpb.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6442.h"

#define SLOT 3u
#define RX_FLAGS (VT6442_REC_DATA | VT6442_REC_ID | VT6442_REC_TIME)
#define RX_IDS 3
#define RX_PER_STEP 64 /* frames taken per identifier and step */

/* The configuration: identifiers received, with their formats. */
static const struct { uint32_T id, format; } rx_config[RX_IDS] = {{0x124u, 0u}, {0x1ABCDEu, 1u}, {0x100u, 0u}};

uint8_T can_road_TX[CAN_ROAD_SLOTS * CAN_ROAD_RECORD];
uint8_T can_road_RX[CAN_ROAD_SLOTS * CAN_ROAD_RECORD];
uint8_T can_road_NumMessages = CAN_ROAD_SLOTS;
real_T can_road_Sent, can_road_Received;

static RT_MODEL_can_road can_road_M_;
RT_MODEL_can_road *const can_road_M = &can_road_M_;

static vt6442_can_msg_struct *rx[RX_IDS], *tx_std, *tx_ext;

static uint32_T u32(const uint8_T *r, int at) {
  uint32_T v;
  memcpy(&v, r + at, sizeof v);
  return v;
}
static void set_u32(uint8_T *r, int at, uint32_T v) { memcpy(r + at, &v, sizeof v); }
static real_T f64(const uint8_T *r, int at) {
  real_T v;
  memcpy(&v, r + at, sizeof v);
  return v;
}
static void set_f64(uint8_T *r, int at, real_T v) { memcpy(r + at, &v, sizeof v); }

/* The channel at 500 kbit/s with the receive entries and one transmit entry per format:
 * 0, or -1 with the model's error status set. */
static int can_start(void) {
  const uint32_T base = xpb_fast_form_base(SLOT);
  if (sim_xpb_slot_id(SLOT) >> 24 != VT6442_ID >> 24) {
    sim_xpb_slot_set(SLOT, VT6442_ID | 8u, XPB_VT6442);
    struct sim_vt6442_firmware fw = {2u << 11 | 9u << 7 | 1u, 0, 0};
    if (sim_xpb_vt6442_set(SLOT, &fw) != 0 || sim_xpb_vt6442_bridge(1u << SLOT) < 0) return -1;
    sim_xpb_scanner_refresh();
    xpb_build_basetbl();
  }
  vt6442_init(base);
  vt6442_can_communication_init(base, 1);
  vt6442_can_channel_struct *ch = vt6442_can_channel_init(base, 0, 500000, 0, -1);
  if (!ch) return -1;
  vt6442_can_channel_transceiver(ch, 4, 0);
  vt6442_can_channel_start(ch, 0);
  const uint32_T depth = 64;
  for (int k = 0; k < RX_IDS; ++k) {
    rx[k] = vt6442_can_msg_rx_register(ch, (uint32_T)k, rx_config[k].id, rx_config[k].format, RX_FLAGS, -1);
    if (!rx[k] || vt6442_can_msg_set(rx[k], 8, &depth) != 0) return -1;
  }
  tx_std = vt6442_can_msg_tx_register(ch, RX_IDS, 0x7FF, 0, 0, -1, 0, 0, 0);
  tx_ext = vt6442_can_msg_tx_register(ch, RX_IDS + 1, 0x1FFFFFFF, 1, 0, -1, 0, 0, 0);
  if (!tx_std || !tx_ext) return -1;
  msg_info_printf(VT6442_MODULE, 0, "CAN road ready");
  return 0;
}

static void block_transmit(void) {
  for (int i = 0; i < can_road_NumMessages && i < CAN_ROAD_SLOTS; ++i) {
    uint8_T *t = can_road_TX + i * CAN_ROAD_RECORD;
    if (!t[38] || !t[35]) continue;
    t[35] = 0;
    int32_T data[8];
    for (int k = 0; k < 8; ++k) data[k] = (int32_T)(u32(t, 4 * k) & 0xFFu);
    const uint32_T dlc = t[32] > 8 ? 8u : t[32];
    if (vt6442_can_msg_send_id(t[33] ? tx_ext : tx_std, u32(t, 40), dlc, data, f64(t, 68)) == 0) {
      set_u32(t, 104, u32(t, 104) + 1);
      can_road_Sent += 1;
    }
    t[36] = 0;
  }
}

/* Status 1: received; 2: received, older frames of this identifier were lost. */
static void deliver(const vt6442_can_msg_struct *m, int lost) {
  for (int i = 0; i < can_road_NumMessages && i < CAN_ROAD_SLOTS; ++i) {
    const uint8_T *t = can_road_TX + i * CAN_ROAD_RECORD;
    uint8_T *r = can_road_RX + i * CAN_ROAD_RECORD;
    if (!t[38] || u32(t, 40) != (uint32_T)m->identifier || t[33] != (uint8_T)m->format) continue;
    const uint32_T dlc = m->datalen < 0 ? 0u : m->datalen > 8 ? 8u : (uint32_T)m->datalen;
    memset(r, 0, 32);
    for (uint32_T k = 0; k < dlc; ++k) set_u32(r, 4 * (int)k, (uint32_T)m->data[k] & 0xFFu);
    r[32] = (uint8_T)dlc;
    r[33] = (uint8_T)m->format;
    set_u32(r, 40, (uint32_T)m->identifier);
    set_f64(r, 52, u32(r, 108) ? m->timestamp - f64(r, 60) : 0.0);
    set_f64(r, 60, m->timestamp);
    r[84] = lost ? 2 : 1;
    set_u32(r, 108, u32(r, 108) + 1);
  }
}

static void block_receive(void) {
  for (int k = 0; k < RX_IDS; ++k)
    for (int n = 0; n < RX_PER_STEP; ++n) {
      const int rc = vt6442_can_msg_read(rx[k]);
      if (rc != 0 && rc != 6) break;
      deliver(rx[k], rc == 6);
      can_road_Received += 1;
    }
}

void MdlOutputs(int_T tid) {
  (void)tid;
  block_transmit();
  block_receive();

  const ts_timestamp_struct *ts = rtk_current_task_trigger_time_ptr_get();
  hsvc_serve_slot(1, ts);
  VtDaq_Service(0, 0, 1, ts);
}

void MdlUpdate(int_T tid) {
  (void)tid;
  can_road_M->Timing.clockTick0++;
  can_road_M->Timing.t[0] = can_road_M->Timing.clockTick0 * can_road_M->Timing.stepSize0;
}

void MdlInitializeSizes(void) {
  can_road_M->Sizes.numContStates = 0;
  can_road_M->Sizes.numY = 0;
  can_road_M->Sizes.numU = 0;
  can_road_M->Sizes.numBlocks = 1;
  can_road_M->Sizes.numBlockIO = 2;
  can_road_M->Sizes.numBlockParams = 1;
  can_road_M->Sizes.numSampTimes = 1;
}

void MdlInitializeSampleTimes(void) {
  can_road_M->Timing.sampleTimes[0] = CAN_ROAD_STEP_SIZE;
  can_road_M->Timing.offsetTimes[0] = 0.0;
}

/* The board is set up once. The records stay as they are across runs: sequences keep
 * the slots they were lent. */
void MdlStart(void) {
  static int started;
  if (!started) {
    started = 1;
    if (can_start() != 0) rtmSetErrorStatus(can_road_M, "CAN road: the VT6442 in slot 3 cannot be set up");
  }
  can_road_Sent = can_road_Received = 0.0;
}

void MdlTerminate(void) {}

RT_MODEL_can_road *can_road(void) {
  rt_InitInfAndNaN(sizeof(real_T));
  (void)memset(&can_road_M_, 0, sizeof can_road_M_);
  can_road_M->Timing.t = can_road_M->Timing.tArray;
  can_road_M->Timing.stepSize0 = CAN_ROAD_STEP_SIZE;
  can_road_M->Timing.tStart = 0.0;
  can_road_M->Timing.tFinal = -1.0;
  rtmSetErrorStatus(can_road_M, (const char_T *)0);
  rtmSetStopRequested(can_road_M, 0);
  return can_road_M;
}
