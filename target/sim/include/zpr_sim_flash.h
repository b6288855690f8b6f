/* A CFI NOR flash of 16-bit command-set devices side by side on one bus, in one of two
 * geometries: the VT3615's two devices on a 32-bit bus (device 0 in bits 15-0, device 1
 * in bits 31-16, commands only as whole words) and the VT3741's four interleaved on a
 * 64-bit bus (the half at byte offset A belongs to device (A >> 1) & 3; 16-bit accesses
 * reach one device). Each device has its own command state, status, CFI data and erase
 * time; a command word carries one command per half. Erases
 * run on board time and can be suspended; programs only clear bits. Contents live in a
 * file mapped shared (kept across restarts), words stored most significant byte first
 * as the block format is read by host tools. */
#ifndef ZPR_SIM_FLASH_H
#define ZPR_SIM_FLASH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_FLASH_BASE 0x18000000u
#define SIM_FLASH_SIZE 0x01000000u  /* the only geometry the VT3615 gets */
#define SIM_FLASH_BLOCK 0x00040000u
#define SIM_FLASH_DEVICES 4u /* at most; a device number at or above the count means all */
#define SIM_FLASH_FREE_MARK 0x76616C69u /* "vali": word 9 of a block the model hands out free */

/* Status bits of one device. */
#define SIM_FLASH_SR_READY 0x80u
#define SIM_FLASH_SR_ERASE_SUSPENDED 0x40u
#define SIM_FLASH_SR_ERASE_ERROR 0x20u
#define SIM_FLASH_SR_PROGRAM_ERROR 0x10u
#define SIM_FLASH_SR_DEVICE_ERROR 0x02u

/* Maps the contents: a file (created with every block free when new or empty; one of
 * another size is refused), or anonymous memory for a null path. Registers the device
 * window once. 0, or -1 with the reason logged. */
int sim_flash_start(const char *path, uint32_t size, uint32_t block); /* the VT3615's geometry */
struct sim_flash_geometry {
  uint32_t base, size, block; /* a block spans every device */
  unsigned lanes;             /* 2 or 4 devices */
  unsigned write_width;       /* narrower bus writes are dropped: 32 (VT3615) or 16 */
};
/* The window's base cannot change once registered. */
int sim_flash_start_geometry(const char *path, const struct sim_flash_geometry *g);
const char *sim_flash_path(void); /* "" for anonymous contents */
/* The mapped contents (size bytes) and a word of them as the bus reads it in array mode. */
uint8_t *sim_flash_contents(void);
uint32_t sim_flash_word(uint32_t offset);
/* A new medium: every block free (all ones, word 9 "vali"), devices in read mode. */
void sim_flash_format(void);

/* Knobs for tests; sim_flash_reset_knobs restores the defaults and the devices' state. */
void sim_flash_reset_knobs(void);
void sim_flash_never_ready(int on);
/* Status bits a device shows on top of its own; a device with any refuses every
 * operation (its half stays as it was). */
void sim_flash_error_bits(unsigned device, uint8_t bits);
/* Bits of a word that keep reading 1 whatever is programmed (up to 8 words). */
void sim_flash_stuck_bits(uint32_t offset, uint32_t mask);
/* CFI exponents, the same in both devices unless set apart: typical buffered write
 * (2^n us), typical block erase (2^n ms), their maximum multipliers (2^n). */
void sim_flash_cfi(unsigned device, uint8_t buffer_typ, uint8_t erase_typ, uint8_t buffer_max, uint8_t erase_max);
/* How long operations take on board time (the erase time of every device, or of one). */
void sim_flash_timing(uint64_t erase_ns, uint64_t buffer_ns, uint64_t word_ns);
void sim_flash_erase_time(unsigned device, uint64_t erase_ns);
/* A device's command mode: 0 while it reads its array. */
unsigned sim_flash_device_mode(unsigned device);
/* The n-th chip operation from now (erase or program; 0: none) ends the process by
 * SIGKILL at its midpoint, after its first half took effect. */
void sim_flash_cut_at(uint32_t n);
/* The n-th bus read of the window from now (1: the next) is followed by a stall of ns of
 * board time once the devices have answered, as an interrupt taken right behind the read
 * would be (stepped clock only; n 0 withdraws it). */
void sim_flash_stall_after_read(uint32_t n, uint64_t ns);
uint32_t sim_flash_operations(void);   /* operations started since the knobs were reset */
uint32_t sim_flash_set_attempts(void); /* programs that asked for a 0 bit to become 1 */

/* Every bus access to the window, oldest first (at most SIM_FLASH_LOG entries kept). */
#define SIM_FLASH_LOG 4096u
struct sim_flash_access {
  uint32_t offset, value;
  uint8_t write;
};
size_t sim_flash_log(struct sim_flash_access *out, size_t cap);
size_t sim_flash_log_count(void); /* accesses since the log was cleared, kept or not */
void sim_flash_log_clear(void);

#ifdef __cplusplus
}
#endif
#endif
