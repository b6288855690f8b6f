/* FlexRay controller operations that the module passes on as they are: configuration,
 * timers, slot counters, register blocks and the controller's message buffers. Each packs
 * its arguments into the block of its slot and gives the driver's status back unchanged;
 * results come back through the block. */
#include "vtflexray.h"

/* Maps each public function to one driver slot and fixes which argument goes in which word of the
   block. Two helpers do the work: call() sends up to three words and a pointer, and read_one()
   sends one word and copies one word back out. The block lives on the helper's stack, so this code
   keeps no state between calls. Arguments are not checked here, and any pairing or order of
   operations is up to the caller. */
static int call(vtflexray_ctrl_struct *ctrl, int slot, uint32_t v0, uint32_t v1, uint32_t v2, void *pointer) {
  vtflexray_args_struct a = {.value = {v0, v1, v2}, .pointer = pointer};
  return vtflexray_op_call(ctrl, slot, &a);
}

/* Only value[0] is filled, so the other words start at 0. The chosen word is copied out whatever
   the status says: if the operation wrote nothing, out_index 1 yields 0 and out_index 0 yields v0
   again. Callers must test the status before using *out; a null out drops the value. */
static int read_one(vtflexray_ctrl_struct *ctrl, int slot, uint32_t v0, unsigned out_index, uint32_t *out) {
  vtflexray_args_struct a = {.value = {v0}};
  const int st = vtflexray_op_call(ctrl, slot, &a);
  if (out) *out = a.value[out_index];
  return st;
}

/* The service object itself goes to the driver through the pointer, and the words stay 0. */
int vtflexray_syncsvc_config(vtflexray_ctrl_struct *ctrl, vtflexray_syncsvc_struct *svc) {
  return call(ctrl, VTFLEXRAY_OP_SYNCSVC_CONFIG, 0, 0, 0, svc);
}

int vtflexray_timer0_set(vtflexray_ctrl_struct *ctrl, uint32_t cycle, uint32_t macrotick, uint32_t mode) {
  return call(ctrl, VTFLEXRAY_OP_TIMER0_SET, cycle, macrotick, mode, NULL);
}
int vtflexray_timer1_set(vtflexray_ctrl_struct *ctrl, uint32_t cycle, uint32_t macrotick, uint32_t mode) {
  return call(ctrl, VTFLEXRAY_OP_TIMER1_SET, cycle, macrotick, mode, NULL);
}

/* The result comes back in word 0, the same word that carries the input, here 0. */
int vtflexray_channel_status_count_read(vtflexray_ctrl_struct *ctrl, uint32_t *value) {
  return read_one(ctrl, VTFLEXRAY_OP_CHANNEL_STATUS_COUNT_READ, 0, 0, value);
}

int vtflexray_slotcount_condition_set(vtflexray_ctrl_struct *ctrl, uint32_t counter, uint32_t condition) {
  return call(ctrl, VTFLEXRAY_OP_SLOTCOUNT_CONDITION_SET, counter, condition, 0, NULL);
}
/* The counter goes in through word 0 and the condition comes back in word 1, the same place where
   the setter puts it. */
int vtflexray_slotcount_condition_get(vtflexray_ctrl_struct *ctrl, uint32_t counter, uint32_t *condition) {
  return read_one(ctrl, VTFLEXRAY_OP_SLOTCOUNT_CONDITION_GET, counter, 1, condition);
}

/* The block has room for three words only, so the data do not travel in it: the caller's array is
   handed over by pointer, with address and count in words 0 and 1. */
int vtflexray_ctrl_block_read16(vtflexray_ctrl_struct *ctrl, uint32_t address, uint16_t *data, uint32_t count) {
  return call(ctrl, VTFLEXRAY_OP_CTRL_BLOCK_READ16, address, count, 0, data);
}
/* The cast is needed because call() takes one plain pointer for both directions; nothing here
   writes through it. */
int vtflexray_ctrl_block_write16(vtflexray_ctrl_struct *ctrl, uint32_t address, const uint16_t *data, uint32_t count) {
  return call(ctrl, VTFLEXRAY_OP_CTRL_BLOCK_WRITE16, address, count, 0, (void *)data);
}
/* The pointer loses its type in call(), so the slot alone tells 32-bit from 16-bit access. Slot
   and element type must be changed together. */
int vtflexray_ctrl_block_read32(vtflexray_ctrl_struct *ctrl, uint32_t address, uint32_t *data, uint32_t count) {
  return call(ctrl, VTFLEXRAY_OP_CTRL_BLOCK_READ32, address, count, 0, data);
}
int vtflexray_ctrl_block_write32(vtflexray_ctrl_struct *ctrl, uint32_t address, const uint32_t *data, uint32_t count) {
  return call(ctrl, VTFLEXRAY_OP_CTRL_BLOCK_WRITE32, address, count, 0, (void *)data);
}
/* The mask takes word 1, where the block transfers put their count. No time limit goes into the
   block. */
int vtflexray_ctrl_wait_till_clr32(vtflexray_ctrl_struct *ctrl, uint32_t address, uint32_t mask) {
  return call(ctrl, VTFLEXRAY_OP_CTRL_WAIT_TILL_CLR32, address, mask, 0, NULL);
}

