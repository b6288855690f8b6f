// The replay worker of one started stream: keeps the stream's data pipe filled with one
// frame per sample while it reads the engine's reports from the same pipe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PlugIn.hpp"
#include "StreamPipe.hpp"

namespace zprds {

inline constexpr std::uint32_t kFrameHeaderBytes = 20;
inline constexpr std::uint32_t kErrorFrame = 0xFFFFFFFFu;
inline constexpr int kNothingWaiting = -7001;

class VtCZPRPipe {
 public:
  explicit VtCZPRPipe(std::unique_ptr<StreamPipe> pipe) : pipe_(std::move(pipe)) {}
  ~VtCZPRPipe() { Close(); }

  HRESULT Connect(VtCZPRPlugInBase* source);
  HRESULT OpenPipe();
  HRESULT Replay();
  HRESULT SendErrorFrame(const std::string& text);
  void BuildHeader(std::uint32_t index, std::uint32_t samples, std::uint32_t values, std::uint32_t identifier);
  HRESULT Close();

  std::uint32_t frameSize() const { return frame_size_; }
  bool swap() const { return swap_; }

 private:
  VtCDataStreamInfo& record() { return *source_->record(); }
  std::int32_t state() { return record().state(); }
  void setState(std::int32_t s) { record().setState(s); }
  HRESULT fail(HRESULT code, const std::string& text) { return record().setError(code, text); }
  // A report, if one waits: its code and identifier (byte-reversed with the swap flag).
  int receiveReport(std::int32_t& code, std::uint32_t& identifier);

  std::unique_ptr<StreamPipe> pipe_;
  VtCZPRPlugInBase* source_ = nullptr;
  bool swap_ = false;
  std::vector<unsigned char> frame_;
  std::vector<unsigned char> receive_;
  std::uint32_t frame_size_ = 0;
  bool connected_ = false;
};

// The replay thread's body: connect, replay, close. The exit code is an HRESULT.
HRESULT RunReplay(VtCZPRPlugInBase* source, std::unique_ptr<StreamPipe> pipe);

}  // namespace zprds
