/*
 * Turns the pickled description of a stream into plain fields and holds the stream's state and
 * last error. Decode fills the fields and keeps the whole unpickled value as well, because the
 * data source later reads its own parameters from the second item of the outer tuple. One mutex
 * guards the state and the error text, which more than one thread may touch; the decoded fields
 * have no lock.
 */
#include "DataStreamInfo.hpp"

#include <zpr/codepage.hpp>

#include "StringTable.hpp"
#include "Trace.hpp"

namespace zprds {

using namespace zpr::com;
using zprpickle::Bytes;
using zprpickle::Tuple;
using zprpickle::Value;

bool textOf(const Value& v, std::string& out) {
  if (v.is<std::string>()) {
    out = v.as<std::string>();
    return true;
  }
  // Bytes go through wide text: first decoded with the calling thread's code page, then encoded as
  // UTF-8. A failure in either step refuses the item.
  if (v.is<Bytes>()) {
    const Bytes& b = v.as<Bytes>();
    std::wstring wide;
    if (zpr::codepage::to_wide(zpr::codepage::thread_code_page(),
                               std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), wide) != 0)
      return false;
    return zpr::codepage::from_wide(zpr::codepage::kUtf8, wide, out) == 0;
  }
  return false;
}

bool integerOf(const Value& v, std::int64_t& out) {
  if (!v.is<std::int64_t>()) return false;
  out = v.as<std::int64_t>();
  return true;
}

HRESULT VtCDataStreamInfo::Decode(std::int32_t board_index, std::int32_t type, const std::vector<std::uint8_t>& bytes) {
  board = board_index;
  connection_type = type;
  information.reset();
  try {
    Value v = zprpickle::loads(bytes);
    if (!v.is<Tuple>()) throw zprpickle::PickleError("not a tuple");
    information = std::move(v);
  } catch (const zprpickle::PickleError& e) {
    trace("Unpickling the data stream information failed: %s", e.what());
    return setError(E_FAIL, formatText(118));
  }
  // The outer tuple's first item must be a tuple of at least eight: three texts, then five
  // numbers. Failures from here on set no error text, so only the bare code goes back.
  const auto& top = information->as<Tuple>().items;
  if (top.empty() || !top[0].is<Tuple>()) return E_FAIL;
  const auto& items = top[0].as<Tuple>().items;
  if (items.size() < 8) return E_FAIL;
  std::string texts[3];
  for (int i = 0; i < 3; ++i)
    if (!textOf(items[i], texts[i])) return E_FAIL;
  std::int64_t numbers_[5];
  // Items 3 to 6 are ints or their subclasses (bool among them); the pipe size must be an int.
  for (int i = 0; i < 5; ++i) {
    if (i < 4 && items[3 + i].is<bool>()) numbers_[i] = items[3 + i].as<bool>();
    else if (!integerOf(items[3 + i], numbers_[i])) return E_FAIL;
  }
  // Fields are assigned only after every item has passed, so a bad item leaves the earlier names
  // and numbers in place.
  name = texts[0];
  file_name = texts[1];
  sequence_name = texts[2];
  // The casts keep the low 32 bits, so -1 becomes 4294967295.
  pipe_address = static_cast<std::uint32_t>(numbers_[0]);
  for (int i = 0; i < 3; ++i) numbers[i] = static_cast<std::uint32_t>(numbers_[1 + i]);
  pipe_size = static_cast<std::uint32_t>(numbers_[4]);
  return S_OK;
}

std::int32_t VtCDataStreamInfo::state() const {
  std::lock_guard g(lock_);
  return state_;
}

void VtCDataStreamInfo::setState(std::int32_t s) {
  std::lock_guard g(lock_);
  state_ = s;
}

// Test and change happen under one lock; calling state() and then setState() would let another
// thread change the state in between.
bool VtCDataStreamInfo::exchangeState(std::int32_t expected, std::int32_t s) {
  std::lock_guard g(lock_);
  if (state_ != expected) return false;
  state_ = s;
  return true;
}

HRESULT VtCDataStreamInfo::setError(HRESULT code, const std::string& text) {
  if (code == 0) code = DISP_E_EXCEPTION;
  trace("%s", text.c_str());
  std::lock_guard g(lock_);
  error_ = {code, text};
  return code;
}

ErrorText VtCDataStreamInfo::lastError() const {
  std::lock_guard g(lock_);
  return error_;
}

void VtCDataStreamInfo::clearError() {
  std::lock_guard g(lock_);
  error_ = {};
}

}  // namespace zprds
