/* The DAQ's call server on its pipe: one request per background step, an identifier
 * {1, 2, call id} and the call's items, answered in the call's reply format. A handle
 * travels as {owner, object}. A call whose items do not all arrive is still answered, in
 * its reply format with the receive's code as result, so the host never waits for a reply
 * that will not come. */
#include <stdlib.h>
#include <string.h>

#include "serdes.h"
#include "vtdaq.h"
#include "zpr_sim.h"

/* Serves one remote DAQ call at a time. VtDaq_RpcServer gets the call number from next_identifier
   and jumps through the handler table to a stub, which receives the items, runs the matching VtDaq
   function and replies on the same pipe. A stub has to read the items in its call's format and
   send its reply before it returns, because the next identifier comes from the same queue. A
   negative status means failure: the DAQ operation is then skipped and the code goes out as the
   result. Blocks received through %p or %r belong to the stub, which frees them. */
enum { STRAY_PER_STEP = 64, REPLY_OVERHEAD = 32 };

/* Pipe items are signed 32-bit words. The casts keep the bit pattern, so an item of -1 becomes
   0xFFFFFFFF in the handle. */
static VtDaq_ObjectHandle handle_of(int32_t owner, int32_t object) {
  return (VtDaq_ObjectHandle){.owner = (uint32_t)owner, .object = (uint32_t)object};
}

/* The handle is filled in on failure too, with zero for a word that was not stored, so a caller
   may hold it before testing the returned status. */
static int receive_handle(mpipe_struct *p, VtDaq_ObjectHandle *h) {
  int32_t w[2] = {0, 0};
  int st = vtrpc_receive_args(p, "%d%d", &w[0], &w[1]);
  *h = handle_of(w[0], w[1]);
  return st;
}

/* Calls 2, 3, 4 and 18: a handle in, a result out. */
static void handle_call(mpipe_struct *p, int (*op)(const VtDaq_ObjectHandle *)) {
  VtDaq_ObjectHandle h;
  int st = receive_handle(p, &h);
  /* op runs only after a complete receive; otherwise the receive's own code becomes the result. */
  vtrpc_send_args(p, "%d", st < 0 ? st : op(&h));
}

/* Adapters that supply the two leading zero arguments, so that these calls fit the one-handle
   function pointer of handle_call. */
static int delete_object(const VtDaq_ObjectHandle *h) { return VtDaq_DeleteObject(0, 0, h); }
static int activate_object(const VtDaq_ObjectHandle *h) { return VtDaq_ActivateObject(0, 0, h); }
static int deactivate_object(const VtDaq_ObjectHandle *h) { return VtDaq_DeactivateObject(0, 0, h); }

static void create_object(void *pipe) {
  int32_t kind = 0, owner = 0, object = 0;
  int st = vtrpc_receive_args(pipe, "%d%d%d", &kind, &owner, &object);
  /* made stays null unless the create call sets it, and the reply then carries the handle {0, 0}
     in front of the result. */
  VtDaq_ObjectHandle parent = handle_of(owner, object), *made = 0;
  if (st >= 0) st = VtDaq_CreateObject(0, 0, (uint32_t)kind, &parent, &made);
  int32_t out[2] = {0, 0};
  if (made) {
    out[0] = (int32_t)made->owner;
    out[1] = (int32_t)made->object;
  }
  vtrpc_send_args(pipe, "%d%d%d", out[0], out[1], st);
}

static void delete_stub(void *pipe) { handle_call(pipe, delete_object); }
static void activate_stub(void *pipe) { handle_call(pipe, activate_object); }
static void deactivate_stub(void *pipe) { handle_call(pipe, deactivate_object); }
static void clear_data_stub(void *pipe) { handle_call(pipe, VtDaq_ClearData); }

static void add_variables(void *pipe) {
  int32_t w[2] = {0, 0};
  vtrpc_word_block_t b = {0, 0};
  int st = vtrpc_receive_args(pipe, "%d%d%p", &w[0], &w[1], &b);
  VtDaq_ObjectHandle h = handle_of(w[0], w[1]);
  /* Each variable is described by six words, and a remainder is ignored: 13 words give 2
     variables. The mask limits the word count to 30 bits, so that the same count in bytes still
     fits in 32 bits. */
  if (st >= 0) st = VtDaq_AddVariables(0, 0, &h, (b.count & 0x3FFFFFFFu) / 6, b.words);
  free(b.words);
  vtrpc_send_args(pipe, "%d", st);
}

/* Replies with two words from the record, then the value and the result. The words remain zero
   when the call fails or yields no record. */
