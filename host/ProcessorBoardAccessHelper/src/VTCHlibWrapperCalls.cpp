// The members that forward one library operation: the host-application index in front,
// wide text converted to and from the library's ANSI buffers around the call.
#include "ProcessorBoardAccessHelper/VTCHlibWrapper.hpp"

#include "ansi_text.hpp"
#include "vtp32/vtp32.h"

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using i32 = std::int32_t;

// Forwards each operation as a fixed number plus the caller's arguments to CallIndexed, whose
// status goes back unchanged. The number alone ties a member to its operation: two members with
// the same parameter types could swap numbers and still compile, so check it first when adding or
// moving one. Result pointers are passed on without being looked at here. The text members at the
// end put a local char buffer between the library and the caller's wide string, and GetBoardIndex
// may refuse a name before any call is made.
i32 VTCHlibWrapper::RegisterBoard(void* spec, u32* word) { return CallIndexed(3, spec, word); }
i32 VTCHlibWrapper::LockProgram(u32 board) { return CallIndexed(6, board); }
i32 VTCHlibWrapper::UnlockProgram(u32 board) { return CallIndexed(7, board); }
i32 VTCHlibWrapper::ResetSlave(u32 board) { return CallIndexed(9, board); }
// The type is the library's own small code and not the board number: 2 stands for a 3113, and
// MakeWBBoardType turns the one into the other.
i32 VTCHlibWrapper::GetBoardType(u32 board, u16* type) { return CallIndexed(12, board, type); }
// ReadEEPROM adds its data and control port offsets to this base, so it has to be fetched before
// any port of the test-bus controller is touched.
i32 VTCHlibWrapper::PortBaseAdd(u32 board, u16* base) { return CallIndexed(13, board, base); }
i32 VTCHlibWrapper::ResetDSP(u32 board) { return CallIndexed(14, board); }
i32 VTCHlibWrapper::IsReset(u32 board, i32* flag) { return CallIndexed(15, board, flag); }
i32 VTCHlibWrapper::RestartDSP(u32 board) { return CallIndexed(16, board); }
// The flag is separate from the status: ReadMainEntry first tests the status for failure and only
// then takes a zero flag to mean that the board is not running.
i32 VTCHlibWrapper::IsRunning(u32 board, i32* flag) { return CallIndexed(17, board, flag); }
i32 VTCHlibWrapper::GetStatusRegister(u32 board, u8* value) { return CallIndexed(21, board, value); }
i32 VTCHlibWrapper::GetBoardSpec(u32 board, void* spec) { return CallIndexed(25, board, spec); }
i32 VTCHlibWrapper::InterruptDsp(u32 board) { return CallIndexed(27, board); }
i32 VTCHlibWrapper::HasPendingInterrupt(u32 board, i32* flag) { return CallIndexed(28, board, flag); }
i32 VTCHlibWrapper::ResetTestBusControler(u32 board) { return CallIndexed(29, board); }
i32 VTCHlibWrapper::WatchdogRestartMode(u32 board) { return CallIndexed(36, board); }
i32 VTCHlibWrapper::WatchdogShutdownMode(u32 board) { return CallIndexed(37, board); }
i32 VTCHlibWrapper::SetWatchdogPeriod(u32 board, u16 period) { return CallIndexed(38, board, period); }
i32 VTCHlibWrapper::Write(u32 board, u32 address, u32 value) { return CallIndexed(41, board, address, value); }
i32 VTCHlibWrapper::Read(u32 board, u32 address, u32* value) { return CallIndexed(43, board, address, value); }
i32 VTCHlibWrapper::AllocMem(u32 board, u32 size, u32* address) { return CallIndexed(45, board, size, address); }
i32 VTCHlibWrapper::FreeMem(u32 board, u32 address) { return CallIndexed(46, board, address); }
i32 VTCHlibWrapper::MaxBlockSize(u32 board, u32* value) { return CallIndexed(47, board, value); }
i32 VTCHlibWrapper::SetHostMemSection(u32 a, u32 b, u32 c) { return CallIndexed(49, a, b, c); }
i32 VTCHlibWrapper::AllocTrap(u32 board, u16 trap) { return CallIndexed(52, board, trap); }
i32 VTCHlibWrapper::FreeTrap(u32 board, u16 trap) { return CallIndexed(53, board, trap); }
i32 VTCHlibWrapper::ClearAll() { return CallIndexed(57); }
i32 VTCHlibWrapper::WriteDualPortMemory(u32 board, u32 address, u32 value) {
  return CallIndexed(62, board, address, value);
}
i32 VTCHlibWrapper::ReadDualPortMemory(u32 board, u32 address, u32* value) {
  return CallIndexed(63, board, address, value);
}
i32 VTCHlibWrapper::WriteXPBBus(u32 board, u32 address, u32 value) { return CallIndexed(64, board, address, value); }
i32 VTCHlibWrapper::ReadXPBBus(u32 board, u32 address, u32* value) { return CallIndexed(65, board, address, value); }
i32 VTCHlibWrapper::NetDisconnect() { return CallIndexed(67); }
i32 VTCHlibWrapper::In8(u32 board, u16 port, u8* value) { return CallIndexed(75, board, port, value); }
i32 VTCHlibWrapper::Out8(u32 board, u16 port, u8 value) { return CallIndexed(76, board, port, value); }
i32 VTCHlibWrapper::In16(u32 board, u16 port, u16* value) { return CallIndexed(77, board, port, value); }
i32 VTCHlibWrapper::Out16(u32 board, u16 port, u16 value) { return CallIndexed(78, board, port, value); }
i32 VTCHlibWrapper::GetApiVersion(u32* version) { return CallIndexed(79, version); }
// Yields a host-application index, which ReadEEPROM compares with m_ulHostAppIndex to learn
// whether this application holds the board's lock.
i32 VTCHlibWrapper::LockOwner(u32 board, u32* index) { return CallIndexed(81, board, index); }
i32 VTCHlibWrapper::StartWatchdog(u32 board) { return CallIndexed(86, board); }
i32 VTCHlibWrapper::StopWatchdog(u32 board) { return CallIndexed(87, board); }
i32 VTCHlibWrapper::ReadClientMem(u32 board, u32 value, u8* buffer) { return CallIndexed(93, board, value, buffer); }
// ReadEEPROMContents hands its buffer over here after the check word has matched, with the length
// that it also uses for GetEEPROMContents.
i32 VTCHlibWrapper::StoreEEPROMContents(u32 board, const u8* bytes, u32 length) {
  return CallIndexed(97, board, bytes, length);
}
// Tried first by ReadEEPROMContents, which turns to the hardware on just two "not cached" statuses
// and returns any other result, success included, to its caller.
i32 VTCHlibWrapper::GetEEPROMContents(u32 board, u8* bytes, u32 length) {
  return CallIndexed(98, board, bytes, length);
}
i32 VTCHlibWrapper::Write16(u32 board, u32 address, u16 value) { return CallIndexed(100, board, address, value); }
i32 VTCHlibWrapper::Read16(u32 board, u32 address, u16* value) { return CallIndexed(102, board, address, value); }
i32 VTCHlibWrapper::ClearFlash(u32 board, u32 address, u32 bytes) { return CallIndexed(108, board, address, bytes); }
i32 VTCHlibWrapper::StartMirroredDAQ(u32 board, u32 a, u32 b, u32 c, u32 d, u32* out) {
  return CallIndexed(110, board, a, b, c, d, out);
}
i32 VTCHlibWrapper::StopMirroredDAQ(u32 board, u32 value) { return CallIndexed(111, board, value); }
i32 VTCHlibWrapper::StopAllMirroredDAQ(u32 board) { return CallIndexed(112, board); }
// The element width is carried by the operation number: 113, 114 and 115 read 16, 32 and 64 bits,
// and 116, 117 and 118 write them. Buffer type and number must therefore change together.
i32 VTCHlibWrapper::ReadMirrored16(u32 board, u32 a, u32 b, u16* buffer) {
  return CallIndexed(113, board, a, b, buffer);
}
i32 VTCHlibWrapper::ReadMirrored32(u32 board, u32 a, u32 b, u32* buffer) {
  return CallIndexed(114, board, a, b, buffer);
}
i32 VTCHlibWrapper::ReadMirrored64(u32 board, u32 a, u32 b, UInt64* buffer) {
  return CallIndexed(115, board, a, b, buffer);
}
i32 VTCHlibWrapper::WriteMirrored16(u32 board, u32 a, u32 b, const u16* buffer) {
  return CallIndexed(116, board, a, b, buffer);
}
i32 VTCHlibWrapper::WriteMirrored32(u32 board, u32 a, u32 b, const u32* buffer) {
  return CallIndexed(117, board, a, b, buffer);
}
i32 VTCHlibWrapper::WriteMirrored64(u32 board, u32 a, u32 b, const UInt64* buffer) {
  return CallIndexed(118, board, a, b, buffer);
}
i32 VTCHlibWrapper::AllocMirrorMem(u32 board, u32 a, u32 b) { return CallIndexed(119, board, a, b); }
i32 VTCHlibWrapper::FreeMirrorMem(u32 board, u32 value) { return CallIndexed(120, board, value); }
i32 VTCHlibWrapper::SystemIsConnected(u32 board, i32* flag) { return CallIndexed(121, board, flag); }

