/* Virtual links between cores of one board: not part of this library yet. A port is put in
 * virtual mode only by their set-up, so these are reached by nobody; they keep the link
 * driver's forwarding whole. Reads give 0, writes go nowhere. */
#include <string.h>

#include "vtvl.h"

void vVvlWrite32(unsigned port, unsigned channel, uint32_t word, uint32_t value) {
  (void)port, (void)channel, (void)word, (void)value;
}
int32_t i32VvlRead32(unsigned port, unsigned channel, uint32_t word) {
  (void)port, (void)channel, (void)word;
  return 0;
}
void vVvlWrite64(unsigned port, unsigned channel, uint32_t word, double value) {
  (void)port, (void)channel, (void)word, (void)value;
}
double f64VvlRead64(unsigned port, unsigned channel, uint32_t word) {
  (void)port, (void)channel, (void)word;
  return 0.0;
}
void vVvlBlockWrite(unsigned port, unsigned channel, uint32_t word, uint32_t count, const uint32_t *from,
                    uint32_t flags) {
  (void)port, (void)channel, (void)word, (void)count, (void)from, (void)flags;
}
void vVvlBlockRead(unsigned port, unsigned channel, uint32_t word, uint32_t count, uint32_t *to, uint32_t flags) {
  (void)port, (void)channel, (void)word, (void)flags;
  if (to && count) memset(to, 0, (size_t)count * sizeof *to);
}
void vVvlSwitchBuf(unsigned port, unsigned channel, int read_side) { (void)port, (void)channel, (void)read_side; }
int iVvlSwgIsUpdated(unsigned port, unsigned channel) {
  (void)port, (void)channel;
  return 0;
}
void *pvAccessBufferWithOffset(unsigned port, unsigned channel, uint32_t offset, int mode) {
  (void)port, (void)channel, (void)offset, (void)mode;
  return NULL;
}
void vVvlCleanup(void) {}
int iVvlConnectionState(unsigned port) {
  (void)port;
  return 0;
}
