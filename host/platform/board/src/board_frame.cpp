/*
 * Reads a board's published messages and its simulation state words out of BoardMemory, and writes
 * the requested state. The messages lie in a ring whose offset the board publishes; ringAddress
 * checks the layout anew on each call, so no address is kept between calls. The state words have
 * no published place: SimulationState::find takes their addresses from the symbol table of the
 * board's running executable, through imageSymbol. From then on a state change is a store to one
 * word and a polled wait until the other word follows.
 */
#include "zpr/board_frame.hpp"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <span>
#include <thread>

namespace zpr {
namespace {

namespace fs = std::filesystem;

// Subtracts instead of adding, since offset + n could wrap for values taken from a damaged file.
// With size 100 and offset 90, n = 10 passes and n = 11 fails.
bool inFile(std::uint64_t size, std::uint64_t offset, std::uint64_t n) { return offset <= size && n <= size - offset; }

// Reads [offset, offset + n) of the file; false when it is not all there.
bool readAt(std::ifstream& f, std::uint64_t size, std::uint64_t offset, void* out, std::uint64_t n) {
  if (!inFile(size, offset, n)) return false;
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
  return f.gcount() == static_cast<std::streamsize>(n);
}

constexpr std::uint32_t kCfgBase = 0x07FF0000u, kRingOffsetWord = 0x454u;
constexpr std::uint32_t kRecords = 64, kRecordSize = 420, kTextSize = 404;

// The ring's board address, 0 while the board has published none of the known layout.
std::uint32_t ringAddress(const BoardMemory& m) {
  if (!m.contains(kCfgBase + kRingOffsetWord, 4)) return 0;
  const std::uint32_t offset = m.loadAcquire32(kCfgBase + kRingOffsetWord);
  const std::uint32_t ring = kCfgBase + offset;  // modulo 2^32: global memory lies below the block
  // The whole ring must fit before its header is read: 16 + 64 * 420 = 26896 bytes. The alignment
  // keeps loadAcquire32 from throwing here and in boardMessages.
  if (offset == 0 || ring % 4 || !m.contains(ring, 16 + std::uint64_t{kRecords} * kRecordSize)) return 0;
  if (m.loadAcquire32(ring + 4) != kRecords || m.loadAcquire32(ring + 8) != kTextSize) return 0;
  return ring;
}

}  // namespace

// Searches the symbol table of a 64-bit little-endian ELF file and returns the value as stored,
// with no load address added. A stripped or malformed file and an unknown name give nullopt.
std::optional<std::uint32_t> imageSymbol(const fs::path& executable, std::string_view name) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(executable, ec);
  std::ifstream f(executable, std::ios::binary);
  if (ec || !f) return std::nullopt;
  Elf64_Ehdr eh;
  if (!readAt(f, size, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr))
    return std::nullopt;
  // Sizes are checked against the file before anything is allocated for them.
  if (!inFile(size, eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr))) return std::nullopt;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!readAt(f, size, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return std::nullopt;
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_type != SHT_SYMTAB || s.sh_entsize != sizeof(Elf64_Sym) || s.sh_link >= sections.size()) continue;
    const Elf64_Shdr& str = sections[s.sh_link];
    if (!inFile(size, s.sh_offset, s.sh_size) || !inFile(size, str.sh_offset, str.sh_size)) return std::nullopt;
    std::vector<Elf64_Sym> symbols(s.sh_size / sizeof(Elf64_Sym));
    std::string strings(str.sh_size, '\0');
    if (!readAt(f, size, s.sh_offset, symbols.data(), symbols.size() * sizeof(Elf64_Sym)) ||
        !readAt(f, size, str.sh_offset, strings.data(), strings.size()))
      return std::nullopt;
    for (const Elf64_Sym& sym : symbols) {
      // Undefined symbols carry no address, and a name offset past the string table would point
      // outside the buffer.
      if (sym.st_shndx == SHN_UNDEF || sym.st_name >= strings.size()) continue;
      const char* at = strings.data() + sym.st_name;
      // strnlen stops at the end of the table, so a last name without its terminator is not
      // overrun.
      if (std::string_view(at, strnlen(at, strings.size() - sym.st_name)) != name) continue;
      // Board addresses have 32 bits; a larger value ends the search instead of being cut short.
      if (sym.st_value > 0xFFFFFFFFu) return std::nullopt;
      return static_cast<std::uint32_t>(sym.st_value);
    }
  }
  return std::nullopt;
}