// Text members.
i32 VTCHlibWrapper::GetBoardName(u32 board, std::wstring& name) {
  // Zero-filled so that the conversion below reads defined bytes even if a failing call writes
  // nothing. The 12 bytes leave room beyond the library's 8 name characters.
  char text[12] = {};
  // The cast passes a plain char pointer instead of the array itself, the form in which text
  // buffers are handed to CallIndexed throughout.
  const i32 status = CallIndexed(8, board, static_cast<char*>(text));
  // Runs on failure too, so the caller's old string is replaced whatever the status; only the
  // status tells whether the name means anything.
  name = pbah::fromAnsi(text, sizeof text);
  return status;
}

// Takes no board, because the name asked for is the client's; as in GetBoardName, the output
// string is overwritten even when the status reports an error.
i32 VTCHlibWrapper::GetClientName(std::wstring& name) {
  char text[16] = {};
  const i32 status = CallIndexed(68, static_cast<char*>(text));
  name = pbah::fromAnsi(text, sizeof text);
  return status;
}

// The index here is not a board index but an application's, and the string is again replaced on
// failure as well.
i32 VTCHlibWrapper::AppName(u32 index, std::wstring& name) {
  char text[12] = {};
  const i32 status = CallIndexed(80, index, static_cast<char*>(text));
  name = pbah::fromAnsi(text, sizeof text);
  return status;
}

