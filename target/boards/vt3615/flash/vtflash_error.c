/* The management's error reports. A code the chip left in the module word is reported
 * with the chip's meaning (the chip word then holds the same code), so that a device
 * error is not reported as a refused allocation of the same number. */
#include "vtflash_internal.h"

#include <stddef.h>

/* The code in the module word is translated to a message number and text, reported, and cleared.
   The lookup needs both error words, because the same number can come from the chip or from the
   management. The last report is also kept here, so it can be queried in an image without the
   message module. */
#define MODULE 5

/* The message module reports when the image links one. */
extern int msg_error_printf(int module, int number, const char *format, ...) __attribute__((weak, format(printf, 3, 4)));

/* Numbers do not follow the order of the codes (10 gives 171, 11 gives 168), so each row carries
   both. A code without a row, such as 9, has no message. */
static const struct {
  uint32_t code;
  int number;
  const char *text;
} management[] = {
    {1, 160, "vtflash_chain_malloc: Invalid application switch assignment."},
    {2, 161, "vtflash_chain_malloc: Invalid parameter switch assignment."},
    {3, 162, "vtflash_chain_malloc: Application for this parameter set is not present in flash!"},
    {4, 163, "vtflash_chain_malloc: An other parameter set is assigned to the switch position!"},
    {5, 164, "vtflash_chain_malloc: An other application is assigned to the switch position!"},
    {6, 165, "vtflash_chain_malloc: Flight recorder is created already."},
    {7, 166, "vtflash_chain_malloc: Usage for the requested block is unknown!"},
    {8, 167, "vtflash_chain_malloc: Flash memory allocation error."},
    {10, 171, "vtflash module: Timeout was registered during flash access."},
    {11, 168, "vtflash_chain_malloc: No flight recorder header found."},
    {12, 173, "vtflash module: Number of queue handles exceed 15."},
    {15, 174, "vtflash module: Number of state handles exceed 15."},
    {16, 172, "vtflash module: Verification error. Written data are corrupt."},
    {17, 169, "vtflash_flight_rec_init: Error during memory allocation."},
    {18, 175, "vtflash_handle_get: illegal flash erase information. Please clear flash!"},
    {19, 178, "vtflash_init: The flash geometry is not supported."},
    {20, 180, "vtflash_application_load: The application in flash does not fit its chain or memory."},
    {21, 183, "vtflash_handle_get: The flash holds only zeros, it was never formatted. Please clear flash!"},
};

/* These codes all occur in the management table as well with other meanings, so this table counts
   only while the chip word holds the same code. */
static const struct {
  uint32_t code;
  const char *text;
} chip[] = {
    {2, "vtflash module: Flash access outside the flash memory."},
    {3, VTFLASH_CHIP_ALIGN_TEXT},
    {5, "vtflash module: Function not allowed for execution from RAM."},
    {6, "vtflash module: Function too long for the RAM area."},
    {7, "vtflash module: The flash devices reported an error."},
};

/* 0 and NULL until the first report; clearing the error word does not reset them. */
static int last_number;
static const char *last_text;

/* With 7 in both words the result is 179, a device error; with 7 in the module word only it is
   166, an unknown usage. *number is written only on a match, so the caller presets it. The text is
   a constant and must not be freed. */
const char *vtflash_error_text(uint32_t code, int *number) {
  const vtflash_board_cfg *c = vtflash_cfg();
  if (code == c->flash_error_state)
    for (size_t i = 0; i < sizeof chip / sizeof chip[0]; ++i)
      if (chip[i].code == code) {
        *number = 179;
        return chip[i].text;
      }
  /* Also reached by chip codes without a row above, such as 16, which gives 172. */
  for (size_t i = 0; i < sizeof management / sizeof management[0]; ++i)
    if (management[i].code == code) {
      *number = management[i].number;
      return management[i].text;
    }
  return NULL;
}

void vtflash_error_handler(void) {
  vtflash_board_cfg *c = vtflash_cfg();
  int number = 0;
  const char *text = vtflash_error_text(c->vtflash_error_state, &number);
  if (text) {
    last_number = number, last_text = text;
    /* The weak symbol's address is null when no message module is linked. */
    if (msg_error_printf) msg_error_printf(MODULE, number, "%s", text);
  }
  /* Cleared so that one error is reported once. A code without text is dropped here too, without a
     report. */
  c->vtflash_error_state = 0;
}

int vtflash_last_message(const char **text) {
  if (text) *text = last_text;
  return last_number;
}
