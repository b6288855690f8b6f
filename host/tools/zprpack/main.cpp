// zprpack: packs FPGA bitstreams into the compact unit's packed form and back.
//
//   zprpack pack [--fast] IN OUT      the exhaustive packer, or the one over hash chains
//   zprpack unpack [--size N] IN OUT  N: the unpacked size the caller expects
//
// The packed form does not carry its unpacked size: without --size the destination grows
// until the stream fits, up to 1 GiB. Exit status 0, 1 for a file that cannot be read or
// written or a damaged stream, 2 for bad arguments.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vtcompress.h"
#include "zpr/tool_options.hpp"

namespace {

constexpr uint32_t kMaxSize = uint32_t{1} << 30;

int usage() {
  std::fputs("usage: zprpack pack [--fast] IN OUT | unpack [--size N] IN OUT\n", stderr);
  return 2;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "zprpack: %s\n", what.c_str());
  return 1;
}

std::optional<std::vector<uint8_t>> readFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = path + ": read error";
    return std::nullopt;
  }
  if (data.size() > kMaxSize) {
    error = path + ": larger than 1 GiB";
    return std::nullopt;
  }
  return data;
}

bool writeFile(const std::string& path, const uint8_t* data, std::size_t size, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (out) out.close();
  if (!out) {
    error = path + ": cannot write";
    std::remove(path.c_str());
    return false;
  }
  return true;
}

int pack(bool fast, const std::string& inPath, const std::string& outPath) {
  std::string error;
  auto in = readFile(inPath, error);
  if (!in) return fail(error);
  // An empty input packs to an empty stream, which no unpacker takes: refused here.
  if (in->empty()) return fail(inPath + ": empty, the packed form cannot hold it");
  const uint32_t n = static_cast<uint32_t>(in->size());
  std::vector<uint8_t> out(VTCOMPRESS_PACKED_BOUND(n));
  uint32_t packed;
  if (fast) {
    std::vector<uint32_t> work(VTCOMPRESS_FAST_WORK_WORDS(n));
    packed = vtcompress_packFast(in->data(), out.data(), n, work.data());
  } else {
    packed = vtcompress_pack(in->data(), out.data(), n);
  }
  if (!writeFile(outPath, out.data(), packed, error)) return fail(error);
  std::printf("%s: %u bytes packed into %u\n", inPath.c_str(), n, packed);
  return 0;
}

int unpack(std::optional<uint32_t> size, const std::string& inPath, const std::string& outPath) {
  std::string error;
  auto in = readFile(inPath, error);
  if (!in) return fail(error);
  const uint32_t n = static_cast<uint32_t>(in->size());
  if (n == 0) return fail(inPath + ": empty");
  // One byte more than expected tells a longer stream from an exact one.
  uint32_t capacity = size ? *size + 1 : static_cast<uint32_t>(std::clamp<uint64_t>(uint64_t{n} * 4, 65536, kMaxSize));
  for (;;) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
    int32_t got = vtcompress_unpack(in->data(), out.get(), n, capacity);
    if (got >= 0) {
      if (size && static_cast<uint32_t>(got) != *size)
        return fail(inPath + ": unpacks to " + std::to_string(got) + " bytes, not " + std::to_string(*size));
      if (!writeFile(outPath, out.get(), static_cast<std::size_t>(got), error)) return fail(error);
      std::printf("%s: %u bytes unpacked into %d\n", inPath.c_str(), n, got);
      return 0;
    }
    // A stream that needs more room than allowed and a damaged one look alike.
    if (size || capacity >= kMaxSize)
      return fail(inPath + (size ? ": damaged, or longer than " + std::to_string(*size) + " bytes"
                                 : ": damaged, or longer than 1 GiB unpacked"));
    capacity = capacity > kMaxSize / 2 ? kMaxSize : capacity * 2;
  }
}

std::optional<uint32_t> parseSize(const char* text) {
  if (!*text || *text == '-') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 0);
  if (errno || *end || v > kMaxSize) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (int r = zpr::tool::helpOrVersion(argc, argv, "zprpack", [] { zpr::tool::onStandardOutput(usage); }); r >= 0)
    return r;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "pack") {
    bool fast = !args.empty() && args[0] == "--fast";
    if (fast) args.erase(args.begin());
    if (args.size() != 2) return usage();
    return pack(fast, args[0], args[1]);
  }
  if (command == "unpack") {
    std::optional<uint32_t> size;
    if (!args.empty() && args[0] == "--size") {
      if (args.size() < 2 || !(size = parseSize(args[1].c_str()))) return usage();
      args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 2) return usage();
    return unpack(size, args[0], args[1]);
  }
  return usage();
}