i32 VTCHlibWrapper::GetBoardIndex(const std::wstring& boardName, u32* board) {
  // Cut to the library's 8 characters, a longer name could find another board.
  if (boardName.size() > VTP32_NAME_CHARS) return VTP32_INVALID_NAME;
  // Left uninitialised because toAnsi fills it before the call. Even at two ANSI bytes per
  // character, 8 characters and a closing zero need 17 bytes, which fit in 20.
  char text[20];
  pbah::toAnsi(boardName, 8, text, sizeof text);
  return CallIndexed(85, static_cast<const char*>(text), board);
}

// Unlike GetBoardIndex, this refuses no text for its length; the limits of 255 and 14 characters
// are given to toAnsi instead.
i32 VTCHlibWrapper::SetDSPApp(u32 board, const std::wstring& first, const std::wstring& second) {
  // Sized for two ANSI bytes per character plus a closing zero: 2 x 255 + 1 = 511 and 2 x 14 + 1 =
  // 29. Raise a limit below and its buffer has to grow by the same rule.
  char one[511], two[29];
  pbah::toAnsi(first, 255, one, sizeof one);
  pbah::toAnsi(second, 14, two, sizeof two);
  return CallIndexed(90, board, static_cast<const char*>(one), static_cast<const char*>(two));
}

i32 VTCHlibWrapper::GetDspApp(u32 board, std::wstring& first, std::wstring& second) {
  // The library gets no buffer sizes, just the two pointers, so both arrays must stay large enough
  // for whatever it writes. Zero-filling keeps the conversions defined after a failed call.
  char one[256] = {}, two[256] = {};
  const i32 status = CallIndexed(91, board, static_cast<char*>(one), static_cast<char*>(two));
  first = pbah::fromAnsi(one, sizeof one);
  second = pbah::fromAnsi(two, sizeof two);
  return status;
}
