// The version-registry reader: where each board type keeps its registry header, how it
// stores addresses and name characters, and the walk of the module tree.
#include "ProcessorBoardAccessHelper/VTCVCMReader.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <strings.h>
#include <thread>
#include <utility>

#include "ansi_text.hpp"

namespace {

// Finds a board's version registry and copies it into memory, where the plain lookups work without
// library calls. SetBoard turns a name into index and type, ReadMainEntry picks the type's row,
// SearchVCM fetches the header, and ReadModules sizes the arrays from its count for ReadModule to
// fill. A handle indexes m_Modules, m_Names and m_AdditionalMemory alike, so the three must be
// resized together. SearchVCM also sets the divisor, character width and swap rule used by all
// later reads. Initialize has to come first, with a wrapper and a nonzero enable word.
constexpr std::uint32_t kDescriptorWords = 14;
constexpr std::uint32_t kNameChars = 32;
constexpr int kTries = 6;
constexpr auto kRetryPause = std::chrono::milliseconds(50);

// Shifts a library status away from the reader's own codes, so 5 becomes 10005. Apply it to
// failures only, since 0 would become 10000 and no longer mean success.
std::int32_t lib(std::int32_t status) { return status + 10000; }

}  // namespace

// The two flags decide whether an address follows a configured base or stays fixed. For type 2
// both follow it: the check word lies at 0x8000201D and the header 13 further on, at 0x8000202A.
// Where both are false, a configured base moves just the module reads.
struct VTCVCMReader::TypeRow {
  std::uint16_t type;
  std::uint32_t base, checkAt;
  bool checkAtBase;  // the check word lies at the (configured) base
  bool (*checkOk)(std::uint32_t);
  std::uint32_t headerAt;
  bool headerFromBase;  // the header lies at base + headerAt
  std::int32_t divisor, charWidth, swapNames;
};

namespace {

const VTCVCMReader::TypeRow* rowOf(std::uint16_t type);

}  // namespace

VTCVCMReader::VTCVCMReader() = default;
VTCVCMReader::~VTCVCMReader() = default;

VTCVCMReader::VTCVCMReader(const VTCVCMReader& other) { *this = other; }

// Written out because the data blocks are held by unique_ptr and have to be cloned one by one,
// with empty slots kept so that handles still match. The wrapper pointer is shared with the
// source, not cloned.
VTCVCMReader& VTCVCMReader::operator=(const VTCVCMReader& other) {
  if (this == &other) return *this;
  m_lDivisor = other.m_lDivisor;
  m_lModuleCount = other.m_lModuleCount;
  m_ulRegistryBase = other.m_ulRegistryBase;
  m_ulConfigBase = other.m_ulConfigBase;
  m_lCharWidth = other.m_lCharWidth;
  m_lSwapNames = other.m_lSwapNames;
  m_pHlib = other.m_pHlib;
  m_ulEnabled = other.m_ulEnabled;
  m_sBoardName = other.m_sBoardName;
  m_MainEntry = other.m_MainEntry;
  m_Modules = other.m_Modules;
  m_Names = other.m_Names;
  m_AdditionalMemory.clear();
  for (const auto& block : other.m_AdditionalMemory)
    m_AdditionalMemory.push_back(block ? std::make_unique<std::vector<std::uint32_t>>(*block) : nullptr);
  m_usBoardType = other.m_usBoardType;
  m_lBoardIndex = other.m_lBoardIndex;
  return *this;
}

// The wrapper is stored as a bare pointer and has to outlive the reader's use of it. ClearSettings
// leaves the pointer, the enable word and the three format values alone, hence their setting here.
void VTCVCMReader::Initialize(VTCHlibWrapper* wrapper, std::uint32_t enabled) {
  m_lSwapNames = 0;
  m_pHlib = wrapper;
  m_ulEnabled = enabled;
  m_lDivisor = 1;
  m_lCharWidth = 1;
  ClearSettings();
}

void VTCVCMReader::ClearSettings() {
  m_sBoardName.clear();
  m_lBoardIndex = -1;
  m_usBoardType = 0;
  m_ulRegistryBase = 0;
  m_ulConfigBase = 0;
  m_MainEntry = {};
  ClearArrays();
}

void VTCVCMReader::ClearArrays() {
  m_Modules.clear();
  m_Names.clear();
  m_AdditionalMemory.clear();
  m_lModuleCount = 0;
}

