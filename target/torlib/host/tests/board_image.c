/* A board image for the cross-process tests of the host side: it serves master commands
 * as every background loop does and, on the host's requests, receives from and sends into
 * a pipe whose address record it publishes. */
#include <stdlib.h>
#include <string.h>

#include "hostsvc.h"
#include "hsvc_stream.h"
#include "mastserv.h"
#include "mpipe.h"
#include "zpr_sim.h"

/* Runs a polling loop that plays the board while a host process drives it through the shared image
   record. The host places a request and its arguments there; request() carries it out or starts a
   stream, and finish() reports the result. Streams advance a few messages per pass, between
   requests and command service. main publishes the record only after the pipe and scratch memory
   exist, and loops until a stop is requested. */
void hsvc_test_boot(void);

static hsvc_image_record image;
static mpipe_struct *pipe;
static uint8_t buffer[4096];
/* left counts the messages still to go and next is the index of the coming one; a nonzero left
   holds back new requests. */
static struct { uint32_t left, next, seed; } out_stream, in_stream;

static uint32_t load(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static void store(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

static void finish(int32_t result) {
  image.result = result;
  /* The request is cleared before done changes, or a new request placed on seeing done could be
     wiped out. The release store of done also makes the result visible first. */
  store(&image.request, 0);
  store(&image.done, image.done + 1);
}

static void request(uint32_t what) {
  switch (what) {
    case HSVC_REQ_RECEIVE: {
      int n = mpipe_receive(pipe, image.last, (int)image.arg[0]);
      image.crc = n >= 0 ? hsvc_crc32(image.last, (uint32_t)n) : 0;
      finish(n);
      break;
    }
    case HSVC_REQ_SEND:
      /* The fill stops at 4096 bytes though the full length is sent. The ring ends at offset 4096,
         so a longer message is refused before any byte is copied. */
      hsvc_pattern(buffer, image.arg[0] < sizeof buffer ? image.arg[0] : sizeof buffer, image.arg[1]);
      finish(mpipe_send(pipe, buffer, (int)image.arg[0]));
      break;
    case HSVC_REQ_PRESET: {
      mqueue_header_struct *h = (image.arg[0] ? pipe->out_queue : pipe->in_queue)->region;
      /* Equal indices mean an empty ring, so this moves the starting position, for instance close
         to the wrap. The value must be a multiple of 4 below the capacity, or the queue counts as
         damaged. */
      store((uint32_t *)&h->read_index, image.arg[1]);
      store((uint32_t *)&h->write_index, image.arg[1]);
      finish(0);
      break;
    }
    case HSVC_REQ_STREAM_SEND:
      out_stream.left = image.arg[0];
      out_stream.next = 0;
      out_stream.seed = image.arg[1];
      if (out_stream.left == 0) finish(0);
      break; /* finished when the stream is out */
    case HSVC_REQ_STREAM_RECEIVE:
      in_stream.left = image.arg[0];
      in_stream.next = 0;
      in_stream.seed = image.arg[1];
      image.received = image.errors = 0;
      if (in_stream.left == 0) finish(0);
      break;
    case HSVC_REQ_SCRATCH: {
      uint32_t *s = sim_board_to_ptr(image.scratch);
      for (uint32_t i = 0; i < HSVC_SCRATCH_WORDS; ++i) s[i] = image.arg[0] + i;
      finish(0);
      break;
    }
    /* Unknown requests are answered as well, so the host is not left waiting. */
    default: finish(-1); break;
  }
}

/* One piece of each running stream per pass, so the command server keeps its turn. */
static int streams(void) {
  int busy = 0;
  for (int k = 0; k < 16 && out_stream.left; ++k) {
    uint32_t size = hsvc_stream_message(out_stream.seed, out_stream.next, buffer);
    /* On failure next and left stay as they are, and the same message is built again on the next
       pass. */
    if (mpipe_send(pipe, buffer, (int)size) < 0) break;
    busy = 1;
    ++out_stream.next;
    if (--out_stream.left == 0) finish((int32_t)out_stream.next);
  }
  for (int k = 0; k < 16 && in_stream.left; ++k) {
    int n = mpipe_receive(pipe, buffer, sizeof buffer);
    if (n < 0) {
      if (n != MQUEUE_EMPTY_OR_FULL) ++image.errors;
      break;
    }
    busy = 1;
    image.errors += (uint32_t)hsvc_stream_check(in_stream.seed, in_stream.next++, buffer, (uint32_t)n);
    ++image.received;
    if (--in_stream.left == 0) finish((int32_t)image.received);
  }
  return busy;
}

int main(void) {
  hsvc_test_boot();
  if (mpipe_create_with_channel_id(1, 4096, 4096, NULL, -1, -1, &pipe, 5) != 0) return 1;
  uint32_t *record = malloc(12);
  uint32_t *scratch = calloc(HSVC_SCRATCH_WORDS, 4);
  if (!record || !scratch) return 1;
  mpipe_save_address(pipe, record);
  image.pipe_record = sim_ptr_to_board(record);
  image.scratch = sim_ptr_to_board(scratch);
  /* The release store comes after the addresses, so a reader that sees the magic also sees them. */
  store(&image.magic, HSVC_IMAGE_MAGIC);
  sim_ctl()->image_anchor = sim_ptr_to_board(&image);
  int silent = 0;
  for (;;) {
    if (sim_stop_requested()) {
      sim_stop_answer();
      break;
    }
    int busy = 0;
    uint32_t what = load(&image.request);
    /* Handled ahead of the stream test, so it works during a stream. Silence stops only the
       command service below; requests and streams go on. */
    if (what == HSVC_REQ_SILENT) {
      silent = image.arg[0] != 0;
      finish(0);
    } else if (what && !out_stream.left && !in_stream.left) {
      /* A stream request stays in image.request until its last message, so without the test on
         left it would restart on each pass. */
      request(what);
      busy = 1;
    }
    busy |= streams();
    if (!silent) {
      /* As a background loop does: the slot-0 services, then one master command. */
      hsvc_serve_slot(0, NULL);
      /* A moved read index is the sign that master_cmd_server took a command. */
      const uint32_t before = vtcmd_queue->read_index;
      master_cmd_server();
      if (vtcmd_queue->read_index != before) {
        ++image.commands;
        busy = 1;
      }
    }
    if (!busy) sim_cpu_idle();
  }
  sim_board_shutdown();
  return 0;
}
