/*
 * Copies one recorder's configuration header, variable table and data records from a board's flash
 * into a file, and examines such files afterwards. MakeBinFileNew needs a block index already
 * filled by GetFlashHandle. It writes the header and a zero gap, streams the chain of data blocks,
 * and seeks back to write the table last, because the record counts kept in the table are known
 * only then. All output goes to a temporary file, so a failed call leaves whatever stood under the
 * final name as it was. CheckBinFile and GetDataNumbersFromBinFile only read.
 */
#include "ProcessorBoardAccessHelper/VTFlightRecorderBin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ansi_text.hpp"
#include "flight_recorder_common.hpp"

using namespace vtflrec;
using namespace pbah::flrec;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A file written beside its final name and moved there only when complete.
class TempFile {
 public:
  // Created as open() creates a file (the umask applies, unlike mkstemp's 0600), under a
  // name no other writer uses. The name is short whatever the final one's length (and never
  // longer than a name the file system takes): only the directory is the final name's.
  explicit TempFile(std::string target) : target_(std::move(target)) {
    // Shared by all instances, so two threads of one process get different names; the process id
    // in the name keeps processes apart.
    static std::atomic<unsigned> serial{0};
    const std::size_t slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    int fd = -1;
    // Only a name that is already taken leads to another try with the next serial; other errors,
    // such as a directory that does not exist, end the loop at once.
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
      temp_ = dir + ".bin." + std::to_string(::getpid()) + "." + std::to_string(serial++) + ".part";
      fd = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return;
    // From here the stream owns the descriptor; only when fdopen fails must the descriptor be
    // closed by hand.
    file_.reset(::fdopen(fd, "w+b"));
    if (!file_) {
      ::close(fd);
      ::unlink(temp_.c_str());
    }
  }
  ~TempFile() {
    // A null stream means that nothing was created or that commit() has taken it over, so there is
    // no temporary name to remove.
    if (!file_) return;
    file_.reset();
    ::unlink(temp_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::FILE* get() const { return file_.get(); }
  // Call it once, and only when get() is not null: release() empties file_, so the destructor then
  // does nothing. The data is flushed and synced before the rename, so the final name does not
  // appear ahead of its contents. The stream is closed even when the sync failed.
  bool commit() {
    std::FILE* f = file_.release();
    const bool ok = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
    const bool closed = std::fclose(f) == 0;
    if (ok && closed && std::rename(temp_.c_str(), target_.c_str()) == 0) return true;
    ::unlink(temp_.c_str());
    return false;
  }

 private:
  std::string target_, temp_;
  File file_;
};

bool put(std::FILE* f, const void* data, std::size_t bytes) { return std::fwrite(data, 1, bytes, f) == bytes; }

}  // namespace

std::int32_t VTCFlightRecorderBin::MakeBinFileNew(const VTFlRecFlashType& g, const vtflash_handle_type& index,
                                                  std::uint32_t variables, std::uint32_t mode,
                                                  const std::wstring& fileName, const std::uint8_t* numbers,
                                                  std::int32_t swap, std::uint32_t board) {
  // Recorders count from 1 but index.data from 0: recorder 1 uses data[0]. The caller's numbers
  // array must hold at least as many entries as variables says.
  if (!fits(g) || g.recorder < 1 || g.recorder > index.data.size() || variables > kTableEntries) return kNotSupported;
  if (index.head == vtflash_handle_type::kNone || index.data[g.recorder - 1] == vtflash_handle_type::kNone)
    return kNoData;
  std::string path;
  // A directory cannot be replaced by the final rename; asking now avoids reading the whole
  // recording first.
  if (!pbah::fileName(fileName, path) || isDirectory(path)) return kFileOpen;
  // From here on, a return without commit() lets the destructor delete the partial file.
  TempFile out(path);
  if (!out.get()) return kFileOpen;

  std::uint32_t header[32];
  if (std::int32_t s = flash_.GetConfigHeader(header, index.head + g.recorder * kConfigStride, board); s != 0) return s;
  // The table address comes from flash the board wrote; it must lie in the flash.
  if (header[1] < g.base || std::uint64_t{header[1]} + kTableEntries * 128 > std::uint64_t{g.base} + g.size)
    return kNoData;
  std::vector<vtflrec_init_table> table(kTableEntries);
  if (std::int32_t s = flash_.ReadInitTableRaw(table.data(), header[1], swap, board); s != 0) return s;
  // The counts restart at zero because they are to tell how many records this call writes. Entries
  // from index variables on keep the count read from flash.
  for (std::uint32_t i = 0; i < variables; ++i) table[i].setCount(0);
  // Words 1 and 2 held flash addresses; in the file they become offsets of the table and the
  // records. Gather later reads the board number from word 8.
  header[1] = kBinTable;
  header[2] = kBinRecords;
  header[8] = g.board;
  if (!put(out.get(), header, sizeof header)) return kFileSeek;
  // Reserves the table's place with zeros, so that the records, appended next, start exactly at
  // kBinRecords.
  const std::vector<std::uint8_t> gap(kBinRecords - sizeof header, 0);
  if (!put(out.get(), gap.data(), gap.size())) return kFileSeek;

  std::uint32_t start = index.data[g.recorder - 1];
  // With mode 1 the data may begin in the middle of the chain; the search moves start there, or
  // leaves it at the first block.
  if (mode == 1)
    if (std::int32_t s = flash_.DataStartSearchNew(g, index, &start, board); s != 0) return s;
  std::int32_t cur = VTCFlightRecorderFlash::BlockOf(g, index, start);
  if (cur < 0) return kNoData;
  // The length comes from a block header, so it is held against the number of blocks before it
  // bounds the loop.
  const std::uint32_t length = index.header[static_cast<std::uint32_t>(cur)][kLength];
  if (length > index.blocks) return kNoData;
  {
    BoardLock lock(hlib_, board);
    if (lock.status() != 0) return lock.status();
    std::vector<std::uint32_t> payload;
    try {
      payload.resize((g.blockSize - g.dataOffset) / 4);
    } catch (const std::bad_alloc&) { return kOutOfMemory; }
    const std::uint32_t unitWords = g.unitSize / 4;
    bool end = false;
    for (std::uint32_t n = 0; n < length && !end; ++n) {
      const std::uint32_t address = addressOf(g, static_cast<std::uint32_t>(cur));
      if (std::int32_t s = hlib_.ReadBlock(board, address + g.dataOffset, static_cast<std::uint32_t>(payload.size()),
                                           payload.data());
          s != 0)
        return library(s);
      // A remainder at the block's end that is shorter than a unit is not read.
      for (std::uint32_t u = 0; u + unitWords <= payload.size(); u += unitWords) {
        const std::uint32_t* unit = &payload[u];
        // A unit whose second word is kEnd has not been written, so the recording stops there.
        if (unit[1] == kEnd) {
          end = true;
          break;
        }
        // A record is two words with its kind in the top byte of the second. If that word is
        // 0x03000010, the kind is 3, and each table entry whose number is 3 gains one.
        for (std::uint32_t r = 0; r < unitWords; r += 2)
          for (std::uint32_t i = 0; i < variables; ++i)
            if (unit[r + 1] >> 24 == numbers[i]) table[i].setCount(table[i].count() + 1);
        if (!put(out.get(), unit, g.unitSize)) return kFileSeek;
      }
      // Tested before NextOf, which goes back to the first block at the end of the chain and so
      // would not stop by itself.
      if (end || n + 1 == length) break;
      cur = VTCFlightRecorderFlash::NextOf(g, index, static_cast<std::uint32_t>(cur));
      if (cur < 0) break;
    }
  }
  // The file keeps the entries as 16-bit reads of a big-endian board give them: each
  // field's two bytes swapped.
  for (auto& e : table)
    for (std::uint32_t b = 4; b < 128; b += 2) std::swap(e.bytes[b], e.bytes[b + 1]);
  if (std::fseek(out.get(), kBinTable, SEEK_SET) != 0) return kFileSeek;
  if (!put(out.get(), table.data(), table.size() * sizeof table[0])) return kFileSeek;
  return out.commit() ? 0 : kFileSeek;
}

// Returns 0 for a file that could be read even if it is no recorder file; the caller must look at
// notBin. A file shorter than 128 bytes leaves the rest of the header zero, so the version fields
// are still defined.
std::int32_t VTCFlightRecorderBin::CheckBinFile(const std::wstring& fileName, std::int32_t* notBin,
                                                std::uint16_t* major, std::uint16_t* minor, std::uint32_t* layout) {
  std::string path;
  if (!pbah::fileName(fileName, path)) return kFileOpen;
  File f(openForReading(path));
  if (!f) return kFileOpen;
  std::uint8_t header[128] = {};
  const std::size_t got = std::fread(header, 1, sizeof header, f.get());
  std::uint32_t marker = 0;
  std::memcpy(&marker, header, 4);
  *notBin = got < sizeof header || marker != kMarker ? 1 : 0;
  std::memcpy(major, header + 22, 2);
  std::memcpy(minor, header + 20, 2);
  std::memcpy(layout, header + 36, 4);
  return 0;
}

// Here kind k belongs directly to counts[k - 1], without the number list that MakeBinFileNew uses.
// Kind 0 and kinds above variables, such as a 0xFB marker, are passed over. The file position is
// put back at the end.
std::int32_t VTCFlightRecorderBin::GetDataNumbersFromBinFile(std::FILE* file, long offset, std::uint32_t variables,
                                                             std::uint32_t* counts) {
  for (std::uint32_t i = 0; i < variables; ++i) counts[i] = 0;
  const long was = std::ftell(file);
  if (std::fseek(file, offset, SEEK_SET) != 0) return 0;
  std::vector<std::uint32_t> records(2 * 4096);
  for (std::size_t got; (got = std::fread(records.data(), 8, 4096, file)) > 0;)
    for (std::size_t r = 0; r < got; ++r) {
      const std::uint32_t kind = records[2 * r + 1] >> 24;
      if (kind >= 1 && kind <= variables) ++counts[kind - 1];
    }
  // Reading up to the end leaves the end-of-file mark set; it is cleared so that the caller can go
  // on using the stream.
  std::clearerr(file);
  std::fseek(file, was, SEEK_SET);
  return 0;
}
