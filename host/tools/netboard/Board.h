// What the parts of zprnetboard share: its knobs, its log and the error-list record its
// replies carry.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtHIMAp/VtHIMSRecords.h"

namespace netboard {

bool knob(const char* name);
// The value of a knob "name:value", or fallback when it is not set.
std::string knobValue(const char* name, const std::string& fallback);
void writeLog(const std::string& line);

// The board's errors travel in the error-list record of the host's library.
struct ErrorBytes {
  explicit ErrorBytes(std::uint32_t code) {
    if (!code) return;
    VtCErrorListPool pool(1, 4, 4, 300, 0);
    pool.setError(code, __LINE__, "zprnetboard");
    unsigned long size = 0;
    raw = pool.serialize(size);
    bytes = {static_cast<std::uint32_t>(raw ? size : 0), raw};
  }
  ~ErrorBytes() { std::free(raw); }
  ErrorBytes(const ErrorBytes&) = delete;
  ErrorBytes& operator=(const ErrorBytes&) = delete;
  unsigned char* raw = nullptr;
  VtHIMSBytes bytes{0, nullptr};
};

// The event source (Events.cpp): --events ADDRESS:PORT of the host's local service.
void configureEvents(const std::string& target, std::uint32_t boardId);
// One event about the board's application (0x11E00002 loaded, 0x11E00005 stopped,
// 0x11E00006 reset).
void sendEvent(std::uint32_t code, std::uint32_t application);
// Reads test commands from standard input until it closes.
void serveCommands();

// The board's FIFO peer (Fifo.cpp): an echo server on the port (0: none) and the client of
// the test command fifo-send.
void startFifoEcho(std::uint16_t port);
void fifoSend(const std::string& host, std::uint16_t port, const std::string& text);

// Network settings (NetConfig.cpp): procedures 3 to 6 of 0x2004002. configureNetwork
// learns the board's own address; serveConfiguration decodes a request from `in` and, when
// it names this board, encodes the reply into *reply (false: no answer).
void configureNetwork(const std::string& mac);
bool serveConfiguration(std::uint32_t version, std::uint32_t procedure, XDR* in, std::vector<char>* reply);
// Around sending an answer of serveConfiguration: the knobs that order two boards' answers.
void beforeConfigurationAnswer();
void afterConfigurationAnswer();
// Whether key is the key of the access level's holder.
bool holdsLevel(std::uint32_t key);

// The system manager 0x2004006 version 2 on the board's TCP transport.
bool registerSystemManager(SVCXPRT* tcp);
void unregisterSystemManager();
// An application that runs from the start (the simulated board's image).
void addRunningApplication();
// Where the system manager stored the file the host copied under the name given, as a
// path below the file server's root ("" when it stored none).
std::string storedFile(const std::string& given);

// The engine's program 0x2004015 version 1 on the board's TCP transport (Engine.cpp);
// HostCalls names the FIFO port given (0: none).
bool registerEngine(SVCXPRT* tcp, std::uint16_t hostCallsPort);
void unregisterEngine();

// The same program mapped onto the engine of the simulated board named (BusEngine.cpp): the
// files it names are below files, its FIFO ports begin at firstPort. With an image, the
// board is a process of zprnetboard's own, which a reset restarts (resetEngineBoard) and
// stopEngineBoard ends.
bool registerBusEngine(SVCXPRT* tcp, const std::string& board, const std::string& files, std::uint16_t firstPort,
                       const std::string& image);
void resetEngineBoard();
void stopEngineBoard();
// The board image's application: with an image of its own, stopping it ends the board
// process (engine calls fail until it runs again) and starting it runs a new one, which
// applicationBoardStart reports: 1 while it starts, 0 once its engine is up, -1 when not.
bool ownsEngineBoard();
void stopApplicationBoard();
void startApplicationBoard();
int applicationBoardStart();

// The board's PTP version 1 master (Ptp.cpp), sending to the host's slave at host ("": none).
void startPtpMaster(const std::string& host);

}  // namespace netboard
