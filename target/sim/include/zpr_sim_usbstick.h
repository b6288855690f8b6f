/* The VT3741's USB controller and its mass-storage stick: a thread of the board process
 * that finds the flight recorder's registry entry (0x1210), reads its admin record, takes
 * records from the data FIFO at a set rate of board time (advancing only the read count)
 * and writes them to a stick image file (layout in zpr_usbflrec_abi.h). A full or removed
 * stick stops the taking, and the controller says so in the message FIFO; a stick emptied
 * by the host (used back at the header) gets a new recording and the taking goes on.
 *
 * Configured by ZPR_USBSTICK="file=<path>[,size=<bytes>][,rate=<records per second>]": a
 * missing file is created blank with that size (default 1 MiB); rate defaults to 100000.
 * The file's path is the `usbstick` line of the board's directory entry. */
#ifndef ZPR_SIM_USBSTICK_H
#define ZPR_SIM_USBSTICK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZPR_USBSTICK_ENV "ZPR_USBSTICK"
#define ZPR_USBSTICK_DEFAULT_SIZE 0x100000u
#define ZPR_USBSTICK_DEFAULT_RATE 100000.0

enum {
  SIM_USBSTICK_SEARCHING = 0, /* no recorder entry yet */
  SIM_USBSTICK_TAKING = 1,
  SIM_USBSTICK_FULL = 2,
  SIM_USBSTICK_REMOVED = 3,
  SIM_USBSTICK_NO_IMAGE = 4 /* the file holds no stick image */
};

/* 0, or -1 when the file cannot be made or the controller runs already. */
int sim_usbstick_start(const char *path, uint32_t size, double rate);
/* The items of ZPR_USBSTICK (null or empty: nothing); 0, or -1 (logged) for a bad item. */
int sim_usbstick_configure(const char *items);
/* Stops and joins the thread (a test's end). */
void sim_usbstick_stop(void);
int sim_usbstick_state(void);
/* Records taken from the data FIFO and written to the stick so far. */
uint64_t sim_usbstick_records(void);
/* A blank image of size bytes, as the host tool writes one; 0 or -1. */
int sim_usbstick_format(int fd, uint32_t size);

#ifdef __cplusplus
}
#endif
#endif
