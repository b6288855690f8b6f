// The record of every report of the host libraries: code, origin, texts and typed parameters.
// The texts are composed only when the record is printed (see VtMessageFormat.h).
#pragma once

#include <cstdarg>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "VtCObjectBuffer.h"
#include "VtCStringBuffer.h"
#include "VtErrorHandlingApi.h"

namespace VtNErrorManager {
// 1 selects the verbose block when a record is printed to standard output.
VTERR_API extern volatile std::uint32_t UseOldDisplayFormat;
}  // namespace VtNErrorManager

class VTERR_API VtCMessage {
 public:
  enum Type : std::uint32_t { Log = 0, Info = 1, Warning = 2, Error = 3, Exception = 4, Event = 5 };

  // Record class id and limits of its wire form.
  static constexpr std::uint32_t RecordClassId = 0x101000;
  static constexpr std::uint32_t RecordVersion = 1;
  static constexpr std::uint32_t RecordHeaderSize = 48;
  // What a record read from outside may ask for; larger records are refused.
  static constexpr std::uint32_t MaxWireParameters = 1024;
  static constexpr std::uint32_t MaxWirePoolSize = 1u << 20;

  // maxParameters 0 becomes 1. On an allocation failure the memory-allocation code of the
  // record group is written to *error (when given) and the record is incomplete.
  VtCMessage(unsigned long maxParameters, unsigned long poolSize, unsigned long* error);
  // Empty record, then deSerialize of the raw block (as produced by serialize).
  explicit VtCMessage(const unsigned char& rawBlock);
  VtCMessage(const VtCMessage&) = delete;
  VtCMessage& operator=(const VtCMessage&) = delete;

  virtual ~VtCMessage();
  // Raw block (4-byte big-endian size prefix, then the record), released by the caller with
  // free; size = the record's length without the prefix. Null on failure.
  virtual unsigned char* serialize(unsigned long& size);
  // Appends one record at the buffer's write position; null when a write fails.
  virtual VtCObjectBuffer* serialize(VtCObjectBuffer* buffer, unsigned long& size);
  virtual void reset();
  // Console block or line on standard output, an HTML log row on any other stream.
  virtual void print(FILE* stream) const;
  // Reads a raw block; its first word is trusted up to VtCObjectBuffer::MaxRawBlockSize.
  virtual long deSerialize(const unsigned char& rawBlock);
  // Reads one record from the buffer's read position: 0, or -1.
  virtual long deSerialize(VtCObjectBuffer& buffer);
  // Reads a raw block of which `length` bytes are readable.
  long deSerialize(const unsigned char* rawBlock, std::size_t length);

  std::uint32_t getMessageType() const { return type_; }
  void setMessageType(std::uint32_t type) { type_ = type; }
  std::uint32_t getLineNumber() const { return line_; }
  void setLineNumber(std::uint32_t line) { line_ = line; }
  const std::uint64_t& getTimeStamp() const { return timeStamp_; }
  void setTimeStamp(const std::uint64_t& stamp) { timeStamp_ = stamp; }
  std::uint32_t getErrorCode() const { return code_; }
  void setErrorCode(std::uint32_t code) { code_ = code; }
  std::uint32_t getDisplayMode() const { return displayMode_; }
  void setDisplayMode(std::uint32_t mode) { displayMode_ = mode; }
  std::uint32_t getMainModuleNumber() const { return mainModule_; }
  void setMainModuleNumber(std::uint32_t n) { mainModule_ = n; }
  std::uint32_t getSubModuleNumber() const { return subModule_; }
  void setSubModuleNumber(std::uint32_t n) { subModule_ = n; }
  std::uint32_t getOriginNode() const { return originNode_; }
  void setOriginNode(std::uint32_t node) { originNode_ = node; }
  std::uint32_t getMaxAdditionalParamters() const { return maxParameters_; }

  // String slots 0 (function name), 1 (conversion list), 2 (display template).
  const char* getFunctionName() const;
  void setFunctionName(const char* text);
  const char* getErrorString() const;
  void setErrorString(const char* text);
  const char* getHostErrorString() const;
  void setHostErrorString(const char* text);

  void addAdditionalParameter(long value);
  template <std::integral T>
  requires(!std::same_as<T, long>) void addAdditionalParameter(T value) {
    addAdditionalParameter(static_cast<long>(value));
  }
  void addAdditionalParameter(const double& value);
  void addAdditionalParameter(const char* value);
  // One argument per descriptor of the record's conversion list, taken as printf would.
  void addAdditionalParameter(va_list arguments);

  // n counts from 1: 0, or -1 (value untouched) when there is no such parameter.
  long getAdditionalParameter(unsigned long n, long& value) const;
  long getAdditionalParameter(unsigned long n, double& value) const;
  long getAdditionalParameter(unsigned long n, const char*& value) const;
  std::uint32_t getStringParameterCount() const { return stringCount_; }
  std::uint32_t getIntegerParameterCount() const { return intCount_; }
  std::uint32_t getFloatParameterCount() const { return floatCount_; }

  // The value of the conversion list's n-th descriptor, formatted with it, cut to size - 1.
  void getAdditionalParameterAsString(unsigned long n, char* buffer, unsigned long size) const;
  // The message as a person reads it, on one line: module, code and the text with its
  // parameters in place ("module 44/3, error 0x00000401: sequence 7 is not loaded").
  std::string getComposedText() const;

  // False when the string buffer or a parameter array could not be allocated.
  bool isComplete() const { return strings_ && ints_ && floats_; }
  const VtCStringBuffer* stringBuffer() const { return strings_.get(); }

 protected:
  VtCMessage();

 private:
  enum Slot : unsigned long { FunctionSlot = 0, ErrorSlot = 1, HostSlot = 2, FirstParamSlot = 3 };
  bool allocateStorage(std::uint32_t maxParameters, std::uint32_t poolSize);
  void printParameter(FILE* stream, const char* text, const char* conversionList, unsigned char wrap) const;
  long readRecord(VtCObjectBuffer& buffer, const void* blockAddress);
  friend struct VtMessageAccess;

  std::uint32_t maxParameters_ = 0;
  std::uint32_t stringCount_ = 0;
  std::uint32_t intCount_ = 0;
  std::uint32_t floatCount_ = 0;
  std::uint32_t type_ = 0;
  std::uint32_t line_ = 0;
  std::uint64_t timeStamp_ = 0;
  std::uint32_t code_ = 0;
  std::unique_ptr<VtCStringBuffer> strings_;
  std::unique_ptr<std::int32_t[]> ints_;
  std::unique_ptr<double[]> floats_;
  std::uint32_t displayMode_ = 0;
  std::uint32_t mainModule_ = 0;
  std::uint32_t subModule_ = 0;
  std::uint32_t originNode_ = 0;
};

// Entry type of error lists: a message of type 3.
class VTERR_API VtCError : public VtCMessage {
 public:
  VtCError(unsigned long maxParameters, unsigned long poolSize, unsigned long* error);
  ~VtCError() override;
  void reset() override;
};
