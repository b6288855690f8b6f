// Master commands into the board's ring: one batch is written, published by the write
// position and acknowledged by the board (the batch's last command asks for that) before
// the next batch goes; a batch larger than the free slots goes in portions, each ending
// with the acknowledge command.
#include "ProcessorBoardAccessHelper/VTCCmdGen.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>

namespace {

// One slot holds a command's id, its processor id and four parameters, in the order WriteSlots
// lays them down.
constexpr std::uint32_t kSlotWords = 6;
constexpr std::uint32_t kHeaderWords = 3;
constexpr std::uint32_t kMaxHostApp = 49;
constexpr std::int32_t kGrowBy = 16;

// Shifts a library status by kLibraryError, so a caller can tell it from this class's own codes.
std::int32_t lib(std::int32_t status) { return status + VTCCmdGen::kLibraryError; }

// Slots that may still be filled. One slot always stays empty, since equal positions mean an empty
// ring and a full one would look the same. With c = 8, r = 2, w = 5, three slots are in use and 2
// - 5 - 1 + 8 = 4 are free; the unsigned wrap below zero is undone by adding c.
std::uint32_t freeSlots(std::uint32_t c, std::uint32_t r, std::uint32_t w) {
  if (r == w) return c - 1;
  return r > w ? r - w - 1 : r - w - 1 + c;
}

}  // namespace

VTCCmdGen::VTCCmdGen() { Reset(); }

VTCCmdGen::VTCCmdGen(const VTCCmdGen& other) = default;
VTCCmdGen& VTCCmdGen::operator=(const VTCCmdGen& other) = default;
VTCCmdGen::~VTCCmdGen() = default;

// Bad arguments also discard the queued commands and the address mapping through Reset; a
// successful call leaves both as they were.
std::int32_t VTCCmdGen::Initialize(std::uint32_t queueAnchor, std::uint32_t ackAnchor, VTCHlibWrapper* wrapper) {
  if (!wrapper || queueAnchor == 0 || ackAnchor == 0) {
    Reset();
    return kNotInitialized;
  }
  m_pHlib = wrapper;
  m_ulCmdQueueAnchor = queueAnchor;
  m_ulAckAnchor = ackAnchor;
  m_ulDefaultProcId = 0;
  m_pAddressTable = nullptr;
  return 0;
}

// Accepts no arguments as valid: it resets the generator and reports kNotInitialized every time.
std::int32_t VTCCmdGen::Initialize(void*, VTCHlibWrapper*) {
  m_ulDefaultProcId = 0;
  Reset();
  return kNotInitialized;
}

// Zeroed anchors make a later SendAndWaitAck of queued commands end in kNotInitialized. The
// wrapper pointer, the timeout and the wait clock are kept.
void VTCCmdGen::Reset() {
  m_pCommands.clear();
  m_pCommands.reserve(32);
  m_lCapacity = 32;
  m_lCommandCount = 0;
  m_ulCmdQueueAnchor = m_ulAckAnchor = 0;
  m_ulMapSource = m_ulMapTarget = 0;
  m_ulDefaultProcId = 0;
}

// Releases the storage as well, so capacity drops to 0 and the next AddCommand grows it to 16.
void VTCCmdGen::ClearCommands() {
  m_pCommands.clear();
  m_pCommands.shrink_to_fit();
  m_lCommandCount = 0;
  m_lCapacity = 0;
}

// Only queues the command on the host; nothing reaches the board before SendAndWaitAck. A procId
// of -1 selects the default processor id.
void VTCCmdGen::AddCommand(std::uint32_t id, std::uint32_t p1, std::uint32_t p2, std::uint32_t p3, std::uint32_t p4,
                           std::int32_t procId) {
  if (m_lCommandCount >= m_lCapacity) {
    m_lCapacity += kGrowBy;
    m_pCommands.reserve(static_cast<std::size_t>(m_lCapacity));
  }
  const std::uint32_t proc = procId == -1 ? m_ulDefaultProcId : static_cast<std::uint32_t>(procId);
  m_pCommands.push_back({id, proc, {p1, p2, p3, p4}});
  ++m_lCommandCount;
}

// A negative value selects 10 seconds; 0 is kept and still allows about one second, because the
// wait adds one.
void VTCCmdGen::SetTimeout(std::int32_t seconds) { m_lTimeout = seconds < 0 ? 10 : seconds; }

void VTCCmdGen::SetAddressMapping(std::uint32_t source, std::uint32_t target) {
  m_ulMapSource = source;
  m_ulMapTarget = target;
}

// Unsigned arithmetic makes this work for a target below the source too: with source 0x80000000
// and target 0, 0x80000100 becomes 0x100. With both at 0, addresses pass unchanged.
std::uint32_t VTCCmdGen::MapToPhysical(std::uint32_t address) const { return address - m_ulMapSource + m_ulMapTarget; }

