// One stream's record in the data streaming server: what the engine's pickled description
// says about the stream, its state (shared by the main thread and the replay thread) and
// the last error text set for the stream object.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <ZprPickle/pickle.hpp>
#include <zpr/com/base.hpp>

namespace zprds {

using zpr::com::HRESULT;

enum StreamState : std::int32_t { kRunning = 0, kStopped = 1, kFailed = 2, kFinished = 3 };

struct ErrorText {
  HRESULT code = 0;
  std::string text;
};

class VtCDataStreamInfo {
 public:
  std::string name, file_name, sequence_name;
  std::uint32_t pipe_address = 0;
  std::uint32_t numbers[3] = {};
  std::uint32_t pipe_size = 0;
  std::int32_t board = -1;
  std::int32_t connection_type = 0;
  // The decoded description; empty until Decode succeeded.
  std::optional<zprpickle::Value> information;

  // Takes the description's bytes (the SAFEARRAY's, empty when it was not one of bytes).
  HRESULT Decode(std::int32_t board_index, std::int32_t type, const std::vector<std::uint8_t>& bytes);

  std::int32_t state() const;
  void setState(std::int32_t s);
  // Sets s only while the state is still `expected`; true when it did.
  bool exchangeState(std::int32_t expected, std::int32_t s);

  // A failure with a text: traced and kept as the object's error information. A code of 0
  // becomes DISP_E_EXCEPTION; the code is returned.
  HRESULT setError(HRESULT code, const std::string& text);
  ErrorText lastError() const;
  void clearError();

 private:
  mutable std::mutex lock_;
  std::int32_t state_ = kStopped;
  ErrorText error_;
};

// A text item of a description (str, or a byte string in the ANSI code page) as UTF-8.
bool textOf(const zprpickle::Value& v, std::string& out);
// An int item (bool is refused: it is no number of the engine's).
bool integerOf(const zprpickle::Value& v, std::int64_t& out);

}  // namespace zprds
