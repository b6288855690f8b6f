// Kernel objects of the host programs: named and unnamed mutexes with the Win32 wait
// results (a mutex whose owner ended without releasing it is WAIT_ABANDONED for the next
// waiter, who then owns it), events, and the tick count.
#pragma once

#include <cstdint>
#include <memory>

namespace zpr::win32 {

using DWORD = std::uint32_t;
struct KernelObject;
using HANDLE = KernelObject*;

constexpr DWORD WAIT_OBJECT_0 = 0, WAIT_ABANDONED = 0x80, WAIT_TIMEOUT = 0x102, WAIT_FAILED = 0xFFFFFFFF,
                INFINITE = 0xFFFFFFFF;
constexpr DWORD ERROR_INVALID_HANDLE_ = 6, ERROR_NOT_OWNER = 288;

// Named mutexes are shared by every process of the user (the error handling library's
// named mutex underneath); null name: a mutex of this process.
HANDLE CreateMutex(void* security, bool initialOwner, const char* name);
bool ReleaseMutex(HANDLE mutex);
HANDLE CreateEvent(void* security, bool manualReset, bool initialState, const char* name);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE object, DWORD timeoutMs);
bool CloseHandle(HANDLE object);
DWORD GetLastError();

struct HandleCloser {
  void operator()(KernelObject* h) const { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<KernelObject, HandleCloser>;

// Milliseconds since an arbitrary start, in 32 bits: wraps after 49.7 days, so compare ticks
// only through their difference (tickDifference), never by order.
DWORD GetTickCount();
inline DWORD tickDifference(DWORD later, DWORD earlier) { return later - earlier; }
// Test seam: the value GetTickCount gives now; it counts on from there.
void setTickCountNow(DWORD ticks);

void Sleep(DWORD ms);  // 0 yields

}  // namespace zpr::win32
