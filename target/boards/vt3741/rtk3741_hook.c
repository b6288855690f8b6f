/* VT3741 hook package selection by the module on a board service's line. */
#include "rtk3741_hook.h"

#include "vt3741.h"

/* Finds the hook package for a board service's interrupt source and links hooked services to their
   board entries. The service's line leads to the module on it, the module selects a getter table,
   and the source type indexes that table. */
typedef void (*getter)(rtk_hook_package *p);

static const getter adc_tp4[] = {
    rtk3741_adc_tp4_burst_start_int_hook_package_get, rtk3741_adc_tp4_data_ready_int_hook_package_get,
    rtk3741_adc_tp4_data_lost_int_hook_package_get, rtk3741_adc_tp4_conv_trigger_ovfl_int_hook_package_get};
/* The position is the source type, so the order matters: types 4 to 6 share the input package and
   type 7 is the output. */
static const getter io_3752[] = {
    rtk3752_adc_tp1_burst_start_int_hook_package_get, rtk3752_adc_tp1_data_ready_int_hook_package_get,
    rtk3752_adc_tp1_data_lost_int_hook_package_get,   rtk3752_adc_tp1_conv_trigger_ovfl_int_hook_package_get,
    rtk3752_dio_tp1_input_int_hook_package_get,       rtk3752_dio_tp1_input_int_hook_package_get,
    rtk3752_dio_tp1_input_int_hook_package_get,       rtk3752_dio_tp1_output_int_hook_package_get};

int rtk_hook_package_find(rtk_hook_package *p, int service, int type) {
  if (!p || type < 0 || !((service >= 3 && service <= 21) || service == 23) || service >= rtk_num_services) return 0;
  /* A negative line must not reach the lookup, where the cast would turn -1 into 65535. */
  int line = rtk_handler_descriptor_table[service].vector;
  const VtIntDescriptor *d = line >= 0 ? vt3741_get_int_descriptor_ptr((uint16_t)line) : 0;
  if (!d) return 0;
  getter g = 0;
  /* Each table has its own bound: type 5 finds a package on module type 368 but none on 16. */
  if (d->module_type == 16 && d->variant == 4 && type < 4) g = adc_tp4[type];
  else if (d->module_type == 368 && d->variant == 1 && type < 8) g = io_3752[type];
  if (!g) return 0;
  g(p);
  return 1;
}

void rtk3741_hook_link(int board_position, int hooked_service, int board_service) {
  /* Both indices are checked before either table is written, so a link is never made in one
     direction only. */
  if (board_position < 0 || board_position >= rtk_mapping_count || hooked_service < 0 ||
      hooked_service >= rtk_num_services)
    return;
  rtk_task_mapping_table[board_position].linked_service = hooked_service;
  rtk3741_service_ext_table[hooked_service].parent_service = board_service;
}
