// Handle registry (see Handles.h).
#include "Handles.h"

#include <new>

#include "VtOncRpc/VtHIMNLAliveCounter.h"

namespace vthim {
namespace {

// Keeps the handles in one doubly linked list, in order of creation, and accepts a handle only
// when a walk from the head meets its address. New nodes go to the tail with a rising serial;
// removal relinks both neighbours before the node is freed. Head, tail and serial are shared by
// these functions, which take no lock themselves, so a caller holds the API lock across a lookup
// and its use of the node.
constexpr std::uint32_t kLongestWalk = 9999;

struct Registry {
  HandleNode* head = nullptr;
  HandleNode* tail = nullptr;
  std::uint32_t serial = 0;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::recursive_mutex& apiLock() {
  static std::recursive_mutex lock;
  return lock;
}

int addHandle(std::uint32_t kind, HandleNode** node) {
  Registry& r = registry();
  std::uint32_t length = 0;
  for (HandleNode* n = r.head; n; n = n->next)
    if (++length > kLongestWalk) return VtNHIM::RegistryTooLong;
  auto* fresh = new (std::nothrow) HandleNode;
  if (!fresh) return VtNHIM::OutOfMemory;
  fresh->kind = kind;
  fresh->serial = ++r.serial;
  fresh->tick = VtHIMNL_tickCount();
  fresh->prev = r.tail;
  if (r.tail) r.tail->next = fresh;
  else r.head = fresh;
  r.tail = fresh;
  *node = fresh;
  return VtNHIM::Success;
}

int findHandle(const void* handle, HandleNode** node) {
  if (!handle) return VtNHIM::NullOrNotFound;
  HandleNode* before = nullptr;
  std::uint32_t length = 0;
  for (HandleNode* n = registry().head; n; before = n, n = n->next) {
    if (++length > kLongestWalk) return VtNHIM::RegistryTooLong;
    // Tested before the address is compared, so a node whose back link does not name the node just
    // passed is not handed out.
    if (n->prev != before) return VtNHIM::RegistryBroken;
    if (n == handle) {
      *node = n;
      return VtNHIM::Success;
    }
  }
  return VtNHIM::NullOrNotFound;
}

HandleNode* firstHandle() { return registry().head; }

int findHandleOfKind(const void* handle, std::uint32_t kind, HandleNode** node) {
  HandleNode* found = nullptr;
  if (const int r = findHandle(handle, &found)) return r;
  if (found->kind != kind) return VtNHIM::WrongHandleKind;
  *node = found;
  return VtNHIM::Success;
}

void removeHandle(HandleNode* node) {
  Registry& r = registry();
  if (node->prev) node->prev->next = node->next;
  else r.head = node->next;
  if (node->next) node->next->prev = node->prev;
  else r.tail = node->prev;
  // Frees the data records the node owns as well, so no pointer into them may be used afterwards.
  delete node;
}

}  // namespace vthim