// Needs the count and character width from a successful SearchVCM. Three modules of width 4 take 3
// x 32 x 4 = 384 name bytes, zeroed so that short names end by themselves.
void VTCVCMReader::ReallocArrays() {
  ClearArrays();
  const std::uint32_t count = m_MainEntry.ulModuleCount;
  m_Modules.assign(count, _tVCMModule{});
  // Handle 0 is a real module, so a missing link has to be -1.
  for (auto& m : m_Modules) m.lNextHandle = m.lSubHandle = -1;
  m_Names.assign(std::size_t{count} * kNameChars * static_cast<std::uint32_t>(m_lCharWidth), 0);
  m_AdditionalMemory.resize(count);
  m_lModuleCount = static_cast<std::int32_t>(count);
}

// Without a usable wrapper only the name is kept. After a failed lookup the index is -1, which
// makes ReadMainEntry try the name again, so a board may become known later.
void VTCVCMReader::SetBoard(const std::wstring& boardName) {
  m_sBoardName = boardName;
  if (!m_pHlib || !m_ulEnabled) return;
  std::uint32_t index = 0;
  std::uint16_t type = 0;
  if (m_pHlib->GetBoardIndex(boardName, &index) != 0 || m_pHlib->GetBoardType(index, &type) != 0) {
    m_lBoardIndex = -1;
    m_usBoardType = 0;
    return;
  }
  // VT3114 boards are named through their specification record; the stand-in's record
  // carries no board index, so the library's index stands.
  m_lBoardIndex = static_cast<std::int32_t>(index);
  m_usBoardType = type;
  ClearArrays();
  m_MainEntry = {};
}

std::int32_t VTCVCMReader::ReadMainEntry(std::int32_t flag) {
  if (!m_pHlib || !m_ulEnabled) return kNotEnabled;
  if (m_lBoardIndex < 0) SetBoard(m_sBoardName);
  if (m_lBoardIndex < 0) return kUnknownBoard;
  const auto board = static_cast<std::uint32_t>(m_lBoardIndex);
  // A nonzero flag skips the running test and lets the registry of a stopped board be read.
  if (flag == 0) {
    std::int32_t running = 0;
    const std::int32_t status = m_pHlib->IsRunning(board, &running);
    if (status != 0) return lib(status);
    if (!running) return kNotRunning;
  }
  const TypeRow* row = rowOf(m_usBoardType);
  return row ? SearchVCM(*row) : kNoRegistrySupport;
}

std::int32_t VTCVCMReader::SearchVCM(const TypeRow& row) {
  const auto board = static_cast<std::uint32_t>(m_lBoardIndex);
  // A configured base of 0 counts as not set and gives way to the type's default.
  m_ulRegistryBase = m_ulConfigBase ? m_ulConfigBase : row.base;
  std::int32_t status = m_pHlib->LockBoard(board);
  if (status != 0) return lib(status);
  std::uint32_t check = 0;
  // The check word comes before the header, under the same lock. Both paths out of this section
  // release the lock, and any new return has to do so too.
  status = m_pHlib->Read(board, row.checkAtBase ? m_ulRegistryBase : row.checkAt, &check);
  if (status == 0 && !row.checkOk(check)) {
    m_pHlib->UnlockBoard(board);
    return kCheckWordTooSmall;
  }
  std::uint32_t header[6] = {};
  if (status == 0)
    status = m_pHlib->ReadBlock(board, row.headerFromBase ? m_ulRegistryBase + row.headerAt : row.headerAt, 6, header);
  m_pHlib->UnlockBoard(board);
  if (status != 0) return lib(status);
  // Copies six raw words over the entry, so its field order must match the header in board memory.
  std::memcpy(&m_MainEntry, header, sizeof header);
  if (m_MainEntry.ulValid != kValidMarker) {
    m_MainEntry = {};
    return kBadMarker;
  }
  // The format values change only once the marker has been accepted.
  m_lDivisor = row.divisor;
  m_lCharWidth = row.charWidth;
  // Names are bytes in memory: a word read turns them only on a board of the other byte
  // order. A library that cannot tell keeps the type's rule.
  std::int32_t other = 1;
  if (m_pHlib->GetByteOrder(board, &other) != 0) other = 1;
  m_lSwapNames = row.swapNames && other;
  return 0;
}

