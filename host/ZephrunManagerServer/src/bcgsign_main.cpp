// zprbcgsign ARCHIVE...: signs compiled archives under the archive key, with the server's
// own signing component (the archive builder's sign step runs it).
#include <cstdio>
#include <string>

#include "BcgFileManager.hpp"
#include "BcgSigner.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zprbcgsign ARCHIVE.bcg...\n");
    return 2;
  }
  std::string key, error;
  if (!zpr::manager::ArchiveKey(key, error)) {
    std::fprintf(stderr, "zprbcgsign: %s\n", error.c_str());
    return 1;
  }
  int rc = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    std::string message;
    bool done = false;
    zpr::manager::VtCBcgSigner signer;
    if (zpr::com::FAILED(signer.Sign(path, key, message, done)) || !done) {
      std::fprintf(stderr, "zprbcgsign: %s: %s\n", path.c_str(), message.c_str());
      rc = 1;
    }
  }
  return rc;
}
