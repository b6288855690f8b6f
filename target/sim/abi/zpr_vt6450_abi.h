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

/* Frame replies (reply 4 received, reply 6 error): byte 0 channel, 1 frame id, 2 protected
 * id, 3 data length, 4 checksum, 5 error (reply 6: 1 no response, 2 bad checksum, 3 late),
 * 8-15 the frame's board time (two words, low first), 16-23 data. */
#define ZPR_VT6450_ERR_NO_RESPONSE 1u
#define ZPR_VT6450_ERR_CHECKSUM 2u
#define ZPR_VT6450_ERR_LATE 3u

#endif
