// The serial EEPROM of a VT3113, read bit by bit over its test-bus controller's ports.
#include <cstring>

#include "ProcessorBoardAccessHelper/VTCHlibWrapper.hpp"
#include "vtp32/vtp32_eeprom.h"

namespace {
// Takes the EEPROM contents from the library's cache if it has them, and otherwise clocks them out
// of the chip and stores them there. ReadEEPROM checks board type and lock owner, then sets the
// port members and m_ulEepromBoard that the helpers below rely on, so none of them may run before
// it. DataRead builds one byte from single line changes, which go through the controller's
// registers. The ports' earlier state is saved before the transfer and written back after it.
constexpr std::int32_t kNetEepromNotCached = 3004;
// One more than the data, for the zero that ReadEEPROM puts in the last byte. Only this exact
// length passes both tests in ReadEEPROMContents.
constexpr std::uint32_t kContents = VTP32_EEPROM_BYTES + 1;
}  // namespace

// Covers bytes 0 and 1 only; the stored word is low byte first, so 0x34, 0x12 means 0x1234.
// Returns 0 for a match.
std::int32_t VTCHlibWrapper::TestCheckWord(const std::uint8_t* bytes) {
  const std::uint16_t expected = static_cast<std::uint16_t>(bytes[2] + 256u * bytes[3]);
  return vtp32_eeprom_check_word(bytes[0], bytes[1]) == expected ? 0 : 1;
}

std::int32_t VTCHlibWrapper::ReadEEPROMContents(std::uint32_t board, std::uint8_t* buffer, std::uint32_t length) {
  if (length <= VTP32_EEPROM_BYTES) return kEepromBufferShort;
  if (length > kContents) return kEepromNotCached;
  const std::int32_t cached = GetEEPROMContents(board, buffer, length);
  if (cached != kEepromNotCached && cached != kNetEepromNotCached) return cached;
  if (std::int32_t s = ReadEEPROM(board, buffer, length); s != 0) return s;
  // Tested before storing, so that a misread image does not enter the cache.
  if (TestCheckWord(buffer) != 0) return kEepromCheckWord;
  StoreEEPROMContents(board, buffer, length);
  return 0;
}

std::int32_t VTCHlibWrapper::ReadEEPROM(std::uint32_t board, std::uint8_t* buffer, std::uint32_t length) {
  if (length == 0) return kEepromBufferShort;
  std::uint16_t type = 0;
  // A failed query leaves no type to test.
  if (std::int32_t s = GetBoardType(board, &type); s != 0) return s + 10000;
  if (type == 0) return kNoBoardType;
  if (type != 2) return kNoEepromReadOut;
  std::uint16_t base = 0;
  if (std::int32_t s = PortBaseAdd(board, &base); s != 0) return s;
  std::uint32_t owner = 0;
  if (std::int32_t s = LockOwner(board, &owner); s != 0) return s;
  if (owner != m_ulHostAppIndex) return kNotLockOwner;
  m_usDataPort = static_cast<std::uint16_t>(base + VTP32_TBC_DATA_PORT);
  m_usControlPort = static_cast<std::uint16_t>(base + VTP32_TBC_CONTROL_PORT);
  m_ulEepromBoard = board;
  std::uint8_t control = 0;
  std::uint16_t data = 0;
  In8(board, m_usControlPort, &control);
  In16(board, m_usDataPort, &data);
  InitTbc();
  for (std::uint32_t i = 0; i + 1 < length; ++i) buffer[i] = DataRead(static_cast<std::uint8_t>(i));
  // The control register first: it selects the register the saved data belong to.
  Out8(board, m_usControlPort, control);
  Out16(board, m_usDataPort, data);
  buffer[length - 1] = 0;
  return 0;
}

// The low five bits of the control port select the register, the top three are kept: 0xC7 with
// register 5 becomes 0xC5. SetScl's clock bit and InitTbc's bit 7 live there, so losing them would
// disturb the transfer.
void VTCHlibWrapper::WrtBc(std::uint16_t reg, std::uint16_t value) {
  std::uint8_t c = 0;
  In8(m_ulEepromBoard, m_usControlPort, &c);
  Out8(m_ulEepromBoard, m_usControlPort, static_cast<std::uint8_t>((reg & 0xFF) | (c & 0xE0)));
  Out16(m_ulEepromBoard, m_usDataPort, value);
}

std::uint16_t VTCHlibWrapper::RdtBc(std::uint16_t reg) {
  std::uint8_t c = 0;
  In8(m_ulEepromBoard, m_usControlPort, &c);
  Out8(m_ulEepromBoard, m_usControlPort, static_cast<std::uint8_t>((reg & 0xFF) | (c & 0xE0)));
  std::uint16_t v = 0;
  In16(m_ulEepromBoard, m_usDataPort, &v);
  return v;
}

void VTCHlibWrapper::InitTbc() {
  std::uint8_t c = 0;
  In8(m_ulEepromBoard, m_usControlPort, &c);
  Out8(m_ulEepromBoard, m_usControlPort, static_cast<std::uint8_t>(c | 0x80));
  WrtBc(3, 0x2070);
}

void VTCHlibWrapper::SetSda(int level) { WrtBc(5, level == 1 ? 0 : 0x0800); }

void VTCHlibWrapper::SetScl(int level) {
  std::uint8_t c = 0;
  In8(m_ulEepromBoard, m_usControlPort, &c);
  Out8(m_ulEepromBoard, m_usControlPort, static_cast<std::uint8_t>((c & 0xBF) | ((level & 1) << 6)));
}

int VTCHlibWrapper::InSda() {
  WrtBc(10, 0x6040);
  return (RdtBc(17) >> 3) & 1;
}

// Sends the low four bits, highest first, changing data only while the clock is low; 5 goes out as
// 0, 1, 0, 1.
void VTCHlibWrapper::WriteAddressToEEPROM(std::uint8_t address) {
  for (int n = 3; n >= 0; --n) {
    SetSda((address >> n) & 1);
    SetScl(1);
    SetScl(0);
  }
}

std::uint8_t VTCHlibWrapper::ReadByteFromEEPROM() {
  SetSda(1);
  std::uint8_t byte = 0;
  for (int n = 7; n >= 0; --n) {
    SetScl(1);
    byte = static_cast<std::uint8_t>(byte | (InSda() << n));
    SetScl(0);
  }
  return byte;
}

// Data falling while the clock is high marks the start; the bits 1 and 0, the address and two
// further clocks precede the byte.
std::uint8_t VTCHlibWrapper::DataRead(std::uint8_t address) {
  SetSda(1);
  SetScl(1);
  SetSda(0);
  SetScl(0);
  for (int bit : {1, 0}) {
    SetSda(bit);
    SetScl(1);
    SetScl(0);
  }
  WriteAddressToEEPROM(address);
  SetSda(1);
  for (int i = 0; i < 2; ++i) {
    SetScl(1);
    SetScl(0);
  }
  return ReadByteFromEEPROM();
}
