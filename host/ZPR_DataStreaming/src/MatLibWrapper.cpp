/*
 * Picks the MATLAB installation with the highest version from the registry and loads libmat and
 * libmx from its directory. Load runs the search and opens both libraries; after that mat() and
 * mx() look up functions by name. Pointers obtained this way are valid only until Unload, which
 * the destructor calls too.
 */
#include "MatLibWrapper.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include <zpr/win32/debug_output.hpp>
#include <zpr/win32/registry.hpp>

namespace zprds {

using namespace zpr::win32;

namespace {
constexpr const char* kMatlabKey = "SOFTWARE\\MathWorks\\MATLAB";
constexpr const char* kLibMat = "libmat.so";
constexpr const char* kLibMx = "libmx.so";

void debugOut(const std::string& text) { OutputDebugString(text.c_str()); }

bool wholeUnsigned(const std::string& token, std::uint32_t& out) {
  // Ten digits are enough for any 32-bit number and keep the sum far from overflowing 64 bits. A
  // ten-digit value such as 4294967296 is caught by the range check below.
  if (token.empty() || token.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}
}  // namespace

bool MatLibWrapper::GetFileVersion(const std::string& file, std::array<std::uint32_t, 4>& parts) {
  parts = {0, 0, 0, 0};
  std::ifstream in(file + ".version");
  if (!in) return false;
  std::string line, product, version;
  bool have_product = false, have_version = false;
  while (std::getline(in, line)) {
    // Drops the carriage return of files with Windows line ends, which would otherwise become part
    // of the version text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("ProductName=", 0) == 0) {
      // 12 and 15 are the lengths of the two prefixes. Both lines must be present, though only the
      // version's value is used.
      product = line.substr(12);
      have_product = true;
    } else if (line.rfind("ProductVersion=", 0) == 0) {
      version = line.substr(15);
      have_version = true;
    }
  }
  if (!have_product || !have_version) return false;
  debugOut(version + "\n");
  std::stringstream ss(version);
  std::string token;
  // Parsing stops at the first part that is no number, and the rest stay 0: "9.12.x" gives 9, 12,
  // 0, 0 and still counts as a version.
  for (int i = 0; i < 4 && std::getline(ss, token, '.'); ++i)
    if (!wholeUnsigned(token, parts[i])) break;
  return true;
}

std::string MatLibWrapper::FindMatlab() {
  HKEY key = nullptr;
  std::string best_dir;
  std::array<std::uint32_t, 4> best{0, 0, 0, 0};
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kMatlabKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return best_dir;
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD size = sizeof name;
    // Enumeration ends at the first error, which is also how the end of the list shows itself.
    if (RegEnumKeyEx(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY sub = nullptr;
    if (RegOpenKeyEx(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    BYTE data[520];
    DWORD type = 0, bytes = sizeof data;
    if (RegQueryValueEx(sub, "MATLABROOT", nullptr, &type, data, &bytes) == ERROR_SUCCESS && type == REG_SZ) {
      // The stored size of a registry string may include its terminator, so trailing zeros are cut
      // off before the path is extended.
      std::string root(reinterpret_cast<const char*>(data), bytes);
      while (!root.empty() && root.back() == '\0') root.pop_back();
      if (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
      std::array<std::uint32_t, 4> parts{};
      if (GetFileVersion(root + "/bin/win32/Matlab.exe", parts) && parts > best) {
        best = parts;
        best_dir = root + "/bin/win32/";
      }
    }
    RegCloseKey(sub);
  }
  RegCloseKey(key);
  version_ = best;
  return best_dir;
}

void* MatLibWrapper::loadOne(const char* file) {
  std::string path = directory_ + file;
  // RTLD_NOW makes an unresolved function fail here and not at its first call; RTLD_LOCAL keeps
  // the symbols out of the global scope, so they are looked up through the handle.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    last_error_ = e ? e : path;
    return nullptr;
  }
  link_map* map = nullptr;
  char text[512];
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) {
    std::snprintf(text, sizeof text,
                  "ZPR MatLibWrapper: The module library will be load with manual call of LoadLibraryEx function. "
                  "Handle: '%p', module name: '%s'\n",
                  handle, map->l_name);
    debugOut(text);
  } else {
    const char* e = dlerror();
    std::snprintf(text, sizeof text, "%s from %s failed with error %d: %s", "GetModuleFileName", path.c_str(), 0,
                  e ? e : "");
    // Only the module's name could not be found out; the library itself is loaded and its handle
    // is still returned.
    last_error_ = text;
  }
  return handle;
}

bool MatLibWrapper::Load() {
  directory_ = FindMatlab();
  // A handle that is already open is kept, so another Load after libmx failed opens only libmx.
  if (!libmat_) libmat_ = loadOne(kLibMat);
  if (!libmat_) return false;
  if (!libmx_) libmx_ = loadOne(kLibMx);
  return libmx_ != nullptr;
}

void MatLibWrapper::Unload() {
  // Each handle is cleared after closing, which makes a second Unload, or the destructor after an
  // explicit one, harmless.
  for (void** h : {&libmat_, &libmx_}) {
    if (!*h) continue;
    char text[256];
    std::snprintf(text, sizeof text,
                  "ZPR MatLibWrapper: The module library will be free with manual call of FreeLibrary function. "
                  "Handle: '%p', module name: '%s'\n",
                  *h, h == &libmat_ ? kLibMat : kLibMx);
    debugOut(text);
    dlclose(*h);
    *h = nullptr;
  }
  version_ = {};
  directory_.clear();
}

void* MatLibWrapper::mat(const char* name) const { return libmat_ ? dlsym(libmat_, name) : nullptr; }
void* MatLibWrapper::mx(const char* name) const { return libmx_ ? dlsym(libmx_, name) : nullptr; }

}  // namespace zprds
