/*
 * Turns a recording from a board or a file into a VTTStructFRAMeasurement made of malloc'd arrays
 * and texts, which VTFreeFRAMeasurement releases. Both gathering methods read the variable table,
 * feed the two-word records in order to Walker, and let Exporter copy the result into the C
 * structure. ReadBIN picks the method by the file's version: MakeStructNew with Gather for newer
 * files, MakeStruct with GatherOlder for older ones. A result of kLostRecords comes with a
 * completely filled structure, so the caller must free it then too.
 */
#include "ProcessorBoardAccessHelper/VTFlightRecorderStruct.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "ProcessorBoardAccessHelper/VTFlightRecorderBin.hpp"
#include "ansi_text.hpp"
#include "flight_recorder_common.hpp"

using namespace vtflrec;
using namespace pbah::flrec;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A malloc'd copy, or null. Takes a view so that no string is built (and no exception can
// come) while the measurement's texts are being made.
wchar_t* copyText(std::wstring_view s) {
  // Allocated with malloc because VTFreeFRAMeasurement releases the texts with free; the extra
  // character is for the terminator.
  auto* p = static_cast<wchar_t*>(std::malloc((s.size() + 1) * sizeof(wchar_t)));
  if (!p) return nullptr;
  std::wmemcpy(p, s.data(), s.size());
  p[s.size()] = L'\0';
  return p;
}

// The place in the list is what links records to variables: kind k means element k - 1. The type
// decides how Walker reads the value word.
struct Variable {
  std::wstring name;
  std::uint8_t type;
};

// All in seconds. The value unit is 128 ticks and the extension unit 256. On the VT3741 the 24-bit
// time of a value record spans about 172 seconds, so longer recordings need the extension records.
struct TimeBase {
  double tick, valueUnit, extensionUnit, dateBase;
};

// The local-time start of 1970-01-01.
double localEpoch() {
  // Asks for 2 January and takes a day off, because east of Greenwich local midnight of 1 January
  // lies before the epoch, where mktime may fail. For UTC+1 this gives 82800 - 86400 = -3600.
  std::tm tm{};
  tm.tm_year = 70;
  tm.tm_mday = 2;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) - 86400.0;
}

TimeBase timeBase(std::uint32_t board) {
  if (board == 3741) return {8e-8, 1.024e-5, 2.048e-5, localEpoch()};
  // The VT3615's markers carry no calendar date: its times count from the recording's
  // date marker, and the date fields count whole seconds from there.
  return {5e-8, 6.4e-6, 1.28e-5, 0.0};
}

// One recording as it is gathered.
struct Recording {
  // times[i] and values[i] belong to variable i and grow together, so they have equal lengths.
  // first and last mean something only when any is set; lost adds up what the 0xFC records report.
  std::vector<std::vector<double>> times, values;
  double first = 0, last = 0;
  bool any = false;
  std::uint64_t lost = 0;
};

