// One error list: add steps, reset, merge, serialization and printing.
#include <cstring>
#include <new>
#include <string>

#include "ErrorListRecord.h"
#include "ErrorServices.h"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtErrorCodes.h"
#include "VtErrorHandling/VtMessageFormat.h"

// Keeps a fixed number of preallocated error entries and fills them in order, with usedEntries_ as
// the boundary between stored entries and free slots. An add counts the attempt in writeAccesses_,
// may refuse it, fills the slot from next() and raises usedEntries_ last, so a half-filled slot is
// not reachable through getEntry. The record format is left to functions in vterr::detail;
// RecordSink is the adapter through which the reader puts origin, entries and attempt counts back
// into the list. If allocation failed, entries_ is null and the add, reset and print paths return
// without effect.
class VtCErrorList::RecordSink : public vterr::detail::ErrorListRecordSink {
 public:
  explicit RecordSink(VtCErrorList& list) : list_(list) {}
  void setOrigin(std::uint32_t node, std::uint32_t application) override {
    list_.originNodeId_ = node;
    list_.applicationId_ = application;
  }
  bool storeEntry(const unsigned char* raw, std::size_t length) override {
    if (list_.usedEntries_ >= list_.capacity_) return false;  // full: skipped
    // The slot stays outside the used range until the increment below, so after a failed read the
    // next record can take the same slot.
    VtCError& entry = list_.next();
    if (entry.deSerialize(raw, length) != 0) {
      entry.reset();  // a record that could not be read is not counted as stored
      return false;
    }
    ++list_.usedEntries_;
    return true;
  }
  void countWriteAccess() override { ++list_.writeAccesses_; }

 private:
  VtCErrorList& list_;
};

// All entries are allocated up front, and a capacity of 0 becomes 1. A failed allocation is not
// thrown; it shows only as a null entries_.
VtCErrorList::VtCErrorList(std::uint32_t capacity, std::uint32_t maxParameters, std::uint32_t poolSize,
                           std::uint32_t originNode)
    : capacity_(capacity == 0 ? 1 : capacity), originNodeId_(originNode) {
  entries_.reset(new (std::nothrow) std::unique_ptr<VtCError>[capacity_]);
  if (!entries_) return;
  for (std::uint32_t i = 0; i < capacity_; ++i) {
    entries_[i].reset(new (std::nothrow) VtCError(maxParameters, poolSize, nullptr));
    if (!entries_[i]) {
      entries_.reset();  // a list with holes would store into a missing entry
      return;
    }
  }
}

VtCErrorList::~VtCErrorList() = default;

// n counts from 1: with three used entries, 3 gives entries_[2], while 0 and 4 give null. The pool
// relies on 0 giving null when it asks an empty list for its last error.
const VtCError* VtCErrorList::getEntry(std::uint32_t n) const {
  if (!entries_ || n == 0 || n > usedEntries_) return nullptr;
  return entries_[n - 1].get();
}

// Steps shared by every add: count the access; refuse when full or a repeat of the last code.
bool VtCErrorList::admits(std::uint32_t code) {
  // Counted before the checks, so the total includes refused errors and can exceed the number of
  // stored entries.
  ++writeAccesses_;
  if (usedEntries_ >= capacity_) return false;
  // Only the newest entry is compared, and code 0 is exempt. Adding 5, 5, 0, 0 to an empty list
  // with room stores 5, 0, 0 and counts four accesses.
  if (usedEntries_ > 0 && code != 0 && entries_[usedEntries_ - 1]->getErrorCode() == code) return false;
  return true;
}

void VtCErrorList::stamp(VtCError& entry, std::uint32_t code) {
  std::uint32_t mainModule = 0, subModule = 0;
  // The mask keeps bits 20 to 30, so 0x00105803 is looked up as 0x00100000.
  lookupModuleNumbers(code & 0x7FF00000, mainModule, subModule);
  entry.setMainModuleNumber(mainModule);
  entry.setSubModuleNumber(subModule);
  entry.setOriginNode(originNodeId_);
  entry.setTimeStamp(vterr::detail::entryTimeStamp());
}

