// The static module registry: module code -> main/sub module number and registered texts.
#include <array>
#include <atomic>
#include <utility>

#include "MessageTexts.h"
#include "VtErrorHandling/VtErrorCodes.h"

namespace {

constexpr std::uint32_t kMainModule = 128;

struct Slot {
  std::uint32_t moduleCode;
  std::uint32_t mainModule;
  std::uint32_t subModule;
  // Libraries register from their load constructors, possibly on several threads at once.
  std::atomic<const VtResText*> table;
};

// Rows of the registry: consecutive module numbers with their sub module numbers. A row whose
// sub numbers rise steps them with the module; a flat row keeps one sub number.
struct Row {
  std::uint32_t firstModule;
  std::uint32_t lastModule;
  std::uint32_t firstSub;
  bool rising;
};

constexpr Row kRows[] = {
    {0x000, 0x003, 1, true},   {0x004, 0x00D, 4, true},  {0x00E, 0x00F, 13, false}, {0x010, 0x012, 4, false},
    {0x013, 0x013, 14, true},  {0x014, 0x015, 14, true}, {0x016, 0x016, 14, true},  {0x017, 0x019, 16, true},
    {0x100, 0x119, 19, true},  {0x11A, 0x11B, 4, false}, {0x11C, 0x11C, 45, true},  {0x11D, 0x140, 45, true},
    {0x141, 0x142, 80, false}, {0x143, 0x14D, 80, true}, {0x180, 0x1B1, 91, true},
};

constexpr std::size_t countSlots() {
  std::size_t n = 0;
  for (const Row& r : kRows) n += r.lastModule - r.firstModule + 1;
  return n;
}

constexpr std::size_t kUsedSlots = countSlots();
static_assert(kUsedSlots == 154);
constexpr std::size_t kSlotCount = kUsedSlots + 1;  // all-zero terminator

using Registry = std::array<Slot, kSlotCount>;

struct SlotValues {
  std::uint32_t moduleCode, mainModule, subModule;
};

// Values of slot i; past the rows lies the all-zero terminator.
constexpr SlotValues slotValues(std::size_t i) {
  for (const Row& r : kRows) {
    std::size_t n = r.lastModule - r.firstModule + 1;
    if (i < n) {
      std::uint32_t m = r.firstModule + static_cast<std::uint32_t>(i);
      std::uint32_t sub = r.rising ? r.firstSub + static_cast<std::uint32_t>(i) : r.firstSub;
      return {m << 20, kMainModule, sub};
    }
    i -= n;
  }
  return {0, 0, 0};
}

template <std::size_t... I>
constexpr Registry buildRegistry(std::index_sequence<I...>) {
  return Registry{Slot{slotValues(I).moduleCode, slotValues(I).mainModule, slotValues(I).subModule, nullptr}...};
}

// Constant-initialised, so library constructors that run before ours can register.
constinit Registry gRegistry = buildRegistry(std::make_index_sequence<kSlotCount>{});

bool isTerminator(const Slot& s) {
  return s.moduleCode == 0 && s.mainModule == 0 && s.subModule == 0 &&
         s.table.load(std::memory_order_relaxed) == nullptr;
}

// Scan as the text lookup and registration do: the terminator ends the scan.
Slot* findTextSlot(std::uint32_t moduleCode) {
  for (Slot& s : gRegistry) {
    if (isTerminator(s)) return nullptr;
    if (s.moduleCode == moduleCode) return &s;
  }
  return nullptr;
}

}  // namespace

const char* lookupMessageText(std::uint32_t code) {
  using namespace VtNMessageCode;
  if (isCommon(code)) return vterr::detail::commonText(numberOf(code));
  const Slot* slot = findTextSlot(code & ModuleMask);
  if (!slot) return "";
  const VtResText* table = slot->table.load(std::memory_order_acquire);
  if (!table || !table->texts || !table->groups) return "";
  std::uint32_t group = groupOf(code);
  if (group >= table->groupCount) return "";
  const VtResTextGroup& g = table->groups[group];
  std::uint32_t number = numberOf(code);
  if (g.textCount == 0 || number >= g.textCount) return "";
  std::uint64_t index = std::uint64_t{g.firstText} + number;
  if (index >= table->textCount || !table->texts[index]) return "";
  return table->texts[index];
}

void lookupModuleNumbers(std::uint32_t code, std::uint32_t& mainModule, std::uint32_t& subModule) {
  // Bit 31 takes no part here, unlike in the text lookup.
  const std::uint32_t wanted = code & 0x7FF00000;
  const std::uint32_t count = VtCErrorHandlingResourceImport::instance().slotCount();
  for (std::uint32_t i = 0; i < count && i < kSlotCount; ++i) {
    if (gRegistry[i].moduleCode == wanted) {
      mainModule = gRegistry[i].mainModule;
      subModule = gRegistry[i].subModule;
      return;
    }
  }
  mainModule = 0;
  subModule = 0;
}

bool registerModuleTexts(const VtResText* table) {
  if (!table) return false;
  Slot* slot = findTextSlot(table->moduleCode);
  if (!slot) return false;
  slot->table.store(table, std::memory_order_release);
  return true;
}

bool unregisterModuleTexts(const VtResText* table) {
  if (!table) return false;
  Slot* slot = findTextSlot(table->moduleCode);
  if (!slot) return false;
  slot->table.store(nullptr, std::memory_order_release);
  return true;
}

VtCErrorHandlingResourceImport::VtCErrorHandlingResourceImport()
    : slotCount_(static_cast<std::uint32_t>(kSlotCount)), slotSize_(static_cast<std::uint32_t>(sizeof(Slot))) {}

VtCErrorHandlingResourceImport::~VtCErrorHandlingResourceImport() = default;

const VtCErrorHandlingResourceImport& VtCErrorHandlingResourceImport::instance() {
  static const VtCErrorHandlingResourceImport descriptor;
  return descriptor;
}
