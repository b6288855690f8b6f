// Board client table (see BoardClients.h).
#include "BoardClients.h"

#include <array>
#include <cstdio>
#include <new>

#include "VtHIMAp/VtHIMApi.h"

namespace vthim {
namespace {

using namespace VtNHIM;

constexpr std::uint32_t kCallTimeOutUs = 6000000;
constexpr std::uint32_t kAccessProgram = 3;  // 0x2004003
constexpr std::uint32_t kAttempts = 2;

struct Slot {
  std::uint32_t address = 0;
  std::shared_ptr<BoardClient> client;
  // Zero marks the slot as free; address and client count only while this is above zero.
  std::uint32_t users = 0;
};

// Never destroyed: clients still held at exit are left to the process's end, not destroyed
// after the libraries they use.
std::array<Slot, 100>& table() {
  static auto* slots = new std::array<Slot, 100>;
  return *slots;
}

}  // namespace

int acquireBoardClient(VtCErrorListPool& errors, std::uint32_t address, std::shared_ptr<BoardClient>* client) {
  Slot* free = nullptr;
  for (Slot& s : table()) {
    if (s.users && s.address == address) {
      ++s.users;
      *client = s.client;
      return Success;
    }
    // The first free slot is only remembered: the scan must go on, because a later slot may
    // already serve this address.
    if (!s.users && !free) free = &s;
  }
  if (!free) return TooManyBoards;
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  char text[16];
  if (std::snprintf(text, sizeof text, "%-u.%-u.%-u.%-u", b[0], b[1], b[2], b[3]) <= 0) return ValueTooLong;
  std::shared_ptr<BoardClient> made(new (std::nothrow) BoardClient(errors, text));
  if (!made) return RpcNoMemory;
  auto& rpc = made->rpc;
  if (rpc.setParameter(errors, 6, kCallTimeOutUs) || rpc.setParameter(errors, 1, kAccessProgram) ||
      rpc.setParameter(errors, 2, VtNHIMSRecords::AccessVersion) || rpc.setParameter(errors, 13, kAttempts) ||
      rpc.setParameter(errors, 3, std::uint8_t{1}))
    return RpcConfiguration;
  if (rpc.connect(errors) != 0) return RpcConnection;
  // The slot is filled only after the connection stands; an earlier failure leaves the table
  // unchanged.
  free->address = address;
  free->client = std::move(made);
  free->users = 1;
  *client = free->client;
  return Success;
}

void releaseBoardClient(std::uint32_t address) {
  for (Slot& s : table()) {
    if (s.users && s.address == address) {
      if (--s.users == 0) {
        // Drops the table's reference; a call still running keeps the client until it ends.
        s.client.reset();
        s.address = 0;
      }
      return;
    }
  }
}

}  // namespace vthim
