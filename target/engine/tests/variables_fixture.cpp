/*
 * Feeds the variable tests their images and archives and restarts the interpreter on them. Each
 * file is read on first request and kept in a function-local static, because the engine's globals
 * receive bare pointers into those bytes. A start fills the module slot, archive and image globals
 * before it calls init.
 */
#include "variables_fixture.hpp"

#include <map>

#include "vtzprpythonmanager.h"
#include "vtzprvariable.h"

// These tests put their own service here (the board's is in the images).
const vtzpr_variable_mp_service* vtzpr_variable_mp;

namespace vars_test {

const std::vector<uint8_t>& model_trz() {
  static const std::vector<uint8_t> b = zpy_test::read_file(ZPR_VARS_MODEL_TRZ);
  return b;
}
const std::vector<uint8_t>& golden_trz() {
  static const std::vector<uint8_t> b = zpy_test::read_file(ZPR_TRZ_GOLDEN);
  return b;
}
const std::vector<uint8_t>& old_trz() {
  static const std::vector<uint8_t> b = zpy_test::read_file(ZPR_TRZ_OLD);
  return b;
}

const std::vector<uint8_t>& stdlib(const std::string& name) {
  // Map nodes never move, so an archive handed to start() stays put when another name is loaded
  // later.
  static std::map<std::string, std::vector<uint8_t>> loaded;
  auto it = loaded.find(name);
  if (it == loaded.end())
    it = loaded.emplace(name, zpy_test::read_file((std::string(ZPR_VARS_WORK) + "/" + name).c_str())).first;
  return it->second;
}

void use_image(const std::vector<uint8_t>* trz) {
  // Only pointer and size are stored: the vector must outlive their use, unchanged.
  vtzpr_model_trz_file_buf = trz ? trz->data() : nullptr;
  vtzpr_model_trz_file_size = trz ? trz->size() : 0;
}

void start(const std::vector<uint8_t>& archive, const std::vector<uint8_t>* trz) {
  // The running interpreter is stopped before its buffers are replaced.
  if (vtzpr_python_initialized) vtzpr_python_deinit();
  vtzpr_engine_module_inits.variable = initvariable;
  vtzpr_stdlib_bcg_file_buf = archive.data();
  vtzpr_stdlib_bcg_file_size = archive.size();
  use_image(trz);
  vtzpr_python_init();
}

void ensure_started() {
  if (!vtzpr_python_initialized) start(stdlib("stdlib.bcg"), &model_trz());
}

std::string hex(const void* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<const unsigned char*>(p)[i];
    // High nibble first: 0x3a gives "3a".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace vars_test
