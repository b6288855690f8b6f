// The portmapper's indirect call (PMAPPROC_CALLIT) as the many-target calls send it and
// read the answers: request datagrams and reply decoding, fields of 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Internal.h"
#include "zpr/unique_fd.hpp"

namespace vtrpc {

constexpr size_t kCallItRequestMax = 1400;
constexpr size_t kCallItReplyMax = 8800;

struct CallItRequest {
  std::uint32_t xid;
  rpcprog_t program;
  rpcvers_t version;
  rpcproc_t procedure;
  xdrproc_t xargs;
  void* args;
  AUTH* auth;  // credentials and verifier of the call
};

// The encoded request in buffer, or 0 when it does not encode into size bytes.
size_t encodeCallIt(const CallItRequest& request, char* buffer, size_t size);

// True when the datagram is an accepted, successful reply to xid whose results xresults
// decoded into results; port is then the target program's port. Whatever was decoded
// must be released with xdr_free(xresults, results) in either case.
bool decodeCallItAnswer(const char* data, size_t length, std::uint32_t xid, xdrproc_t xresults, void* results,
                        std::uint32_t& port);

// AUTH_UNIX credentials of the host for one call, destroyed with the holder.
class HostCredentials {
 public:
  HostCredentials() : auth_(authunix_create_default()) {}
  ~HostCredentials() {
    if (auth_) auth_destroy(auth_);
  }
  HostCredentials(const HostCredentials&) = delete;
  HostCredentials& operator=(const HostCredentials&) = delete;
  AUTH* get() const { return auth_; }

 private:
  AUTH* auth_;
};

}  // namespace vtrpc
