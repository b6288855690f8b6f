// Message and error records: construction, texts and typed parameters.
#include <algorithm>
#include <new>

#include "FormatDescriptor.h"
#include "VtErrorHandling/VtCMessage.h"
#include "VtErrorHandling/VtErrorCodes.h"

namespace VtNErrorManager {
// Implements the record shared by messages, errors and exceptions: its storage, its fixed texts
// and its typed parameters. Strings, integers and floats are kept in three stores with a counter
// each, so a parameter is numbered within its own kind. The error string also serves as the
// conversion list and must be set before the va_list overload of addAdditionalParameter runs,
// since that overload reads it to learn which values to take. A store that could not be allocated
// stays null; adding to it does nothing and reading from it returns -1.
volatile std::uint32_t UseOldDisplayFormat = 0;
}

namespace {
// Memory allocation in the record group: module 1, group 2, common error 1.
constexpr unsigned long kRecordAllocationCode =
    VtNErrorLibCodes::MessageRecord | VtNMessageCode::CommonErrorFlag | VtNMessageCode::MemoryAllocation;
}  // namespace

VtCMessage::VtCMessage() = default;

VtCMessage::VtCMessage(unsigned long maxParameters, unsigned long poolSize, unsigned long* error) {
  maxParameters = std::max(maxParameters, 1ul);
  // The limits are checked before the casts to 32 bits, which would otherwise turn 0x100000001
  // parameters into 1. On success *error is not written, so the caller has to initialise it.
  const bool sane = maxParameters <= 0xFFFF'FFFCul && poolSize <= 0xFFFF'FFFEul;
  if (!sane || !allocateStorage(static_cast<std::uint32_t>(maxParameters), static_cast<std::uint32_t>(poolSize))) {
    if (error) *error = kRecordAllocationCode;
  }
}

VtCMessage::VtCMessage(const unsigned char& rawBlock) { deSerialize(rawBlock); }

VtCMessage::~VtCMessage() = default;

bool VtCMessage::allocateStorage(std::uint32_t maxParameters, std::uint32_t poolSize) {
  maxParameters_ = std::max<std::uint32_t>(maxParameters, 1);
  stringCount_ = intCount_ = floatCount_ = 0;
  // The parameter strings lie behind the fixed text slots. The sum is formed in 64 bits so that it
  // cannot wrap for a large maxParameters_.
  strings_ = VtCStringBuffer::create(std::uint64_t{maxParameters_} + FirstParamSlot, poolSize);
  // The trailing parentheses zero the array, and nothrow turns a failed allocation into a null
  // pointer instead of an exception.
  ints_.reset(new (std::nothrow) std::int32_t[maxParameters_]());
  floats_.reset(new (std::nothrow) double[maxParameters_]());
  return isComplete();
}

void VtCMessage::reset() {
  if (!strings_) return;
  stringCount_ = intCount_ = floatCount_ = 0;
  type_ = line_ = code_ = 0;
  timeStamp_ = 0;
  strings_->clear();
  displayMode_ = mainModule_ = subModule_ = 0;
  if (ints_) std::fill_n(ints_.get(), maxParameters_, 0);
  if (floats_) std::fill_n(floats_.get(), maxParameters_, 0.0);
}

const char* VtCMessage::getFunctionName() const { return strings_ ? strings_->get(FunctionSlot) : ""; }
const char* VtCMessage::getErrorString() const { return strings_ ? strings_->get(ErrorSlot) : ""; }
const char* VtCMessage::getHostErrorString() const { return strings_ ? strings_->get(HostSlot) : ""; }

void VtCMessage::setFunctionName(const char* text) {
  if (strings_) strings_->set(FunctionSlot, text);
}
void VtCMessage::setErrorString(const char* text) {
  if (strings_) strings_->set(ErrorSlot, text);
}
void VtCMessage::setHostErrorString(const char* text) {
  if (strings_) strings_->set(HostSlot, text);
}

void VtCMessage::addAdditionalParameter(long value) {
  // Values beyond the capacity are dropped without a report, and a long keeps only its low 32
  // bits: 0x100000005 is stored as 5.
  if (ints_ && intCount_ < maxParameters_) ints_[intCount_++] = static_cast<std::int32_t>(value);
}

void VtCMessage::addAdditionalParameter(const double& value) {
  if (floats_ && floatCount_ < maxParameters_) floats_[floatCount_++] = value;
}

void VtCMessage::addAdditionalParameter(const char* value) {
  if (!strings_ || stringCount_ >= maxParameters_) return;
  strings_->set(FirstParamSlot + stringCount_, value);  // null leaves the slot empty
  ++stringCount_;
}

void VtCMessage::addAdditionalParameter(va_list arguments) {
  // With the error string "%d %s %d" and the values 7, "ab" and 9, the integers become 7 and 9 and
  // the strings hold "ab". The second integer is then read with n = 2, although it was the third
  // argument.
  vterr::detail::takeArguments(getErrorString(), arguments, [this](const vterr::detail::TakenArgument& arg) {
    switch (arg.kind) {
      case VtNMessageFormat::Integer: addAdditionalParameter(arg.integer); break;
      case VtNMessageFormat::Floating: addAdditionalParameter(arg.floating); break;
      case VtNMessageFormat::String: addAdditionalParameter(arg.string); break;
      default: break;
    }
  });
}

long VtCMessage::getAdditionalParameter(unsigned long n, long& value) const {
  // n counts from 1. On failure value is left as it was.
  if (!ints_ || n == 0 || n > intCount_ || n > maxParameters_) return -1;
  value = ints_[n - 1];
  return 0;
}

long VtCMessage::getAdditionalParameter(unsigned long n, double& value) const {
  if (!floats_ || n == 0 || n > floatCount_ || n > maxParameters_) return -1;
  value = floats_[n - 1];
  return 0;
}

long VtCMessage::getAdditionalParameter(unsigned long n, const char*& value) const {
  if (!strings_ || n == 0 || n > stringCount_ || n > maxParameters_) return -1;
  value = strings_->get(FirstParamSlot + n - 1);
  return 0;
}

VtCError::VtCError(unsigned long maxParameters, unsigned long poolSize, unsigned long* error)
    : VtCMessage(maxParameters, poolSize, error) {
  setMessageType(Error);
}

VtCError::~VtCError() = default;

void VtCError::reset() {
  // The base reset sets the type to 0, so Error has to be set after it, not before.
  VtCMessage::reset();
  setMessageType(Error);
}
