#include <string>

#include "StreamPipe.hpp"

namespace zprds {

int EnginePipe::connect(const char* host, const char* client_name, hlib_connection_type type) {
  std::string h = host ? host : "", c = client_name;
  return client_.connect(host ? h.data() : nullptr, c.data(), type);
}

int EnginePipe::open(int board, unsigned address) {
  int rc = client_.vtzpr_pipe_open(&handle_, board, address);
  open_ = rc == 0;
  return rc;
}

int EnginePipe::waitRoom(unsigned length, unsigned timeout_us) {
  // A board pipe tells when the board takes a message; a FIFO of a network board does not.
  if (!open_ || !handle_.pipe) return MQUEUE_NOT_SUPPORTED;
  return mpipe_wait_room(*handle_.pipe, static_cast<int>(length), timeout_us);
}

int EnginePipe::close() {
  if (!open_) return 0;
  open_ = false;
  return client_.vtzpr_pipe_close(&handle_);
}

}  // namespace zprds
