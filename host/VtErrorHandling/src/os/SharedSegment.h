// Named POSIX shared-memory segments with the lifetime rule of VtNRtosAbstraction.h: a header
// page records the processes that use the segment; the last one to let go removes it, and
// users that died without letting go are purged by the next process that opens it. A process
// lets go when it ends through exit or quick_exit (not _Exit).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vterr::os {

// "/zpr.<uid>.<kind>.<name>", or "" when the name cannot be used.
std::string objectName(const char* kind, const char* name);

class SharedSegment {
 public:
  enum class Mode {
    CreateOrAttach,      // creates it, or attaches when it exists; the process then keeps it
                         // alive until it ends (like an open section handle)
    AttachOnly,          // only an existing, live segment; kept alive by this view alone
    CreateOrAttachView,  // as CreateOrAttach, but kept alive by this view alone (named mutexes)
  };
  // Null when it cannot be opened or is smaller than size. `init` prepares the data of a
  // segment this call created (zero-filled before).
  static std::unique_ptr<SharedSegment> open(const std::string& posixName, std::size_t size, Mode mode,
                                             void (*init)(void* data) = nullptr);
  ~SharedSegment();
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;

  void* data() const { return data_; }
  bool created() const { return created_; }

 private:
  SharedSegment() = default;
  std::string name_;
  void* base_ = nullptr;
  std::size_t mappedBytes_ = 0;
  void* data_ = nullptr;
  bool created_ = false;
};

}  // namespace vterr::os