std::uint32_t VtCErrorList::addError(std::uint32_t code, std::uint32_t line, const char* function, const char* format,
                                     va_list* arguments) {
  if (!entries_) return writeAccesses_;
  if (!admits(code)) return writeAccesses_;
  VtCError& entry = next();
  entry.setErrorCode(code);
  entry.setLineNumber(line);
  if (function) entry.setFunctionName(function);
  stamp(entry, code);
  std::string displayTemplate, conversionList;
  if (format && *format) convertFormatString(format, displayTemplate, conversionList);
  // The conversion list must be set before the parameters are added, because a va_list does not
  // reveal the number or types of its arguments.
  entry.setErrorString(conversionList.c_str());
  entry.setHostErrorString(displayTemplate.c_str());
  // A text registered for the code replaces the one derived from the format; an empty string means
  // there is none.
  const char* registered = lookupMessageText(code);
  if (*registered) entry.setHostErrorString(registered);
  if (arguments) entry.addAdditionalParameter(*arguments);
  ++usedEntries_;
  return writeAccesses_;
}

// Takes the conversion list and display text ready-made, without the conversion addError does. A
// null string leaves that field of the slot as it is.
std::uint32_t VtCErrorList::addErrorDirect(const char* conversionList, std::uint32_t mainModule,
                                           std::uint32_t subModule, const char* displayTemplate, std::uint32_t code,
                                           std::uint32_t line, const char* function, va_list* arguments) {
  if (!entries_) return writeAccesses_;
  if (!admits(code)) return writeAccesses_;
  VtCError& entry = next();
  entry.setErrorCode(code);
  entry.setLineNumber(line);
  if (function) entry.setFunctionName(function);
  if (conversionList) entry.setErrorString(conversionList);
  if (arguments) entry.addAdditionalParameter(*arguments);
  stamp(entry, code);
  // This has to follow stamp(), which would otherwise overwrite the caller's numbers. If either
  // number is 0, the looked-up pair stays, so the two sources are not mixed.
  if (mainModule && subModule) {
    entry.setMainModuleNumber(mainModule);
    entry.setSubModuleNumber(subModule);
  }
  // An empty template asks for the text registered for the code; a null one sets nothing.
  if (displayTemplate) entry.setHostErrorString(*displayTemplate ? displayTemplate : lookupMessageText(code));
  ++usedEntries_;
  return writeAccesses_;
}

// Copies a finished message without calling stamp(), so time, origin node and module numbers stay
// those of the message.
std::uint32_t VtCErrorList::addMessage(const VtCMessage& message) {
  if (!entries_) return writeAccesses_;
  if (!admits(message.getErrorCode())) return writeAccesses_;
  VtCError& entry = next();
  entry.setErrorString(message.getErrorString());
  entry.setErrorCode(message.getErrorCode());
  entry.setMessageType(message.getMessageType());
  entry.setDisplayMode(message.getDisplayMode());
  entry.setFunctionName(message.getFunctionName());
  entry.setHostErrorString(message.getHostErrorString());
  entry.setLineNumber(message.getLineNumber());
  entry.setOriginNode(message.getOriginNode());
  entry.setMainModuleNumber(message.getMainModuleNumber());
  entry.setSubModuleNumber(message.getSubModuleNumber());
  entry.setTimeStamp(message.getTimeStamp());
  for (std::uint32_t n = 1; n <= message.getMaxAdditionalParamters(); ++n) {
    const char* s = nullptr;
    double d = 0;
    long v = 0;
    // A getter's result of 0 tells that parameter n can be read as that type, and only then is the
    // value copied.
    if (message.getAdditionalParameter(n, s) == 0) entry.addAdditionalParameter(s);
    if (message.getAdditionalParameter(n, d) == 0) entry.addAdditionalParameter(d);
    if (message.getAdditionalParameter(n, v) == 0) entry.addAdditionalParameter(v);
  }
  ++usedEntries_;
  return writeAccesses_;
}

void VtCErrorList::reset() {
  if (!entries_) return;
  writeAccesses_ = 0;
  // The loop is bounded by usedEntries_, so that count may be cleared only afterwards.
  for (std::uint32_t i = 0; i < usedEntries_; ++i) entries_[i]->reset();
  usedEntries_ = 0;
}

