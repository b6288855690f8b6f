/* The DAQ's call channel: a message pipe in host-shared memory that the host finds through
 * registry entry 4623 under the DAQ's entry. Without it the DAQ simply has no host calls. */
#include <string.h>

#include "mpipe.h"
#include "vtdaq.h"
#include "vtmem.h"
#include "vtvcm.h"

enum { CALL_UNIT = 100, CALL_UNITS = 260 };

void *VtDaq_HostCommunicationInit(void) {
  mpipe_struct *pipe = 0;
  if (mpipe_create(CALL_UNIT, CALL_UNITS, CALL_UNITS, NULL, -1, -1, &pipe) != 0 || !pipe) return 0;
  void *block = malloc_global(sizeof(mpipe_address_record));
  vcm_module_descriptor_struct *entry = vcm_module_register(VTDAQ_ID_RPC_CHANNEL, vcm_module_find(VTDAQ_ID_DAQ, 0),
                                                            "RPC Channel", 1, 0, 0, 0, 0, 0, 0, VCM_KIND_MODULE);
  if (!block || !entry) {
    free_global(block);
    mpipe_destroy(pipe);
    return 0;
  }
  memset(block, 0, sizeof(mpipe_address_record));
  vcm_memory_ptr_set(entry, block, sizeof(mpipe_address_record));
  mpipe_save_address(pipe, block);
  return pipe;
}

int VtDaq_CreateFiFoCmdQueue(void) { return 0; }
