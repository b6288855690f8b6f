/* The exchange between the VT6450's firmware and the board's LIN driver in the board's
 * dual-port memory: a command ring (driver to firmware) and a reply ring (firmware to
 * driver) of fixed slots. Index and header words are big-endian, as every number the
 * firmware exchanges; data bytes are packed four to a word, the first byte highest. The
 * driver rings the firmware through the interrupt-trigger word after each command. */
#ifndef ZPR_VT6450_ABI_H
#define ZPR_VT6450_ABI_H

#define ZPR_VT6450_CMD_WRITE 0x0010u /* word: next command slot the driver fills */
#define ZPR_VT6450_CMD_READ 0x0011u  /* word: next command slot the firmware takes */
#define ZPR_VT6450_RPL_WRITE 0x0012u /* word: next reply slot the firmware fills */
#define ZPR_VT6450_RPL_READ 0x0013u  /* word: next reply slot the driver takes */
#define ZPR_VT6450_LOST 0x0014u      /* word: replies the firmware dropped on a full ring */

#define ZPR_VT6450_SLOT_WORDS 72u /* header 2 words, then up to 272 bytes */
#define ZPR_VT6450_DATA_MAX 272u
#define ZPR_VT6450_CMD_SLOTS 16u
#define ZPR_VT6450_RPL_SLOTS 32u
#define ZPR_VT6450_CMD_RING 0x0100u
#define ZPR_VT6450_RPL_RING (ZPR_VT6450_CMD_RING + ZPR_VT6450_CMD_SLOTS * ZPR_VT6450_SLOT_WORDS)

/* Command slot header: word 0 = channel << 16 | command, word 1 = byte count. Reply slot
 * header: word 0 = reply id, word 1 = byte count. */

/* The firmware's ticks: one per microsecond of board time. */
#define ZPR_VT6450_TICK_NS 1000u
/* It asks for the board time (reply 2) this often. */
#define ZPR_VT6450_TIME_REQUEST_NS 100000000u

/* Board interrupts: a ring of 16-bit codes (LIN interrupt number + 1), one per word, that
 * the firmware fills before it raises the board's slave interrupt 0; the driver takes them
 * one by one. Commands 30 and 31 let the firmware raise interrupts or not, 32 raises one
 * (its number + 1 as the first two bytes). */
#define ZPR_VT6450_INT_WRITE 0x0015u /* word: next code slot the firmware fills */
#define ZPR_VT6450_INT_READ 0x0016u  /* word: next code slot the driver takes */
#define ZPR_VT6450_INT_LOST 0x0017u  /* word: codes dropped on a full ring */
#define ZPR_VT6450_INT_SLOTS 32u
#define ZPR_VT6450_INT_RING 0x0020u

/* The driver's own commands. Arm: bytes 0-1 interrupt number + 1, byte 2 the reply id,
 * byte 3 the LIN channel: every reply of that id for that channel raises the interrupt.
 * Disarm: bytes 0-1 interrupt number + 1. Channel information (reply 3) and baud-rate scan
 * (reply 13): byte 0 the LIN channel. */
#define ZPR_VT6450_CMD_ARM 35u
#define ZPR_VT6450_CMD_DISARM 36u
#define ZPR_VT6450_CMD_CHANNEL_INFO 40u
#define ZPR_VT6450_CMD_BAUDSCAN 41u

/* Channel information (reply 3) and baud-rate scan (reply 13): bytes 0-3 the baud rate,
 * 4-7 frames run, 8-11 frames failed, 12 the channel. Schedule information (reply 9), at
 * the end of each pass through a channel's schedule: bytes 0-3 passes, 4-11 the board
 * time, 14 the channel. */

/* Frame replies (reply 4 received, reply 6 error; reply 5 sent, reply 7 send error for
 * frames whose response the board publishes itself): byte 0 channel, 1 frame id, 2 protected
 * id, 3 data length, 4 checksum, 5 error (reply 6: 1 no response, 2 bad checksum, 3 late),
 * 8-15 the frame's board time (two words, low first), 16-23 data. */
#define ZPR_VT6450_ERR_NO_RESPONSE 1u
#define ZPR_VT6450_ERR_CHECKSUM 2u
#define ZPR_VT6450_ERR_LATE 3u

#endif
