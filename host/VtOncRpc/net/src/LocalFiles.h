// Local files of the FTP client.
#pragma once

#include <cstddef>
#include <string>

#include "zpr/unique_fd.hpp"

namespace vtnet::ftp {

// A file that replaces `path` only on commit: written to a new file beside it, renamed over
// it at the end, removed when not committed. An existing file keeps its permissions.
class ReplacementFile {
 public:
  explicit ReplacementFile(std::string path) : path_(std::move(path)) {}
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  bool open();
  bool write(const char* data, std::size_t length);
  bool commit();

 private:
  std::string path_;
  std::string temporary_;
  zpr::UniqueFd fd_;
};

class ReadFile {
 public:
  explicit ReadFile(std::string path) : path_(std::move(path)) {}
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  bool open();
  // Bytes read, 0 at the end, -1 on failure.
  long read(char* buffer, std::size_t size);

 private:
  std::string path_;
  zpr::UniqueFd fd_;
};

}  // namespace vtnet::ftp
