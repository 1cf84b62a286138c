#include "applog/rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "applog/log.h"

namespace qelm::applog {

namespace {

qelm::Error Errno(std::string_view op, const std::string& path) {
  return qelm::Error(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

}  // namespace

Status WriteFD(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write: {}", std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::unique_ptr<Rotator>> Rotator::Open(std::string path, std::int64_t max, int keep) {
  std::unique_ptr<Rotator> r(new Rotator(std::move(path), max, keep));
  if (auto st = r->OpenFile(); !st) return Fail(st.error());
  return r;
}

Rotator::~Rotator() { (void)Close(); }

Status Rotator::OpenFile() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errno("open", path_));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    qelm::Error err = Errno("stat", path_);
    ::close(fd);
    return Fail(err);
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

Status Rotator::Rotate() {
  ::close(fd_);
  fd_ = -1;
  std::string base = path_, ext;
  size_t slash = path_.rfind('/');
  size_t dot = path_.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    base = path_.substr(0, dot);
    ext = path_.substr(dot);
  }
  auto numbered = [&](int n) { return fmt::format("{}.{}{}", base, n, ext); };
  ::unlink(numbered(keep_).c_str());
  for (int n = keep_ - 1; n >= 1; --n) ::rename(numbered(n).c_str(), numbered(n + 1).c_str());
  if (::rename(path_.c_str(), numbered(1).c_str()) == 0) return OpenFile();
  // The old file cannot move aside: start it over in place rather than
  // stop logging.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errno("open", path_));
  fd_ = fd;
  size_ = 0;
  return {};
}

Status Rotator::Write(std::string_view chunk) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return Fail("write " + path_ + ": file already closed");
  auto len = static_cast<std::int64_t>(chunk.size());
  if (size_ > 0 && size_ + len > max_) {
    if (auto st = Rotate(); !st) return st;
  }
  std::int64_t before = size_;
  std::string_view rest = chunk;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      qelm::Error err = Errno("write", path_);
      size_ = before + static_cast<std::int64_t>(chunk.size() - rest.size());
      return Fail(err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  size_ = before + len;
  return {};
}

Status Rotator::Close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Fail(Errno("close", path_));
  return {};
}

Status RedactingWriter::Write(std::string_view chunk) { return inner_->Write(Redact(chunk)); }

Status FanOut::Write(std::string_view chunk) {
  if (auto st = first_->Write(chunk); !st) return st;
  return second_->Write(chunk);
}

Status StderrSink::Write(std::string_view chunk) { return WriteFD(STDERR_FILENO, chunk); }

}  // namespace qelm::applog
