/*
 * Keeps one running copy per id with flock on a lock file and a Unix stream socket beside it.
 * AcquireInstance takes the lock without blocking. The winner binds the socket and hands both
 * descriptors to Lock, whose thread accepts connections and calls onActivate for each exact knock.
 * A loser calls Knock, which writes the knock text and waits for the reply, retrying a refused
 * connect for up to 5s because the winner may not have bound yet. Lock's destructor wakes the
 * thread through a pipe and joins it before it removes the socket and releases the lock.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/task_group.h"
#include "platform/platform.h"

namespace qelm::platform {

namespace {

// Both texts must match byte for byte: Handle compares what it reads with kKnock, and Knock
// compares its single read with kAck.
constexpr std::string_view kKnock = "show\n";
constexpr std::string_view kAck = "ok\n";

Error Errno(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for a terminating zero, so a path exactly its size is refused; the zeroed
  // struct supplies that zero.
  if (path.size() >= sizeof addr.sun_path) return Failf("socket path {} is too long", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Waits for fd to be ready for events; false on time-out or error.
bool WaitFd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int n;
  do n = ::poll(&p, 1, ms);
  while (n < 0 && errno == EINTR);
  // revents may hold only POLLHUP or POLLERR; the fd counts as ready only when a requested event
  // is set.
  return n == 1 && (p.revents & events);
}

class Lock final : public InstanceLock {
 public:
  Lock(int lockFd, int listenFd, std::string sockPath, std::function<void()> onActivate)
      : lockFd_(lockFd), listenFd_(listenFd), sockPath_(std::move(sockPath)), onActivate_(std::move(onActivate)) {
    // A failed pipe leaves both ends at -1; Serve then polls only the socket, and the destructor
    // skips the write and the closes.
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = core::StartThread([this] { Serve(); });
  }
  // Order matters: the thread stops before listenFd_ is closed, and the socket file is removed
  // before the lock is released, so the file never outlives the lock.
  ~Lock() override {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    ::unlink(sockPath_.c_str());
    ::close(listenFd_);
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
    ::close(lockFd_);  // releases the lock
  }

 private:
  void Serve() {
    for (;;) {
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int n = ::poll(p, wake_[0] >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      // A poll error or a byte on the wake pipe ends the thread.
      if (n < 0 || (p[1].revents & POLLIN)) return;
      if (!(p[0].revents & POLLIN)) continue;
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Handle(c);
      ::close(c);
    }
  }

  // Only another copy run by the same user may bring the window up.
  void Handle(int c) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED gives the connecting process's uid; a connection from any other user is closed
    // without a reply.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
    char buf[16];
    size_t got = 0;
    // Reads until five bytes arrive, waiting at most 2s each time, so a silent peer cannot hold up
    // later knocks; anything longer than the knock fails the compare below.
    while (got < kKnock.size() && WaitFd(c, POLLIN, 2000)) {
      ssize_t r = ::read(c, buf + got, sizeof buf - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (std::string_view(buf, got) != kKnock) return;
    (void)!::write(c, kAck.data(), kAck.size());
    if (onActivate_) onActivate_();
  }

  int lockFd_;
  int listenFd_;
  int wake_[2] = {-1, -1};
  std::string sockPath_;
  std::function<void()> onActivate_;
  std::jthread thread_;
};

// Asks the running copy to show itself. The copy may still be starting
// (lock taken, socket not bound yet), so a refused connection is retried.
Status Knock(const std::string& sockPath) {
  auto addr = SocketAddress(sockPath);
  if (!addr) return Fail(addr.error());
  // The 5s limit covers only failing connects; once connected, the wait for the reply has its own
  // 5s limit.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Errno("socket", sockPath, errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
      bool ok = ::write(fd, kKnock.data(), kKnock.size()) == static_cast<ssize_t>(kKnock.size());
      char buf[8];
      ssize_t r = ok && WaitFd(fd, POLLIN, 5000) ? ::read(fd, buf, sizeof buf) : -1;
      ::close(fd);
      // A short read or any other text counts as no answer, which AcquireInstance reports as
      // kInstanceRunning.
      if (r == static_cast<ssize_t>(kAck.size()) && std::string_view(buf, kAck.size()) == kAck) return {};
      return Failf("the running instance did not answer on {}", sockPath);
    }
    int err = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= until) return Fail(Errno("connect", sockPath, err));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> AcquireInstance(const std::string& id, std::function<void()> onActivate,
                                                      const std::string& runtimeDir) {
  // Rejects an empty id, one with a slash and one starting with a dot, e.g. "../x" and ".hidden",
  // so both files stay directly inside dir.
  if (id.empty() || id.find('/') != std::string::npos || id.front() == '.') return Failf("bad instance id {}", Quote(id));
  std::string dir = runtimeDir;
  if (dir.empty()) {
    auto d = UserRuntimeDir();
    if (!d) return FailWrap("runtime folder", d.error());
    dir = *d;
  }
  std::string lockPath = Join(dir, id + ".lock");
  std::string sockPath = Join(dir, id + ".sock");

  // O_NOFOLLOW refuses a symlink placed at the lock path.
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return Fail(Errno("open", lockPath, errno));
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lockFd);
    // Only a held lock means another copy is running; any other flock error is reported as it is.
    if (err != EWOULDBLOCK) return Fail(Errno("lock", lockPath, err));
    if (auto s = Knock(sockPath); !s)
      return Fail(Error(std::string(kInstanceRunning), Wrap("signal the running instance", s.error()).Message()));
    // A null lock tells the caller that the running copy was asked to show itself and this launch
    // should step aside.
    return std::unique_ptr<InstanceLock>();
  }

  // A socket left by a copy that crashed is stale: the lock is ours now.
  ::unlink(sockPath.c_str());
  auto addr = SocketAddress(sockPath);
  if (!addr) {
    ::close(lockFd);
    return Fail(addr.error());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // umask 0077 during bind gives the socket file owner-only permissions; it is restored right
  // after because umask applies to the whole process.
  mode_t old = ::umask(0077);
  bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0;
  int err = errno;
  ::umask(old);
  if (!bound || ::listen(fd, 8) != 0) {
    // When bind succeeded, the saved errno predates listen, so listen's own errno is taken
    // instead.
    if (bound) err = errno;
    if (fd >= 0) ::close(fd);
    ::close(lockFd);
    return Fail(Errno("listen", sockPath, err));
  }
  return std::unique_ptr<InstanceLock>(std::make_unique<Lock>(lockFd, fd, sockPath, std::move(onActivate)));
}

}  // namespace qelm::platform