// Walks the records in order, split into recordings on the VT3615; keeps the last.
class Walker {
 public:
  // The variable list is kept by reference: it must outlive the walker and must not change while
  // records are fed.
  Walker(const std::vector<Variable>& vars, std::uint32_t board) : vars_(vars), board_(board), base_(timeBase(board)) {
    start();
  }
  // 0, or 0x80043163 for a record of a variable the table does not have.
  std::int32_t feed(std::uint32_t w0, std::uint32_t w1) {
    // The top byte is the kind, the rest the time. For w1 = 0x02000064 the record belongs to
    // variable 2 with time 100, which is 1.024 ms on the VT3741.
    const std::uint32_t k = w1 >> 24, t = w1 & 0x00FFFFFFu;
    const bool veryFirst = records_++ == 0;
    if (k >= 1 && k <= vars_.size()) {
      const Variable& v = vars_[k - 1];
      double value;
      // Types below 5 carry the bits of a float, 5 to 10 a signed integer, higher ones an unsigned
      // integer.
      if (v.type < 5) {
        float f;
        std::memcpy(&f, &w0, 4);
        value = f;
      } else if (v.type <= 10) {
        value = static_cast<std::int32_t>(w0);
      } else {
        value = w0;
      }
      // The last date marker and the last extension record apply to the value records that follow,
      // until another one replaces them.
      const double time = d_ + e_ + t * base_.valueUnit;
      rec_.times[k - 1].push_back(time);
      rec_.values[k - 1].push_back(value);
      if (!rec_.any) rec_.first = time;
      rec_.last = time;
      rec_.any = true;
      return 0;
    }
    // A kind between the table's last variable and the markers is an error, whereas kind 0 falls
    // through to the default case and is ignored.
    if (k > vars_.size() && k < 0xFB) return kBadRecord;
    switch (k) {
      case 0xFB:
      case 0xFD:
        // On the VT3615 a 0xFB marker opens a recording, and a 0xFD marker does so only as the
        // very first record. At the second opening, what was gathered is dropped and the count
        // goes back to 1, so each further opening starts afresh and the last recording remains.
        // Losses in dropped recordings are remembered in lostAny_.
        if (board_ == 3615 && (k == 0xFB || veryFirst) && ++markers_ == 2) {
          lostAny_ = lostAny_ || rec_.lost != 0;
          start();
          markers_ = 1;
        }
        // A new date makes the earlier extension void, so that one goes back to zero.
        d_ = date(w0, w1);
        e_ = 0;
        break;
      // w0 counts whole rounds of 2^32 ticks: one round is about 343.6 seconds on the VT3741 and
      // 214.7 on the VT3615.
      case 0xFE: e_ = w0 * 4294967296.0 * base_.tick + t * base_.extensionUnit; break;
      case 0xFC: rec_.lost += w0; break;
      default: break;
    }
    return 0;
  }
  const Recording& recording() const { return rec_; }
  bool lostAny() const { return lostAny_ || rec_.lost != 0; }
  double dateBase() const { return base_.dateBase; }

 private:
  void start() {
    rec_ = Recording{};
    rec_.times.resize(vars_.size());
    rec_.values.resize(vars_.size());
    d_ = e_ = 0;
  }
  // On the VT3741, w0 holds hour, minute, second and hundredths from the top byte down: 0x0E1E0F32
  // is 14:30:15.50. w1 holds year, month and day below the kind. On other boards only the
  // hundredths are used.
  double date(std::uint32_t w0, std::uint32_t w1) const {
    const double hundredths = (w0 & 0xFF) * 0.01;
    if (board_ != 3741) return hundredths;
    std::tm tm{};
    tm.tm_sec = static_cast<int>(w0 >> 8 & 0xFF);
    tm.tm_min = static_cast<int>(w0 >> 16 & 0xFF);
    tm.tm_hour = static_cast<int>(w0 >> 24 & 0xFF);
    tm.tm_mday = static_cast<int>(w1 & 0xFF);
    tm.tm_mon = static_cast<int>(w1 >> 8 & 0xFF) - 1;
    const int year = static_cast<int>(w1 >> 16 & 0xFF);
    // Two-digit years below 70 belong to this century: 25 becomes 125, which is 2025, while 99
    // stays 1999.
    tm.tm_year = year < 70 ? year + 100 : year;
    tm.tm_isdst = -1;
    // Counted from the local start of 1970; Exporter adds the same base again when it writes the
    // start and end times.
    return static_cast<double>(std::mktime(&tm)) - base_.dateBase + hundredths;
  }

  const std::vector<Variable>& vars_;
  std::uint32_t board_;
  TimeBase base_;
  Recording rec_;
  double d_ = 0, e_ = 0;
  std::uint64_t records_ = 0;
  std::uint32_t markers_ = 0;
  bool lostAny_ = false;
};

// What the texts of the structure say besides the records.
struct Description {
  std::wstring title, version, sourceFile;
  std::uint32_t board = 0;
  bool fromFile = false;
  std::int64_t fileTime = 0;
  std::int32_t fileSize = 0;
};

// The third part shows only when it is not zero: 2.1, but 2.1.3 with a revision of 3.
std::wstring versionText(const std::uint8_t header[128]) {
  std::uint16_t major, minor, revision;
  std::memcpy(&major, header + 22, 2);
  std::memcpy(&minor, header + 20, 2);
  std::memcpy(&revision, header + 26, 2);
  std::wstring v = std::to_wstring(major) + L"." + std::to_wstring(minor);
  if (revision != 0) v += L"." + std::to_wstring(revision);
  return v;
}

std::wstring boardTitle(std::uint32_t board) { return board == 3741 ? L"VT3741" : board == 3615 ? L"VT3615" : L""; }

