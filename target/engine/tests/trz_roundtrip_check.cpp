// The reader's half of the TRZ writer-to-reader round trip (the writer's half is
// host/tools/trz_writer/tests/trz_roundtrip_fuzz.py): every image named on the command
// line (NAME.trz) is opened, and every question of NAME.ask (a mode, a path and the answer
// the writer's description calls for, both in hex after an 'x') is asked. Each answer that
// differs is printed; the exit status is 1 when any did.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "trz_battery.hpp"

namespace {

std::string unhex(const std::string& s) {
  std::string out;
  for (std::size_t i = 1; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  long asked = 0, wrong = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string base = argv[i];
    std::ifstream in(base + ".trz", std::ios::binary);
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const vtzpr_trz_constants k = trz_test::constants();
    vtzpr_trz t;
    vtzpr_trz_error err;
    if (vtzpr_trz_open(&t, image.data(), image.size(), &k, &err) != 0) {
      std::printf("%s: the image does not open: %s\n", base.c_str(), trz_test::error_text(err, "").c_str());
      ++wrong;
      continue;
    }
    std::ifstream questions(base + ".ask");
    std::string mode, path, want;
    while (questions >> mode >> path >> want) {
      ++asked;
      const std::string p = unhex(path), w = unhex(want);
      const std::string got = mode == "S" ? trz_test::sampling(t) : trz_test::lookup(t, p, std::stoul(mode));
      if (got == w) continue;
      ++wrong;
      std::printf("%s: mode %s path '%s'\n  got  %s\n  want %s\n", base.c_str(), mode.c_str(), p.c_str(), got.c_str(),
                  w.c_str());
    }
  }
  std::printf("%ld questions asked, %ld answered otherwise\n", asked, wrong);
  return wrong ? 1 : 0;
}