// Appends source entries until this list is full. Each one goes through addErrorDirect for the
// usual counting and repeat check, then its details are copied over what was stamped.
std::uint32_t VtCErrorList::merge(const VtCErrorList& source) {
  if (!source.entries_) return writeAccesses_;
  for (std::uint32_t i = 0; i < source.usedEntries_ && usedEntries_ < capacity_; ++i) {
    const VtCError& from = *source.entries_[i];
    // The return value rises for refused entries too, so only a change in usedEntries_ shows that
    // a slot was filled.
    const std::uint32_t before = usedEntries_;
    addErrorDirect("", 0, 0, "", from.getErrorCode(), from.getLineNumber(), from.getFunctionName(), nullptr);
    // A repeat of the last code was not stored: leave the earlier entry as it is.
    if (usedEntries_ == before) continue;
    VtCError& to = *entries_[usedEntries_ - 1];
    to.setMessageType(from.getMessageType());
    to.setTimeStamp(from.getTimeStamp());
    to.setErrorString(from.getErrorString());
    to.setHostErrorString(from.getHostErrorString());
    to.setMainModuleNumber(from.getMainModuleNumber());
    to.setSubModuleNumber(from.getSubModuleNumber());
    to.setDisplayMode(from.getDisplayMode());
    for (std::uint32_t n = 1; n <= from.getMaxAdditionalParamters(); ++n) {
      double d = 0.0;
      long v = 0;
      const char* s = "";
      from.getAdditionalParameter(n, d);
      from.getAdditionalParameter(n, v);
      from.getAdditionalParameter(n, s);
      to.addAdditionalParameter(d);
      to.addAdditionalParameter(v);
      to.addAdditionalParameter(s);
    }
  }
  return writeAccesses_;
}

// The returned block lives in a buffer owned by the list, and the next call that gets past the
// empty check replaces it. An empty list gives null and leaves size untouched.
unsigned char* VtCErrorList::serialize(unsigned long& size) {
  if (!entries_ || usedEntries_ == 0) return nullptr;
  serializationBuffer_.reset(new (std::nothrow) VtCObjectBuffer);
  if (!serializationBuffer_ || !serializationBuffer_->hasStorage()) return nullptr;
  std::vector<VtCMessage*> used(usedEntries_);
  for (std::uint32_t i = 0; i < usedEntries_; ++i) used[i] = entries_[i].get();
  unsigned long length = 0;
  if (!vterr::detail::writeErrorListRecord(*serializationBuffer_, originNodeId_, applicationId_, used.data(),
                                           usedEntries_, this, length))
    return nullptr;
  // Added to the caller's value, not assigned. The 4 bytes are the buffer's length prefix, which
  // the record length leaves out.
  size += length + 4;
  return serializationBuffer_->getStartPointer();
}

// Appends to the entries already present and replaces the origin and application ids. A result of
// -1 does not undo what the sink took before the failure.
long VtCErrorList::deSerialize(const unsigned char& rawBlock) {
  RecordSink sink(*this);
  return vterr::detail::readErrorListRecord(rawBlock, sink);
}

long VtCErrorList::deSerialize(const unsigned char* rawBlock, std::size_t length) {
  RecordSink sink(*this);
  return vterr::detail::readErrorListRecord(rawBlock, length, sink);
}

void VtCErrorList::freeSerializedBuffer() {
  if (serializationBuffer_) serializationBuffer_->freeBuffer();
}

void VtCErrorList::print(FILE* stream) const {
  if (!stream || !entries_) return;
  // The headings appear only on stdout with the old format selected; other streams get the bare
  // entries.
  const bool verbose = stream == stdout && VtNErrorManager::UseOldDisplayFormat == 1;
  if (verbose)
    std::fprintf(stream,
                 "\n--------- Error List ---------\nPossible entries: %u\nUsed entries: %u\nWrite accesses: %u\n"
                 "Application ID: %u\nOrigin node ID: %u\n",
                 capacity_, usedEntries_, writeAccesses_, applicationId_, originNodeId_);
  for (std::uint32_t i = 0; i < usedEntries_; ++i) {
    if (verbose) std::fprintf(stream, "\nEntry %u: \n", i + 1);
    entries_[i]->print(stream);
  }
  if (verbose) std::fputs("\n------------------------------\n", stream);
}