// The variables of a table in board byte order, up to its end entry.
std::vector<Variable> variablesOf(const vtflrec_init_table* table, std::uint32_t n) {
  // The name takes the 122 bytes from byte 6 to the entry's end at 128. The order of the table is
  // kept, since Walker finds variables by their place.
  std::vector<Variable> vars;
  for (std::uint32_t i = 0; i < n; ++i)
    vars.push_back({pbah::fromAnsi(reinterpret_cast<const char*>(table[i].bytes + 6), 122), table[i].type()});
  return vars;
}

// Moves what was gathered into malloc'd storage; on failure nothing stays allocated.
class Exporter {
 public:
  explicit Exporter(VTTStructFRAMeasurement* m) : m_(m) {}
  // The structure gets its counts first and then zeroed arrays, so fail() can release it at any
  // later point, however far the filling has come. Whatever m pointed to before is overwritten and
  // not freed.
  std::int32_t run(const std::vector<Variable>& vars, const Walker& w, const Description& desc) {
    const Recording& r = w.recording();
    const auto n = static_cast<std::uint32_t>(vars.size());
    *m_ = VTTStructFRAMeasurement{n, nullptr, n, nullptr, desc.fromFile ? 3u : 2u, nullptr, nullptr};
    // calloc may return null for zero elements, which would look like exhausted memory, so at
    // least one element is asked for.
    m_->timeVectors = static_cast<VTTStructFRATimeVector*>(std::calloc(n ? n : 1, sizeof(VTTStructFRATimeVector)));
    m_->signals = static_cast<VTTStructFRASignal*>(std::calloc(n ? n : 1, sizeof(VTTStructFRASignal)));
    // Room for three groups is made in each case, although the group count is 2 for a recording
    // from the board.
    m_->groups = static_cast<VTTStructFRAPropertyGroup*>(std::calloc(3, sizeof(VTTStructFRAPropertyGroup)));
    if (!m_->timeVectors || !m_->signals || !m_->groups) return fail(kOutOfMemory);
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto count = static_cast<std::uint32_t>(r.values[i].size());
      VTTStructFRATimeVector& tv = m_->timeVectors[i];
      VTTStructFRASignal& sg = m_->signals[i];
      tv = {text(vars[i].name), 0, 4, count, array(r.times[i])};
      // The last member is the index of the signal's time vector; each signal has its own, so the
      // two indexes are equal.
      sg = {text(vars[i].name), text(L"sec"), 4, count, array(r.values[i]), i};
      // A variable without records has null arrays, which is no failure; null counts as one only
      // when there were values to copy.
      if (!ok_ || (count && (!tv.values || !sg.values))) return fail(status_ ? status_ : kOutOfMemory);
    }
    const std::wstring description = desc.board == 3741   ? L"VT3741 (KRBX) Flight Recorder Data"
                                     : desc.board == 3615 ? L"VT3615 Flight Recorder Data"
                                                          : L"";
    std::wstring note;
    if (r.lost)
      note = L"WARNING: overrun during flight recording detected (data incomplete) " + std::to_wstring(r.lost);
    // floor rounds down on both sides of zero, where a plain cast would turn -0.5 into 0.
    const auto seconds = [&](double t) { return static_cast<std::int64_t>(std::floor(w.dateBase() + t)); };
    group(0, L"Description",
          {textField(L"Description", description), textField(L"Author", L""), textField(L"GeneratorVersion", L"")});
    group(1, L"FlightRec",
          {intField(L"StartDateTime", r.any ? seconds(r.first) : 0),
           intField(L"EndDateTime", r.any ? seconds(r.last) : 0), textField(L"ReaderVersion", L"1.2"),
           textField(L"FlightRecVersion", desc.version), textField(L"Note", note)});
    if (desc.fromFile) {
      VTTStructFRAField size{text(L"Size"), VTTStructFRAField::kInt32, {}};
      size.value.i32 = desc.fileSize;
      group(2, L"BINConversion",
            {textField(L"SourceFile", desc.sourceFile), intField(L"DateTime", desc.fileTime), size});
    }
    m_->title = text(desc.title);
    // Texts that could not be made for the groups or the title have only been noted so far; they
    // are acted on here.
    if (!ok_) return fail(status_ ? status_ : kOutOfMemory);
    return 0;
  }

 private:
  // Fields made for a group are held only by the list being built: nothing between two of
  // them may throw, or those made before would be lost.
  wchar_t* text(std::wstring_view s) {
    wchar_t* p = copyText(s);
    // The work goes on with a null text until run() next looks at ok_. A failed text sets a status
    // of its own, while a failed array leaves status_ at 0, for which run() returns kOutOfMemory.
    if (!p) {
      ok_ = false;
      status_ = kBadRecord;
    }
    return p;
  }
  double* array(const std::vector<double>& v) {
    // Null without clearing ok_, because a variable that was never recorded is a normal case.
    if (v.empty()) return nullptr;
    auto* p = static_cast<double*>(std::malloc(v.size() * sizeof(double)));
    if (!p) {
      ok_ = false;
      return nullptr;
    }
    std::memcpy(p, v.data(), v.size() * sizeof(double));
    return p;
  }
  VTTStructFRAField textField(const wchar_t* name, std::wstring_view value) {
    VTTStructFRAField f{text(name), VTTStructFRAField::kText, {}};
    f.value.text = text(value);
    return f;
  }
  VTTStructFRAField intField(const wchar_t* name, std::int64_t value) {
    VTTStructFRAField f{text(name), VTTStructFRAField::kInt64, {}};
    f.value.i64 = value;
    return f;
  }
  // Takes over the texts held by the fields. On success their pointers are copied into the group,
  // which then owns them.
  void group(std::uint32_t at, const wchar_t* name, std::initializer_list<VTTStructFRAField> fields) {
    VTTStructFRAPropertyGroup& g = m_->groups[at];
    g.name = text(name);
    g.fields = static_cast<VTTStructFRAField*>(std::calloc(fields.size(), sizeof(VTTStructFRAField)));
    if (!g.fields) {
      ok_ = false;
      // The fields were never placed in the structure, so fail() could not reach their texts; they
      // are freed here.
      for (const VTTStructFRAField& f : fields) {
        std::free(f.name);
        if (f.type == VTTStructFRAField::kText) std::free(f.value.text);
      }
      return;
    }
    // Set only once the array exists, so the count never promises fields that are not there.
    g.count = static_cast<std::uint32_t>(fields.size());
    std::uint32_t i = 0;
    for (const VTTStructFRAField& f : fields) g.fields[i++] = f;
  }
  std::int32_t fail(std::int32_t status) {
    VTFreeFRAMeasurement(m_);
    return status;
  }

  VTTStructFRAMeasurement* m_;
  bool ok_ = true;
  std::int32_t status_ = 0;
};

}  // namespace

