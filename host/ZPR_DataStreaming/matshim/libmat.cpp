// The file half of the MAT-file libraries as the data streaming server loads them, over
// libmatio. Only reading is offered: that is all the server asks for.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <zlib.h>

#include "mxarray.hpp"

#define ZPR_EXPORT extern "C" __attribute__((visibility("default")))

using MATFile = mat_t;

namespace {

// libmatio allocates what a variable's header announces (its name, its dimensions, a
// level-4 name even while it opens the file) before it reads it: a file of a few hundred
// bytes could cost gigabytes. Before libmatio sees a file, every variable's element and
// the parts of its header and its data elements must lie inside the file; what the
// dimensions announce is checked by fitsTheFile when a variable is read.
class HeaderWalk {
 public:
  explicit HeaderWalk(const char* path) : in_(path, std::ios::binary) {
    std::error_code ec;
    size_ = std::filesystem::file_size(path, ec);
    if (ec) in_.setstate(std::ios::failbit);
  }

  bool fits() {
    if (!in_) return false;
    unsigned char head[128];
    if (size_ >= 128 && read(0, head, sizeof head) && ((head[126] == 'I' && head[127] == 'M') ||
                                                       (head[126] == 'M' && head[127] == 'I'))) {
      swap_ = head[126] == 'M';
      const unsigned version = swap_ ? (head[124] << 8 | head[125]) : (head[125] << 8 | head[124]);
      if (version == 0x0200) return true;  // HDF5: not libmatio's own reading
      if (version == 0x0100) return level5();
    }
    return level4();  // what libmatio takes any other file for
  }

 private:
  static constexpr std::uint32_t kInt8 = 1, kInt32 = 5, kUInt32 = 6, kMatrix = 14, kCompressed = 15;
  static constexpr int kMaxDepth = 16;

  bool read(std::uint64_t at, void* to, std::size_t n) {
    if (inflated_) {  // inside a compressed element: what was inflated of it
      if (at > inflated_->size() || n > inflated_->size() - at) {
        beyond_ = beyond_ || cut_;
        return false;
      }
      std::memcpy(to, inflated_->data() + at, n);
      return true;
    }
    if (at > size_ || n > size_ - at) return false;
    in_.clear();
    in_.seekg(std::streamoff(at));
    return bool(in_.read(static_cast<char*>(to), std::streamsize(n)));
  }
  bool word(std::uint64_t at, std::uint32_t& v) {
    unsigned char b[4];
    if (!read(at, b, 4)) return false;
    v = swap_ ? (std::uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3])
              : (std::uint32_t(b[3]) << 24 | b[2] << 16 | b[1] << 8 | b[0]);
    return true;
  }
  static std::uint64_t padded(std::uint64_t n) { return (n + 7) / 8 * 8; }

  // The tag at `at` inside [at, end): its type, its byte count and where its data are; the
  // data must end by `end`.
  bool tag(std::uint64_t at, std::uint64_t end, std::uint32_t& type, std::uint64_t& n, std::uint64_t& data,
           std::uint64_t& next) {
    std::uint32_t a = 0, b = 0;
    if (end < at || end - at < 8 || !word(at, a) || !word(at + 4, b)) return false;
    if (a >> 16) {  // the small form: count and type in one word, the data in the next
      type = a & 0xFFFF;
      n = a >> 16;
      data = at + 4;
      next = at + 8;
      return n <= 4;
    }
    type = a;
    n = b;
    data = at + 8;
    if (n > end - data) return false;
    next = std::min(end, data + padded(n));
    return true;
  }

  bool level5() {
    for (std::uint64_t at = 128; at < size_;) {
      if (size_ - at < 8) return true;  // padding at the end
      std::uint32_t type = 0;
      std::uint64_t n = 0, data = 0, next = 0;
      if (!tag(at, size_, type, n, data, next)) return false;
      if (type == kMatrix && !matrix(data, data + n, 0)) return false;
      if (type == kCompressed && !compressed(data, n)) return false;
      at = type == kCompressed ? data + n : next;
    }
    return true;
  }

