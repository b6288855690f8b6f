// zprfpgabit: builds an FPGA bitstream for the compact unit's FPGA module as the module
// model runs it: the application descriptor (magic, length, application id, framework id,
// the blocks it offers, the name), then filler up to the size; packed on request.
//
//   zprfpgabit [--pack] --name TEXT --id HIGH:LOW --framework ID --size N OUT
//
// With --pack the file holds the packed form and the plain size (the image size the
// programming needs) is printed. Exit status 0, 1 when the file cannot be written, 2 for
// bad arguments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vtcompress.h"
#include "zpr_sim_fpga3741.h"
#include "zpr/tool_options.hpp"

namespace {

constexpr uint32_t kMaxSize = 0x01000000u;  // what the module's loader takes

int usage() {
  std::fputs("usage: zprfpgabit [--pack] --name TEXT --id HIGH:LOW --framework ID --size N OUT\n", stderr);
  return 2;
}

std::optional<uint32_t> number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (!*text || *end || errno || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

void put32(std::vector<uint8_t>& s, std::size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) s[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

}  // namespace

int main(int argc, char** argv) {
  if (int r = zpr::tool::helpOrVersion(argc, argv, "zprfpgabit", [] { zpr::tool::onStandardOutput(usage); }); r >= 0)
    return r;
  bool pack = false, named = false;
  std::string name, out;
  std::optional<uint32_t> high, low, framework, size;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--pack") pack = true;
    else if (a == "--name" && has_value) name = argv[++i], named = true;
    else if (a == "--framework" && has_value) framework = number(argv[++i]);
    else if (a == "--size" && has_value) size = number(argv[++i]);
    else if (a == "--id" && has_value) {
      const std::string v = argv[++i];
      const auto colon = v.find(':');
      if (colon == std::string::npos) return usage();
      high = number(v.substr(0, colon).c_str());
      low = number(v.substr(colon + 1).c_str());
    } else if (a.rfind("--", 0) == 0 || !out.empty()) return usage();
    else out = a;
  }
  if (out.empty() || !named || !high || !low || !framework || !size || name.size() > FPGA3741_NAME_MAX) return usage();
  const uint32_t need = FPGA3741_DESC_SIZE + static_cast<uint32_t>(name.size());
  if (*size < need || *size > kMaxSize) {
    std::fprintf(stderr, "zprfpgabit: the size must lie between %u and %u bytes\n", need, kMaxSize);
    return 2;
  }
  std::vector<uint8_t> s(*size, 0);
  put32(s, 0, FPGA3741_DESC_MAGIC);
  put32(s, 4, *size);
  put32(s, 8, *high);
  put32(s, 12, *low);
  put32(s, 16, *framework);
  s[28] = static_cast<uint8_t>(name.size() >> 8);
  s[29] = static_cast<uint8_t>(name.size());
  std::memcpy(s.data() + FPGA3741_DESC_SIZE, name.data(), name.size());
  std::vector<uint8_t> data = s;
  if (pack) {
    data.resize(VTCOMPRESS_PACKED_BOUND(s.size()));
    data.resize(vtcompress_pack(s.data(), data.data(), static_cast<uint32_t>(s.size())));
    std::printf("%u\n", *size);
  }
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  if (f) f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (f) f.close();
  if (!f) {
    std::fprintf(stderr, "zprfpgabit: %s: cannot write\n", out.c_str());
    return 1;
  }
  return 0;
}
