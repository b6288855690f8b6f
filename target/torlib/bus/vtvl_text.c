/* The text form of a link endpoint that every link message prints, for the link drivers of
 * every board. */
#include <stdio.h>

#include "vtvl.h"

static const char *cpu_text(char *buf, int cpu) {
  if (cpu == -1) return "NONE";
  if (cpu == 0x7F00) return "EXT";
  if (cpu == 0x7F01) return "EXT_OPT";
  snprintf(buf, 12, "%d", cpu);
  return buf;
}

static const char *port_text(char *buf, int port) {
  if (port == -1) return "NONE";
  if (port == 0x7E00) return "ANY";
  if (port == 127) return "NOT_CONNECTED";
  snprintf(buf, 12, "%d", port);
  return buf;
}

char *vtvl_cpu_str(char *buffer, int cpu, int port) {
  char c[12], p[12];
  snprintf(buffer, 35, "CPU_%s-VL_%s", cpu_text(c, cpu), port_text(p, port));
  return buffer;
}