int vtflexray_chi_version_check(vtflexray_ctrl_struct *ctrl, uint32_t version) {
  return call(ctrl, VTFLEXRAY_OP_CHI_VERSION_CHECK, version, 0, 0, NULL);
}
/* Nothing here records that a configuration is open, so the caller must match each begin with its
   end. */
int vtflexray_config_begin(vtflexray_ctrl_struct *ctrl) { return call(ctrl, VTFLEXRAY_OP_CONFIG_BEGIN, 0, 0, 0, NULL); }
int vtflexray_config_end(vtflexray_ctrl_struct *ctrl) { return call(ctrl, VTFLEXRAY_OP_CONFIG_END, 0, 0, 0, NULL); }

/* Both channels go in one call, so a caller that changes one must also supply the value for the
   other. */
int vtflexray_termination_set(vtflexray_ctrl_struct *ctrl, uint32_t channel_a, uint32_t channel_b) {
  return call(ctrl, VTFLEXRAY_OP_TERMINATION_SET, channel_a, channel_b, 0, NULL);
}
int vtflexray_feedthrough_set(vtflexray_ctrl_struct *ctrl, uint32_t channel_a, uint32_t channel_b) {
  return call(ctrl, VTFLEXRAY_OP_FEEDTHROUGH_SET, channel_a, channel_b, 0, NULL);
}

int vtflexray_bufferdoffs_set(vtflexray_ctrl_struct *ctrl, uint32_t buffer, uint32_t offset) {
  return call(ctrl, VTFLEXRAY_OP_BUFFERDOFFS_SET, buffer, offset, 0, NULL);
}
int vtflexray_buffer_uncommit(vtflexray_ctrl_struct *ctrl, uint32_t buffer) {
  return call(ctrl, VTFLEXRAY_OP_BUFFER_UNCOMMIT, buffer, 0, 0, NULL);
}
int vtflexray_dummy_buffer_access_disable(vtflexray_ctrl_struct *ctrl) {
  return call(ctrl, VTFLEXRAY_OP_DUMMY_BUFFER_ACCESS_DISABLE, 0, 0, 0, NULL);
}
int vtflexray_dummy_buffer_access_enable(vtflexray_ctrl_struct *ctrl) {
  return call(ctrl, VTFLEXRAY_OP_DUMMY_BUFFER_ACCESS_ENABLE, 0, 0, 0, NULL);
}
/* The three limits fill words 0 to 2 in parameter order, and nothing here checks them against each
   other. */
int vtflexray_eray_buffer_config(vtflexray_ctrl_struct *ctrl, uint32_t first_dynamic, uint32_t first_fifo,
                                 uint32_t last_configured) {
  return call(ctrl, VTFLEXRAY_OP_ERAY_BUFFER_CONFIG, first_dynamic, first_fifo, last_configured, NULL);
}

/* The description is untyped and not looked at here, so the compiler cannot catch a wrong
   structure; the same holds for the register and end calls below. */
int vtflexray_buffer_config_begin(vtflexray_ctrl_struct *ctrl, void *description) {
  return call(ctrl, VTFLEXRAY_OP_BUFFER_CONFIG_BEGIN, 0, 0, 0, description);
}
int vtflexray_txbuffer_register(vtflexray_ctrl_struct *ctrl, void *description) {
  return call(ctrl, VTFLEXRAY_OP_TXBUFFER_REGISTER, 0, 0, 0, description);
}
int vtflexray_rxbuffer_register(vtflexray_ctrl_struct *ctrl, void *description) {
  return call(ctrl, VTFLEXRAY_OP_RXBUFFER_REGISTER, 0, 0, 0, description);
}
int vtflexray_buffer_config_end(vtflexray_ctrl_struct *ctrl, void *description) {
  return call(ctrl, VTFLEXRAY_OP_BUFFER_CONFIG_END, 0, 0, 0, description);
}
int vtflexray_txbuffer_enable(vtflexray_ctrl_struct *ctrl, uint32_t buffer) {
  return call(ctrl, VTFLEXRAY_OP_TXBUFFER_ENABLE, buffer, 0, 0, NULL);
}
int vtflexray_txbuffer_disable(vtflexray_ctrl_struct *ctrl, uint32_t buffer) {
  return call(ctrl, VTFLEXRAY_OP_TXBUFFER_DISABLE, buffer, 0, 0, NULL);
}

/* The status is the only answer, since the block is dropped on return. */
int vtflexray_ctrl_error_check(vtflexray_ctrl_struct *ctrl) {
  return call(ctrl, VTFLEXRAY_OP_CTRL_ERROR_CHECK, 0, 0, 0, NULL);
}
int vtflexray_ctrl_upstream_start(vtflexray_ctrl_struct *ctrl) {
  return call(ctrl, VTFLEXRAY_OP_CTRL_UPSTREAM_START, 0, 0, 0, NULL);
}
int vtflexray_ctrl_upstream_stop(vtflexray_ctrl_struct *ctrl) {
  return call(ctrl, VTFLEXRAY_OP_CTRL_UPSTREAM_STOP, 0, 0, 0, NULL);
}
