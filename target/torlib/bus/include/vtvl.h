/* Board-to-board links as the rest of the library sees them: the port table and the
 * processor identity of a multiprocessor application. On a single board every port is
 * unused and the application has one processor. */
#ifndef ZPR_VTVL_H
#define ZPR_VTVL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VTVL_PORT_NONE = 0, VTVL_PORT_PHYSICAL = 1, VTVL_PORT_VIRTUAL = 2 };
#define VTVL_NO_WINDOW 0x7F7F6161u

struct vtvl_port {
  uint32_t window;   /* board address of the port's window */
  uint32_t mode;
};
extern struct vtvl_port atVlPort[4];

extern int torlib_num_cpus;
extern int torlib_cpu_id;

#ifdef __cplusplus
}
#endif
#endif
