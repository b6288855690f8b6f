// Event registration record (see EventRegistration.h). Words are in the host's byte order;
// texts stand NUL-terminated in rooms of fixed size, empty when not set.
#include "EventRegistration.h"

#include <cstring>

#include "Filters.h"
#include "ServiceExchange.h"

namespace vthim {
namespace {

struct Writer {
  std::vector<std::uint8_t>& bytes;
  void word(std::size_t at, std::uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }
  void text(std::size_t at, std::size_t room, const std::string& value) {
    std::memcpy(bytes.data() + at, value.data(), std::min(value.size(), room - 1));
  }
};

}  // namespace

std::vector<std::uint8_t> eventRegistration(const FilterData& f, std::uint32_t deviceId,
                                            std::uint32_t deviceHandleValue, const VtHIMSRequester& requester,
                                            std::uint32_t fifoAddress) {
  const std::vector<std::uint32_t>* lists[] = {&f.addresses, &f.list13, &f.list14, &f.list15};
  std::size_t values = 0;
  for (const auto* l : lists) values += l->size();
  std::vector<std::uint8_t> bytes(kRegistrationFixedSize + 4 * values, 0);
  Writer w{bytes};
  w.word(0, kServiceWord);

  // The filter block at 4: kind, applied, the set flags, the values, sub-kind and device.
  constexpr std::size_t block = 4;
  std::size_t at = block;
  w.word(at, f.kind), at += 4;
  w.word(at, f.applied ? 1 : 0), at += 4;
  for (std::uint32_t id : {FpNumber4, FpNumber5, FpAddress, FpNumber7, FpText3, FpAlias, FpNumber8, FpNumber9, FpText1,
                           FpNumber2, FpText16, FpText17, FpSubKind, FpDevice, FpList13, FpList14, FpList15}) {
    const bool set = id == FpAddress ? f.set[FpAddress] || f.set[FpAlias] : f.set[id];
    w.word(at, set ? 1 : 0), at += 4;
  }
  for (std::uint32_t id : {FpNumber4, FpNumber5, FpNumber7, FpNumber8, FpNumber9, FpNumber2})
    w.word(at, f.value[id]), at += 4;
  w.word(at, f.value[FpSubKind]), at += 4;
  w.word(at, f.set[FpDevice] ? deviceHandleValue : 0), at += 4;
  // Words 27 to 34: {count, offset in the list area} of each list.
  std::uint32_t offset = 0;
  for (const auto* l : lists) {
    w.word(at, static_cast<std::uint32_t>(l->size())), at += 4;
    w.word(at, offset), at += 4;
    offset += static_cast<std::uint32_t>(4 * l->size());
  }
  w.text(block + 140, 256, f.text[FpText3]);
  w.text(block + 396, 256, f.text[FpAlias]);
  w.text(block + 652, 256, f.text[FpText1]);
  w.text(block + 908, 16, f.text[FpText16]);
  w.text(block + 924, 32, f.text[FpText17]);

  w.word(960, f.set[FpDevice] && f.value[FpSubKind] == 2 ? deviceId : 0);
  std::memcpy(bytes.data() + 964, &requester, sizeof requester);
  w.word(1012, fifoAddress);
  at = kRegistrationFixedSize;
  for (const auto* l : lists)
    for (std::uint32_t v : *l) w.word(at, v), at += 4;
  return bytes;
}

}  // namespace vthim
