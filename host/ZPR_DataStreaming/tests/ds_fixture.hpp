// What the data streaming server's tests share: a private registry with fake MATLAB
// installations made of the shim libraries, MAT files written by scipy or by libmatio, and
// stream descriptions pickled as the engine pickles them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <ZprPickle/pickle.hpp>
#include <matio.h>
#include <zpr/win32/registry.hpp>

namespace zprds_test {

namespace fs = std::filesystem;
using zprpickle::List;
using zprpickle::Tuple;
using zprpickle::Value;

inline fs::path makeTempDir(const char* tag) {
  std::string pattern = (fs::temp_directory_path() / (std::string("zprds-") + tag + "-XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp");
  return fs::path(buf.data());
}

// A registry and a scratch directory of the test's own, removed at the end.
class Sandbox {
 public:
  explicit Sandbox(const char* tag) : dir_(makeTempDir(tag)) {
    setenv("ZPR_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

  // An installation under key `key` with the given product version; `libraries` false
  // leaves out the libraries.
  fs::path install(const std::string& key, const std::string& version, bool libraries = true) {
    fs::path root = dir_ / ("matlab-" + key);
    fs::create_directories(root / "bin" / "win32");
    if (libraries)
      for (const char* lib : {"libmat.so", "libmx.so"})
        fs::create_symlink(fs::path(ZPR_MATLAB_BIN) / lib, root / "bin" / "win32" / lib);
    std::ofstream(root / "bin" / "win32" / "Matlab.exe.version")
        << "ProductName=MATLAB\nProductVersion=" << version << "\n";
    zpr::win32::regWriteString(zpr::win32::HKEY_LOCAL_MACHINE, "SOFTWARE\\MathWorks\\MATLAB\\" + key, "MATLABROOT",
                               root.string() + "/");
    return root;
  }

 private:
  fs::path dir_;
};

// Runs Debian's Python with scipy to write a MAT file: `body` assigns the dict `d`.
inline void scipyWrite(const fs::path& file, const std::string& body) {
  fs::path script = file.string() + ".py";
  std::ofstream(script) << "import numpy as np, scipy.io, sys\n" << body << "\nscipy.io.savemat(sys.argv[1], d)\n";
  std::string cmd = std::string(ZPR_PYTHON) + " " + script.string() + " " + file.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

struct MatVar {
  std::string name;
  std::vector<double> values;
  bool as_int32 = false;
  bool column = false;
};

inline void matioWrite(const fs::path& file, const std::vector<MatVar>& vars) {
  mat_t* m = Mat_CreateVer(file.c_str(), nullptr, MAT_FT_MAT5);
  ASSERT_NE(m, nullptr);
  for (const MatVar& v : vars) {
    size_t dims[2] = {v.column ? v.values.size() : 1, v.column ? 1 : v.values.size()};
    std::vector<std::int32_t> ints(v.values.begin(), v.values.end());
    void* data = v.as_int32 ? static_cast<void*>(ints.data()) : const_cast<double*>(v.values.data());
    matvar_t* var = Mat_VarCreate(v.name.c_str(), v.as_int32 ? MAT_C_INT32 : MAT_C_DOUBLE,
                                  v.as_int32 ? MAT_T_INT32 : MAT_T_DOUBLE, 2, dims, data, 0);
    ASSERT_NE(var, nullptr);
    ASSERT_EQ(Mat_VarWrite(m, var, MAT_COMPRESSION_NONE), 0);
    Mat_VarFree(var);
  }
  Mat_Close(m);
}

// The engine's description of a stream: ((name, file, sequence, pipe, 0, 0, 0, pipe size),
// (data type, downsampling, names, step size, epsilon)).
struct Description {
  std::string name = "stream";
  std::string file;
  std::string sequence = "seq";
  std::int64_t pipe = 0x1000;
  std::int64_t pipe_size = 4096;
  std::int64_t data_type = 4;
  std::vector<std::string> names;
  double step = 0.001;
  double epsilon = 0.0;

  Value value() const {
    List list;
    for (const auto& n : names) list.emplace_back(n);
    return zprpickle::tuple({zprpickle::tuple({name, file, sequence, pipe, 0, 0, 0, pipe_size}),
                             zprpickle::tuple({data_type, 1, list, step, epsilon})});
  }
  std::vector<std::uint8_t> bytes() const { return zprpickle::dumps(value()); }
};

}  // namespace zprds_test
