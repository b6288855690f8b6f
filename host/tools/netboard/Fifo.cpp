// A FIFO peer on the board for the host's FIFO forwards: an echo server (--fifo-echo PORT,
// on all addresses, payload counting) that answers every message with "echo:" and the
// message, and the client of the test command
//   fifo-send ADDRESS PORT TEXT
// which connects to a host's FIFO server, sends TEXT and writes the answer to the log as
// "fifo reply TEXT" (or "fifo failed N").
#include <arpa/inet.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "Board.h"
#include "VtOncRpc/VtHIMNLFifo.h"
#include "VtOncRpc/VtSocketFifo.h"

namespace {

constexpr std::uint32_t kWaitUs = 20000000;

void echo(std::uint16_t port) {
  VtCErrorListPool pool(3, 20, 4, 300, 0);
  VtSocketFifoSHandle* server = nullptr;
  VtSocketFifoCreateServer(pool, &server);
  const std::uint32_t manual = VtNSocketFifo::FlagManual, payloadOnly = VtNSocketFifo::FlagCountPayload;
  const std::uint32_t everywhere = 0, listen = port;
  VtSocketFifoSetParameter(pool, server, VtNSocketFifo::ManualConnection, &manual, 4);
  VtSocketFifoSetParameter(pool, server, VtNSocketFifo::LengthAccounting, &payloadOnly, 4);
  VtSocketFifoSetParameter(pool, server, VtNSocketFifo::BindAddress, &everywhere, 4);
  VtSocketFifoSetParameter(pool, server, VtNSocketFifo::ListenPort, &listen, 4);
  if (VtSocketFifoApplyFifoConfiguration(pool, server) != 0) {
    netboard::writeLog("fifo echo cannot listen");
    return;
  }
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    if (VtSocketFifoAcceptConnection(pool, server, nullptr) != 0) continue;
    for (;;) {
      std::uint32_t received = 0, sent = 0;
      if (VtSocketFifoRecvTimeOut(pool, server, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &received,
                                  0xFFFFFFFFu) < 0)
        break;
      std::string answer = "echo:" + std::string(buffer.begin(), buffer.begin() + received);
      if (VtSocketFifoSend(pool, server, reinterpret_cast<const std::uint8_t*>(answer.data()),
                           static_cast<std::uint32_t>(answer.size()), &sent) < 0)
        break;
    }
    VtSocketFifoClearConnection(pool, server, nullptr);
    pool.reset();
  }
}

}  // namespace

void netboard::startFifoEcho(std::uint16_t port) {
  if (port) std::thread(echo, port).detach();
}

void netboard::fifoSend(const std::string& host, std::uint16_t port, const std::string& text) {
  VtCErrorListPool errors(1, 8, 4, 300, 0);
  void* fifo = nullptr;
  const std::uint32_t address = (VtNHIMNLFifo::KindSocketFifo << 24) | htons(port), one = 1;
  std::int32_t r = VtHIMNL_createFiFoClientHandle(errors, host.c_str(), 0, address, &fifo);
  if (r == 0) r = VtHIMNL_setFiFoParameter(errors, 0, fifo, VtNHIMNLFifo::PayloadOnly, &one, 4);
  if (r == 0) r = VtHIMNL_applyFifoConfiguration(errors, 0, fifo);
  std::uint32_t sent = 0, received = 0;
  for (int tries = 0; r == 0 || r == VtNHIMNLFifo::Incomplete; ++tries) {
    r = VtHIMNL_sendToFiFo(errors, 0, fifo, reinterpret_cast<const std::uint8_t*>(text.data()),
                           static_cast<std::uint32_t>(text.size()), &sent);
    if (r >= 0 || tries > 500) break;
    ::usleep(10000);
  }
  std::vector<std::uint8_t> answer(4096);
  if (r >= 0)
    r = VtHIMNL_recvFromFiFoTimeout(errors, 0, fifo, answer.data(), static_cast<std::uint32_t>(answer.size()),
                                    &received, kWaitUs);
  if (r >= 0) writeLog("fifo reply " + std::string(answer.begin(), answer.begin() + received));
  else writeLog("fifo failed " + std::to_string(r));
  if (fifo) VtHIMNL_deleteFiFoClientHandle(errors, 0, fifo);
}
