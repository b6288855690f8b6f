// Fuzz driver: bytes as an event FIFO delivers them go through the event reader; what it
// yields is serialized and read back, which must give the same fields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "VtHIMAp/VtHIMEvents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto event = VtCCnHIMEvent::fromBytes(data, size);
  if (!event) return 0;
  unsigned long length = 0;
  unsigned char* raw = event->serialize(length);
  if (!raw) return 0;
  auto again = VtCCnHIMEvent::fromBytes(raw, length);
  if (!again || again->field1 != event->field1 || again->field2 != event->field2 || again->field3 != event->field3 ||
      again->sequence != event->sequence || again->getErrorCode() != event->getErrorCode())
    std::abort();
  std::free(raw);
  return 0;
}
