// VtCRpcServer: transports on any free UDP and TCP port or on a named pipe, and the
// program's registration on each.
#include <unistd.h>

#include "VtHIMBase/VtCRpcClient.h"

namespace {
// Codes recorded in the caller's pool: the first for an identifier the called overload does not
// accept, the second for a flag value above 1, the third when a transport refuses the program.
enum : std::uint32_t {
  ErrUnknownParameter = 0x12101000,
  ErrBadValue = 0x12101001,
  ErrCannotRegister = 0x12101002,
};
enum : std::uint32_t { ParTcp = 3, ParUdp = 4, ParPipe = 5, ParRunMode = 8, ParPipeName = 9 };

// Low program numbers are moved up by 0x2004000, so 6 becomes 0x2004006, while 0x2000000 and above
// stay as given. Registering and unregistering must both go through here, or the numbers would not
// match.
std::uint32_t adjustProgram(std::uint32_t value) { return value <= 0x1FFFFFF ? value + 0x2004000 : value; }
}  // namespace

// The socket layer has to be started before the first RPC operation; the destructor gives this
// reference back.
VtCRpcServer::VtCRpcServer(VtCErrorListPool& errors) : errors_(errors) { rpc_nt_init(); }

VtCRpcServer::~VtCRpcServer() { rpc_nt_exit(); }

int VtCRpcServer::setParameter(VtCErrorListPool& errors, std::uint32_t id, std::uint8_t value) {
  static const char* const origin = "VtCRpcServer::setParameter";
  // Handled ahead of the range check, so the run mode takes any 8-bit value, not just 0 and 1.
  if (id == ParRunMode) {
    runMode_ = value;
    return 0;
  }
  if (id != ParTcp && id != ParUdp && id != ParPipe) {
    errors.setError(ErrUnknownParameter, __LINE__, origin, "%d", id);
    return -1;
  }
  if (value > 1) {
    errors.setError(ErrBadValue, __LINE__, origin, "%d%d", value, id);
    return -1;
  }
  std::uint8_t& flag = id == ParTcp ? tcp_ : id == ParUdp ? udp_ : pipe_;
  // Setting one flag clears all three first, so this must precede the assignment through the
  // reference. Writing 0 clears just the named flag, which can leave no transport chosen; connect
  // then returns -1.
  if (value == 1) tcp_ = udp_ = pipe_ = 0;
  flag = value;
  return 0;
}

int VtCRpcServer::setParameter(VtCErrorListPool& errors, std::uint32_t id, const char* value) {
  if (id != ParPipeName) {
    errors.setError(ErrUnknownParameter, __LINE__, "VtCRpcServer::setParameter", "%d", id);
    return -1;
  }
  if (!value) return -1;
  pipeName_ = value;
  return 0;
}

int VtCRpcServer::getParameter(VtCErrorListPool& errors, std::uint32_t id, std::uint8_t* value) {
  if (!value) return -1;
  switch (id) {
    case ParTcp: *value = tcp_; return 0;
    case ParUdp: *value = udp_; return 0;
    case ParPipe: *value = pipe_; return 0;
    case ParRunMode: *value = runMode_; return 0;
  }
  errors.setError(ErrUnknownParameter, __LINE__, "VtCRpcServer::getParameter", "%d", id);
  return -1;
}

int VtCRpcServer::connect(VtCErrorListPool&) {
  // Either flag opens both the UDP and the TCP transport. Existing ones are kept, so registering a
  // second interface reuses them.
  if (tcp_ || udp_) {
    if (!udpTransport_) udpTransport_ = svcudp_create(RPC_ANYSOCK);
    if (!tcpTransport_) tcpTransport_ = svctcp_create(RPC_ANYSOCK, 0, 0);
    return udpTransport_ && tcpTransport_ ? 0 : -1;
  }
  if (pipe_) {
    if (pipeName_.empty()) return -1;
    // Blocks until a client has connected, and so does the registerInterface call that led here.
    if (!pipeTransport_) pipeTransport_ = svcpipe_create(pipeName_.c_str());
    return pipeTransport_ ? 0 : -1;
  }
  return -1;
}

int VtCRpcServer::registerSvc(VtCErrorListPool& errors, std::uint32_t program, std::uint32_t version,
                              void (*dispatch)(svc_req*, SVCXPRT*)) {
  // Drops a portmapper entry left by an earlier server, since svc_register fails for a socket
  // transport while the program is still mapped to another port.
  pmap_unset(program, version);
  const struct {
    SVCXPRT* transport;
    int protocol;
    const char* name;
  } transports[] = {
      {udpTransport_, IPPROTO_UDP, "UDP"}, {tcpTransport_, IPPROTO_TCP, "TCP"}, {pipeTransport_, 0, "Pipe"}};
  for (const auto& t : transports) {
    if (!t.transport) continue;
    if (!svc_register(t.transport, program, version, dispatch, t.protocol)) {
      errors.setError(ErrCannotRegister, __LINE__, "VtCRpcServer::registerSvc", "%s%08X%08X", t.name, program, version);
      return -1;
    }
  }
  return 0;
}

int VtCRpcServer::registerInterface(VtCErrorListPool& errors, std::uint32_t program, std::uint32_t version,
                                    void (*dispatch)(svc_req*, SVCXPRT*)) {
  if (connect(errors) != 0) return -1;
  return registerSvc(errors, adjustProgram(program), version, dispatch);
}

int VtCRpcServer::unregisterInterface(VtCErrorListPool&, std::uint32_t program, std::uint32_t version) {
  svc_unregister(adjustProgram(program), version);
  return 0;
}

void VtCRpcServer::run(VtCErrorListPool&) {
  if (pipe_) {
    // svc_run refuses a pipe transport; mask 1 stands for its socket number 0.
    for (;;) svc_getreq(1);
  }
  svc_run();
  // Keeps the thread here even when svc_run returns, so run never comes back to its caller.
  for (;;) pause();
}

void VtCRpcServer::SetSvcState(State state) {
  std::lock_guard lock(serverMutex_);
  state_ = state;
}

VtCRpcServer::State VtCRpcServer::svcState() {
  std::lock_guard lock(serverMutex_);
  return state_;
}