  // A compressed element: its matrix's header as far as the first 64 KiB inflated tell. Where
  // the stream goes on past them, what it announces may reach as far as deflate can inflate
  // (1032 to 1), and what lies beyond them is not refused.
  bool compressed(std::uint64_t at, std::uint64_t n) {
    constexpr std::size_t kPrefix = 64 * 1024;
    std::string out(kPrefix, '\0');
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = kPrefix;
    int rc = Z_OK;
    unsigned char chunk[16 * 1024];
    for (std::uint64_t done = 0; rc == Z_OK && z.avail_out && done < n;) {
      const std::size_t take = std::size_t(std::min<std::uint64_t>(sizeof chunk, n - done));
      if (!read(at + done, chunk, take)) break;
      done += take;
      z.next_in = chunk;
      z.avail_in = unsigned(take);
      while (rc == Z_OK && z.avail_in && z.avail_out) rc = inflate(&z, Z_NO_FLUSH);
    }
    out.resize(kPrefix - z.avail_out);
    inflateEnd(&z);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
    cut_ = rc != Z_STREAM_END && out.size() == kPrefix;
    inflated_ = &out;
    const std::uint64_t bound = cut_ ? n * 1032 : out.size();
    std::uint32_t type = 0;
    std::uint64_t m = 0, data = 0, next = 0;
    bool fits = out.size() < 8 || !tag(0, bound, type, m, data, next) ? out.size() < 8 : true;
    if (fits && out.size() >= 8 && type == kMatrix) fits = matrix(data, data + m, 0) || beyond_;
    inflated_ = nullptr;
    cut_ = beyond_ = false;
    return fits;
  }

  // The content of one matrix element, [at, end).
  bool matrix(std::uint64_t at, std::uint64_t end, int depth) {
    if (depth > kMaxDepth) return false;
    std::uint32_t type = 0, flags = 0;
    std::uint64_t n = 0, data = 0, next = 0;
    // An empty element stands for an empty cell or field; a variable of the file has its
    // header, which libmatio reads from the bytes after the tag whatever the count says.
    if (at == end) return depth > 0;
    // The array flags, the dimensions and the name, of the types libmatio takes them for.
    if (!tag(at, end, type, n, data, next) || type != kUInt32 || n < 8 || !word(data, flags)) return false;
    const std::uint32_t cls = flags & 0xFF;
    // Functions and opaque objects (and unknown classes) are never vectors to replay, and
    // libmatio takes their dimensions for cells it allocates before reading any.
    if (cls > MAT_C_UINT64) return false;
    if (!tag(next, end, type, n, data, next) || type != kInt32 || n % 4) return false;
    std::uint64_t count = 1;
    for (std::uint64_t d = 0; d < n; d += 4) {
      std::uint32_t v = 0;
      if (!word(data + d, v) || __builtin_mul_overflow(count, std::uint64_t{v}, &count)) return false;
    }
    if (!tag(next, end, type, n, data, next) || type != kInt8) return false;
    std::uint64_t fields = 1;
    if (cls == MAT_C_STRUCT || cls == MAT_C_OBJECT) {
      if (cls == MAT_C_OBJECT && !tag(next, end, type, n, data, next)) return false;  // the class name
      std::uint32_t length = 0;
      if (!tag(next, end, type, n, data, next) || !word(data, length)) return false;
      if (!tag(next, end, type, n, data, next)) return false;  // the field names
      fields = length ? n / length : 0;
      if (__builtin_mul_overflow(count, fields, &count)) return false;
    } else if (cls != MAT_C_CELL) {
      // Numbers, text, sparse: libmatio allocates what each data element's tag announces
      // (a sparse matrix's indices, a part's values) before it reads it, and reads the tags
      // of the parts it expects whether the element holds them or not: the real part (a
      // sparse matrix's row and column indices before it) and, when complex, the imaginary.
      int elements = 0;
      for (; end - next >= 8; ++elements)
        if (!tag(next, end, type, n, data, next)) return false;
      const int parts = (cls == MAT_C_SPARSE ? 3 : 1) + ((flags & 0x0800u) ? 1 : 0);
      return elements >= parts;
    }
    // Each cell or field is a matrix element of its own, 8 bytes at least.
    if (count > (end - next) / 8) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!tag(next, end, type, n, data, next) || type != kMatrix || !matrix(data, data + n, depth + 1)) return false;
    }
    return true;
  }

  bool level4() {
    for (std::uint64_t at = 0; at < size_;) {
      std::int32_t v[5];
      if (!read(at, v, sizeof v)) return false;
      bool big = false;
      if (v[0] < 0 || v[0] > 9999) {
        for (auto& x : v) x = std::int32_t(__builtin_bswap32(std::uint32_t(x)));
        if (v[0] < 0 || v[0] > 9999) return false;
        big = true;
      }
      // libmatio reads the other fields in the byte order the type's machine digit names:
      // it must be the order the type was read in, or the sizes checked are not its own.
      if (v[0] / 1000 != (big ? 1 : 0)) return false;
      static constexpr std::uint64_t kSizes[] = {8, 4, 4, 2, 2, 1};
      const int p = v[0] / 10 % 10;
      if (v[0] / 100 % 10 != 0 || p > 5 || v[1] < 0 || v[2] < 0 || v[3] < 0 || v[3] > 1 || v[4] < 1) return false;
      std::uint64_t bytes = kSizes[p] * (v[3] ? 2 : 1);
      if (__builtin_mul_overflow(bytes, std::uint64_t(v[1]), &bytes) ||
          __builtin_mul_overflow(bytes, std::uint64_t(v[2]), &bytes))
        return false;
      const std::uint64_t rest = size_ - at - sizeof v;
      if (std::uint64_t(v[4]) > rest || bytes > rest - std::uint64_t(v[4])) return false;
      at += sizeof v + std::uint64_t(v[4]) + bytes;
    }
    return true;
  }

  std::ifstream in_;
  std::uint64_t size_ = 0;
  bool swap_ = false;
  const std::string* inflated_ = nullptr;  // reading a compressed element's start
  bool cut_ = false;                       // the element goes on past what was inflated
  bool beyond_ = false;                    // a read went past it
};

}  // namespace

