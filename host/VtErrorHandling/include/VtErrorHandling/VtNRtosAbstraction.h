// Portable operating-system layer of the host libraries, built here over POSIX.
//
// Handles are opaque: a mutex or condition handle is the caller's void* variable, passed by
// address; a thread handle of (void*)-1 names the calling thread. Results follow the layer's
// convention: 0 success, -1 failure, unless a function says otherwise.
//
// Named objects (shared memory sections and named mutexes) live in POSIX shared memory under
// the name "/zpr.<uid>.<kind>.<name>", so that users and parallel test runs do not meet.
// Lifetime: a section lives while a process that created or attached it with the create flag
// still runs, or while any process holds a view of it; it is removed by the last one to let go.
// A process lets go of all of them when it ends through exit or quick_exit (_Exit skips it).
// Each section records its users (process id and start time); users that died without letting
// go are purged by the next process that opens it, and a section without live users is stale:
// opening it without the create flag finds nothing, creating it starts a fresh one.
#pragma once

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>

#include "VtErrorHandlingApi.h"

class VtCErrorListPool;

namespace VtNRtosAbstraction {

// Shared memory.
VTERR_API void* allocateSharedMemory(VtCErrorListPool& pool, const char* name, unsigned long size,
                                     unsigned char create);
VTERR_API void freeSharedMemory(VtCErrorListPool& pool, const char* name, unsigned long size, unsigned char create,
                                unsigned char** view);

// Memory mapping on the host is the identity; only a fixed mapping can fail (0x80000A).
VTERR_API void* mapIo(VtCErrorListPool& pool, unsigned long physical, unsigned long size);
VTERR_API void* mapMemory(VtCErrorListPool& pool, unsigned long physical, unsigned long size);
VTERR_API void* mapIoFixed(VtCErrorListPool& pool, unsigned long physical, unsigned long size, void* wanted);
VTERR_API unsigned long getPhysicalAddress(VtCErrorListPool& pool, const void* address, unsigned long size);
VTERR_API void unmapIo(VtCErrorListPool& pool, void* address, unsigned long size);
VTERR_API void protectMemory(VtCErrorListPool& pool, void* address, unsigned long size, bool read, bool write,
                             bool execute);
// An ordinary heap block; a failure is reported as 0x80000D with the resource name and size.
VTERR_API void* mallocContiguous(VtCErrorListPool& pool, unsigned long size);
VTERR_API void* mallocContiguous(VtCErrorListPool& pool, unsigned long size, const char* resource);
VTERR_API void freeContiguous(VtCErrorListPool& pool, void* block, unsigned long size);

// Process-wide set-up that has nothing to do on this host (sends never raise SIGPIPE: they
// pass MSG_NOSIGNAL).
VTERR_API void configureFPUPrecision();
VTERR_API void disableSigPipe();
VTERR_API void enableIOPrivilege();
VTERR_API void enableIOPrivilege(VtCErrorListPool& pool);

// Time. Ticks are CLOCK_MONOTONIC nanoseconds.
VTERR_API void sleep(unsigned long seconds);
// 900 us and more sleep whole milliseconds (the rest dropped); shorter waits spin.
VTERR_API void usleep(unsigned long microseconds);
VTERR_API void nsleep(unsigned long nanoseconds);
VTERR_API unsigned long GetTics32();
VTERR_API std::uint64_t GetTics64();
VTERR_API std::uint64_t GetTicsPerSecond();

// Processes.
VTERR_API unsigned long getPID();
// Base name of the process's executable, cut at its first '.'; "<unknown>" when the process
// exists but its executable cannot be read. False when there is no such process.
VTERR_API bool getProcessName(unsigned long pid, char* name, unsigned long size);
// First process (of at most 1024) whose name, as getProcessName gives it, equals name
// ignoring case; 0 when none.
VTERR_API unsigned long getProcessID(const char* name);
// Ends the process (SIGKILL); true only when the signal was delivered.
VTERR_API bool killProcess(unsigned long pid);
VTERR_API bool signalProcess(unsigned long pid, int signal);
VTERR_API bool isSingletonProcess(unsigned char);

// Threads.
VTERR_API bool createThread(VtCErrorListPool& pool, void** handle, unsigned long stackSize, unsigned long priority,
                            const char* name, unsigned long (*entry)(void*), void* argument);
// Asks the thread to end at its next cancellation point.
VTERR_API void cancelThread(void* thread);
VTERR_API void joinThread(void* thread, void** result);
// Win32-style priority values (-15, -2 .. 2, 15); applied as a nice value where permitted.
VTERR_API void setThreadPriority(unsigned long priority, void* thread);
VTERR_API unsigned long getThreadPriority(void* thread);
VTERR_API void setThreadRunmask(unsigned long runMask, unsigned long);
VTERR_API void setThreadName(const char* name, void* thread);

// Mutexes: recursive for their owner; only the owner can unlock. A wait ends in 0 only when
// ownership was granted normally. When the previous owner ended without unlocking, the wait
// gives -1 and the mutex is released again, so it does not stay locked for everyone.
VTERR_API long initMutex(void** mutex, const char* name);
VTERR_API void* mutexInitializer();
VTERR_API long deleteMutex(void** mutex);
// timeout in ms; -1 waits without limit, 0 only tries.
VTERR_API long lockMutex(void** mutex, long timeoutMs);
VTERR_API long tryLockMutex(void** mutex);
// As lockMutex, for callers that tell an abandoned mutex apart (Win32 wait results): 0 when
// granted normally, 1 when the previous owner ended without unlocking (the caller then owns
// the mutex, made consistent again), -1 on time-out or failure.
VTERR_API long lockMutexAbandonable(void** mutex, long timeoutMs);
VTERR_API long unlockMutex(void** mutex);

// Condition signals with pulse semantics: a signal releases one thread waiting at that moment
// and is lost when none waits. A wait neither releases nor retakes the mutex passed to it.
VTERR_API long initCond(void** cond);
VTERR_API long deleteCond(void** cond);
VTERR_API long condWait(void** cond, void** mutex, long timeoutMs);
VTERR_API long condSignal(void** cond);

// Sockets: thin pass-throughs to the BSD socket layer. Sockets are file descriptors (-1 for
// none); results are the system call's.
VTERR_API long initSocket();
VTERR_API void deInitSocket();
VTERR_API int socket(long domain, long type, long protocol);
VTERR_API long bind(int socket, const sockaddr* address, long length);
VTERR_API long connect(int socket, const sockaddr* address, long length);
VTERR_API long listen(int socket, long backlog);
VTERR_API int accept(int socket, sockaddr* address, long* length);
VTERR_API long send(int socket, char* buffer, long length, long flags);
VTERR_API long recv(int socket, char* buffer, long length, long flags);
VTERR_API long sendto(int socket, char* buffer, long length, long flags, const sockaddr* address, long addressLength);
VTERR_API long recvfrom(int socket, char* buffer, long length, long flags, sockaddr* address, long* addressLength);
VTERR_API long setsockopt(int socket, long level, long option, const char* value, long length);
// The option value is written to value; the length the system reports is not passed back.
VTERR_API long getsockopt(int socket, long level, long option, char* value, long length);
// Socket I/O control (FIONBIO, FIONREAD, ...) with an unsigned long argument.
VTERR_API long ioctl(long socket, unsigned long command, unsigned long* argument);
VTERR_API long select(long count, fd_set* read, fd_set* write, fd_set* except, const timeval* timeout);
VTERR_API long closesocket(int socket);

}  // namespace VtNRtosAbstraction

namespace VtNRtosTasks::HostIfManager::FifoConnect {
// Name under which the networking library starts its FIFO accept thread.
VTERR_API extern const char* const Name;
}  // namespace VtNRtosTasks::HostIfManager::FifoConnect
