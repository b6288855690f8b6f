// File-backed registry. A hive file is text: "K <path>" lines start a key, "V <name> <type>
// <hex data>" lines give its values; names are percent-escaped. A whole hive is read, changed
// and replaced (temporary file + rename) under flock of "<hive>.lock", so a reader never sees
// half a write and two writers never lose each other's change.
#include "zpr/win32/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace zpr::win32 {

// What an HKEY points to, apart from the three predefined ones. It holds a place, not data: each
// call reads the hive again, so changes by other processes show up at once, and a handle to a
// deleted key stays allocated but finds nothing.
struct RegKey {
  int hive;  // 0 HKLM, 1 HKCU, 2 HKCR
  std::string path;
};

namespace {

enum Hive { Machine = 0, User = 1, Classes = 2 };

// Changes ASCII letters only and keeps the length in bytes; children relies on that to cut a name
// out of the original spelling.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};
// Both maps are indexed by the lower-case form, while path and name keep the spelling to be shown
// and saved.
struct Key {
  std::string path;
  std::map<std::string, Value> values;  // by lower-case name
};
using HiveData = std::map<std::string, Key>;  // by lower-case path; "" is the root

std::filesystem::path directory() {
  if (const char* d = std::getenv("ZPR_REGISTRY_DIR"); d && *d) return d;
  if (const char* r = std::getenv("ZPR_RUNTIME_DIR"); r && *r) return std::filesystem::path(r) / "registry";
  return "/tmp/zpr-registry-" + std::to_string(getuid());
}

// Classes has no file of its own; places must turn it into User and Machine before a hive number
// gets here.
std::filesystem::path hiveFile(int hive) { return directory() / (hive == Machine ? "HKLM.reg" : "HKCU.reg"); }

// Makes a name a single token without blanks or line ends, since parse splits lines at white
// space: "My Key" becomes My%20Key. Bytes above 0x7F pass through, so UTF-8 text stays readable in
// the file.
std::string escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '%' || c == 0x7F) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out.empty() ? "%" : out;  // a lone % is the empty name
}

