#include "ZprPipe.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "StringTable.hpp"
#include "Trace.hpp"

namespace zprds {

using namespace zpr::com;

namespace {
std::uint32_t bswap(std::uint32_t v) { return __builtin_bswap32(v); }

void putWord(unsigned char* at, std::uint32_t v, bool swap) {
  if (swap) v = bswap(v);
  std::memcpy(at, &v, 4);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

constexpr unsigned kRoomWaitUs = 1000;
}  // namespace

HRESULT VtCZPRPipe::Connect(VtCZPRPlugInBase* source) {
  source_ = source;
  VtCDataStreamInfo& r = record();
  std::string host;
  if (r.connection_type == HLIB_QLNET) {
    const auto a = static_cast<std::uint32_t>(r.board);
    const auto* b = reinterpret_cast<const unsigned char*>(&a);  // network byte order
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    host = text;
  }
  int rc = pipe_->connect(host.empty() ? nullptr : host.c_str(), "ZPRDataStreaming",
                          static_cast<hlib_connection_type>(r.connection_type));
  if (rc != 0) {
    source_->connected = 0;
    return fail(E_POINTER, formatText(131, rc));
  }
  connected_ = true;
  HRESULT hr = OpenPipe();
  swap_ = pipe_->isOpen() && pipe_->swapNeeded() != 0;
  if (SUCCEEDED(hr)) {
    // Frames carry values of the validated data type only; a type without a size is refused.
    const std::uint32_t element = GetElementSize(source_->GetDataType());
    const std::uint64_t size = std::uint64_t{element} * source_->GetValuesPerSample() + kFrameHeaderBytes;
    if (element == 0 || size > 0xFFFFFFFFu) {
      hr = E_FAIL;
    } else {
      frame_size_ = static_cast<std::uint32_t>(size);
      try {
        frame_.assign(frame_size_, 0);
        receive_.assign(128, 0);
      } catch (const std::bad_alloc&) {
        frame_.clear();
        receive_.clear();
        hr = E_FAIL;
      }
    }
  }
  source_->connected = 1;
  return hr;
}

HRESULT VtCZPRPipe::OpenPipe() {
  VtCDataStreamInfo& r = record();
  HRESULT hr = S_OK;
  if (r.pipe_address == 0) hr = fail(DISP_E_EXCEPTION, formatText(112));
  int rc = pipe_->open(r.board, r.pipe_address);
  if (rc != 0) hr = fail(DISP_E_EXCEPTION, formatText(113, rc));
  return hr;
}

void VtCZPRPipe::BuildHeader(std::uint32_t i, std::uint32_t n, std::uint32_t v, std::uint32_t identifier) {
  std::uint32_t position = (i == 0 && n != 1) ? 2 : n == 1 ? 4 : i == n - 1 ? 3 : 1;
  const std::uint32_t words[5] = {position, i, v * GetElementSize(source_->GetDataType()), 1, identifier};
  for (int k = 0; k < 5; ++k) putWord(frame_.data() + 4 * k, words[k], swap_);
}

HRESULT VtCZPRPipe::SendErrorFrame(const std::string& text) {
  trace("SendErrorFrame() called. data stream: '%s', State: '%d'.", record().name.c_str(), state());
  if (text.empty() || state() == kFailed) return E_FAIL;
  std::vector<unsigned char> frame(kFrameHeaderBytes + text.size() + 1, 0);
  putWord(frame.data(), kErrorFrame, swap_);
  putWord(frame.data() + 4, 0, swap_);
  putWord(frame.data() + 8, static_cast<std::uint32_t>(text.size()), swap_);
  std::memcpy(frame.data() + kFrameHeaderBytes, text.c_str(), text.size() + 1);
  int rc = pipe_->send(frame.data(), static_cast<unsigned>(frame.size()));
  if (rc >= 0 || rc == kNothingWaiting) return S_OK;
  trace("Error frame could not be send. Error code: %d\n", rc);
  setState(kFailed);
  return E_FAIL;
}

int VtCZPRPipe::receiveReport(std::int32_t& code, std::uint32_t& identifier) {
  std::memset(receive_.data(), 0, receive_.size());
  int rc = pipe_->receive(receive_.data(), static_cast<unsigned>(receive_.size()));
  if (rc < 8) return rc < 0 ? rc : 0;  // a message too short for a report is none
  std::uint32_t w[2];
  std::memcpy(w, receive_.data(), 8);
  if (swap_) w[0] = bswap(w[0]), w[1] = bswap(w[1]);
  code = static_cast<std::int32_t>(w[0]);
  identifier = w[1];
  return rc;
}

HRESULT VtCZPRPipe::Replay() {
  VtCDataStreamInfo& r = record();
  const char* name = r.name.c_str();
  HRESULT hr = S_OK;
  std::uint32_t N = 0, V = 0, R = 0;
  std::vector<std::vector<unsigned char>> ring;
  std::vector<mqueue_message_t> parts;
  bool ready = false;

  if (frame_.empty() || receive_.empty()) {
    hr = fail(E_FAIL, formatText(122));
  } else {
    std::memset(frame_.data(), 0, frame_.size());
    std::memset(receive_.data(), 0, receive_.size());
    R = r.pipe_size / frame_size_;
    // A pipe smaller than one frame leaves no slot: refused as a ring that cannot be made.
    try {
      if (R == 0) throw std::bad_alloc();
      ring.assign(R, std::vector<unsigned char>(frame_size_, 0));
      parts.resize(R);
    } catch (const std::bad_alloc&) {
      ring.clear();
      hr = fail(E_FAIL, formatText(123));
    }
    if (!ring.empty()) {
      for (std::uint32_t k = 0; k < R; ++k) parts[k] = {ring[k].data(), frame_size_};
      trace("Replay() -- Start. (%s)", name);
      std::memset(frame_.data(), 0, kFrameHeaderBytes);
      putWord(frame_.data(), kErrorFrame, false);
      N = source_->GetSampleCount();
      V = source_->GetValuesPerSample();
      if (N == 0) hr = fail(E_FAIL, formatText(120));
      else if (V == 0) hr = fail(E_FAIL, formatText(121));
      else ready = state() != kStopped && state() != kFailed;
    }
  }

  std::uint32_t n = 0, s = 0, q = 0, identifier = 0;
  bool stop_sent = false, prepared = false;
  // The engine reports every replay's start before that replay can end; a -1 ahead of it
  // is the late end of an earlier run's replay, still waiting in the pipe.
  bool started = false;
  auto sendStopped = [&] {
    if (stop_sent) return;
    stop_sent = true;
    SendErrorFrame(formatText(109, name));
  };

  if (ready) {
    for (;;) {
      if (state() == kStopped) break;
      std::int32_t code = 0;
      std::uint32_t id = 0;
      int rc = receiveReport(code, id);
      if (rc < 0 && rc != kNothingWaiting) {
        setState(kFailed);
        hr = fail(E_FAIL, formatText(108, rc, name));
        break;
      }
      if (rc > 0 && code == -1 && !started) {
        trace("Replay(): the stop of an earlier replay ignored, data stream: '%s'.", name);
        rc = 0;
      }
      if (rc > 0) {
        identifier = id;
        started = true;
        if (code >= 1) {
          q = static_cast<std::uint32_t>(code);
          setState(kRunning);
        } else if (code == -2) {
          // Go on with the first frame not yet sent; when there is none (everything went
          // out), the engine holds nothing and the transfer starts again from sample 0.
          const std::uint64_t first = std::uint64_t{s} + n;
          q = first >= R && first - R < N ? static_cast<std::uint32_t>(first - R) : 0;
          setState(kRunning);
        }
        trace("Received code from RT platform: '%d', Identifier: '%u', data stream: '%s', State: '%d'.", code, id, name,
              state());
      }
      // A stop seen here ends the replay before anything of this pass is prepared: the
      // engine is told of it only while frames are on their way.
      if (state() == kStopped) break;
      if (state() == kFinished) {
        sleepMs(10);
        continue;
      }
      n = q;
      stop_sent = false;
      if (n >= N) sleepMs(1);  // nothing asked for that exists: look again, not at full speed
      while (n < N) {
        if (state() != kRunning) {
          if (state() == kStopped) sendStopped();
          break;
        }
        unsigned char* payload = frame_.data() + kFrameHeaderBytes;
        source_->FillSample(payload, frame_size_ - kFrameHeaderBytes, 1, n, swap_, V);
        BuildHeader(n, N, V, identifier);
        prepared = true;
        std::memcpy(ring[n % R].data(), frame_.data(), frame_size_);
        if (n % R == R - 1 || n == N - 1) {
          s = q % R;
          for (;;) {
            // Each attempt waits until the board has made room (at once when there is), at
            // most as long as a pass of the reports may wait; a pipe that cannot tell paces
            // the attempts by the millisecond.
            if (pipe_->waitRoom(frame_size_, kRoomWaitUs) == MQUEUE_NOT_SUPPORTED) sleepMs(1);
            std::int32_t c2 = 0;
            std::uint32_t id2 = 0;
            if (receiveReport(c2, id2) > 0) {
              trace(" (2) Received code from RT platform: '%d', Identifier: '%u', data stream: '%s'.", c2, id2, name);
              if (c2 == -1 && !started) {
                trace("Replay(): the stop of an earlier replay ignored, data stream: '%s'.", name);
                continue;
              }
              identifier = id2;
              started = true;
              if (c2 == -1) {
                fail(S_OK, formatText(125, name));
                setState(kFinished);
                break;
              }
            }
            if (state() != kRunning) {
              sendStopped();
              trace("Replay(): (2) The data streaming server was stopped. State: '%d', data stream: '%s' \n", state(),
                    name);
              break;
            }
            std::uint32_t count;
            if (n == N - 1) {
              std::uint32_t k = N % R == 0 ? R : N % R;
              // s never passes k here: the frames from q on fill the ring's slots up to k.
              count = k > s ? k - s : 0;
              if (count == 0) {
                setState(kFinished);
                n = 0;
                break;
              }
            } else {
              count = R - s;
            }
            int sent = pipe_->sendv(parts.data() + s, count);
            if (sent >= 0) {
              s += static_cast<std::uint32_t>(sent) > count ? count : static_cast<std::uint32_t>(sent);
            } else if (sent != kNothingWaiting) {
              setState(kFailed);
              hr = fail(E_FAIL, formatText(108, sent, name));
              break;
            }
            // Frames left in the ring are sent before any other is built over them (a call
            // that took none is tried again, as one that found no room).
            if (s < R) continue;
            q = 0;
            if (n == N - 1) setState(kFinished);
            break;
          }
        }
        ++n;
      }
      if (state() == kFailed) break;
    }
  }

  if (!prepared) SendErrorFrame(formatText(110));
  r.exchangeState(kRunning, kStopped);
  trace("Replay() -- End. (%s)", name);
  (void)hr;  // failures went to the error information; the result is the close's
  return Close();
}

HRESULT VtCZPRPipe::Close() {
  if (pipe_->isOpen()) {
    trace("VtCZPRPipe Close: The data streaming server was stopped\n");
    pipe_->close();
  }
  frame_.clear();
  receive_.clear();
  if (connected_) {
    pipe_->disconnect();
    connected_ = false;
  }
  if (source_) source_->connected = 0;
  return S_OK;
}

HRESULT RunReplay(VtCZPRPlugInBase* source, std::unique_ptr<StreamPipe> pipe) {
  auto worker = std::unique_ptr<VtCZPRPipe>(new (std::nothrow) VtCZPRPipe(std::move(pipe)));
  if (!worker) return E_POINTER;
  // Above normal where the process may raise it; the engine's consumption sets the pace.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -1);
  HRESULT hr = S_OK;
  if (source) {
    hr = worker->Connect(source);
    if (SUCCEEDED(hr)) {
      source->record()->setState(kRunning);
      hr = worker->Replay();
    }
  }
  worker->Close();
  return hr;
}

}  // namespace zprds