// Makes up to six passes with 50 ms between them, at most 250 ms of pausing. The header is read
// anew each time, because the count that proved too small came from it.
std::int32_t VTCVCMReader::ReadModules(std::int32_t flag) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
    std::int32_t status = ReadMainEntry(flag);
    if (status != 0) return status;
    // A count no registry reaches is a header that is not one: nothing is allocated for it.
    if (m_MainEntry.ulModuleCount > kMaxModules) {
      m_MainEntry = {};
      return kBadMarker;
    }
    ReallocArrays();
    const auto board = static_cast<std::uint32_t>(m_lBoardIndex);
    if ((status = m_pHlib->LockBoard(board)) != 0) return lib(status);
    std::int32_t handle = 0;
    // A first-module offset of 0 is an empty registry and succeeds with no modules.
    status = m_MainEntry.ulFirstModule ? ReadModule(handle, m_MainEntry.ulFirstModule) : 0;
    m_pHlib->UnlockBoard(board);
    // 307: the registry grew while it was read; read it again.
    if (status != kTooManyModules) return status;
  }
  return kTooManyModules;
}

// Repeats until two passes in a row give the same count: 3, 5, 5 ends after the third. A bad
// marker is forgiven on the first pass only, and there is no overall time limit while the count
// keeps growing.
std::int32_t VTCVCMReader::ReadModules(std::int32_t flag, std::int32_t milliseconds) {
  std::int32_t status = ReadModules(flag);
  if (status != 0 && status != kBadMarker) return status;
  for (;;) {
    const std::int32_t before = m_lModuleCount;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(milliseconds, 0)));
    status = ReadModules(flag);
    if (status != 0 || m_lModuleCount == before) return status;
  }
}

// The walk: a stack of entries still to read, each with the handle whose link it fills.
std::int32_t VTCVCMReader::ReadModule(std::int32_t& handle, std::uint32_t offset) {
  struct Pending {
    std::uint32_t offset;
    std::int32_t from;  // -1 for the first module
    bool asSub;
  };
  const auto board = static_cast<std::uint32_t>(m_lBoardIndex);
  const auto divisor = static_cast<std::uint32_t>(m_lDivisor);
  const auto width = static_cast<std::uint32_t>(m_lCharWidth);
  std::vector<Pending> pending{{offset, -1, false}};
  while (!pending.empty()) {
    const Pending p = pending.back();
    pending.pop_back();
    // Keeps handles inside the arrays, and also ends the walk if links form a loop.
    if (handle >= m_lModuleCount) return kTooManyModules;
    const std::int32_t h = handle++;
    _tVCMModule& m = m_Modules[static_cast<std::size_t>(h)];
    // The link is filled when the entry is taken off the stack, as its handle is not known
    // earlier.
    if (p.from >= 0) (p.asSub ? m_Modules[p.from].lSubHandle : m_Modules[p.from].lNextHandle) = h;

    std::uint32_t words[kDescriptorWords] = {};
    // Offsets are divided down to the board's address units: with divisor 4 and base 0x400000,
    // offset 0x100 is read at 0x400040.
    std::int32_t status = m_pHlib->ReadBlock(board, p.offset / divisor + m_ulRegistryBase, kDescriptorWords, words);
    if (status != 0) return lib(status);
    std::memcpy(&m, words, sizeof words);
    m.lNextHandle = m.lSubHandle = -1;

    std::vector<std::uint32_t> name(8 * width);
    // The name follows the 14 descriptor words. With width 4 and divisor 1 that is 56 / 4 = 14
    // addresses on; with width 1 and divisor 4 it is 56 / 4 = 14 as well, this time through the
    // divisor.
    status = m_pHlib->ReadBlock(board, (p.offset + 56 / width) / divisor + m_ulRegistryBase,
                                static_cast<std::uint32_t>(name.size()), name.data());
    if (status != 0) return lib(status);
    if (m_lSwapNames)
      for (auto& w : name) w = __builtin_bswap32(w);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    std::uint8_t* out = &m_Names[std::size_t(h) * kNameChars * width];
    // Keeps the first byte of each stored character. A name of 32 characters gets no closing zero
    // here, so readers of m_Names must bound their length.
    for (std::uint32_t i = 0; i < kNameChars && bytes[i * width] != 0; ++i) out[i] = bytes[i * width];

    m.ulDataSize *= width;
    // Rounds bytes up to whole words, so 5 bytes take 2. A block above kMaxDataWords is left out
    // without an error, and its slot stays empty.
    const std::uint32_t dataWords = (m.ulDataSize + 3) / 4;
    if (m.lDataOffset != 0 && dataWords >= 1 && dataWords <= kMaxDataWords) {
      auto block = std::make_unique<std::vector<std::uint32_t>>(dataWords);
      status = m_pHlib->ReadBlock(board, static_cast<std::uint32_t>(m.lDataOffset) / divisor + m_ulRegistryBase,
                                  dataWords, block->data());
      if (status != 0) return lib(status);
      m_AdditionalMemory[static_cast<std::size_t>(h)] = std::move(block);
    }
    // The next module waits below the sub-modules, which are read first.
    if (m.lNextOffset != 0) pending.push_back({static_cast<std::uint32_t>(m.lNextOffset), h, false});
    if (m.lSubOffset != 0) pending.push_back({static_cast<std::uint32_t>(m.lSubOffset), h, true});
  }
  return 0;
}

