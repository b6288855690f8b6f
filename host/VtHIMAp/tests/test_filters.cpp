// Filters and the handle registry, all local: the rules between filter parameters, reading
// them back, and handles that are not (or no longer) in the registry.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtHIMAp/VtHIMApi.h"

namespace {

using namespace VtNHIM;

VtCErrorListPool& pool() {
  static VtCErrorListPool p(3, 20, 4, 300, 0);
  return p;
}

// The size goes in by pointer because a refused call writes the right size back. Here it is a
// local that is dropped, so cases that look at the returned size call the function directly.
int set(void* filter, std::uint32_t id, std::uint32_t value) {
  std::uint32_t size = 4;
  return VtHIM_setFilterParameter(pool(), filter, id, &size, &value);
}

int setText(void* filter, std::uint32_t id, const char* text) {
  // The size of a text includes its terminating zero.
  std::uint32_t size = static_cast<std::uint32_t>(std::strlen(text) + 1);
  return VtHIM_setFilterParameter(pool(), filter, id, &size, text);
}

// Ties a filter handle to a scope. The creation is checked with EXPECT, so after a failure the
// test goes on with a null handle, which the destructor leaves alone.
struct Filter {
  explicit Filter(std::uint32_t kind) { EXPECT_EQ(VtHIM_createFilter(pool(), &handle, kind), 0); }
  ~Filter() {
    if (handle) VtHIM_deleteFilter(pool(), handle);
  }
  void* handle = nullptr;
};

// Each case makes a filter of the given kind, runs steps that must succeed, then checks the result
// of one last step. Parameter 6 needs 9 to be 0, and 9 needs 8 to be 1, so a case for a later rule
// has to satisfy the earlier ones first.
TEST(Filters, RulesBetweenParameters) {
  using Step = std::function<int(void*)>;
  const struct {
    const char* what;
    std::uint32_t kind;
    std::vector<Step> before;
    Step step;
    int expected;
  } cases[] = {
      {"address before 8 and 9", 1, {}, [](void* f) { return set(f, 6, 0x0100000A); }, NeedsParam9},
      {"9 before 8", 1, {}, [](void* f) { return set(f, 9, 0); }, Param9Before8},
      {"9 while 8 is 2", 1, {[](void* f) { return set(f, 8, 2); }}, [](void* f) { return set(f, 9, 0); }, Param8NotOne},
      {"address while 9 is 1",
       1,
       {[](void* f) { return set(f, 8, 1); }, [](void* f) { return set(f, 9, 1); }},
       [](void* f) { return set(f, 6, 0x0100000A); },
       Param9NotZero},
      {"address 0",
       1,
       {[](void* f) { return set(f, 8, 1); }, [](void* f) { return set(f, 9, 0); }},
       [](void* f) { return set(f, 6, 0); },
       BadAddress},
      {"address broadcast",
       1,
       {[](void* f) { return set(f, 8, 1); }, [](void* f) { return set(f, 9, 0); }},
       [](void* f) { return set(f, 6, 0xFFFFFFFF); },
       BadAddress},
      {"a good address",
       1,
       {[](void* f) { return set(f, 8, 1); }, [](void* f) { return set(f, 9, 0); }},
       [](void* f) { return set(f, 6, 0x0100000A); },
       Success},
      {"wrong size",
       1,
       {},
       [](void* f) {
         std::uint32_t size = 8, v[2] = {};
         int r = VtHIM_setFilterParameter(pool(), f, 4, &size, v);
         // Folds two checks into one result: the code must be WrongSize and the size must have
         // been corrected from 8 to 4; otherwise -1 matches no expectation.
         return r == WrongSize && size == 4 ? r : -1;
       },
       WrongSize},
      {"text beyond its room",
       1,
       {},
       [](void* f) {
         std::uint32_t size = 16;
         int r = VtHIM_setFilterParameter(pool(), f, 16, &size, "0123456789abcdef");
         // The size written back is the largest that parameter 16 takes, 15 bytes with the
         // terminating zero. The next case uses just that: 14 characters and the zero.
         return size == 15 ? r : -1;
       },
       WrongSize},
      {"text fitting its room", 1, {}, [](void* f) { return setText(f, 16, "0123456789abcd"); }, Success},
      {"unknown id", 1, {}, [](void* f) { return set(f, 18, 1); }, ParameterNotAllowed},
      {"applied",
       1,
       {[](void* f) { return VtHIM_applyFilter(pool(), f); }},
       [](void* f) { return set(f, 4, 1); },
       FilterApplied},
      {"event parameter before its sub-kind", 2, {}, [](void* f) { return set(f, 13, 1); }, SubKindFirst},
      {"unknown sub-kind", 2, {}, [](void* f) { return set(f, 11, 3); }, UnknownSubKind},
      {"sub-kind twice", 2, {[](void* f) { return set(f, 11, 2); }}, [](void* f) { return set(f, 11, 2); }, AlreadySet},
      {"device that is no handle",
       2,
       {[](void* f) { return set(f, 11, 2); }},
       [](void* f) {
         // The parameter's value is the handle itself, so its address is passed with the size of a
         // pointer. 0x1234 must be refused by looking it up, since reading through it could crash
         // the test.
         void* forged = reinterpret_cast<void*>(0x1234);
         std::uint32_t size = sizeof forged;
         return VtHIM_setFilterParameter(pool(), f, 12, &size, &forged);
       },
       NullOrNotFound},
      {"sub-kind 2 without a device",
       2,
       {[](void* f) { return set(f, 11, 2); }},
       [](void* f) { return VtHIM_applyFilter(pool(), f); },
       FilterIncomplete},
      {"sub-kind 1 follows the search table",
       2,
       {[](void* f) { return set(f, 11, 1); }},
       [](void* f) { return set(f, 9, 0); },
       Param9Before8},
      {"event filter without sub-kind", 2, {}, [](void* f) { return VtHIM_applyFilter(pool(), f); }, FilterIncomplete},
  };
  for (const auto& c : cases) {
    // A new filter for every case, because set parameters and the applied state stay with a filter
    // and would change later results.
    Filter f(c.kind);
    // ASSERT stops the test when a preparing step fails; otherwise the last step could give the
    // expected code for another reason.
    for (const Step& s : c.before) ASSERT_EQ(s(f.handle), Success) << c.what;
    EXPECT_EQ(c.step(f.handle), c.expected) << c.what;
  }
}

TEST(Filters, ParametersReadBack) {
  Filter f(1);
  ASSERT_EQ(set(f.handle, 8, 1), 0);
  ASSERT_EQ(set(f.handle, 9, 0), 0);
  ASSERT_EQ(set(f.handle, 6, 0x0100000A), 0);
  // Setting parameter 6 again appends an address instead of replacing the first. The read index
  // starts at 0, so 1 gives the second address and 2 is beyond the end.
  ASSERT_EQ(set(f.handle, 6, 0x0200000A), 0);
  ASSERT_EQ(setText(f.handle, 3, "board"), 0);
  std::uint32_t value = 0, size = 4;
  EXPECT_EQ(VtHIM_getParam(pool(), f.handle, 6, 1, &size, &value), 0);
  EXPECT_EQ(value, 0x0200000Au);
  EXPECT_EQ(VtHIM_getParam(pool(), f.handle, 6, 2, &size, &value), IndexBeyondEnd);
  EXPECT_EQ(VtHIM_getParam(pool(), f.handle, 4, 0, &size, &value), NotSet);
  // Four bytes cannot hold "board", which needs six with its zero; the read is refused as a whole
  // and gives no shortened text.
  char text[4];
  size = sizeof text;
  EXPECT_EQ(VtHIM_getParam(pool(), f.handle, 3, 0, &size, text), WrongSize);
  char room[16];
  // The size is set anew before this read, since it is both input and output and the last call was
  // given 4.
  size = sizeof room;
  EXPECT_EQ(VtHIM_getParam(pool(), f.handle, 3, 0, &size, room), 0);
  EXPECT_STREQ(room, "board");
  // Id 0 gives the kind, in four bytes.
  size = 8;
  // The refused call corrects the size from 8 to 4, and the next call relies on that value. The 2
  // it reads is not the filter kind passed at creation, which was 1.
  EXPECT_EQ(VtHIM_getParam(pool(), f.handle, 0, 0, &size, &value), WrongSize);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(VtHIM_getParam(pool(), f.handle, 0, 0, &size, &value), 0);
  EXPECT_EQ(value, 2u);
}

TEST(Handles, ForgedAndDeletedHandlesAreRefusedWithoutBeingFollowed) {
  std::uint32_t junk[64] = {};  // a pointer into memory that is no handle
  void* deleted = nullptr;
  ASSERT_EQ(VtHIM_createFilter(pool(), &deleted, 1), 0);
  ASSERT_EQ(VtHIM_deleteFilter(pool(), deleted), 0);
  // Three kinds of bad handle: readable memory that was never a handle, a handle already deleted,
  // and null. All must fail by lookup alone. VtHIM_deleteFilter answers WrongHandleKind where the
  // other functions give NullOrNotFound.
  for (void* h : {static_cast<void*>(junk), deleted, static_cast<void*>(nullptr)}) {
    std::uint32_t value = 0, size = 4;
    EXPECT_EQ(VtHIM_getParam(pool(), h, 0, 0, &size, &value), NullOrNotFound);
    EXPECT_EQ(VtHIM_setParam(pool(), h, 4, 4, &value), NullOrNotFound);
    EXPECT_EQ(VtHIM_applyFilter(pool(), h), NullOrNotFound);
    EXPECT_EQ(VtHIM_deleteFilter(pool(), h), WrongHandleKind);
  }
  void* wrongKind = nullptr;
  EXPECT_EQ(VtHIM_createFilter(pool(), &wrongKind, 3), WrongFilterKind);
  // A refused creation leaves the caller's handle null, which lets cleanup code test the pointer.
  EXPECT_EQ(wrongKind, nullptr);
}

TEST(Handles, UnsupportedFunctionsReturnTwo) {
  // The loop works because all these functions share one variadic signature; a function with
  // another one could not join the list. They can be called with the pool alone since they ignore
  // further arguments.
  for (auto fn : {VtHIM_createEventServerHandle, VtHIM_deleteEventServerHandle, VtHIM_getDeviceStatus,
                  VtHIM_getEventClientStatus, VtHIM_getEventServerStatus, VtHIM_listConnectionTypes, VtHIM_listHosts,
                  VtHIM_registerEvent, VtHIM_sendEventServer, VtHIM_unregisterEvent})
    EXPECT_EQ(fn(pool()), NotSupported);
}

}  // namespace
