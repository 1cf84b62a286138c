#include "platform/datadir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/platform.h"

namespace qelm::platform {

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<DataDirLock>> LockDataDir(const std::string& root) {
  if (root.empty()) return Fail("no data folder to lock");
  // A missing folder is made as the layout makes it; an existing one is
  // left as it is (a read-only one included).
  if (auto st = MkdirAll(root, 0700); !st) return FailWrap("create data folder", st.error());
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failf("open data folder {}: {}", root, std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return Fail(Error(std::string(kDataDirInUse), fmt::format("data folder {} is in use by another running copy", root)));
    return Failf("lock data folder {}: {}", root, std::strerror(err));
  }
  return std::make_unique<DataDirLock>(fd);
}

}  // namespace qelm::platform
