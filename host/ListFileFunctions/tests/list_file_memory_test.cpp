// The list-file library under a memory limit: this program's operator new refuses any one
// allocation beyond 16 MiB, and a 1 GiB file without a line end needs a longer line.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLimit = std::size_t{16} << 20;

}  // namespace

// Paired with the deletes below, so that a sanitizer sees malloc and free.
void* operator new(std::size_t size) {
  if (size > kLimit) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(ListFileMemory, ALineBeyondTheMemoryLimitIsAFileThatCannotBeRead) {
  void* library = ::dlopen(LIST_FILE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  auto read = reinterpret_cast<int (*)(const char*)>(::dlsym(library, "MyListReadFromFile"));
  auto size = reinterpret_cast<int (*)()>(::dlsym(library, "MyListGetSize"));
  auto element = reinterpret_cast<const char* (*)(int)>(::dlsym(library, "MyListGetElement"));
  ASSERT_TRUE(read && size && element);

  const fs::path dir = fs::temp_directory_path() / ("zpr_listmem_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path small = dir / "small.txt", huge = dir / "huge.txt";
  std::ofstream(small) << "one\ntwo\n";
  const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);  // 1 GiB of NUL bytes, no line end
  ::close(fd);

  ASSERT_EQ(read(small.c_str()), 0);
  EXPECT_EQ(read(huge.c_str()), -1);
  EXPECT_EQ(size(), 0);
  EXPECT_EQ(element(0), nullptr);
  ASSERT_EQ(read(small.c_str()), 0) << "the library goes on";
  EXPECT_EQ(size(), 2);
  EXPECT_STREQ(element(1), "two");
  fs::remove_all(dir);
  ::dlclose(library);
}

}  // namespace
