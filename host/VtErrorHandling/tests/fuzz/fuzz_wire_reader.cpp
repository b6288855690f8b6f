// Fuzz driver: records from outside go through the message and error-list readers, and what
// they yield is printed, so hostile texts and descriptors reach the composition code too.
// The first byte chooses the road; the rest is the input.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Composition.h"
#include "ErrorListRecord.h"
#include "VtErrorHandling/VtCMessage.h"
#include "VtErrorHandling/VtCObjectBuffer.h"
#include "VtErrorHandling/VtMessageFormat.h"

namespace {

FILE* gSink = nullptr;

void exercise(VtCMessage& m) {
  m.print(gSink);
  m.print(stdout);
  char buf[64];
  for (unsigned long n = 0; n < 6; ++n) m.getAdditionalParameterAsString(n, buf, sizeof buf);
  (void)vterr::detail::expandText(m, m.getHostErrorString(), m.getErrorString(), true);
  unsigned long size = 0;
  if (unsigned char* raw = m.serialize(size)) {
    VtCMessage again(4, 300, nullptr);
    again.deSerialize(*raw);
    std::free(raw);
  }
}

class Entries : public vterr::detail::ErrorListRecordSink {
 public:
  Entries() {
    for (int i = 0; i < 3; ++i) entries.push_back(std::make_unique<VtCError>(4, 300, nullptr));
  }
  void setOrigin(std::uint32_t, std::uint32_t) override {}
  bool storeEntry(const unsigned char* raw, std::size_t length) override {
    if (used == entries.size()) return false;
    if (entries[used]->deSerialize(raw, length) != 0) {
      entries[used]->reset();
      return false;
    }
    ++used;
    return true;
  }
  void countWriteAccess() override {}
  std::vector<std::unique_ptr<VtCError>> entries;
  std::size_t used = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gSink = std::fopen("/dev/null", "w");
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned mode = data[0] % 4;
  const unsigned char* in = data + 1;
  const std::size_t len = size - 1;
  switch (mode) {
    case 0: {  // raw block, checked against its real length
      VtCMessage m(4, 300, nullptr);
      if (m.deSerialize(in, len) == 0) exercise(m);
      break;
    }
    case 1: {  // bytes written into a buffer: chunks in front of the record
      VtCObjectBuffer b;
      if (len && b.writeBuffer(in, static_cast<unsigned int>(len), 1) < 0) break;
      VtCMessage m(2, 64, nullptr);
      if (m.deSerialize(b) == 0) exercise(m);
      break;
    }
    case 2: {  // error-list record
      Entries list;
      vterr::detail::readErrorListRecord(in, len, list);
      for (std::size_t i = 0; i < list.used; ++i) exercise(*list.entries[i]);
      break;
    }
    default: {  // a reporter's format, then composition with some values
      const std::string format(reinterpret_cast<const char*>(in), len);
      std::string tmpl, list;
      if (!convertFormatString(format.c_str(), tmpl, list)) break;
      VtCMessage m(4, 300, nullptr);
      m.setHostErrorString(tmpl.c_str());
      m.setErrorString(list.c_str());
      m.addAdditionalParameter(-1);
      m.addAdditionalParameter(1e300);
      m.addAdditionalParameter(format.c_str());
      exercise(m);
      break;
    }
  }
  return 0;
}
