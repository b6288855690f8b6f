// RPC client and server classes of VtHIMBase30. Every board-side ONC program the host
// reaches goes through a class derived from VtCRpcClient: bound to a device handle of the
// host interface manager (whose parameter 6 gives the board's address), it connects on
// demand, serialises the calls of one instance, refreshes the board's alive counter after
// every good call and reports failures into the caller's error list.
//
// Connecting makes at most five attempts within 45 s; the bound covers the portmapper
// lookup of each attempt as well.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtHIMAp/VtHIMSRecords.h"
#include "VtOncRpc/VtOncRpc.h"

#define VTHIMBASE_API __attribute__((visibility("default")))

#define VTHIM_RPC_VARIANT_AP 0
#define VTHIM_RPC_API VTHIMBASE_API
#include "VtHIMAp/detail/RpcClasses.inc"
#include "VtHIMAp/detail/ProgClients.inc"
#undef VTHIM_RPC_API
#undef VTHIM_RPC_VARIANT_AP

// A server of one program on UDP and TCP (any free ports, registered with the portmapper)
// or on a named pipe. The service state is for derived servers to keep.
class VTHIMBASE_API VtCRpcServer {
 public:
  enum State : std::uint32_t { _IDLE = 0, _SERVED = 1, _SERVING = 2 };

  explicit VtCRpcServer(VtCErrorListPool& errors);
  VtCRpcServer(const VtCRpcServer&) = delete;
  VtCRpcServer& operator=(const VtCRpcServer&) = delete;
  virtual ~VtCRpcServer();

  // 3 tcp, 4 udp, 5 pipe (0 or 1), 8 run mode (stored only).
  int setParameter(VtCErrorListPool& errors, std::uint32_t id, std::uint8_t value);
  // 9 pipe name.
  int setParameter(VtCErrorListPool& errors, std::uint32_t id, const char* value);
  int getParameter(VtCErrorListPool& errors, std::uint32_t id, std::uint8_t* value);

  int registerInterface(VtCErrorListPool& errors, std::uint32_t program, std::uint32_t version,
                        void (*dispatch)(svc_req*, SVCXPRT*));
  int unregisterInterface(VtCErrorListPool& errors, std::uint32_t program, std::uint32_t version);
  [[noreturn]] void run(VtCErrorListPool& errors);

 protected:
  void SetSvcState(State state);
  State svcState();

 private:
  int connect(VtCErrorListPool& errors);
  int registerSvc(VtCErrorListPool& errors, std::uint32_t program, std::uint32_t version,
                  void (*dispatch)(svc_req*, SVCXPRT*));

  VtCErrorListPool& errors_;
  std::mutex serverMutex_;
  State state_ = _IDLE;
  std::string pipeName_;
  std::uint8_t tcp_ = 1, udp_ = 1, pipe_ = 0;
  std::uint8_t runMode_ = 0;
  SVCXPRT* udpTransport_ = nullptr;
  SVCXPRT* tcpTransport_ = nullptr;
  SVCXPRT* pipeTransport_ = nullptr;
};
