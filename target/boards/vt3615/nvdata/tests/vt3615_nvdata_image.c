/* A VT3615 image that keeps three items in its non-volatile data, one boot per run, on
 * the flash file in ZPR_VT3615_FLASH (ZPR_VT3615_FLASH_CUT cuts it). Messages are printed
 * as "warning N" / "error N" lines. Modes:
 *   round G    read the items (printing result and value), write generation G's values,
 *              transfer; "check" only reads; "alloc" reads and ends before any write
 *   twice      a new name written twice in one round, then transferred
 *   misuse N   the wrong call order or argument that gives error N
 *   reinit     two rounds in one boot, the second after a re-initialisation
 * Each run ends with "ops N": the chip operations started after the flash scan. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vt3615.h"
#include "vt6421_svc.h"
#include "vtflash.h"
#include "msg_stdout_hook.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "vtnvdata.h"
#include "zpr_sim.h"
#include "zpr_sim_flash.h"

static uint32_t ops_at_start;

static void ops_report(void) { printf("ops %u\n", sim_flash_operations() - ops_at_start); }

struct items {
  int32_t abc;
  double ten;
  uint8_t odd[6];
};

static void items_of(int g, struct items *it) {
  it->abc = 100 + g;
  it->ten = 1.5 * g;
  for (unsigned i = 0; i < sizeof it->odd; ++i) it->odd[i] = (uint8_t)(g * 16 + i);
}

static void read_items(void) {
  struct items d, v;
  items_of(0, &d);
  const int a = vtnvdata_read("abc", &v.abc, sizeof v.abc, &d.abc);
  const int t = vtnvdata_read("tenletters", &v.ten, sizeof v.ten, &d.ten);
  const int o = vtnvdata_read("oddlen", v.odd, sizeof v.odd, d.odd);
  printf("read %d %d %d: %d %g %u %u\n", a, t, o, v.abc, v.ten, v.odd[0], v.odd[5]);
}

static void write_items(int g) {
  struct items v;
  items_of(g, &v);
  vtnvdata_write("abc", &v.abc, sizeof v.abc);
  vtnvdata_write("tenletters", &v.ten, sizeof v.ten);
  vtnvdata_write("oddlen", v.odd, sizeof v.odd);
}

static int misuse(int number) {
  int32_t v = 0, d = 0;
  double w = 0;
  if (number == 560) return vtnvdata_read("abc", &v, 4, &d);
  vtnvdata_init();
  switch (number) {
    case 561:
      vtnvdata_read("abc", &v, 4, &d);
      vtnvdata_write("abc", &v, 4);
      vtnvdata_read("abc", &v, 4, &d);
      break;
    case 556:
      vtnvdata_read("abc", &v, 4, &d);
      vtnvdata_flashtransfer();
      break;
    case 557:
      vtnvdata_read("abc", &v, 4, &d);
      vtnvdata_write("abc", &v, 4);
      vtnvdata_flashtransfer();
      vtnvdata_flashtransfer();
      break;
    case 555:
      vtnvdata_read("abc", &v, 4, &d);
      vtnvdata_read("xyz", &v, 4, &d);
      vtnvdata_write("abc", &v, 4);
      vtnvdata_flashtransfer();
      break;
    case 553: vtnvdata_read("abc", &w, sizeof w, &w); break; /* stored with 4 bytes */
    case 559: vtnvdata_read("elevenchars", &v, 4, &d); break;
    default: break;
  }
  return 0;
}

/* The id of an entry's parent in the common registry, 0 at the top. */
static int32_t parent_of(int32_t id) {
  const vcm_module_descriptor_struct *stack[16] = {0}, *parents[16] = {0};
  int n = 0;
  for (const vcm_module_descriptor_struct *e = vcm_entry_at(vcm_header()->root_offset); e; e = vcm_entry_at(e->next_sibling))
    stack[n] = e, parents[n++] = NULL;
  while (n > 0) {
    const vcm_module_descriptor_struct *e = stack[--n], *p = parents[n];
    if (e->id == id) return p ? p->id : 0;
    for (const vcm_module_descriptor_struct *c = vcm_entry_at(e->first_child); c && n < 16; c = vcm_entry_at(c->next_sibling))
      stack[n] = c, parents[n++] = e;
  }
  return 0;
}
static void vcm_show(int32_t id) {
  const vcm_module_descriptor_struct *e = vcm_module_find(id, NULL);
  if (e)
    printf("vcm %d %s %u.%u.%u type %u under %d\n", id, (const char *)e->name, e->version_major, e->version_minor,
           e->version_sub, e->version_type, parent_of(id));
}

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";
  const int arg = argc > 2 ? atoi(argv[2]) : 0;
  sim_clock_set_read_increment(sim_tsc_hz() / 1000000u);
  sim_flash_timing(200000, 2000, 1000);
  msg_debug_hook_set(msg_stdout_hook);
  /* The board library's root, as the board initialisation registers it first. */
  vcm_module_register(4354, NULL, "Torlib3615", 2, 8, 0, VCM_TYPE_RELEASE, 0, 0, 0, 0);
  vtflash_init(&vt3615_flash_handle);
  if (vt3615_cfg_section->vtflash_error_state) {
    printf("scan error %u\n", vt3615_cfg_section->vtflash_error_state);
    return 1;
  }
  ops_at_start = sim_flash_operations();
  atexit(ops_report);
  if (strcmp(mode, "misuse") == 0) return misuse(arg);
  vtnvdata_vcm_register();
  vtnvdata_init();
  for (int32_t id = 4388; id <= 4389; ++id) vcm_show(id);
  if (strcmp(mode, "twice") == 0) {
    int32_t v = 7, d = 0;
    vtnvdata_read("new", &v, 4, &d);
    vtnvdata_write("new", &v, 4);
    v = 8;
    vtnvdata_write("new", &v, 4);
    vtnvdata_flashtransfer();
    puts("twice: done");
    return 0;
  }
  read_items();
  if (strcmp(mode, "check") == 0 || strcmp(mode, "alloc") == 0) return 0;
  write_items(arg);
  vtnvdata_flashtransfer();
  if (strcmp(mode, "reinit") == 0) {
    vtnvdata_reinit();
    read_items();
    write_items(arg + 1);
    vtnvdata_flashtransfer();
  }
  puts("transferred");
  return 0;
}