// Swapping is its own inverse, so the same function serves reads and writes.
std::uint32_t VTCCmdGen::ByteOrder(std::uint32_t word) const { return m_lByteOrder ? __builtin_bswap32(word) : word; }

void VTCCmdGen::Search_VT3113_CPUID(std::uint32_t) { m_ulDefaultProcId = 0; }

// Replaces the time source and the pause of WaitForAcknowledge; an empty function selects the
// steady clock or sched_yield again.
void VTCCmdGen::SetWaitClock(std::function<std::int64_t()> milliseconds, std::function<void()> yield) {
  m_clock = std::move(milliseconds);
  m_yield = std::move(yield);
}

// Ends a send whose batch must not be sent again: the commands are dropped and the status is
// passed through.
std::int32_t VTCCmdGen::Fail(std::int32_t status) {
  ClearCommands();
  return status;
}

// Bytes covered by one board address: 4 on the word-addressed types, otherwise 1, also when the
// type cannot be read.
std::uint32_t VTCCmdGen::AddressUnit(std::uint32_t board) {
  std::uint16_t type = 0;
  if (m_pHlib->GetBoardType(board, &type) != 0) return 1;
  return type == 1 || type == 2 || type == 4 ? 4 : 1;
}

std::int32_t VTCCmdGen::ReadWord(std::uint32_t board, std::uint32_t address, std::uint32_t& value) {
  std::uint32_t raw = 0;
  const std::int32_t status = m_pHlib->Read(board, MapToPhysical(address), &raw);
  value = ByteOrder(raw);
  return status;
}

std::int32_t VTCCmdGen::WriteWord(std::uint32_t board, std::uint32_t address, std::uint32_t value) {
  return m_pHlib->Write(board, MapToPhysical(address), ByteOrder(value));
}

std::int32_t VTCCmdGen::ReadHeader(std::uint32_t board, std::uint32_t queue, Header& header) {
  std::uint32_t words[kHeaderWords] = {};
  const std::int32_t status = m_pHlib->ReadBlock(board, MapToPhysical(queue), kHeaderWords, words);
  header = {ByteOrder(words[0]), ByteOrder(words[1]), ByteOrder(words[2])};
  return status;
}

// Writes `count` commands into the ring from slot `first` on, wrapping at the capacity.
std::int32_t VTCCmdGen::WriteSlots(std::uint32_t board, std::uint32_t queue, std::uint32_t unit, const Header& header,
                                   std::uint32_t first, const VTCCmdGenCommand* commands, std::uint32_t count) {
  // Offsets are in address units: a slot spans 24 on a byte-addressed board, 6 on a word-addressed
  // one.
  const std::uint32_t slotUnits = kSlotWords * 4 / unit;
  const std::uint32_t ringStart = queue + kHeaderWords * 4 / unit;
  while (count > 0) {
    // Needs first < capacity, or no piece would ever be written; the caller checks the header for
    // this. With capacity 8, first 6 and five commands, two go to slots 6 and 7 and three to slots
    // 0 to 2.
    const std::uint32_t piece = std::min(count, header.capacity - first);
    std::vector<std::uint32_t> words;
    words.reserve(piece * kSlotWords);
    for (std::uint32_t i = 0; i < piece; ++i) {
      const VTCCmdGenCommand& c = commands[i];
      for (std::uint32_t w : {c.id, c.procId, c.param[0], c.param[1], c.param[2], c.param[3]})
        words.push_back(ByteOrder(w));
    }
    const std::int32_t status =
        m_pHlib->WriteBlock(board, MapToPhysical(ringStart + first * slotUnits), piece * kSlotWords, words.data());
    if (status != 0) return status;
    commands += piece;
    count -= piece;
    first = 0;
  }
  return 0;
}

