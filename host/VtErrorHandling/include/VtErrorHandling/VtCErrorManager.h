// The process's error manager: the generic error list, each thread's chain of master error
// lists, the settings all reports share, the pool of messages that reports travel in, their
// delivery (console, HTML log file, queues for a message manager) and the text registry.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VtCErrorListPool.h"
#include "VtCMessage.h"
#include "VtErrorCodes.h"
#include "VtErrorHandlingApi.h"
#include "VtPStack.h"

class VtCSafeErrorListPool;
class VtCException;

class VTERR_API VtCErrorManager {
 public:
  // Send mode bits.
  enum SendMode : std::uint32_t { Queue = 1, Console = 2, LogFile = 4 };

  // The process's manager, built on the first call with these arguments (later calls ignore
  // them). *error receives a code only when construction failed part-way.
  static VtCErrorManager* getInstance(std::uint32_t* error = nullptr, std::uint32_t numberOfMessages = 32);

  // Stores the table in its module's registry slot, replacing an earlier one.
  static bool registerMessages(const VtResText* table);
  // Clears the table pointer of the table's module slot.
  static bool unregisterMessages(const VtResText* table);

  // A new pool owned by the caller, which also becomes the calling thread's newest master list.
  VtCErrorListPool* createErrorList(std::uint32_t applicationId, std::uint32_t numberOfLists,
                                    std::uint32_t entriesPerList, std::uint32_t maxParameters, std::uint32_t poolSize);
  // The calling thread's newest master list, or the generic list.
  VtCErrorListPool& getMasterErrorList() const;
  // Unlinks and destroys a pool of the calling thread's chain; anything else is left alone.
  void deleteErrorList(VtCErrorListPool* pool);
  void setMasterErrorList(VtCErrorListPool* pool, int);
  void clearMasterErrorList(int);

  void setMyNodeId(std::uint32_t node);
  std::uint32_t getMyNodeId() const;
  void setTimeStampCallback(std::uint64_t (*callback)());
  // 0 is ignored.
  void setSendMode(std::uint32_t mode);
  std::uint32_t getSendMode() const;

  void registerTerminateHandler(VtCErrorListPool& errors, void (*handler)()) const;
  void restoreTerminateHandling(VtCErrorListPool& errors) const;

  // Reporting. Forms: (format, ...); (mode, format, ...); (code, line, function);
  // (mode, code, line, function); (code, line, function, format, ...);
  // (mode, code, line, function, format, ...);
  // (mode, mainModule, subModule, text, code, line, function, format, ...).
  void sendInfo(const char* format, ...);
  void sendInfo(std::uint32_t mode, const char* format, ...);
  void sendInfo(std::uint32_t code, std::uint32_t line, const char* function);
  void sendInfo(std::uint32_t mode, std::uint32_t code, std::uint32_t line, const char* function);
  void sendInfo(std::uint32_t code, std::uint32_t line, const char* function, const char* format, ...);
  void sendInfo(std::uint32_t mode, std::uint32_t code, std::uint32_t line, const char* function, const char* format,
                ...);
  void sendInfo(std::uint32_t mode, std::uint32_t mainModule, std::uint32_t subModule, const char* text,
                std::uint32_t code, std::uint32_t line, const char* function, const char* format, ...);
  void sendWarning(const char* format, ...);
  void sendWarning(std::uint32_t mode, const char* format, ...);
  void sendWarning(std::uint32_t code, std::uint32_t line, const char* function);
  void sendWarning(std::uint32_t mode, std::uint32_t code, std::uint32_t line, const char* function);
  void sendWarning(std::uint32_t code, std::uint32_t line, const char* function, const char* format, ...);
  void sendWarning(std::uint32_t mode, std::uint32_t code, std::uint32_t line, const char* function, const char* format,
                   ...);
  void sendWarning(std::uint32_t mode, std::uint32_t mainModule, std::uint32_t subModule, const char* text,
                   std::uint32_t code, std::uint32_t line, const char* function, const char* format, ...);
  // Fatal: delivers the exception record, runs the terminate handlers and ends the process
  // with status 1. Does not return.
  [[noreturn]] void throwException(const char* format, ...);
  [[noreturn]] void throwException(std::uint32_t mode, const char* format, ...);
  [[noreturn]] void throwException(std::uint32_t code, std::uint32_t line, const char* function);
  [[noreturn]] void throwException(std::uint32_t mode, std::uint32_t code, std::uint32_t line, const char* function);
  [[noreturn]] void throwException(std::uint32_t code, std::uint32_t line, const char* function, const char* format,
                                   ...);
  [[noreturn]] void throwException(std::uint32_t mode, std::uint32_t code, std::uint32_t line, const char* function,
                                   const char* format, ...);
  [[noreturn]] void throwException(std::uint32_t mode, std::uint32_t mainModule, std::uint32_t subModule,
                                   const char* text, std::uint32_t code, std::uint32_t line, const char* function,
                                   const char* format, ...);
  void sendMessage(std::uint32_t mode, std::uint32_t displayMode, std::uint32_t type, std::uint32_t code,
                   std::uint32_t line, const char* function, const char* format, ...);
  void sendMessage(std::uint32_t mode, std::uint32_t mainModule, std::uint32_t subModule, const char* text,
                   std::uint32_t displayMode, std::uint32_t type, std::uint32_t code, std::uint32_t line,
                   const char* function, const char* format, ...);
  // Fills a message (from the pool when `message` is null) and delivers it.
  void setMessage(std::uint32_t mode, std::uint32_t displayMode, std::uint32_t type, std::uint32_t code,
                  std::uint32_t line, const char* function, const char* conversionList, va_list* arguments,
                  VtCMessage* message, std::uint32_t mainModule, std::uint32_t subModule, const char* text);

