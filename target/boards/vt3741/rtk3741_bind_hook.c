/* VT3741 bind path of module sources with hook packages: the board entry with the hook and
 * the hooked service with the module's channels, linked both ways before any channel is
 * bound, since the package's init finds the module through the parent's line. */
#include "rtk3741_bind.h"
#include "rtk3741_hook.h"

#include <stddef.h>

int rtk3741_bind_hooked(int board_service, int type, int channel, rtk_task_struct *task, double sample_time, int mode,
                        int *hooked) {
  rtk_hook_package p;
  if (channel < 1 || !rtk_hook_package_find(&p, board_service, type)) return RTK_BIND_NO_SERVICE;
  const rtk_task_mapping_struct *board = rtk_get_mapping_table_entry(board_service, type);
  int h = board && (board->flags & RTK_F_BOUND) ? board->linked_service : 0;
  if (h <= 0 || h >= rtk_num_services) {
    h = rtk_get_new_service();
    if (!rtk3741_define_service(h, -1, NULL, p.enable_fcn, p.disable_fcn, p.init_fcn)) return RTK_BIND_NO_MEMORY;
    rtk3741_service_ext_table[h].idle_hook = p.idle_hook;
    int rc = rtk_bind_interrupt(board_service, type, NULL, 0.0, RTK_MODE_LOCAL, -1, p.hook);
    if (rc != 0) return rc;
    rtk3741_hook_link(rtk_handler_descriptor_table[board_service].map_pos + type, h, board_service);
  }
  int rc = rtk_bind_interrupt(h, channel - 1, task, sample_time, mode, -1, NULL);
  if (rc == 0 && hooked) *hooked = h;
  return rc;
}
