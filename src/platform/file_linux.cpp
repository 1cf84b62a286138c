/*
 * Wraps a raw descriptor in a move-only File whose destructor closes it, with open, exclusive
 * create and temp-file creation returning Result<File>. Every error goes through FileErrno, so
 * EACCES and EPERM carry kPermission and ENOENT the not-exist kind, with the operation and path in
 * the message. Read and Write retry on EINTR, and Write loops until all bytes are out.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qelm::platform {

namespace {

Error FileErrno(std::string_view op, const std::string& path, int err) {
  std::string msg = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == EACCES || err == EPERM) return Error(std::string(kPermission), msg);
  if (err == ENOENT) return Error("platform.not_exist", msg);
  return Error(msg);
}

}  // namespace

std::string RandomSuffix(size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string raw(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(raw.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(r);
  }
  std::string out(n, 'a');
  // Each random byte picks a character by its value modulo 36, so byte 40 gives 'e' and byte 200
  // gives 'u'.
  for (size_t i = 0; i < n; ++i) out[i] = kAlphabet[static_cast<unsigned char>(raw[i]) % 36];
  return out;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left at -1 so that its destructor does not close the descriptor now owned here.
File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

Result<File> File::OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(FileErrno("open", path, errno));
  File f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

Result<File> File::CreateNew(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(FileErrno("open", path, errno));
  // The umask may have taken bits away; the caller asked for these.
  ::fchmod(fd, mode);
  File f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

Result<File> File::CreateTemp(const std::string& dir, std::string_view prefix, unsigned mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/" + std::string(prefix) + RandomSuffix();
    auto f = CreateNew(path, mode);
    // Retries with a new name only when creation failed and the path exists, which is taken as a
    // name collision. Any other failure, such as a missing folder, is returned at once.
    if (f || ::access(path.c_str(), F_OK) != 0) return f;
  }
  return Failf("create temporary file in {}: too many attempts", dir);
}

Result<size_t> File::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(FileErrno("read", path_, errno));
  }
}

Status File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(FileErrno("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

Status File::Sync() {
  if (::fsync(fd_) != 0) return Fail(FileErrno("sync", path_, errno));
  return {};
}

Status File::Close() {
  if (fd_ < 0) return {};
  // The descriptor is cleared before close, so a failed close is not repeated by the destructor or
  // by a second Close.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Fail(FileErrno("close", path_, errno));
  return {};
}

}  // namespace qelm::platform
