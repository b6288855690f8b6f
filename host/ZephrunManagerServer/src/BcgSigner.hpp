// The archive signing component: signs a compiled archive, verifies its signature and reads
// the Python version its members were compiled for.
//
// The signature is a 40-byte block in front of the ZIP data: "ZPRSIG01" and the HMAC-SHA256
// under the archive key of everything after the block. The board's archive reader takes
// leading bytes as an archive offset, so a signed archive loads there unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zpr/com/base.hpp"

namespace zpr::manager {

class VtCBcgSigner {
 public:
  static constexpr std::size_t kBlockSize = 40;

  // valid: signed under key and unchanged since; otherwise message says why.
  com::HRESULT Verify(const std::string& path, const std::string& key, std::string& message, bool& valid);
  // done: the archive now carries a signature under key (one it had before is replaced).
  com::HRESULT Sign(const std::string& path, const std::string& key, std::string& message, bool& done);
  // The version ("3.11") that every compiled member's header names.
  com::HRESULT PythonVersion(const std::string& path, std::string& version, std::string& message, bool& done);
};

// The version a .pyc magic number belongs to ("" when unknown).
std::string pythonVersionOfMagic(unsigned magic);
// The archive without its signature block (the whole buffer when it has none).
std::size_t zipStart(const std::vector<std::uint8_t>& file);

}  // namespace zpr::manager
