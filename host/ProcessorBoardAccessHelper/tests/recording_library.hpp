// A board-access library for tests: records every call it serves and answers from what the
// test set. Its hooks are found by name in the loaded module.
#pragma once

#include <cstdint>

extern "C" {

struct PbahRecordedCall {
  std::int32_t ordinal;
  std::uint32_t app;
  std::uint32_t board;
  std::uint32_t address;
  std::uint32_t count;
  char text[32];  // the text argument, when the operation takes one
};

// Clears the record and every setting.
typedef void (*PbahRecReset)();
// Number of recorded calls and one of them.
typedef std::int32_t (*PbahRecCount)();
typedef PbahRecordedCall (*PbahRecCall)(std::int32_t i);
// The nth call (from 1) of an ordinal answers `status`; nth 0: every call.
typedef void (*PbahRecFail)(std::int32_t ordinal, std::int32_t nth, std::int32_t status);
// The board type that ordinal 12 answers.
typedef void (*PbahRecBoardType)(std::uint16_t type);
// Out words of registration (index, word) and of ordinal 69.
typedef void (*PbahRecWords)(std::int32_t a, std::int32_t b);
// Word-addressed board memory from `base` on, one word per address unit, served by the
// reads (43, 44) and IsRunning (17); the words are copied.
typedef void (*PbahRecMemory)(std::uint32_t base, const std::uint32_t* words, std::uint32_t count);
// A byte-addressed region from `base` on, served by block reads and writes (44, 42); with a
// block size it is flash: writes clear bits only and 108 erases the blocks it touches.
// Without one it is board memory, its words as the board holds them: on a board reported
// in the other byte order (200) they are turned on the way to and from the host.
typedef void (*PbahRecBytes)(std::uint32_t base, const std::uint32_t* words, std::uint32_t count, std::uint32_t block);
// The words of the region at `base` back.
typedef void (*PbahRecReadBytes)(std::uint32_t base, std::uint32_t* words, std::uint32_t count);
// The client name that 68 answers (empty: not connected, 3003) and the names 80 answers.
typedef void (*PbahRecText)(const char* name);
// The byte-order flag that 200 answers.
typedef void (*PbahRecByteOrder)(std::int32_t bigEndian);
typedef void (*PbahRecAppName)(std::uint32_t index, const char* name);
}
