#pragma once
// An open file for streaming large data (downloads, executable copies)
// without holding it in memory.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qelm::platform {

// Error kind of an operation refused for lack of rights.
inline constexpr std::string_view kPermission = "platform.permission";

class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;

  static Result<File> OpenRead(const std::string& path);
  // Creates a new file; fails when the path exists.
  static Result<File> CreateNew(const std::string& path, unsigned mode = 0600);
  // Creates a new file named prefix + a random suffix in dir.
  static Result<File> CreateTemp(const std::string& dir, std::string_view prefix, unsigned mode = 0600);

  const std::string& Path() const { return path_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Reads up to n bytes; 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t n);
  Status Write(std::string_view data);
  Status Sync();
  Status Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// A random suffix of lower-case letters and digits for unique names.
std::string RandomSuffix(size_t n = 12);

}  // namespace qelm::platform