// Copes with null and with a half-filled structure: each loop first tests its array, and free
// ignores null. The pointers are cleared at the end, so a second call does nothing. The structure
// itself belongs to the caller and is not freed.
extern "C" void VTFreeFRAMeasurement(VTTStructFRAMeasurement* m) {
  if (!m) return;
  for (std::uint32_t i = 0; m->timeVectors && i < m->timeVectorCount; ++i) {
    std::free(m->timeVectors[i].name);
    std::free(m->timeVectors[i].values);
  }
  for (std::uint32_t i = 0; m->signals && i < m->signalCount; ++i) {
    std::free(m->signals[i].name);
    std::free(m->signals[i].unit);
    std::free(m->signals[i].values);
  }
  for (std::uint32_t g = 0; m->groups && g < m->groupCount; ++g) {
    for (std::uint32_t i = 0; m->groups[g].fields && i < m->groups[g].count; ++i) {
      std::free(m->groups[g].fields[i].name);
      // Only a text field's value holds a pointer; an integer value must not be passed to free.
      if (m->groups[g].fields[i].type == VTTStructFRAField::kText) std::free(m->groups[g].fields[i].value.text);
    }
    std::free(m->groups[g].fields);
    std::free(m->groups[g].name);
  }
  std::free(m->timeVectors);
  std::free(m->signals);
  std::free(m->groups);
  std::free(m->title);
  m->timeVectors = nullptr;
  m->signals = nullptr;
  m->groups = nullptr;
  m->title = nullptr;
}

