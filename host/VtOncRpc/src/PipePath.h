// Where a named pipe lives: "\\.\pipe\<name>" becomes a SEQPACKET socket in a directory
// of the user's own (mode 0700), so that no other user can reach the pipe.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>

namespace vtrpc {

// The pipe directory: "$ZPR_RUNTIME_DIR/pipe.<uid>", else
// "$XDG_RUNTIME_DIR/zephrun-pipe", else "/tmp/zephrun-pipe.<uid>".
std::string pipeDirectory();

// The socket address of pipe name, or nothing when "\\.\pipe\<name>" exceeds 255
// characters or the directory cannot be made safe. Names compare as the original
// platform compares them, without regard to ASCII case; names that are not plain file
// names are hashed.
std::optional<sockaddr_un> pipeAddress(const char* name);

}  // namespace vtrpc