// The caller must hold the board lock, as the wait releases and retakes it. An empty batch
// succeeds without touching the board or *result.
std::int32_t VTCCmdGen::SendAndWaitAck(std::uint32_t board, std::int32_t* result) {
  if (m_lCommandCount == 0) return 0;
  if (m_pHlib && m_pHlib->GetHostAppIndex() > kMaxHostApp) return kLibraryError;
  if (!m_pHlib || m_ulCmdQueueAnchor == 0 || m_ulAckAnchor == 0) return Fail(kNotInitialized);

  // Failures up to the board type return without Fail, so the batch survives and can be sent once
  // the board runs.
  std::int32_t running = 0;
  std::int32_t status = m_pHlib->IsRunning(board, &running);
  if (status != 0) return lib(status);
  if (!running) return kNotRunning;
  std::uint16_t type = 0;
  status = m_pHlib->GetBoardType(board, &type);
  if (status != 0) return lib(status);
  const std::uint32_t unit = type == 1 || type == 2 || type == 4 ? 4 : 1;  // bytes per address unit

  std::uint32_t queue = 0;
  if ((status = ReadWord(board, m_ulCmdQueueAnchor, queue)) != 0) return Fail(lib(status));
  if (queue == 0) return Fail(kNoQueue);
  Header h{};
  if ((status = ReadHeader(board, queue, h)) != 0) return Fail(lib(status));
  // Positions outside the ring are no queue this generator can write into.
  if (h.capacity == 0 || h.read >= h.capacity || h.write >= h.capacity) return Fail(kNoQueue);
  std::uint32_t free = freeSlots(h.capacity, h.read, h.write);
  if (free <= 2) return Fail(kQueueFull);
  // The write position is the third header word.
  const std::uint32_t writeWordAddress = queue + 2 * 4 / unit;

  const auto n = static_cast<std::uint32_t>(m_lCommandCount);
  if (n < free) {
    if ((status = WriteSlots(board, queue, unit, h, h.write, m_pCommands.data(), n)) != 0) return Fail(lib(status));
    // Must follow the slots: moving the write position is what shows the commands to the board,
    // which could otherwise fetch stale slots.
    if ((status = WriteWord(board, writeWordAddress, (h.write + n) % h.capacity)) != 0) return Fail(lib(status));
    status = WaitForAcknowledge(board, m_ulAckAnchor, result);
    ClearCommands();
    return status;
  }

  // In portions: the last command (the acknowledge request) closes every portion.
  const VTCCmdGenCommand closing = m_pCommands.back();
  std::uint32_t sent = 0;
  const std::uint32_t others = n - 1;
  while (sent < others) {
    // One free slot is reserved for the closing command. With 15 slots free each time, a batch of
    // 40 goes as 14, 14 and 11 commands, each plus the closing one.
    const std::uint32_t take = std::min(others - sent, free - 1);
    std::vector<VTCCmdGenCommand> portion(m_pCommands.begin() + sent, m_pCommands.begin() + sent + take);
    portion.push_back(closing);
    const auto count = static_cast<std::uint32_t>(portion.size());
    if ((status = WriteSlots(board, queue, unit, h, h.write, portion.data(), count)) != 0) return Fail(lib(status));
    if ((status = WriteWord(board, writeWordAddress, (h.write + count) % h.capacity)) != 0) return Fail(lib(status));
    // Each portion overwrites *result, so the caller sees the last one. After a failure here,
    // earlier portions have already been acknowledged.
    if ((status = WaitForAcknowledge(board, m_ulAckAnchor, result)) != 0) return Fail(status);
    sent += take;
    if (sent == others) break;
    // The board has moved its read position meanwhile, so positions and free slots are taken
    // afresh for the next portion.
    if ((status = ReadHeader(board, queue, h)) != 0) return Fail(lib(status));
    if (h.capacity == 0 || h.read >= h.capacity || h.write >= h.capacity) return Fail(kNoQueue);
    free = freeSlots(h.capacity, h.read, h.write);
    if (free < 5) return Fail(kQueueFull);
  }
  ClearCommands();
  return 0;
}

std::int32_t VTCCmdGen::WaitForAcknowledge(std::uint32_t board, std::uint32_t ackAnchor, std::int32_t* result) {
  const std::uint32_t host = m_pHlib ? m_pHlib->GetHostAppIndex() : 0;
  if (!m_pHlib || host < 1 || host > kMaxHostApp) return kNotInitialized;
  auto now = [this] {
    if (m_clock) return m_clock();
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  std::uint32_t table = 0;
  std::int32_t status = ReadWord(board, ackAnchor, table);
  if (status != 0) return lib(status);
  // The anchor holds the address of a table with one word per host application; host 5 uses byte
  // offset 20, or address offset 5 on a word-addressed board.
  const std::uint32_t ackWord = table + host * 4 / AddressUnit(board);
  std::uint32_t value = 0;
  if ((status = ReadWord(board, ackWord, value)) != 0) return lib(status);
  const std::int64_t start = now();
  const std::int64_t limit = (static_cast<std::int64_t>(m_lTimeout) + 1) * 1000;
  std::uint64_t polls = 0;
  while (value == 0) {
    // Both limits must be passed, so a host program that was stalled for long still polls over
    // 2500 times before giving up. A timeout of 10 gives 11000 ms.
    if (now() - start > limit && polls > 2500) return kAckTimeout;
    // Releasing the lock between polls lets other host programs reach the board during a long
    // wait.
    m_pHlib->UnlockBoard(board);
    if (m_yield) m_yield();
    else ::sched_yield();
    ++polls;
    // Polling without the lock would race other host programs: a failed relock ends the wait.
    if ((status = m_pHlib->LockBoard(board)) != 0) return lib(status);
    if ((status = ReadWord(board, ackWord, value)) != 0) return lib(status);
  }
  // Zero means "not yet acknowledged", so the word is cleared or the next wait would take this
  // answer for its own.
  if ((status = WriteWord(board, ackWord, 0)) != 0) return lib(status);
  // The result is the signed upper half: 0xFFFE0001 gives -2. The lower half is not handed on.
  if (result) *result = static_cast<std::int32_t>(value) >> 16;
  return 0;
}
