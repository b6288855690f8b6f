// The engine host API calls of one replay thread: its own client and the stream's data
// pipe. The replay talks to this seam so that tests can play the engine's side.
#pragma once

#include <VTZephrunAP/VtZPRRPCClient.hpp>

namespace zprds {

class StreamPipe {
 public:
  virtual ~StreamPipe() = default;
  virtual int connect(const char* host, const char* client_name, hlib_connection_type type) = 0;
  virtual int disconnect() = 0;
  virtual int open(int board, unsigned address) = 0;
  virtual bool isOpen() const = 0;
  virtual int swapNeeded() = 0;
  // Length of one message, -7001 when none waits, another negative code on failure.
  virtual int receive(unsigned char* buffer, unsigned size) = 0;
  virtual int send(unsigned char* data, unsigned length) = 0;
  // Parts written as whole messages, -7001 when none fitted.
  virtual int sendv(mqueue_message_t* parts, unsigned long count) = 0;
  // Until the pipe has room for a message of `length` bytes, at most timeout_us: 0, -7001
  // when it has none yet, -7005 when the pipe cannot tell (the caller then paces itself).
  virtual int waitRoom(unsigned length, unsigned timeout_us) {
    (void)length;
    (void)timeout_us;
    return MQUEUE_NOT_SUPPORTED;
  }
  virtual int close() = 0;
};

// The real one, over a VtZPRRPCClient of the thread's own.
class EnginePipe : public StreamPipe {
 public:
  int connect(const char* host, const char* client_name, hlib_connection_type type) override;
  int disconnect() override { return client_.disconnect(); }
  int open(int board, unsigned address) override;
  bool isOpen() const override { return open_; }
  int swapNeeded() override { return client_.vtzpr_vtrpc_swap_endian_needed(&handle_); }
  int receive(unsigned char* buffer, unsigned size) override {
    return client_.vtzpr_pipe_receive(&handle_, buffer, size);
  }
  int send(unsigned char* data, unsigned length) override { return client_.vtzpr_pipe_send(&handle_, data, length); }
  int sendv(mqueue_message_t* parts, unsigned long count) override {
    return client_.vtzpr_pipe_sendv(&handle_, parts, count);
  }
  int waitRoom(unsigned length, unsigned timeout_us) override;
  int close() override;

 private:
  VtZPRRPCClient client_;
  vtzpr_handle handle_{};
  bool open_ = false;
};

}  // namespace zprds
