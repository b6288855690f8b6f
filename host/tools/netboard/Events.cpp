// The board's event source: events go as messages of the socket FIFO to the host's local
// service (--events ADDRESS:PORT), one connection per batch, so that the service, which
// takes one board at a time, serves every board in turn. Without --events nothing is sent.
//
// Lines on standard input send test batches:
//   events N CODE   N events of CODE: field 1 = 0x11, field 2 = the index (0..N-1),
//                   field 3 = 0x33, time stamp 0x1122334455 + index, integer parameter
//                   index, text "board ID"
//   big N           one event of more than N bytes (code 0x11E00B16)
//   raw HEX         one message of the bytes given in hex
//   fifo-send ADDRESS PORT TEXT   see Fifo.cpp
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

#include "Board.h"
#include "VtHIMAp/VtHIMEvents.h"
#include "VtOncRpc/VtHIMNLFifo.h"

namespace {

std::string gTarget;  // dotted address
std::uint16_t gPort = 0;
std::uint32_t gBoardId = 0;
std::uint32_t gSequence = 0;
std::mutex gSendLock;

using Message = std::vector<std::uint8_t>;

void sendAll(const std::vector<Message>& messages) {
  if (gTarget.empty() || messages.empty()) return;
  std::lock_guard hold(gSendLock);
  VtCErrorListPool errors(1, 8, 4, 300, 0);
  void* fifo = nullptr;
  const std::uint32_t address = (VtNHIMNLFifo::KindSocketFifo << 24) | htons(gPort);
  const std::uint32_t one = 1;
  if (VtHIMNL_createFiFoClientHandle(errors, gTarget.c_str(), 0, address, &fifo) != 0) return;
  if (VtHIMNL_setFiFoParameter(errors, 0, fifo, VtNHIMNLFifo::PayloadOnly, &one, 4) == 0 &&
      VtHIMNL_applyFifoConfiguration(errors, 0, fifo) == 0) {
    for (const Message& m : messages) {
      std::uint32_t sent = 0;
      std::int32_t r = VtNHIMNLFifo::Incomplete;
      for (int tries = 0; tries < 500 && r == VtNHIMNLFifo::Incomplete; ++tries) {
        r = VtHIMNL_sendToFiFo(errors, 0, fifo, m.data(), static_cast<std::uint32_t>(m.size()), &sent);
        if (r == VtNHIMNLFifo::Incomplete) ::usleep(10000);
      }
      if (r < 0) {
        netboard::writeLog("event send failed " + std::to_string(r));
        break;
      }
    }
  }
  VtHIMNL_deleteFiFoClientHandle(errors, 0, fifo);
}

Message eventMessage(std::uint32_t code, std::uint32_t field1, std::uint32_t field2, std::uint32_t field3,
                     std::uint64_t stamp, const std::vector<long>& numbers, const std::vector<std::string>& texts) {
  VtCCnHIMEvent e(10, 13 * 257, nullptr);
  e.setErrorCode(code);
  e.field1 = field1;
  e.field2 = field2;
  e.field3 = field3;
  e.sequence = ++gSequence;
  e.setTimeStamp(stamp);
  for (long n : numbers) e.addAdditionalParameter(n);
  for (const std::string& t : texts) e.addAdditionalParameter(t.c_str());
  unsigned long size = 0;
  unsigned char* bytes = e.serialize(size);
  Message m(bytes, bytes + (bytes ? size : 0));
  std::free(bytes);
  return m;
}

void command(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "events") {
    unsigned long count = 0;
    std::string code;
    in >> count >> code;
    std::vector<Message> batch;
    for (unsigned long i = 0; i < count; ++i)
      batch.push_back(eventMessage(static_cast<std::uint32_t>(std::stoul(code, nullptr, 0)), 0x11,
                                   static_cast<std::uint32_t>(i), 0x33, 0x1122334455ull + i, {static_cast<long>(i)},
                                   {"board " + std::to_string(gBoardId)}));
    sendAll(batch);
  } else if (verb == "big") {
    // A well-formed event of code 0x11E00B16, its text long enough for the size asked.
    std::size_t size = 0;
    in >> size;
    VtCCnHIMEvent e(2, static_cast<unsigned long>(size + 1024), nullptr);
    e.setErrorCode(0x11E00B16);
    e.addAdditionalParameter(std::string(size, 'x').c_str());
    unsigned long length = 0;
    unsigned char* bytes = e.serialize(length);
    sendAll({Message(bytes, bytes + (bytes ? length : 0))});
    std::free(bytes);
  } else if (verb == "fifo-send") {
    std::string host, text;
    unsigned port = 0;
    in >> host >> port >> text;
    netboard::fifoSend(host, static_cast<std::uint16_t>(port), text);
  } else if (verb == "raw") {
    std::string hex;
    in >> hex;
    Message m;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      m.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    sendAll({m});
  }
  netboard::writeLog("done " + line);
}

}  // namespace

void netboard::configureEvents(const std::string& target, std::uint32_t boardId) {
  gBoardId = boardId;
  const auto colon = target.find(':');
  if (colon == std::string::npos) return;
  gTarget = target.substr(0, colon);
  gPort = static_cast<std::uint16_t>(std::stoul(target.substr(colon + 1)));
}

void netboard::sendEvent(std::uint32_t code, std::uint32_t application) {
  sendAll({eventMessage(code, 0x11, application, 0x33, 0, {static_cast<long>(application)},
                        {"board " + std::to_string(gBoardId)})});
}

void netboard::serveCommands() {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(0, &c, 1);
    if (n <= 0) return;  // closed: the board ends
    if (c != '\n') {
      line += c;
      continue;
    }
    command(line);
    line.clear();
  }
}
