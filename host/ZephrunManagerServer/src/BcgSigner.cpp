/*
 * Signs, verifies and inspects archives held as an optional signature block followed by ZIP data.
 * Each operation loads the whole file through readFile and works on that buffer; Sign alone
 * writes, building a new image that replaceFile swaps in. Trouble with the archive comes back as
 * S_OK with the flag false and a text in message, so a caller must test the flag, not just the
 * HRESULT. No state is kept between calls.
 */
#include "BcgSigner.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "ClientFile.hpp"

namespace zpr::manager {

namespace {

// The 8 magic bytes and the 32 of the MAC must add up to kBlockSize, 40.
constexpr char kMagic[8] = {'Z', 'P', 'R', 'S', 'I', 'G', '0', '1'};
constexpr std::size_t kMacSize = 32;
// Fixed parts of the ZIP end record, directory entry and local header; names, extra fields and
// comments come after them.
constexpr std::size_t kEocdSize = 22, kCdirSize = 46, kLocalSize = 30;

// Little-endian, put together bytewise so that p needs no alignment. The caller must have checked
// that the bytes exist.
std::uint32_t rd16(const std::uint8_t* p) { return std::uint32_t(p[0] | (p[1] << 8)); }
std::uint32_t rd32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

bool readFile(const std::string& path, std::vector<std::uint8_t>& out, std::string& message) {
  std::string why;
  if (readClientFile(path, kMaxArchiveBytes, out, why)) return true;
  message = "cannot open '" + path + "': " + why;
  return false;
}

bool hasBlock(const std::vector<std::uint8_t>& file) {
  // The size test comes first: it keeps memcmp inside the buffer and lets Verify subtract
  // kBlockSize without wrapping.
  return file.size() >= VtCBcgSigner::kBlockSize && std::memcmp(file.data(), kMagic, sizeof kMagic) == 0;
}

void mac(const std::string& key, const std::uint8_t* data, std::size_t size, std::uint8_t out[kMacSize]) {
  unsigned len = kMacSize;
  HMAC(EVP_sha256(), key.data(), int(key.size()), data, size, out, &len);
}

// The end record of the ZIP data that starts at `start`: at the very end, or before a
// comment that reaches the end.
bool findEnd(const std::vector<std::uint8_t>& f, std::size_t start, std::size_t& eocd) {
  // Guarantees that the unsigned countdown below reaches start before it can wrap.
  if (f.size() < start + kEocdSize) return false;
  for (std::size_t at = f.size() - kEocdSize;; --at) {
    // The mark alone may also occur inside a comment, so the comment length must lead exactly to
    // the end. In a 100-byte file with a 10-byte comment the record is at 68: 68 + 22 + 10 = 100.
    if (rd32(&f[at]) == 0x06054B50u && at + kEocdSize + rd16(&f[at + 20]) == f.size()) {
      eocd = at;
      return true;
    }
    // The comment length is a 16-bit field, so no end record starts further back than this.
    if (at == start || f.size() - at > kEocdSize + 0xFFFF) return false;
  }
}

// Writes next to the file and renames, so a failure leaves the old archive as it was.
bool replaceFile(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string& message) {
  struct stat st {};
  // mkstemp creates the file for its owner only; the old archive's mode is put back before the
  // rename.
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0644;
  // The same directory means the same file system, which rename needs to replace the file in one
  // step.
  std::string tmp = path + ".signXXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    message = "cannot write next to '" + path + "': " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  // write may take fewer bytes than offered, so the loop goes on from where it stopped.
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += std::size_t(n);
  }
  // The data must reach the disk before the rename gives it the archive's name.
  ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  // Saved here because close may change errno.
  const int err = errno;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  message = "cannot write '" + path + "': " + std::strerror(ok ? errno : err);
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace

// A file that begins with the magic but is shorter than the block counts as unsigned and yields 0.
std::size_t zipStart(const std::vector<std::uint8_t>& file) { return hasBlock(file) ? VtCBcgSigner::kBlockSize : 0; }

std::string pythonVersionOfMagic(unsigned magic) {
  struct Range {
    unsigned low, high;
    const char* version;
  };
  // The magic numbers each release line used, from its first alpha to its final.
  static constexpr Range ranges[] = {
      {62041, 62061, "2.4"}, {62071, 62131, "2.5"}, {62151, 62161, "2.6"}, {62171, 62211, "2.7"}, {3000, 3131, "3.0"},
      {3141, 3151, "3.1"},   {3160, 3180, "3.2"},   {3190, 3230, "3.3"},   {3250, 3310, "3.4"},   {3320, 3351, "3.5"},
      {3360, 3379, "3.6"},   {3390, 3394, "3.7"},   {3400, 3413, "3.8"},   {3420, 3425, "3.9"},   {3430, 3439, "3.10"},
      {3450, 3495, "3.11"},  {3500, 3531, "3.12"},  {3550, 3571, "3.13"},
  };
  // Both bounds belong to the range, and the ranges do not overlap. A number in a gap, such as
  // 3140, gives the empty string.
  for (const auto& r : ranges)
    if (magic >= r.low && magic <= r.high) return r.version;
  return {};
}

com::HRESULT VtCBcgSigner::Verify(const std::string& path, const std::string& key, std::string& message, bool& valid) {
  valid = false;
  message.clear();
  std::vector<std::uint8_t> file;
  if (!readFile(path, file, message)) return com::S_OK;
  if (!hasBlock(file)) {
    message = "the archive carries no signature";
    return com::S_OK;
  }
  std::uint8_t expected[kMacSize];
  mac(key, file.data() + kBlockSize, file.size() - kBlockSize, expected);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, which memcmp does not promise.
  valid = CRYPTO_memcmp(expected, file.data() + sizeof kMagic, kMacSize) == 0;
  if (!valid) message = "the signature does not match the archive (changed, or signed under another key)";
  return com::S_OK;
}

com::HRESULT VtCBcgSigner::Sign(const std::string& path, const std::string& key, std::string& message, bool& done) {
  done = false;
  message.clear();
  std::vector<std::uint8_t> file;
  if (!readFile(path, file, message)) return com::S_OK;
  // Skipping an old block keeps signatures from stacking up: 1000 bytes of ZIP data become 1040,
  // and still 1040 when signed again.
  const std::size_t start = zipStart(file);
  std::size_t eocd = 0;
  if (!findEnd(file, start, eocd)) {
    message = "'" + path + "' is no ZIP archive";
    return com::S_OK;
  }
  std::vector<std::uint8_t> out(kBlockSize);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  out.insert(out.end(), file.begin() + std::ptrdiff_t(start), file.end());
  // Comes after the insert, which may move the buffer. The MAC goes into bytes 8 to 39, outside
  // the range it covers.
  mac(key, out.data() + kBlockSize, out.size() - kBlockSize, out.data() + sizeof kMagic);
  done = replaceFile(path, out, message);
  return com::S_OK;
}

com::HRESULT VtCBcgSigner::PythonVersion(const std::string& path, std::string& version, std::string& message,
                                         bool& done) {
  version.clear();
  message.clear();
  done = false;
  std::vector<std::uint8_t> f;
  if (!readFile(path, f, message)) return com::S_OK;
  const std::size_t start = zipStart(f);
  std::size_t eocd = 0;
  if (!findEnd(f, start, eocd)) {
    message = "'" + path + "' is no ZIP archive";
    return com::S_OK;
  }
  const std::size_t dirSize = rd32(&f[eocd + 12]), dirOffset = rd32(&f[eocd + 16]);
  // Subtracting in this order cannot wrap, and it ensures that base is not below start.
  if (dirSize > eocd - start || dirOffset > eocd - start - dirSize) {
    message = "the archive's directory lies outside it";
    return com::S_OK;
  }
  // With a 40-byte block, eocd 1040, dirSize 100 and dirOffset 900, base is 40.
  const std::size_t base = eocd - dirSize - dirOffset;  // where the ZIP's offsets count from
  std::set<std::string> versions;
  for (std::size_t at = eocd - dirSize; at < eocd;) {
    if (eocd - at < kCdirSize || rd32(&f[at]) != 0x02014B50u) {
      message = "the archive's directory is damaged";
      return com::S_OK;
    }
    const std::size_t nameLen = rd16(&f[at + 28]), total = kCdirSize + nameLen + rd16(&f[at + 30]) + rd16(&f[at + 32]);
    if (eocd - at < total) {
      message = "the archive's directory is damaged";
      return com::S_OK;
    }
    const std::string name(reinterpret_cast<const char*>(&f[at + kCdirSize]), nameLen);
    const std::size_t local = base + rd32(&f[at + 42]);
    const unsigned method = rd16(&f[at + 10]);
    // Must follow the reads of this entry and precede the continue, which would otherwise loop on
    // the same entry forever.
    at += total;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pyc") != 0) continue;
    // Only stored members (method 0) can be read here, as compressed data would not show the
    // byte-code header.
    if (method != 0 || local > eocd || eocd - local < kLocalSize || rd32(&f[local]) != 0x04034B50u) {
      message = "the member '" + name + "' cannot be read";
      return com::S_OK;
    }
    // The lengths come from the local header, since its extra field may differ in size from the
    // one in the directory.
    const std::size_t data = local + kLocalSize + rd16(&f[local + 26]) + rd16(&f[local + 28]);
    if (data > eocd || eocd - data < 4 || f[data + 2] != 0x0D || f[data + 3] != 0x0A) {
      message = "the member '" + name + "' has no byte-code header";
      return com::S_OK;
    }
    // The bytes A7 0D 0D 0A give 0x0DA7 = 3495, which is "3.11".
    const unsigned magic = rd16(&f[data]);
    std::string v = pythonVersionOfMagic(magic);
    if (v.empty()) {
      message = "the member '" + name + "' has the unknown byte-code magic " + std::to_string(magic);
      return com::S_OK;
    }
    // The set folds equal versions together, so a single element at the end means that all
    // compiled members agree.
    versions.insert(std::move(v));
  }
  if (versions.empty()) {
    message = "the archive holds no compiled module";
    return com::S_OK;
  }
  if (versions.size() > 1) {
    std::string all;
    for (const auto& v : versions) all += (all.empty() ? "" : ", ") + v;
    message = "the archive's members were compiled for different Python versions (" + all + ")";
    return com::S_OK;
  }
  version = *versions.begin();
  done = true;
  return com::S_OK;
}

}  // namespace zpr::manager