static void apply_configuration(void *pipe) {
  VtDaq_ObjectHandle h;
  int st = receive_handle(pipe, &h);
  const void *record = 0;
  uint32_t value = 0, words[2] = {0, 0};
  if (st >= 0) st = VtDaq_ApplyConfiguration(0, 0, &h, &record, &value);
  vtdaq_server *s = VtDaq_ServerOf(&h);
  /* A record that is the server's own shared memory block cannot be copied as it stands, since its
     anchor is a host pointer; the size and the anchor's board address are sent instead. For
     another record the first eight bytes are sent unchanged. */
  if (st >= 0 && record && s && record == s->shm) {
    words[0] = s->shm->size;
    words[1] = sim_ptr_to_board((const void *)s->shm->anchor);
  } else if (st >= 0 && record) {
    memcpy(words, record, sizeof words);
  }
  vtrpc_send_args(pipe, "%d%d%d%d", (int32_t)words[0], (int32_t)words[1], (int32_t)value, st);
}

/* Always three items: a failed call has no time stamp, zeros stand in for it. */
static void get_time_stamp(void *pipe) {
  VtDaq_ObjectHandle h;
  int st = receive_handle(pipe, &h);
  ts_timestamp_struct t = {0, 0};
  if (st >= 0) st = VtDaq_GetTimeStamp(&h, &t);
  if (st < 0) t.macro = t.micro = 0;
  vtrpc_send_args(pipe, "%d%d%d", (int32_t)t.macro, (int32_t)t.micro, st);
}

/* The largest %r block one reply can carry on this pipe. */
static uint32_t reply_room(mpipe_struct *p) {
  uint32_t capacity = 0;
  /* The reserve leaves space for whatever accompanies the block in the reply: a capacity of 1024
     gives 992. If the capacity is unknown or below the reserve the answer is 0, and read_variables
     then accepts only an empty read. */
  if (mqueue_room(p->out_queue, 0, &capacity) != 0 || capacity < REPLY_OVERHEAD) return 0;
  return capacity - REPLY_OVERHEAD;
}

/* The block holds owner, object, six words per variable and, as its last word, the total byte
   count of the values. The values go back as one %r block ahead of the result. */
static void read_variables(void *pipe) {
  vtrpc_word_block_t b = {0, 0};
  int st = vtrpc_receive_args(pipe, "%p", &b);
  byte_array_t out = {0, 0};
  /* Two handle words and the total are the minimum. Without this test the subtraction below would
     wrap around and words[count - 1] could lie outside the block. */
  if (st >= 0 && b.count < 3) st = VTDAQ_E_NULL;
  if (st >= 0) {
    /* With 15 words, (15 - 3) / 6 gives 2 variables in words 2 to 13, and word 14 is the total. */
    uint32_t count = (b.count - 3) / 6, total = b.words[b.count - 1];
    VtDaq_ObjectHandle h = handle_of((int32_t)b.words[0], (int32_t)b.words[1]);
    /* The total comes from the host, so it is checked against the reply size before memory is
       allocated; a larger block could not be sent back. */
    if (total > reply_room(pipe)) {
      st = VTDAQ_E_ELEMENT_SIZE;
    } else {
      /* At least one byte is requested, because calloc may return null for size zero and that
         would look like a failed allocation. */
      out.data = calloc(1, total ? total : 1);
      out.length = out.data ? total : 0;
      st = out.data ? VtDaq_ReadVariables(&h, count, b.words + 2, out.data, total) : VTDAQ_E_NULL;
    }
  }
  /* A failed read sends an empty block, not a partly filled one. The data pointer is kept so that
     it can still be freed after the reply. */
  if (st < 0) out.length = 0;
  vtrpc_send_args(pipe, "%r%d", out, st);
  free(out.data);
  free(b.words);
}

static void write_variables(void *pipe) {
  vtrpc_word_block_t b = {0, 0};
  byte_array_t data = {0, 0};
  int st = vtrpc_receive_args(pipe, "%p%r", &b, &data);
  if (st >= 0 && b.count < 2) st = VTDAQ_E_NULL;
  if (st >= 0) {
    VtDaq_ObjectHandle h = handle_of((int32_t)b.words[0], (int32_t)b.words[1]);
    /* There is no total word here, unlike in read_variables: 14 words are the handle and 2
       variables, and the length of the values comes from the %r block itself. */
    st = VtDaq_WriteVariables(&h, (b.count - 2) / 6, b.words + 2, data.data, data.length);
  }
  vtrpc_send_args(pipe, "%d", st);
  free(data.data);
  free(b.words);
}