ZPR_EXPORT MATFile* matOpen(const char* file, const char* mode) {
  if (!file || !mode || std::strcmp(mode, "r") != 0) return nullptr;
  if (!HeaderWalk(file).fits()) return nullptr;
  return Mat_Open(file, MAT_ACC_RDONLY);
}

ZPR_EXPORT int matClose(MATFile* f) {
  if (!f) return 1;
  return Mat_Close(f) == 0 ? 0 : 1;
}

namespace {

// libmatio allocates what a variable's header announces before it reads the data. A header
// is outside input: its element count must fit the data the file can hold, uncompressed as
// they are, or inflated at most as far as deflate can (1032 to 1) where the file compresses.
bool fitsTheFile(MATFile* f, const char* name) {
  matvar_t* info = Mat_VarReadInfo(f, name);
  if (!info) return false;
  std::uint64_t bytes = std::max<std::size_t>(Mat_SizeOfClass(info->class_type), 1);
  bool fits = info->rank >= 0;
  for (int i = 0; fits && i < info->rank; ++i) fits = !__builtin_mul_overflow(bytes, info->dims[i], &bytes);
  const bool compressed = info->compression != MAT_COMPRESSION_NONE || Mat_GetVersion(f) == MAT_FT_MAT73;
  Mat_VarFree(info);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(Mat_GetFilename(f), ec);
  if (!fits || ec) return false;
  return bytes <= (compressed ? std::uint64_t{size} * 1032 : std::uint64_t{size});
}

}  // namespace

ZPR_EXPORT mxArray* matGetVariable(MATFile* f, const char* name) {
  if (!f || !name || !fitsTheFile(f, name)) return nullptr;
  return zpr_mx_adopt(Mat_VarRead(f, name));
}
