// The registry, kept in files: one file per hive (HKLM, HKCU) in the directory named by
// ZPR_REGISTRY_DIR (default $ZPR_RUNTIME_DIR/registry, else /tmp/zpr-registry-<uid>). Every
// change is made under an exclusive lock of the hive and lands by atomic rename, so several
// processes may read and write at once. HKCR is HKCU\Software\Classes over
// HKLM\Software\Classes; writes through HKCR go to the machine's part. Key and value names
// compare without regard to ASCII letter case. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>

namespace zpr::win32 {

using LONG = std::int32_t;
using DWORD = std::uint32_t;
using BYTE = std::uint8_t;
using REGSAM = DWORD;
struct RegKey;
using HKEY = RegKey*;

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000});
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001});
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002});

constexpr LONG ERROR_SUCCESS = 0, ERROR_FILE_NOT_FOUND = 2, ERROR_ACCESS_DENIED = 5, ERROR_INVALID_HANDLE = 6,
               ERROR_INVALID_PARAMETER = 87, ERROR_MORE_DATA = 234, ERROR_NO_MORE_ITEMS = 259, ERROR_CANTWRITE = 1013;
constexpr DWORD REG_NONE = 0, REG_SZ = 1, REG_EXPAND_SZ = 2, REG_BINARY = 3, REG_DWORD = 4, REG_MULTI_SZ = 7,
                REG_QWORD = 11;
constexpr REGSAM KEY_QUERY_VALUE = 0x1, KEY_SET_VALUE = 0x2, KEY_READ = 0x20019, KEY_WRITE = 0x20006,
                 KEY_ALL_ACCESS = 0xF003F;
constexpr DWORD REG_CREATED_NEW_KEY = 1, REG_OPENED_EXISTING_KEY = 2;

LONG RegOpenKeyEx(HKEY key, const char* subKey, DWORD options, REGSAM access, HKEY* result);
LONG RegCreateKeyEx(HKEY key, const char* subKey, DWORD reserved, char* keyClass, DWORD options, REGSAM access,
                    void* security, HKEY* result, DWORD* disposition);
LONG RegCloseKey(HKEY key);
// REG_SZ data comes back with its NUL; size in and out in bytes. A null data pointer asks
// for the size; a short buffer gives ERROR_MORE_DATA with the size needed.
LONG RegQueryValueEx(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueEx(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValue(HKEY key, const char* name);
// Fails with ERROR_ACCESS_DENIED while the key has subkeys, as the original does.
LONG RegDeleteKey(HKEY key, const char* subKey);
LONG RegDeleteTree(HKEY key, const char* subKey);
// Subkeys in a stable order (sorted by name).
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, char* keyClass, DWORD* classSize,
                  void* lastWrite);

// Conveniences over the calls above.
bool regReadString(HKEY root, const std::string& path, const std::string& name, std::string& value);
bool regReadDword(HKEY root, const std::string& path, const std::string& name, DWORD& value);
LONG regWriteString(HKEY root, const std::string& path, const std::string& name, const std::string& value);
LONG regWriteDword(HKEY root, const std::string& path, const std::string& name, DWORD value);

}  // namespace zpr::win32