static void set32(void *pipe) {
  int32_t w[4] = {0, 0, 0, 0};
  int st = vtrpc_receive_args(pipe, "%d%d%d%d", &w[0], &w[1], &w[2], &w[3]);
  VtDaq_ObjectHandle h = handle_of(w[0], w[1]);
  vtrpc_send_args(pipe, "%d", st < 0 ? st : VtDaq_Set32BitParameter(0, 0, &h, (uint32_t)w[2], (uint32_t)w[3]));
}

static void set64(void *pipe) {
  int32_t w[3] = {0, 0, 0};
  double v = 0;
  int st = vtrpc_receive_args(pipe, "%d%d%d%f", &w[0], &w[1], &w[2], &v);
  VtDaq_ObjectHandle h = handle_of(w[0], w[1]);
  vtrpc_send_args(pipe, "%d", st < 0 ? st : VtDaq_Set64BitParameter(0, 0, &h, (uint32_t)w[2], v));
}

/* The pointer travels as a %r block, not as a %d item. Its first four bytes are the value, copied
   with memcpy so that alignment does not matter; a block shorter than four bytes leaves the value
   0. */
static void set_ptr(void *pipe) {
  int32_t w[3] = {0, 0, 0};
  byte_array_t b = {0, 0};
  int st = vtrpc_receive_args(pipe, "%d%d%d%r", &w[0], &w[1], &w[2], &b);
  VtDaq_ObjectHandle h = handle_of(w[0], w[1]);
  uint32_t v = 0;
  if (b.data && b.length >= 4) memcpy(&v, b.data, 4);
  vtrpc_send_args(pipe, "%d", st < 0 ? st : VtDaq_SetPtrParameter(0, 0, &h, (uint32_t)w[2], v));
  free(b.data);
}

static void set_equation(void *pipe) {
  int32_t w[5] = {0, 0, 0, 0, 0};
  byte_array_t b = {0, 0};
  int st = vtrpc_receive_args(pipe, "%d%d%d%d%d%r", &w[0], &w[1], &w[2], &w[3], &w[4], &b);
  VtDaq_ObjectHandle h = handle_of(w[0], w[1]);
  if (st >= 0)
    st = VtDaq_SetRpnEqnParameter(0, 0, &h, (uint32_t)w[2], (uint32_t)w[3], (uint32_t)w[4], b.length,
                                  (const uint32_t *)b.data);
  vtrpc_send_args(pipe, "%d", st);
  free(b.data);
}

/* Shared by the four parameter getters: handle and parameter id are stored whatever the status, so
   the caller has to test the status before using them. */
static int receive_parameter(mpipe_struct *p, VtDaq_ObjectHandle *h, uint32_t *id) {
  int32_t w[3] = {0, 0, 0};
  int st = vtrpc_receive_args(p, "%d%d%d", &w[0], &w[1], &w[2]);
  *h = handle_of(w[0], w[1]);
  *id = (uint32_t)w[2];
  return st;
}

static void get32(void *pipe) {
  VtDaq_ObjectHandle h;
  uint32_t id, v = 0;
  int st = receive_parameter(pipe, &h, &id);
  if (st >= 0) st = VtDaq_Get32BitParameter(0, 0, &h, id, &v);
  vtrpc_send_args(pipe, "%d%d", (int32_t)v, st);
}

static void get64(void *pipe) {
  VtDaq_ObjectHandle h;
  uint32_t id;
  double v = 0;
  int st = receive_parameter(pipe, &h, &id);
  if (st >= 0) st = VtDaq_Get64BitParameter(0, 0, &h, id, &v);
  vtrpc_send_args(pipe, "%f%d", v, st);
}

/* Works in two passes: the first, without a buffer, reports the size needed, and the second
   fetches the equation into a buffer of that size. */
static void get_equation(void *pipe) {
  VtDaq_ObjectHandle h;
  uint32_t id, type = 0, code = 0, bytes = 0;
  int st = receive_parameter(pipe, &h, &id);
  byte_array_t out = {0, 0};
  if (st >= 0) st = VtDaq_GetRpnEqnParameter(0, 0, &h, id, &type, &code, &bytes, 0, 0);
  /* VTDAQ_E_SIZE is the expected answer to the pass without a buffer, not a failure, and is
     replaced by the second pass's result. */
  if (st == VTDAQ_E_SIZE && bytes) {
    uint32_t *words = malloc(bytes);
    st = words ? VtDaq_GetRpnEqnParameter(0, 0, &h, id, &type, &code, &bytes, words, bytes) : VTDAQ_E_NULL;
    out.data = (uint8_t *)words;
  }
  out.length = st >= 0 ? bytes : 0;
  vtrpc_send_args(pipe, "%d%d%r%d", (int32_t)type, (int32_t)code, out, st);
  free(out.data);
}