std::int32_t VTCVCMReader::GetNextModuleHandle(std::int32_t handle) const {
  return Valid(handle) ? m_Modules[static_cast<std::size_t>(handle)].lNextHandle : -1;
}

std::int32_t VTCVCMReader::GetSubModuleHandle(std::int32_t handle) const {
  return Valid(handle) ? m_Modules[static_cast<std::size_t>(handle)].lSubHandle : -1;
}

// The pointer is into m_Modules and dies with the next ReadModules or SetBoard that rebuilds the
// arrays.
const _tVCMModule* VTCVCMReader::GetModule(std::int32_t handle) const {
  return Valid(handle) ? &m_Modules[static_cast<std::size_t>(handle)] : nullptr;
}

// A null result means either a bad handle or a module without a stored block; the pointer lasts no
// longer than the one from GetModule.
const std::uint32_t* VTCVCMReader::GetAdditionalModuleMemory(std::int32_t handle) const {
  if (!Valid(handle)) return nullptr;
  const auto& block = m_AdditionalMemory[static_cast<std::size_t>(handle)];
  return block ? block->data() : nullptr;
}

// A bad handle leaves the caller's string as it was, whereas GetModuleVersion empties it.
void VTCVCMReader::GetModuleName(std::int32_t handle, std::wstring& name) const {
  if (!Valid(handle)) return;
  const std::size_t stride = kNameChars * static_cast<std::size_t>(m_lCharWidth);
  name = pbah::fromAnsi(reinterpret_cast<const char*>(&m_Names[static_cast<std::size_t>(handle) * stride]), kNameChars);
}

// Zero sub and patch numbers are left out, and the number shows only for kinds 10 and 11.
// 0x0203010A with 0x00040002 gives 2.3.1a4p2.
std::wstring VTCVCMReader::VersionText(std::uint32_t version, std::uint32_t version2) {
  const unsigned major = version >> 24, minor = (version >> 16) & 0xFF, sub = (version >> 8) & 0xFF;
  const unsigned kind = version & 0xFF, number = version2 >> 16, patch = version2 & 0xFFFF;
  std::wstring text = std::to_wstring(major) + L"." + std::to_wstring(minor);
  if (sub != 0) text += L"." + std::to_wstring(sub);
  if (kind == 10) text += L"a" + std::to_wstring(number);
  if (kind == 11) text += L"b" + std::to_wstring(number);
  if (patch != 0) text += L"p" + std::to_wstring(patch);
  return text;
}

void VTCVCMReader::GetModuleVersion(std::int32_t handle, std::wstring& version) const {
  const _tVCMModule* m = GetModule(handle);
  version = m ? VersionText(m->ulVersion, m->ulVersion2) : std::wstring();
}

// The first version word forms the upper half, so the major number weighs most. A bad handle
// leaves the target unchanged.
void VTCVCMReader::GetModuleVersionAsInt64(std::int32_t handle, std::int64_t* version) const {
  const _tVCMModule* m = GetModule(handle);
  if (!m || !version) return;
  *version = static_cast<std::int64_t>(std::uint64_t{m->ulVersion} << 32 | m->ulVersion2);
}