// *status is written only when the allocation fails and keeps its value otherwise; the pointer may
// be null.
wchar_t* VTCFlightRecorderStruct::AllocateString(const std::wstring& text, std::int32_t* status) {
  wchar_t* p = copyText(text);
  if (!p && status) *status = kOutOfMemory;
  return p;
}

// Memory that runs out while the records are gathered is a status like any other: the
// measurement is left without arrays.
template <typename Build>
static std::int32_t guarded(VTTStructFRAMeasurement* m, Build build) {
  // A structure that still holds an earlier result must be freed before the call, because it is
  // cleared next without a look at its old pointers.
  if (!m) return kNotSupported;
  *m = VTTStructFRAMeasurement{};
  try {
    return build();
  } catch (const std::bad_alloc&) {
    VTFreeFRAMeasurement(m);
    return kOutOfMemory;
  }
}

std::int32_t VTCFlightRecorderStruct::MakeStructNew(const VTFlRecFlashType* geometry, vtflash_handle_type* index,
                                                    const std::wstring& name, std::int32_t fromBoard, std::int32_t swap,
                                                    std::uint32_t board, VTTStructFRAMeasurement* m) {
  return guarded(m, [&] { return Gather(geometry, index, name, fromBoard, swap, board, m); });
}

// Reads either the board or a newer file. With fromBoard set, name is just the title and *index is
// filled anew. Otherwise name is the file's path, and geometry, index, swap and board are not
// used, which is why ReadBIN can pass nulls and zeros.
std::int32_t VTCFlightRecorderStruct::Gather(const VTFlRecFlashType* geometry, vtflash_handle_type* index,
                                             const std::wstring& name, std::int32_t fromBoard, std::int32_t swap,
                                             std::uint32_t board, VTTStructFRAMeasurement* m) {
  std::vector<vtflrec_init_table> table(kTableEntries);
  std::uint32_t n = 0;
  std::uint8_t header[128];
  Description desc;
  std::vector<Variable> vars;

  if (fromBoard) {
    if (!geometry || !index) return kNotSupported;
    const VTFlRecFlashType& g = *geometry;
    if (std::int32_t s = flash_.GetFlashHandle(g, *index, board); s != 0) return s;
    if (index->head == vtflash_handle_type::kNone || g.recorder < 1 || g.recorder > index->data.size() ||
        index->data[g.recorder - 1] == vtflash_handle_type::kNone)
      return kNoData;
    std::uint32_t words[32];
    if (std::int32_t s = flash_.GetConfigHeader(words, index->head + g.recorder * kConfigStride, board); s != 0)
      return s;
    std::memcpy(header, words, sizeof header);
    // The lowest and highest bytes of word 9 do not matter: 0x010005 is accepted, 0x010100 is
    // refused.
    if ((words[9] & 0xFFFF00u) > 0x010000u) return kLayoutVersion;
    if (words[1] < g.base || std::uint64_t{words[1]} + kTableEntries * 128 > std::uint64_t{g.base} + g.size)
      return kNoData;
    if (std::int32_t s = flash_.GetInitTableNew(table.data(), words[1], &n, swap, board); s != 0) return s;
    if (n == 0) return kNoData;
    vars = variablesOf(table.data(), n);
    desc.board = g.board;
    desc.title = name;
    desc.version = versionText(header);

    std::uint32_t start = index->data[g.recorder - 1];
    // Word 7 equal to 1 means ring mode, where the oldest data may begin at a later block than the
    // chain's first.
    if (words[7] == 1)
      if (std::int32_t s = flash_.DataStartSearchNew(g, *index, &start, board); s != 0) return s;
    std::int32_t cur = VTCFlightRecorderFlash::BlockOf(g, *index, start);
    if (cur < 0) return kNoData;
    const std::uint32_t length = index->header[static_cast<std::uint32_t>(cur)][kLength];
    if (length > index->blocks) return kNoData;
    Walker walker(vars, g.board);
    {
      // The flash_ calls above take the lock for themselves; this one spans the reading of the
      // chain and is released before the export.
      BoardLock lock(hlib_, board);
      if (lock.status() != 0) return lock.status();
      std::vector<std::uint32_t> payload((g.blockSize - g.dataOffset) / 4);
      const std::uint32_t unitWords = g.unitSize / 4;
      bool end = false;
      for (std::uint32_t b = 0; b < length && !end; ++b) {
        const std::uint32_t address = addressOf(g, static_cast<std::uint32_t>(cur));
        if (std::int32_t s = hlib_.ReadBlock(board, address + g.dataOffset, static_cast<std::uint32_t>(payload.size()),
                                             payload.data());
            s != 0)
          return library(s);
        for (std::uint32_t u = 0; u + unitWords <= payload.size() && !end; u += unitWords) {
          // An unwritten unit ends the recording, and end then stops the loop over the blocks as
          // well.
          if (payload[u + 1] == kEnd) {
            end = true;
            break;
          }
          // A record that Walker rejects ends the call before anything is exported, so the
          // measurement stays empty.
          for (std::uint32_t r = 0; r < unitWords; r += 2)
            if (std::int32_t s = walker.feed(payload[u + r], payload[u + r + 1]); s != 0) return s;
        }
        if (b + 1 == length) break;
        cur = VTCFlightRecorderFlash::NextOf(g, *index, static_cast<std::uint32_t>(cur));
        if (cur < 0) break;
      }
    }
    const std::int32_t s = Exporter(m).run(vars, walker, desc);
    // An export error outranks the notice of lost records.
    return s != 0 ? s : walker.lostAny() ? kLostRecords : 0;
  }

  std::string path;
  if (!pbah::fileName(name, path)) return kFileOpen;
  File f(openForReading(path));
  if (!f) return kFileOpen;
  if (std::fread(header, 1, sizeof header, f.get()) != sizeof header) return kFileSeek;
  std::uint32_t words[32];
  std::memcpy(words, header, sizeof header);
  // In the file, words 1 and 2 of the header are offsets and not flash addresses. An offset beyond
  // the file's end shows up as a failed read.
  if (std::fseek(f.get(), static_cast<long>(words[1]), SEEK_SET) != 0 ||
      std::fread(table.data(), sizeof table[0], kTableEntries, f.get()) != kTableEntries)
    return kFileSeek;
  for (auto& e : table) {
    // Undoes the swap MakeBinFileNew made when it wrote the table, so that variablesOf sees the
    // same byte order as for a table read from the board. The count in the first four bytes was
    // not swapped.
    for (std::uint32_t b = 4; b < 128; b += 2) std::swap(e.bytes[b], e.bytes[b + 1]);
    std::uint16_t field;
    std::memcpy(&field, e.bytes + 4, 2);
    if (field >= 0xFF00) break;
    ++n;
  }
  if (n == 0) return kNoData;
  if ((words[9] & 0xFFFF00u) > 0x010000u) return kLayoutVersion;
  vars = variablesOf(table.data(), n);
  desc.board = words[8];
  desc.title = boardTitle(words[8]);
  desc.version = versionText(header);
  desc.fromFile = true;
  desc.sourceFile = name;
  struct stat st {};
  // Time and size are extra information: if stat fails they stay 0 and the file is read all the
  // same.
  if (::stat(path.c_str(), &st) == 0) {
    desc.fileTime = st.st_mtime;
    desc.fileSize = static_cast<std::int32_t>(st.st_size);
  }
  if (std::fseek(f.get(), static_cast<long>(words[2]), SEEK_SET) != 0) return kFileSeek;
  Walker walker(vars, words[8]);
  std::vector<std::uint32_t> records(2 * 4096);
  // Reads 4096 records at a time up to the end of the file; a last piece shorter than 8 bytes is
  // dropped.
  for (std::size_t got; (got = std::fread(records.data(), 8, 4096, f.get())) > 0;)
    for (std::size_t r = 0; r < got; ++r)
      if (std::int32_t s = walker.feed(records[2 * r], records[2 * r + 1]); s != 0) return s;
  const std::int32_t s = Exporter(m).run(vars, walker, desc);
  return s != 0 ? s : walker.lostAny() ? kLostRecords : 0;
}

