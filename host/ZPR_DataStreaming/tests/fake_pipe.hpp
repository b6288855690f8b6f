// A scripted engine on the far side of a replay thread's pipe: it answers receives from a
// script of reports, takes frames as a script of send results says, and records every frame
// it took, decoded, for golden comparisons. And a data source of made-up samples.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "PlugIn.hpp"
#include "StreamPipe.hpp"

namespace zprds_test {

inline std::uint32_t maybeSwap(std::uint32_t v, bool swap) { return swap ? __builtin_bswap32(v) : v; }

struct Received {
  int rc = -7001;  // > 0: a report of code and identifier; -7001: nothing; else a failure
  std::int32_t code = 0;
  std::uint32_t identifier = 0;
  bool stop = false;           // the stream is stopped (state 1) as this receive happens
  bool when_finished = false;  // held back (nothing waiting) until the stream is finished
};

inline Received report(std::int32_t code, std::uint32_t id, bool when_finished = false) {
  return {8, code, id, false, when_finished};
}
inline Received nothing() { return {}; }
inline Received stopNow() { return {-7001, 0, 0, true, false}; }
inline Received failure(int rc) { return {rc}; }

struct FakeEngine {
  zprds::VtCDataStreamInfo* record = nullptr;
  int connect_rc = 0, open_rc = 0;
  bool swap = false;
  std::deque<Received> receives;
  std::deque<int> sendvs;              // accepted frames per call (-7001 none fitted, other < 0 a failure); empty: all
  std::atomic<bool> pipe_full{false};  // while set, nothing fits
  bool stop_when_finished = true;      // with the script used up, a finished stream is stopped
  std::function<void()> on_receive;    // runs on the replay thread at every receive
  // What happened.
  std::string host;
  bool host_null = false;
  std::vector<std::string> frames;             // "position:index:identifier" or "E:text"
  std::vector<std::vector<double>> payloads;   // of the data frames
  std::vector<std::vector<std::uint8_t>> raw;  // every frame taken, as sent
  std::vector<unsigned long> sendv_counts;     // parts offered per call
  int receive_calls = 0;
  bool connected = false, opened = false;

  void take(const std::uint8_t* data, std::uint32_t length) {
    raw.emplace_back(data, data + length);
    std::uint32_t w[5];
    std::memcpy(w, data, 20);
    for (auto& x : w) x = maybeSwap(x, swap);
    if (w[0] == 0xFFFFFFFFu) {
      frames.push_back("E:" + std::string(reinterpret_cast<const char*>(data) + 20, w[2]));
      return;
    }
    frames.push_back(std::to_string(w[0]) + ":" + std::to_string(w[1]) + ":" + std::to_string(w[4]));
    std::vector<double> values((length - 20) / 8);
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::uint8_t b[8];
      std::memcpy(b, data + 20 + 8 * i, 8);
      if (swap) std::reverse(b, b + 8);
      std::memcpy(&values[i], b, 8);
    }
    payloads.push_back(values);
  }
};

class FakePipe : public zprds::StreamPipe {
 public:
  explicit FakePipe(FakeEngine& e) : e_(e) {}
  int connect(const char* host, const char*, hlib_connection_type) override {
    e_.host_null = host == nullptr;
    e_.host = host ? host : "";
    e_.connected = e_.connect_rc == 0;
    return e_.connect_rc;
  }
  int disconnect() override {
    e_.connected = false;
    return 0;
  }
  int open(int, unsigned) override {
    e_.opened = e_.open_rc == 0;
    return e_.open_rc;
  }
  bool isOpen() const override { return e_.opened; }
  int swapNeeded() override { return e_.swap; }
  int receive(unsigned char* buffer, unsigned size) override {
    // A replay that never ends would be a fault of its own: stop it after many looks.
    if (++e_.receive_calls > 20000 && e_.stop_when_finished) e_.record->setState(zprds::kStopped);
    if (e_.on_receive) e_.on_receive();
    if (e_.receives.empty()) {
      if (e_.stop_when_finished && e_.record->state() == zprds::kFinished) e_.record->setState(zprds::kStopped);
      return -7001;
    }
    Received r = e_.receives.front();
    if (r.when_finished && e_.record->state() != zprds::kFinished) return -7001;
    e_.receives.pop_front();
    if (r.stop) e_.record->setState(zprds::kStopped);
    if (r.rc <= 0) return r.rc;
    if (size < 8) return -7002;
    std::uint32_t w[2] = {maybeSwap(static_cast<std::uint32_t>(r.code), e_.swap), maybeSwap(r.identifier, e_.swap)};
    std::memcpy(buffer, w, 8);
    return 8;
  }
  int send(unsigned char* data, unsigned length) override {
    e_.take(data, length);
    return 0;
  }
  int sendv(mqueue_message_t* parts, unsigned long count) override {
    e_.sendv_counts.push_back(count);
    if (e_.pipe_full.load()) return -7001;
    long accept = static_cast<long>(count);
    if (!e_.sendvs.empty()) {
      int s = e_.sendvs.front();
      e_.sendvs.pop_front();
      if (s < 0) return s;
      accept = std::min<long>(accept, s);
    }
    for (long i = 0; i < accept; ++i) e_.take(static_cast<const std::uint8_t*>(parts[i].data), parts[i].length);
    return static_cast<int>(accept);
  }
  int close() override {
    e_.opened = false;
    return 0;
  }

 private:
  FakeEngine& e_;
};

// Sample n's value v is n * 10 + v.
class FakeSource : public zprds::VtCZPRPlugInBase {
 public:
  FakeSource(zprds::VtCDataStreamInfo* r, std::uint32_t samples, std::uint32_t values) : n_(samples), v_(values) {
    record_ = r;
  }
  zprds::HRESULT ReadParameters() override { return 0; }
  zprds::HRESULT LoadFile() override { return 0; }
  std::uint32_t GetValuesPerSample() const override { return v_; }
  std::uint32_t GetSampleCount() const override {
    if (on_count) on_count();
    return n_;
  }
  std::uint32_t GetDataType() const override { return 4; }
  bool FillSample(void* dest, std::size_t capacity, std::uint32_t, std::uint32_t sample, bool swap,
                  std::uint32_t count) const override {
    if (count * 8 > capacity) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      double x = sample * 10.0 + i;
      std::uint8_t b[8];
      std::memcpy(b, &x, 8);
      if (swap) std::reverse(b, b + 8);
      std::memcpy(static_cast<std::uint8_t*>(dest) + 8 * i, b, 8);
    }
    return true;
  }
  std::function<void()> on_count;

 private:
  std::uint32_t n_, v_;
};

}  // namespace zprds_test
