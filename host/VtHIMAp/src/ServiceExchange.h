// Request and reply with the local device-access service over the TCP message FIFO: a
// 16-byte header {command, payload length, 0, 0} and the payload, each one FIFO message,
// both ways. A new connection is made for every exchange.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

class VtCErrorListPool;

namespace vthim {

enum ServiceCommand : std::uint32_t {
  CmdVersion = 1,
  CmdRegisterEvents = 5,
  CmdDeregisterEvents = 6,
  CmdCreateDevice = 7,
  CmdDeleteDevice = 8,
  CmdGetParameter = 9,
  CmdSetParameter = 10,
};

// The first word of requests and of the replies whose error list is merged.
inline constexpr std::uint32_t kServiceWord = 272;

// Where the service's endpoint number stands.
inline constexpr const char* kServiceKey = "SOFTWARE\\Vantor\\VtDevAccSvc\\FeatureManagers\\VtHIMSP";
inline constexpr const char* kServiceValue = "ServerId";

// How long an exchange waits for the reply before it gives MalformedReply: the environment
// variable ZPR_HIM_SERVICE_WAIT_MS in milliseconds, default 10 s.
std::uint32_t serviceReplyWaitMs();

// Result of the Part's table; on Success *reply holds the reply payload.
int serviceExchange(VtCErrorListPool& errors, std::uint32_t command, const void* payload, std::uint32_t length,
                    std::vector<std::uint8_t>* reply);

// Reply of commands 5 to 10: {272, result, ...}; reads the result (MalformedReply when the
// payload is shorter than two words) and merges the error list that stands at errorOffset
// (length word, then the list) when the first word is 272.
int serviceResult(VtCErrorListPool& errors, const std::vector<std::uint8_t>& reply, std::size_t errorOffset);

}  // namespace vthim
