/* zpr_rendix: an attached Rendix unit on one channel of a launched board's VT6421. It maps
 * only the channel's memory object (zpr_vt6421_abi.h), shows the link up, and serves each
 * doorbell of the board with the unit's firmware (sim_rendix.h) on the board's time; it
 * reports its protocol state and the commands it took in the header, and ends when asked
 * to or when its launcher is gone.
 *
 *   zpr_rendix /zpr-ecu.<board>.<slot>.<channel> "<unit description>" */
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "sim_rendix.h"
#include "sim_slave_process.h"
#include "zpr_vt6421_abi.h"

static void report(const sim_rendix *r, struct zpr_ecu_header *h) {
  h->sync_state = (uint32_t)r->slave.state;
  h->init_commands = r->init_count;
  for (unsigned k = 0; k < 8 && k < r->init_count; ++k) h->init_command[k] = r->init[k].code;
  h->commands = r->cmd_count;
  const uint32_t first = r->cmd_count > 16 ? r->cmd_count - 16 : 0; /* the last 16 */
  for (uint32_t k = first; k < r->cmd_count; ++k) h->command[k - first] = r->cmds[k % SIM_RENDIX_LOG];
}

struct unit {
  sim_rendix *rendix;
  struct zpr_ecu_header *header;
};

static void serve(void *ctx) {
  struct unit *u = ctx;
  sim_rendix_serve(u->rendix);
  report(u->rendix, u->header);
}

int main(int argc, char **argv) {
  sim_rendix_desc d;
  if (argc != 3 || strncmp(argv[1], ZPR_ECU_SHM_PREFIX, strlen(ZPR_ECU_SHM_PREFIX)) != 0 ||
      sim_rendix_desc_parse(&d, argv[2]) != 0) {
    fprintf(stderr, "usage: zpr_rendix %s<board>.<slot>.<channel> \"<unit description>\"\n", ZPR_ECU_SHM_PREFIX);
    return 2;
  }
  void *p = sim_slave_map("zpr_rendix", argv[1], ZPR_ECU_SIZE);
  if (!p) return 1;
  struct zpr_ecu_header *h = p;
  volatile uint32_t *words = (volatile uint32_t *)((char *)p + ZPR_ECU_HEADER_SIZE);
  static sim_rendix unit; /* the flash store is large */
  sim_rendix_init(&unit, &sim_ecuslave_channel_ops, (void *)words, &d);
  __atomic_store_n(&words[VT6421_LINK_CELL], 0u, __ATOMIC_RELEASE);
  sim_rendix_serve(&unit);
  const sim_slave_doorbell bell = SIM_SLAVE_DOORBELL(h);
  sim_slave_ready(&bell);
  struct unit u = {&unit, h};
  sim_slave_run(&bell, serve, &u, NULL); /* the launcher removes the object */
  munmap(p, ZPR_ECU_SIZE);
  return 0;
}