fs::path boardExecutable(const BoardEntry& entry) { return fs::path("/proc") / std::to_string(entry.pid) / "exe"; }

const char* messageClassName(int messageClass) {
  static const char* const names[] = {"log", "info", "warning", "error"};
  return messageClass >= 0 && messageClass < 4 ? names[messageClass] : "message";
}

std::string describe(const BoardMessage& m) {
  std::string text = m.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return std::string(messageClassName(m.messageClass)) + " (" + std::to_string(m.module) + ", " +
         std::to_string(m.number) + "): " + text;
}

std::vector<BoardMessage> boardMessages(const BoardMemory& memory) {
  std::vector<BoardMessage> out;
  const std::uint32_t ring = ringAddress(memory);
  if (!ring) return out;
  for (std::uint32_t i = 0; i < kRecords; ++i) {
    const std::uint32_t r = ring + 16 + i * kRecordSize;
    // The board writes the begin counter first and the end counter last: a record counts
    // when the end counter, the record and then the begin counter agree.
    const std::uint32_t end = memory.loadAcquire32(r + 12);
    const std::uint32_t code = memory.loadAcquire32(r + 4), number = memory.loadAcquire32(r + 8);
    char text[kTextSize];
    memory.read(r + 16, std::as_writable_bytes(std::span(text)));
    const std::uint32_t begin = memory.loadAcquire32(r);
    if (begin != end || begin == 0 || begin == 0xFFFFFFFFu) continue;
    // A code of 0x02011100 gives class 2 and module 0x111. The text may fill all 404 bytes without
    // a terminator, hence strnlen.
    out.push_back({begin, static_cast<int>((code >> 24) & 0xF), static_cast<int>((code >> 8) & 0xFFF),
                   static_cast<int>(number), std::string(text, strnlen(text, sizeof text))});
  }
  // Slot order need not be age order; lastBoardMessage relies on the newest message being last.
  std::sort(out.begin(), out.end(), [](const BoardMessage& a, const BoardMessage& b) { return a.counter < b.counter; });
  return out;
}

// The bound since is exclusive: with counters 5, 6 and 7 and since = 6, only 7 can match.
std::optional<BoardMessage> lastBoardMessage(const BoardMemory& memory, int minClass, std::uint32_t since) {
  const std::vector<BoardMessage> all = boardMessages(memory);
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->counter > since && it->messageClass >= minClass) return *it;
  return std::nullopt;
}

std::uint32_t boardMessageCounter(const BoardMemory& memory) {
  const std::uint32_t ring = ringAddress(memory);
  return ring ? memory.loadAcquire32(ring + 12) : 0;
}

// Needs both symbols, aligned and inside board memory, so that later loads and stores of the two
// words do not throw. The result refers to memory, which must outlive it.
std::optional<SimulationState> SimulationState::find(const BoardEntry& entry, const BoardMemory& memory) {
  const fs::path exe = boardExecutable(entry);
  const auto simState = imageSymbol(exe, "simState"), lastSimState = imageSymbol(exe, "lastSimState");
  if (!simState || !lastSimState || *simState % 4 || *lastSimState % 4 || !memory.contains(*simState, 4) ||
      !memory.contains(*lastSimState, 4))
    return std::nullopt;
  return SimulationState(memory, *simState, *lastSimState);
}

int SimulationState::requested() const { return static_cast<std::int32_t>(memory_->loadAcquire32(simState_)); }
int SimulationState::acted() const { return static_cast<std::int32_t>(memory_->loadAcquire32(lastSimState_)); }
void SimulationState::request(int state) const {
  memory_->storeRelease32(simState_, static_cast<std::uint32_t>(state));
}

bool SimulationState::requestAndWait(int state, std::chrono::milliseconds timeout) const {
  request(state);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The request word is compared too: a state the board acted on does not count once another
    // request has replaced this one.
    if (acted() == state && requested() == state) return true;
    // When RUN was asked for and the request word reads STOP, this fails at once instead of using
    // up the timeout. A request for STOP skips the test, since it puts that value there itself.
    if (state != kStop && requested() == kStop) return false;  // the frame stopped it again: an error
    if (std::chrono::steady_clock::now() > deadline || memory_->ownerGone()) return false;
    memory_->ringDoorbell();  // a board on the stepped clock runs its background when rung
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string simStateName(int state) {
  switch (state) {
    case SimulationState::kStop: return "STOP";
    case SimulationState::kPause: return "PAUSE";
    case SimulationState::kRun: return "RUN";
    default: return std::to_string(state);
  }
}

}  // namespace zpr