  // Delivery of error lists and the hand-over to a message manager.
  void sendErrorList(VtCErrorListPool& pool, std::uint32_t mode);
  void setMessageManagerCallback(void (*callback)());
  void setMessageManagerThreadState(bool running);
  void** getMessageManagerMutex();
  void** getMessageManagerCond();
  std::uint32_t getNumberOfMessages() const;
  std::uint32_t getNumberOfErrorListEntries() const;
  void getToBeSentMessages(VtCErrorListPool& target);
  void getToBeSentErrorLists(VtCErrorListPool& target);
  void getToBeSentErrorLists(VtCErrorListPool** target);

  // Stamp for new entries and messages: the callback's value, or `fallback` without one.
  std::uint64_t timeStamp(std::uint64_t fallback) const;
  const char* getLogFilePath() const { return logPath_.c_str(); }

  ~VtCErrorManager();
  VtCErrorManager(const VtCErrorManager&) = delete;
  VtCErrorManager& operator=(const VtCErrorManager&) = delete;

 private:
  VtCErrorManager(std::uint32_t* error, std::uint32_t numberOfMessages);
  static VtCSafeErrorListPool& getGenericErrorList();
  static VtCException& getExceptionInstance();
  void saveMasterErrorList(VtCErrorListPool* pool);
  static bool getProcessName(char* buffer, unsigned long size);
  bool openLogFile();
  bool closeLogFile();
  void send(VtCErrorListPool& pool, std::uint32_t mode);
  void send(VtCMessage* message, std::uint32_t mode);
  void report(std::uint32_t mode, std::uint32_t type, std::uint32_t code, std::uint32_t line, const char* function,
              const char* format, va_list* arguments, std::uint32_t mainModule, std::uint32_t subModule,
              bool useRegisteredText);
  [[noreturn]] void fatal(std::uint32_t mode, std::uint32_t code, std::uint32_t line, const char* function,
                          const char* conversionList, va_list* arguments, std::uint32_t mainModule,
                          std::uint32_t subModule, const char* text);
  int initMutex();
  int destroyMutex();
  long lock() const;
  long unlock() const;
  void printNotWritable();

  std::atomic<std::uint64_t (*)()> timeStampCallback_{nullptr};
  std::atomic<void (*)()> messageManagerCallback_{nullptr};
  std::atomic<std::uint32_t> sendMode_{Console};
  FILE* logFile_ = nullptr;
  std::string logPath_;
  std::string logDirectory_;
  std::uint32_t numberOfMessages_;
  std::vector<std::unique_ptr<VtCMessage>> messages_;  // owns the pool's messages
  std::unique_ptr<VtPStack<VtCMessage*>> freeMessages_;
  std::unique_ptr<VtPStack<VtCMessage*>> toBeSentMessages_;
  std::unique_ptr<VtCErrorListPool> toBeSentErrorLists_;
  mutable std::mutex toBeSentMutex_;  // producers and the draining thread share that pool
  std::atomic<std::uint32_t> nodeId_{0};
  std::atomic<bool> messageManagerRunning_{false};
  mutable void* mutex_ = nullptr;
  void* messageManagerEvent_ = nullptr;
  void* messageManagerMutex_ = nullptr;
};