std::string unescape(const std::string& s) {
  if (s == "%") return {};
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += char(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Starts with the root key in place, so the result has one even for an empty stream, and value
// lines before the first K line belong to the root. Pointers into a std::map survive later
// insertions, which is why current may be kept across lines.
HiveData parse(std::istream& in) {
  HiveData data;
  data[""] = Key{};
  Key* current = &data[""];
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string tag;
    ls >> tag;
    if (tag == "K") {
      std::string p;
      ls >> p;
      const std::string path = unescape(p);
      current = &data[lower(path)];
      current->path = path;
    } else if (tag == "V") {
      std::string n, hex;
      DWORD type = 0;
      ls >> n >> type >> hex;
      Value v{unescape(n), type, {}};
      // A lone "-" stands for empty data, so that the line still has its fourth field; otherwise
      // two hex digits make one byte.
      if (hex != "-")
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
          v.data.push_back(BYTE(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
      current->values[lower(v.name)] = std::move(v);
    }
  }
  return data;
}

void write(std::ostream& out, const HiveData& data) {
  for (const auto& [lp, key] : data) {
    out << "K " << escape(key.path) << '\n';
    for (const auto& [ln, v] : key.values) {
      out << "V " << escape(v.name) << ' ' << v.type << ' ';
      if (v.data.empty()) out << '-';
      char buf[3];
      for (BYTE b : v.data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out << buf;
      }
      out << '\n';
    }
  }
}

// The hive's lock, held for one operation; in-process callers also serialise here because
// flock on separate descriptors of one process would not exclude each other's threads.
class HiveLock {
 public:
  // The process mutex is taken before the file lock and, as a member, released after the
  // destructor body has closed the descriptor, which drops the flock. It is one non-recursive
  // mutex for both hives, so a thread holding a HiveLock must not call anything that takes
  // another, such as exists or modify. The lock sits on a separate file because store replaces the
  // hive file itself, and a lock on the replaced file would no longer keep out those who open the
  // new one.
  HiveLock(int hive, bool exclusive) : guard_(processMutex()) {
    std::error_code ec;
    std::filesystem::create_directories(directory(), ec);
    const auto path = hiveFile(hive).string() + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
  }
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  static std::mutex& processMutex() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

// Takes no lock itself; the caller holds the HiveLock. A hive without a file reads as a bare root
// key, so the first change creates the file.
HiveData load(int hive) {
  std::ifstream in(hiveFile(hive));
  if (!in) {
    HiveData d;
    d[""] = Key{};
    return d;
  }
  return parse(in);
}

// Call under the exclusive lock. The temporary file lies in the same directory because rename is
// atomic only within one file system, and the stream is checked after flush so that a failed
// write, such as on a full disk, does not replace the good hive.
bool store(int hive, const HiveData& data) {
  const auto file = hiveFile(hive);
  const auto tmp = file.string() + ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    write(out, data);
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  return !ec;
}

// Outer backslashes of sub are dropped, so "Software" with "\Acme\" gives "Software\Acme". A null
// or empty sub yields the base itself.
std::string join(const std::string& base, const char* sub) {
  std::string s = sub ? sub : "";
  while (!s.empty() && s.front() == '\\') s.erase(0, 1);
  while (!s.empty() && s.back() == '\\') s.pop_back();
  if (base.empty()) return s;
  if (s.empty()) return base;
  return base + "\\" + s;
}

// Where a key of the given handle lives: HKCR maps to two places, user first.
struct Place {
  int hive;
  std::string path;
};
// The order carries meaning: readers take the first place that has what they seek, so the user's
// classes hide the machine's, and back() is where new keys are made. The other hives give exactly
// one place.
std::vector<Place> places(const RegKey& k) {
  if (k.hive != Classes) return {{k.hive, k.path}};
  return {{User, join("Software\\Classes", k.path.c_str())}, {Machine, join("Software\\Classes", k.path.c_str())}};
}

// The predefined handles are plain numbers, not objects, so they have to be compared before the
// pointer is followed. The result is a copy and owes nothing to the handle's lifetime.
std::optional<RegKey> resolve(HKEY key, const char* sub) {
  if (key == HKEY_LOCAL_MACHINE) return RegKey{Machine, join("", sub)};
  if (key == HKEY_CURRENT_USER) return RegKey{User, join("", sub)};
  if (key == HKEY_CLASSES_ROOT) return RegKey{Classes, join("", sub)};
  if (!key) return std::nullopt;
  return RegKey{key->hive, join(key->path, sub)};
}

bool exists(const Place& p) {
  HiveLock lock(p.hive, false);
  const auto data = load(p.hive);
  return data.count(lower(p.path)) != 0;
}

// Runs change on the hive's data under the exclusive lock and stores it when it says so.
template <class F>
LONG modify(int hive, F change) {
  HiveLock lock(hive, true);
  if (!lock.ok()) return ERROR_CANTWRITE;
  HiveData data = load(hive);
  bool dirty = false;
  const LONG rc = change(data, dirty);
  if (rc == ERROR_SUCCESS && dirty && !store(hive, data)) return ERROR_CANTWRITE;
  return rc;
}

// Adds each missing ancestor too: "A\B\C" makes A, A\B and A\B\C. Keys already there keep their
// values and their spelling, and an empty path adds nothing.
void createPath(HiveData& data, const std::string& path) {
  std::string prefix;
  std::size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    const std::size_t end = path.find('\\', start);
    prefix = path.substr(0, end == std::string::npos ? path.size() : end);
    auto& k = data[lower(prefix)];
    if (k.path.empty()) k.path = prefix;
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// Gives the direct subkeys only, sorted by lower-case name. For "Software" the prefix is
// "software\": "software\acme" leaves "acme", while "software\acme\v1" leaves a rest with a
// backslash and is skipped.
std::vector<std::string> children(const HiveData& data, const std::string& path) {
  std::set<std::string> names;  // lower-case, for uniqueness; display names kept aside
  std::map<std::string, std::string> shown;
  const std::string prefix = path.empty() ? "" : lower(path) + "\\";
  for (const auto& [lp, key] : data) {
    if (lp.empty() || lp.size() <= prefix.size() || lp.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = lp.substr(prefix.size());
    if (rest.find('\\') != std::string::npos) continue;
    // The last part of the original path has as many bytes as rest, which gives the name in its
    // own spelling.
    shown[rest] = key.path.substr(key.path.size() - rest.size());
  }
  std::vector<std::string> out;
  for (const auto& [l, s] : shown) out.push_back(s);
  return out;
}

}  // namespace

LONG RegOpenKeyEx(HKEY key, const char* subKey, DWORD, REGSAM, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  auto k = resolve(key, subKey);
  if (!k) return ERROR_INVALID_HANDLE;
  // A root opens even when nothing is stored for it, as with HKCR before any class has been
  // written.
  bool found = k->path.empty();
  for (const auto& p : places(*k)) found = found || exists(p);
  if (!found) return ERROR_FILE_NOT_FOUND;
  *result = new RegKey(*k);
  return ERROR_SUCCESS;
}

LONG RegCreateKeyEx(HKEY key, const char* subKey, DWORD, char*, DWORD, REGSAM, void*, HKEY* result,
                    DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  auto k = resolve(key, subKey);
  if (!k) return ERROR_INVALID_HANDLE;
  const auto all = places(*k);
  bool existed = false;
  for (const auto& p : all) existed = existed || exists(p);
  // The check and the creation take the lock separately. Should another process make the key in
  // between, createPath leaves its values as they are.
  if (!existed) {
    const Place target = all.back();  // HKCR writes go to the machine's classes
    const LONG rc = modify(target.hive, [&](HiveData& data, bool& dirty) {
      createPath(data, target.path);
      dirty = true;
      return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
  }
  if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  *result = new RegKey(*k);
  return ERROR_SUCCESS;
}

// Frees the handle made by open or create, so each one is to be closed once. The predefined
// handles were never allocated and must not reach delete.
LONG RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
  if (!key) return ERROR_INVALID_HANDLE;
  delete key;
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  auto k = resolve(key, nullptr);
  if (!k) return ERROR_INVALID_HANDLE;
  // The search goes value by value: a key in the user's classes that lacks this value does not
  // hide the machine's. The lock lives for one pass of the loop, so it is released before the next
  // hive is locked.
  for (const auto& p : places(*k)) {
    HiveLock lock(p.hive, false);
    const auto hive = load(p.hive);
    const auto it = hive.find(lower(p.path));
    if (it == hive.end()) continue;
    const auto v = it->second.values.find(lower(name ? name : ""));
    if (v == it->second.values.end()) continue;
    std::vector<BYTE> bytes = v->second.data;
    // Strings are stored without their NUL and get it back here, so "abc" is kept as 3 bytes and
    // reported as 4.
    if (v->second.type == REG_SZ || v->second.type == REG_EXPAND_SZ) bytes.push_back(0);
    if (type) *type = v->second.type;
    if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    // The caller's capacity is saved first, since *size is then overwritten with the size needed,
    // which has to be right for ERROR_MORE_DATA as well.
    const DWORD have = *size;
    *size = DWORD(bytes.size());
    if (!data) return ERROR_SUCCESS;
    if (have < bytes.size()) return ERROR_MORE_DATA;
    std::copy(bytes.begin(), bytes.end(), data);
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

LONG RegSetValueEx(HKEY key, const char* name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  auto k = resolve(key, nullptr);
  if (!k) return ERROR_INVALID_HANDLE;
  if (size && !data) return ERROR_INVALID_PARAMETER;
  auto all = places(*k);
  // Through HKCR the value goes to the first place that already has the key, so a key in the
  // user's classes receives it there; the machine's part is the fallback.
  Place target = all.back();
  for (const auto& p : all)
    if (exists(p)) {
      target = p;
      break;
    }
  std::vector<BYTE> bytes(data, data + size);
  // One trailing NUL is removed, the counterpart of the one RegQueryValueEx adds; without this
  // each read and write back would lengthen the string.
  if ((type == REG_SZ || type == REG_EXPAND_SZ) && !bytes.empty() && bytes.back() == 0) bytes.pop_back();
  return modify(target.hive, [&](HiveData& hive, bool& dirty) {
    const auto it = hive.find(lower(target.path));
    // Setting a value does not create its key; a key deleted since the handle was opened ends
    // here.
    if (it == hive.end()) return ERROR_FILE_NOT_FOUND;
    it->second.values[lower(name ? name : "")] = Value{name ? name : "", type, bytes};
    dirty = true;
    return ERROR_SUCCESS;
  });
}

// Stops at the first place that had the value. Through HKCR, removing the user's value can
// therefore bring the machine's value of the same name into view.
LONG RegDeleteValue(HKEY key, const char* name) {
  auto k = resolve(key, nullptr);
  if (!k) return ERROR_INVALID_HANDLE;
  LONG result = ERROR_FILE_NOT_FOUND;
  for (const auto& p : places(*k)) {
    const LONG rc = modify(p.hive, [&](HiveData& hive, bool& dirty) {
      const auto it = hive.find(lower(p.path));
      if (it == hive.end() || it->second.values.erase(lower(name ? name : "")) == 0) return ERROR_FILE_NOT_FOUND;
      dirty = true;
      return ERROR_SUCCESS;
    });
    if (rc == ERROR_SUCCESS) return rc;
    if (rc != ERROR_FILE_NOT_FOUND) result = rc;
  }
  return result;
}

namespace {
// Deletes in every place the key maps to, and success in one outweighs an error in the other. An
// empty path is refused, so a whole hive cannot be deleted this way.
LONG deleteKey(HKEY key, const char* subKey, bool tree) {
  auto k = resolve(key, subKey);
  if (!k || k->path.empty()) return ERROR_INVALID_PARAMETER;
  LONG result = ERROR_FILE_NOT_FOUND;
  for (const auto& p : places(*k)) {
    const LONG rc = modify(p.hive, [&](HiveData& hive, bool& dirty) {
      const std::string lp = lower(p.path);
      if (!hive.count(lp)) return ERROR_FILE_NOT_FOUND;
      const bool hasChildren = !children(hive, p.path).empty();
      if (hasChildren && !tree) return ERROR_ACCESS_DENIED;
      for (auto it = hive.begin(); it != hive.end();) {
        // The backslash in the comparison confines the match to real descendants: deleting "Acme"
        // takes "Acme\v1" but not "Acme2".
        if (it->first == lp || it->first.compare(0, lp.size() + 1, lp + "\\") == 0) it = hive.erase(it);
        else ++it;
      }
      dirty = true;
      return ERROR_SUCCESS;
    });
    if (rc == ERROR_SUCCESS) result = ERROR_SUCCESS;
    else if (rc != ERROR_FILE_NOT_FOUND && result != ERROR_SUCCESS) result = rc;
  }
  return result;
}
}  // namespace

LONG RegDeleteKey(HKEY key, const char* subKey) { return deleteKey(key, subKey, false); }
LONG RegDeleteTree(HKEY key, const char* subKey) { return deleteKey(key, subKey, true); }

// Every call reads and merges the hives anew, so index counts within the present state; after
// deleting subkey 0, the next one is at 0 again.
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD*, char*, DWORD*, void*) {
  if (!name || !nameSize) return ERROR_INVALID_PARAMETER;
  auto k = resolve(key, nullptr);
  if (!k) return ERROR_INVALID_HANDLE;
  std::map<std::string, std::string> merged;
  for (const auto& p : places(*k)) {
    HiveLock lock(p.hive, false);
    // emplace keeps the entry already there, so a subkey found in both places is listed once, in
    // the user's spelling.
    for (const auto& c : children(load(p.hive), p.path)) merged.emplace(lower(c), c);
  }
  if (index >= merged.size()) return ERROR_NO_MORE_ITEMS;
  const std::string& found = std::next(merged.begin(), index)->second;
  // On input the size counts the NUL, on success it does not: "Acme" needs room for 5 and reports
  // 4.
  if (*nameSize < found.size() + 1) {
    *nameSize = DWORD(found.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::memcpy(name, found.c_str(), found.size() + 1);
  *nameSize = DWORD(found.size());
  return ERROR_SUCCESS;
}

bool regReadString(HKEY root, const std::string& path, const std::string& name, std::string& value) {
  HKEY k = nullptr;
  if (RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  // The first call asks for type and size, the second fetches the data. If the value grows in
  // between, the second call fails and value stays unchanged.
  bool ok = RegQueryValueEx(k, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ);
  if (ok) {
    std::vector<BYTE> buf(size);
    ok = RegQueryValueEx(k, name.c_str(), nullptr, &type, buf.data(), &size) == ERROR_SUCCESS;
    if (ok) value.assign(reinterpret_cast<const char*>(buf.data()), size ? size - 1 : 0);
  }
  RegCloseKey(k);
  return ok;
}

bool regReadDword(HKEY root, const std::string& path, const std::string& name, DWORD& value) {
  HKEY k = nullptr;
  if (RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  DWORD type = 0, v = 0, size = sizeof v;
  const bool ok =
      RegQueryValueEx(k, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) == ERROR_SUCCESS &&
      type == REG_DWORD;
  if (ok) value = v;
  RegCloseKey(k);
  return ok;
}

LONG regWriteString(HKEY root, const std::string& path, const std::string& name, const std::string& value) {
  HKEY k = nullptr;
  LONG rc = RegCreateKeyEx(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  // The size includes the NUL, so even an empty string passes one byte, which RegSetValueEx strips
  // again.
  rc = RegSetValueEx(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
  RegCloseKey(k);
  return rc;
}

LONG regWriteDword(HKEY root, const std::string& path, const std::string& name, DWORD value) {
  HKEY k = nullptr;
  LONG rc = RegCreateKeyEx(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  // The bytes are stored in the machine's own order, so on a little-endian machine 1 is saved as
  // 01000000; regReadDword copies them back the same way.
  rc = RegSetValueEx(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(k);
  return rc;
}

}  // namespace zpr::win32