// All ones stands for no address, as long as no board is set or no registry search has fixed a
// base.
std::uint32_t VTCVCMReader::AddressFromCFGOffset(std::uint32_t offset) const {
  if (m_ulRegistryBase == 0 || m_lBoardIndex < 0) return 0xFFFFFFFFu;
  return m_ulRegistryBase + offset / static_cast<std::uint32_t>(m_lDivisor);
}

// Handles follow reading order, each module before its sub-modules and those before the next
// module, so with duplicate ids the first one read wins.
std::int32_t VTCVCMReader::SearchModule(std::int32_t id) const {
  for (std::int32_t h = 0; h < m_lModuleCount; ++h)
    if (m_Modules[static_cast<std::size_t>(h)].lId == id) return h;
  return -1;
}

// Ignores case but wants equal length, so a prefix does not match. strnlen stops at 32 because a
// full-length name may run straight into the next slot.
std::int32_t VTCVCMReader::SearchModule(const char* name) const {
  if (!name) return -1;
  const std::size_t stride = kNameChars * static_cast<std::size_t>(m_lCharWidth);
  for (std::int32_t h = 0; h < m_lModuleCount; ++h) {
    const char* stored = reinterpret_cast<const char*>(&m_Names[static_cast<std::size_t>(h) * stride]);
    const std::size_t len = strnlen(stored, kNameChars);
    if (len == std::strlen(name) && ::strncasecmp(stored, name, len) == 0) return h;
  }
  return -1;
}

// The status of ReadModules is dropped so that a board not yet ready is simply tried again. The
// time is tested after a search, so even 0 seconds gives one full attempt.
template <typename Found>
std::int32_t VTCVCMReader::SearchRepeatedly(std::int32_t seconds, Found found) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    ReadModules(0);
    const std::int32_t h = found();
    if (h >= 0) return h;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds)) return -1;
    std::this_thread::sleep_for(kRetryPause);  // a board that registers needs the time to do it
  }
}

std::int32_t VTCVCMReader::SearchModule(std::int32_t id, std::int32_t seconds) {
  return SearchRepeatedly(seconds, [&] { return SearchModule(id); });
}

std::int32_t VTCVCMReader::SearchModule(const char* name, std::int32_t seconds) {
  return SearchRepeatedly(seconds, [&] { return SearchModule(name); });
}

namespace {

bool above(std::uint32_t v, std::uint32_t limit) { return v > limit; }

// Limits given to above are exclusive: type 2 needs a check word of at least 0x3000000. Type 3
// instead compares the low 16 bits with 768, ignoring the upper half. Types 10 and 12 differ in
// the swap rule alone.
const VTCVCMReader::TypeRow kRows[] = {
    {2, 0x8000201Du, 0, true, [](std::uint32_t v) { return above(v, 0x2FFFFFF); }, 13, true, 1, 4, 0},
    {3, 0x400000u, 0x400003u, false, [](std::uint32_t v) { return (v & 0xFFFF) >= 768; }, 0x400212u, false, 4, 1, 0},
    {8, 0x8000000u, 0x8000000u, false, [](std::uint32_t v) { return above(v, 0x1FFFF); }, 0x8000290u, false, 1, 1, 1},
    {9, 0x3000000u, 0x3000044u, false, [](std::uint32_t v) { return above(v, 0x10000); }, 0x300002Cu, false, 1, 1, 1},
    {10, 0x27FF0000u, 0x27FF00B4u, false, [](std::uint32_t v) { return above(v, 0xFFFF); }, 0x27FF0458u, false, 1, 1,
     1},
    {11, 0x3FF0000u, 0x3FF0000u, false, [](std::uint32_t v) { return above(v, 0xFFFF); }, 0x3FF019Cu, false, 1, 1, 1},
    {12, 0x27FF0000u, 0x27FF00B4u, false, [](std::uint32_t v) { return above(v, 0xFFFF); }, 0x27FF0458u, false, 1, 1,
     0},
};

// Types without a row, such as 1, 4 and 5, give null, which ReadMainEntry reports as
// kNoRegistrySupport.
const VTCVCMReader::TypeRow* rowOf(std::uint16_t type) {
  for (const auto& r : kRows)
    if (r.type == type) return &r;
  return nullptr;
}

}  // namespace