static void get_ptr(void *pipe) {
  VtDaq_ObjectHandle h;
  uint32_t id, v = 0;
  int st = receive_parameter(pipe, &h, &id);
  if (st >= 0) st = VtDaq_GetPtrParameter(0, 0, &h, id, &v);
  /* The block points at the local v, which is valid because the reply is sent before the function
     returns; for the same reason it must not be freed. A failure sends zero bytes. */
  byte_array_t out = {st >= 0 ? 4u : 0u, (uint8_t *)&v};
  vtrpc_send_args(pipe, "%r%d", out, st);
}

/* Remote triggers: this board has none. */
static void enable_trigger(void *pipe) {
  VtDaq_ObjectHandle h;
  int st = receive_handle(pipe, &h);
  /* Here the result comes first and a constant zero second, whereas the other replies with several
     items end with the result. */
  vtrpc_send_args(pipe, "%d%d", st < 0 ? st : VTDAQ_E_REMOTE_TRIGGER, 0);
}

static void disable_trigger(void *pipe) {
  VtDaq_ObjectHandle h;
  int st = receive_handle(pipe, &h);
  vtrpc_send_args(pipe, "%d", st < 0 ? st : VTDAQ_E_REMOTE_TRIGGER);
}

/* The four items are received only to take them off the pipe; their values are not used. */
static void ack_trigger(void *pipe) {
  int32_t w[4];
  int st = vtrpc_receive_args(pipe, "%d%d%d%d", &w[0], &w[1], &w[2], &w[3]);
  vtrpc_send_args(pipe, "%d", st < 0 ? st : VTDAQ_E_REMOTE_TRIGGER);
}

/* The position is the call number, so entries must not be reordered. Slot 0 is empty because
   numbering starts at 1, and two pairs of neighbouring numbers, 19 and 20, 21 and 22, share a
   stub. */
const VtDaq_CallStub vt_daq_handler_table[VTDAQ_CALLS] = {
    0,
    create_object,
    delete_stub,
    activate_stub,
    deactivate_stub,
    add_variables,
    apply_configuration,
    get_time_stamp,
    read_variables,
    write_variables,
    set32,
    set64,
    set_ptr,
    set_equation,
    get32,
    get64,
    get_equation,
    get_ptr,
    clear_data_stub,
    enable_trigger,
    enable_trigger,
    disable_trigger,
    disable_trigger,
    ack_trigger,
};

/* Takes messages until an identifier arrives; anything else (the items of a call that was
 * dropped, or of one given up half-way) is thrown away, so it can never be taken for the
 * next call's identifier. */
static int next_identifier(mpipe_struct *p, uint32_t *id) {
  /* The buffer is kept between steps and only grows, so a stray message normally costs no
     allocation. Being static, it allows only one server to run in here at a time. */
  static uint8_t *stray;
  static uint32_t stray_size;
  for (int n = 0; n < STRAY_PER_STEP; ++n) {
    int st = vtrpc_receive_identifier(p, 0, 0, id);
    /* An identifier is three 32-bit words, hence 12 bytes. */
    if (st == 12) return 1;
    if (st == VTRPC_BAD_LENGTH) continue; /* consumed */
    /* A message too large for an identifier is still in the queue and has to be taken out below
       with a buffer of full queue capacity. Any other status ends the search for this step. */
    if (st != MQUEUE_BUFFER_TOO_SMALL) return 0;
    uint32_t capacity = 0;
    if (mqueue_room(p->in_queue, 0, &capacity) != 0) return 0;
    if (stray_size < capacity) {
      uint8_t *grown = realloc(stray, capacity);
      if (!grown) return 0;
      stray = grown;
      stray_size = capacity;
    }
    if (mpipe_receive(p, stray, (int)stray_size) < 0) return 0;
  }
  /* After 64 discarded messages the step gives up, so a flood of strays cannot hold the background
     task; the next step carries on from there. */
  return 0;
}

int VtDaq_RpcServer(int ignored, const VtDaq_CallStub *table, void *pipe) {
  (void)ignored;
  uint32_t id = 0;
  if (!pipe || !table || !next_identifier(pipe, &id)) return 0;
  /* A number outside the table gets no reply. Its items stay in the queue and are discarded by
     next_identifier in later steps. */
  if (id >= 1 && id < VTDAQ_CALLS && table[id]) table[id](pipe);
  return 0;
}
