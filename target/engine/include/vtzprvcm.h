/* The engine's entries in the version registry: its module entry with the two global
 * pipes, and one entry per sequence with its three pipes, each pipe entry carrying the
 * pipe's address record so that a host opens it from the registry alone. A sequence's
 * handle is the address of its entry with bit 29 set. Entries are never freed: those of
 * a removed sequence are withdrawn and given to the next new one. */
#ifndef VTZPRVCM_H
#define VTZPRVCM_H

#include <stdint.h>

#include "mpipe.h"
#include "vtvcm.h"
#include "vtzprsequencemanager.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VTZPR_VCM_ID_MODULE = 5632,
  VTZPR_VCM_ID_SEQUENCE = 5633,
  VTZPR_VCM_ID_GLOBAL_CONTROL = 5648,
  VTZPR_VCM_ID_STANDARD_OUT = 5649,
  VTZPR_VCM_ID_BACKANNOTATION = 5650,
  VTZPR_VCM_ID_SCRIPT_CONTROL = 5651,
  VTZPR_VCM_ID_HOSTCALLS = 5652
};
enum { VTZPR_VCM_STATUS_IN_USE = 1, VTZPR_VCM_STATUS_WITHDRAWN = 2 };

#define VTZPR_HANDLE_BIT 0x20000000u
#define VTZPR_NO_HANDLE 0xFFFFFFFFu
/* A pipe entry's data block: the 12-byte address record and the board's pipe handle. */
#define VTZPR_VCM_PIPE_BLOCK_SIZE 16u

extern vcm_module_descriptor_struct *zpr_mod_vcm_entry;

/* The module entry under the board library's entry 4359 and the two global pipe entries
 * (global_sequence_control and hostcall_mpipe must exist); 0, or 1 when an entry could not
 * be registered. Prints the version lines. */
int vtzpr_vcm_add_zpr(void);
/* A 16-byte data block for a pipe entry, attached to it; null when global memory is
 * exhausted (the entry then has none). */
uint32_t *vtzpr_vcm_add_info_to_additional_mem(vcm_module_descriptor_struct *entry, const mpipe_struct *pipe);

/* Gives a new record its entries and pipes, by reuse of a withdrawn sequence's (its
 * pipes emptied) or fresh: 1, or 0 with -8200 or a pipe's code in *error. */
int vtzpr_vcm_create_sequence(vtzpr_sequence *record, int *error);
/* Withdraws a sequence's entry for reuse: status 2, unlinked from the module entry's
 * children, first byte of the name 0. Only sequence entries are withdrawn. 1 when
 * found, 0 when not. */
int vtzpr_vcm_remove_sequence(uint32_t handle);
/* Copies the listed record with that handle (bit 29 ignored) into block; 0, or -1. */
int vtzpr_vcm_get_sequence(uint32_t handle, vtzpr_sequence *block);
/* The listed record with that handle, or null. */
vtzpr_sequence *vtzpr_vcm_find_sequence(uint32_t handle);
/* The handle of a record (its entry's address with bit 29), or VTZPR_NO_HANDLE. */
uint32_t vtzpr_vcm_handle_of(const vtzpr_sequence *record);
/* How often the record's entry has been given to a sequence (1 for the first); kept
 * board-side only (the entry's reserved words stay 0). A reference to a sequence that
 * must survive passes keeps handle and generation together. 0 when the record has no
 * entry. */
uint32_t vtzpr_vcm_generation_of(const vtzpr_sequence *record);
/* 1 when handle and generation still name the same listed sequence. */
int vtzpr_vcm_is_current(uint32_t handle, uint32_t generation);

/* Module entry status 1 (the interpreter is up). */
void vtzpr_vcm_set_initialized(void);
/* Module entry status 0: the interpreter is down and the host must INIT (a failed
 * restart). */
void vtzpr_vcm_set_uninitialized(void);
void vtzpr_vcm_print_version(void);

/* The command pipes of withdrawn entries, oldest withdrawal first (fn may be called
 * for none); the server answers stale commands there. */
void vtzpr_vcm_for_each_withdrawn_pipe(void (*fn)(mpipe_struct *command_pipe));

#ifdef __cplusplus
}
#endif
#endif