std::int32_t VTCFlightRecorderStruct::MakeStruct(const std::wstring& name, VTTStructFRAMeasurement* m) {
  return guarded(m, [&] { return GatherOlder(name, m); });
}

// Reads an older file, which mirrors the flash area from kArea on: an address less kArea is the
// file offset, so 0x02210000 stands at 0x10000. The board is taken to be the VT3741.
std::int32_t VTCFlightRecorderStruct::GatherOlder(const std::wstring& name, VTTStructFRAMeasurement* m) {
  constexpr std::uint32_t kArea = 0x02200000u, kAreaEnd = 0x02F80000u;
  std::string path;
  if (!pbah::fileName(name, path)) return kFileOpen;
  File f(openForReading(path));
  if (!f) return kFileOpen;
  std::uint8_t header[128];
  if (std::fread(header, 1, sizeof header, f.get()) != sizeof header) return kFileSeek;
  std::uint32_t words[32];
  std::memcpy(words, header, sizeof header);
  // Tested before the subtractions below, which would wrap for an address under kArea.
  if (words[1] < kArea || words[2] < kArea || words[2] >= kAreaEnd) return kFileSeek;
  if (std::fseek(f.get(), static_cast<long>(words[1] - kArea), SEEK_SET) != 0) return kFileSeek;
  std::vector<Variable> vars;
  for (std::uint32_t i = 0; i < kTableEntries; ++i) {
    std::uint8_t e[264];
    if (std::fread(e, 1, sizeof e, f.get()) != sizeof e) return kFileSeek;
    // Leaves out the count in bytes 0 to 3 and the last two bytes. After the swap, byte 4 is the
    // type and the 256 bytes from 6 on are the name.
    for (std::uint32_t b = 4; b < 262; b += 2) std::swap(e[b], e[b + 1]);
    if (e[5] == 0xFF) break;
    vars.push_back({pbah::fromAnsi(reinterpret_cast<const char*>(e + 6), 256), e[4]});
  }
  if (vars.empty()) return kNoData;
  Description desc;
  desc.board = 3741;
  desc.title = L"VT3741";
  desc.version = versionText(header);
  desc.fromFile = true;
  desc.sourceFile = name;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    desc.fileTime = st.st_mtime;
    desc.fileSize = static_cast<std::int32_t>(st.st_size);
  }
  // In ring mode the records run on at the start of the area after its end, up to where
  // they began.
  const long first = static_cast<long>(words[2] - kArea), areaEnd = static_cast<long>(kAreaEnd - kArea);
  const bool ring = words[7] == 1;
  Walker walker(vars, 3741);
  long at = first;
  bool wrapped = false;
  if (std::fseek(f.get(), at, SEEK_SET) != 0) return kFileSeek;
  for (;;) {
    // Only ring mode goes on after the area's end, and only once: reading resumes right behind the
    // variable table.
    if (at >= areaEnd) {
      if (!ring || wrapped) break;
      wrapped = true;
      at = static_cast<long>(words[1] - kArea) + 264 * static_cast<long>(kTableEntries);
      if (std::fseek(f.get(), at, SEEK_SET) != 0) return kFileSeek;
    }
    // The second round stops where the first began, so no record is fed twice.
    if (wrapped && at >= first) break;
    std::uint32_t rec[2];
    if (std::fread(rec, 8, 1, f.get()) != 1) break;
    at += 8;
    // An unwritten record is skipped and does not end the reading, so in ring mode the walk gets
    // across the gap between the newest and the oldest data.
    if (rec[1] == kEnd) continue;
    if (std::int32_t s = walker.feed(rec[0], rec[1]); s != 0) return s;
  }
  const std::int32_t s = Exporter(m).run(vars, walker, desc);
  return s != 0 ? s : walker.lostAny() ? kLostRecords : 0;
}

// The failures found here return before *m has been cleared, so the caller should not look at the
// structure after them unless it was set up beforehand.
std::int32_t VTCFlightRecorderStruct::ReadBIN(const std::wstring& name, VTTStructFRAMeasurement* m) {
  std::int32_t notBin = 0;
  std::uint16_t major = 0, minor = 0;
  std::uint32_t layout = 0;
  if (std::int32_t s = VTCFlightRecorderBin::CheckBinFile(name, &notBin, &major, &minor, &layout); s != 0) return s;
  if (notBin) return kNotBin;
  // Version 2.0 and below go to the older reader; 2.1 and 3.0, for example, go to the newer one.
  if (major > 2 || (major == 2 && minor != 0)) {
    // The same test as in Gather, made here before the file is opened again.
    if ((layout & 0xFFFF00u) > 0x010000u) return kLayoutVersion;
    return MakeStructNew(nullptr, nullptr, name, 0, 0, 0, m);
  }
  return MakeStruct(name, m);
}
