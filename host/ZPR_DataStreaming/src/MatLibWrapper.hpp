// Finds the newest MATLAB installation in the registry and loads its MAT-file libraries.
// An installation is a subkey of HKLM\SOFTWARE\MathWorks\MATLAB with a MATLABROOT string;
// its version is the product version of <root>/bin/win32/Matlab.exe, which here is read
// from the version sidecar "Matlab.exe.version" beside it (lines "ProductName=..." and
// "ProductVersion=...").
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zprds {

class MatLibWrapper {
 public:
  MatLibWrapper() = default;
  ~MatLibWrapper() { Unload(); }
  MatLibWrapper(const MatLibWrapper&) = delete;
  MatLibWrapper& operator=(const MatLibWrapper&) = delete;

  bool Load();
  void Unload();
  // The directory of the newest installation, with its trailing slash; empty when none.
  std::string FindMatlab();
  static bool GetFileVersion(const std::string& file, std::array<std::uint32_t, 4>& parts);

  // A function of the loaded libraries, looked up at the time of the call.
  void* mat(const char* name) const;
  void* mx(const char* name) const;

  const std::string& directory() const { return directory_; }
  const std::array<std::uint32_t, 4>& version() const { return version_; }
  const std::string& lastLoadError() const { return last_error_; }

 private:
  void* loadOne(const char* file);

  std::string directory_;
  std::array<std::uint32_t, 4> version_{};
  std::string last_error_;
  void* libmat_ = nullptr;
  void* libmx_ = nullptr;
};

}  // namespace zprds
