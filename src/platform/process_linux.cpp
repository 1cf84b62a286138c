/*
 * Linux process starting, waiting and killing. Plain and piped children are started with
 * posix_spawn, with signal masks and dispositions reset. Detached programs go through a double
 * fork, and a pipe reports the grandchild's pid or its exec error. Where the kernel offers a
 * pidfd, it is used for waiting and signalling, so a reused pid is never hit. Writes to a child's
 * pipe block SIGPIPE and drain it afterwards, so a child that stopped reading causes an error
 * instead of ending this process. The usual order is Start, then reads and writes, then Wait or
 * Kill. The PipedChild destructor kills and reaps; the ChildProcess destructor only closes its
 * pidfd.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <thread>
#include <utility>

#include "core/task_group.h"

// This process's environment, passed unchanged to the children of Spawn and StartDetached.
extern char** environ;

namespace qelm::platform {

namespace {

// Gives "op: reason" with no error kind. Callers put the path into op.
Error SysErr(std::string_view op, int err) { return Error(fmt::format("{}: {}", op, std::strerror(err))); }

// Opens a pidfd through the raw syscall. It returns -1 with errno set on failure, e.g. ESRCH when
// the process is gone.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// argv for exec, kept alive by the owner of the strings.
std::vector<char*> Argv(const std::string& path, std::span<const std::string> args) {
  // The pointers point into path and args, so those strings must outlive the vector. exec requires
  // the null terminator.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Starts argv[0] (looked up in PATH when search is set) with standard input
// from in and standard output and error to out; -1 stands for the null
// device. The child starts with the default signal dispositions and mask,
// whatever the calling thread has blocked. Returns posix_spawn's error number.
int Spawn(pid_t* pid, const std::vector<char*>& argv, bool search, int in, int out) {
  // File actions run in order in the child. A descriptor of -1 means the null device, and one out
  // serves both 1 and 2. setsigdefault on every signal also undoes dispositions ignored by this
  // process, such as SIGPIPE. The return value is 0 or an error number; errno is not used.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  for (int fd : {1, 2}) {
    if (out >= 0) {
      posix_spawn_file_actions_adddup2(&fa, out, fd);
    } else {
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_WRONLY, 0);
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawnp searches PATH only when argv[0] contains no slash.
  int rc = search ? ::posix_spawnp(pid, argv[0], &fa, &attr, argv.data(), environ)
                  : ::posix_spawn(pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// The descriptor the child's output goes to: the log file or the null device.
Result<int> OutputFD(const StartOptions& opt) {
  // A log file is truncated and made 0600. open's mode applies only on creation, hence the fchmod
  // for an existing file. O_CLOEXEC keeps the original out of the child; only the dup2 copies
  // survive exec. The caller closes the descriptor.
  int fd = opt.outputPath.empty()
               ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
               : ::open(opt.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysErr(fmt::format("open {}", opt.outputPath.empty() ? "/dev/null" : opt.outputPath), errno));
  if (!opt.outputPath.empty()) ::fchmod(fd, 0600);
  return fd;
}

// 0 is success. Code 3 gives "exit status 3". SIGKILL's strsignal text "Killed" is lowercased to
// "signal: killed". Anything else, such as a stop, gives the raw status.
Status ExitStatus(int st) {
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) return {};
    return Failf("exit status {}", WEXITSTATUS(st));
  }
  if (WIFSIGNALED(st)) {
    std::string name = ::strsignal(WTERMSIG(st));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Failf("signal: {}", name);
  }
  return Failf("wait status {}", st);
}

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGKILL (9) gives 137. Any other status gives -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<pid_t> StartChild(const std::vector<std::string>& argv, std::optional<std::string_view> input) {
  if (argv.empty()) return Fail("start child: no program");
  int pipeFds[2] = {-1, -1};
  // The pipe exists only with input; otherwise pipeFds[0] stays -1 and Spawn uses the null device.
  if (input && ::pipe2(pipeFds, O_CLOEXEC) != 0) return Failf("start {}: pipe: {}", argv[0], std::strerror(errno));

  auto args = Argv(argv[0], std::span(argv).subspan(1));
  pid_t pid = -1;
  int rc = Spawn(&pid, args, true, pipeFds[0], -1);
  // Our copy of the read end is closed at once, so end of input depends only on the write end
  // closed below.
  if (input) ::close(pipeFds[0]);
  if (rc != 0) {
    if (input) ::close(pipeFds[1]);
    std::string msg = fmt::format("start {}: {}", argv[0], std::strerror(rc));
    // ENOENT gets kProgramNotFound so callers can say the helper is not installed.
    if (rc == ENOENT) return Fail(Error(std::string(kProgramNotFound), msg));
    return Fail(msg);
  }
  if (input) {
    // A child that stops reading must not kill us with SIGPIPE.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // SIGPIPE is blocked for this thread only. A write to a closed pipe then fails with EPIPE and
    // leaves SIGPIPE pending instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    std::string_view data = *input;
    while (!data.empty()) {
      ssize_t n = ::write(pipeFds[1], data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // the child's exit code tells what went wrong
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    ::close(pipeFds[1]);
    timespec zero{};
    // A zero timeout takes any pending SIGPIPE without waiting, so restoring the mask does not
    // deliver it.
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
    // The previous mask comes back, so a SIGPIPE that was already blocked stays blocked.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  // The caller must reap the child, through WaitChild or ReapInBackground.
  return pid;
}

Result<int> WaitChild(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // With WNOHANG, r is 0 while the child runs, and EINTR is ignored. Checks are 5 ms apart, so a
    // limit of 0 makes one check and then kills.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return ExitCode(status);
    if (r < 0 && errno != EINTR) return Failf("wait for child {}: {}", pid, std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return Failf("child {} did not finish in {} ms", pid, limit.count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ReapInBackground(pid_t pid) {
  // Detached: the child (an opened browser, say) may outlive the program,
  // and joining would wait for it; the thread touches nothing but the pid.
  core::StartThread([pid] {
    int status = 0;
    // EINTR is retried. Any other failure ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The middle child starts a new session, forks the grandchild, writes its pid to the pipe and
// exits. We reap the middle child, so the grandchild belongs to no process of ours. exec uses path
// as given, with no PATH search.
Result<pid_t> StartDetached(const std::string& path, const std::vector<std::string>& args, const StartOptions& opt) {
  auto out = OutputFD(opt);
  if (!out) return Fail(out.error());
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The grandchild's id, or the errno of a failed exec, comes back here.
  int pipefd[2];
  if (devnull < 0 || ::pipe2(pipefd, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(*out);
    if (devnull >= 0) ::close(devnull);
    return Fail(SysErr("pipe", err));
  }
  // argv is built before fork, so the children never allocate.
  auto argv = Argv(path, args);
  pid_t mid = ::fork();
  if (mid < 0) {
    int err = errno;
    ::close(*out), ::close(devnull), ::close(pipefd[0]), ::close(pipefd[1]);
    return Fail(SysErr("fork", err));
  }
  if (mid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setsid();
    pid_t pid = ::fork();
    if (pid != 0) {
      // The middle child's report: the grandchild's pid, or -1 with fork's errno.
      struct { pid_t pid; int err; } msg{pid, pid < 0 ? errno : 0};
      if (::write(pipefd[1], &msg, sizeof msg) < 0) {}
      ::_exit(0);
    }
    // fork copies the calling thread's signal mask. It is cleared so the program starts with
    // nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(devnull, 0), ::dup2(*out, 1), ::dup2(*out, 2);
    ::execve(path.c_str(), argv.data(), environ);
    // A second report, sent only when exec failed.
    struct { pid_t pid; int err; } msg{-1, errno};
    if (::write(pipefd[1], &msg, sizeof msg) < 0) {}
    ::_exit(127);
  }
  ::close(pipefd[1]), ::close(*out), ::close(devnull);
  int st = 0;
  while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {}
  struct { pid_t pid; int err; } msg{-1, 0}, fail{-1, 0};
  // The report is smaller than PIPE_BUF, so it arrives whole.
  ssize_t n = ::read(pipefd[0], &msg, sizeof msg);
  // This read waits for the grandchild. End of file means exec succeeded and the close-on-exec
  // pipe closed; a full report means exec failed.
  ssize_t m = n == sizeof msg && msg.pid > 0 ? ::read(pipefd[0], &fail, sizeof fail) : 0;
  ::close(pipefd[0]);
  // A short read means the middle child ended before it reported.
  if (n != sizeof msg) return Failf("start {}: no answer from the starter", path);
  if (msg.pid < 0) return Fail(SysErr(fmt::format("start {}", path), msg.err));
  if (m == sizeof fail) return Fail(SysErr(fmt::format("start {}", path), fail.err));
  // The grandchild is not our child, so it is waited for with WaitProcessExit and never with
  // waitpid.
  return msg.pid;
}

// Checks the effective uid, not the real one.
bool RunsPrivileged() { return ::geteuid() == 0; }

Result<pid_t> StartElevated(const std::string& path, const std::vector<std::string>& args) {
  if (!RunsPrivileged())
    return Fail(Error(std::string(kElevationUnsupported),
                      "starting a process with administrator rights is not supported on this system; "
                      "make the program's folder writable for this user"));
  return StartDetached(path, args);
}

pid_t CurrentPID() { return ::getpid(); }

Result<bool> WaitProcessExit(pid_t pid, std::chrono::milliseconds limit) {
  // A pid of 0 or below counts as already ended.
  if (pid <= 0) return true;
  int fd = PidfdOpen(pid);
  if (fd < 0) {
    // ESRCH means the process is gone, which counts as ended.
    if (errno == ESRCH) return true;
    return Fail(SysErr(fmt::format("open process {}", pid), errno));
  }
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The remaining time is recomputed after each EINTR. A past deadline clamps to 0, which makes
    // one immediate check.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    struct pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    // A pidfd becomes readable when the process ends. The process is not reaped here.
    if (r > 0) {
      ::close(fd);
      return true;
    }
    if (r == 0) {
      ::close(fd);
      return false;
    }
    if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return Fail(SysErr(fmt::format("wait for process {}", pid), err));
    }
  }
}

ChildProcess::~ChildProcess() {
  // Only the descriptor is released. A running child is neither killed nor waited for.
  if (pidfd_ >= 0) ::close(pidfd_);
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::exchange(o.pidfd_, -1)), reaped_(o.reaped_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    reaped_ = o.reaped_;
  }
  return *this;
}

// No PATH search, and standard input is the null device. Our output descriptor is closed after
// spawn, since the child holds its own copies.
Result<ChildProcess> ChildProcess::Start(const std::string& path, const std::vector<std::string>& args,
                                         const StartOptions& opt) {
  auto out = OutputFD(opt);
  if (!out) return Fail(out.error());
  auto argv = Argv(path, args);
  pid_t pid = -1;
  int rc = Spawn(&pid, argv, false, -1, *out);
  ::close(*out);
  if (rc != 0) return Fail(SysErr(fmt::format("start {}", path), rc));
  ChildProcess c;
  c.pid_ = pid;
  // Our own unreaped child cannot be replaced by another process, so the
  // descriptor refers to it for good.
  c.pidfd_ = PidfdOpen(pid);
  return c;
}

Status ChildProcess::Wait() {
  if (pid_ <= 0) return Fail("wait: process not started");
  int st = 0;
  for (;;) {
    if (::waitpid(pid_, &st, 0) >= 0) break;
    if (errno != EINTR) return Fail(SysErr("wait", errno));
  }
  // reaped_ stops Kill from signalling a pid that may belong to another process by now.
  reaped_ = true;
  return ExitStatus(st);
}

Status ChildProcess::Kill() {
  if (pidfd_ >= 0) {
    // The pidfd names this very process even after it is reaped. ESRCH, meaning it already ended,
    // counts as success.
    if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0 || errno == ESRCH) return {};
    return Fail(SysErr("kill", errno));
  }
  if (pid_ <= 0 || reaped_) return {};
  if (::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
  return Fail(SysErr("kill", errno));
}

}  // namespace qelm::platform

namespace qelm::platform {

namespace {

// The environment for a child: ours, with the command's variables added or
// put in place of ours of the same name.
std::vector<std::string> ChildEnv(const Command& cmd) {
  std::vector<std::string> env;
  // Each inherited entry whose name matches any key in cmd.env is dropped, and cmd.env is appended
  // in order. With PATH=/bin and LANG=C in our environment and {LANG, en} in the command, the
  // child gets PATH=/bin and LANG=en. An entry without '=' uses the whole string as its name.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : cmd.env) replaced = replaced || k == name;
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& [k, v] : cmd.env) env.push_back(k + "=" + v);
  return env;
}

void CloseFD(int& fd) {
  // Setting the descriptor to -1 makes a second call do nothing.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

PipedChild::~PipedChild() {
  // Kill comes before Wait, so a child blocked on its still-open input cannot make the wait hang.
  // Reaping leaves no zombie.
  if (pid_ > 0 && !reaped_) {
    Kill();
    Wait();
  }
  CloseAll();
}

void PipedChild::CloseAll() {
  CloseFD(in_);
  CloseFD(out_);
  CloseFD(err_);
  CloseFD(pidfd_);
}

PipedChild::PipedChild(PipedChild&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      reaped_(o.reaped_),
      exit_(std::move(o.exit_)) {}

// Destroying this object first kills and reaps any child it held, then the other is moved in.
PipedChild& PipedChild::operator=(PipedChild&& o) noexcept {
  if (this != &o) {
    this->~PipedChild();
    new (this) PipedChild(std::move(o));
  }
  return *this;
}

// Our ends are in[1], out[0] and err[0]. The child's ends become its 0, 1 and 2. There is no PATH
// search.
Result<PipedChild> PipedChild::Start(const Command& cmd) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err}) CloseFD(p[0]), CloseFD(p[1]);
  };
  // Close-on-exec on every end: spawn's dup2 clears it on the child's 0, 1
  // and 2, and no other child started meanwhile keeps our pipes open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    return Fail(SysErr(fmt::format("start {}: pipe", cmd.path), e));
  }
  std::vector<std::string> envStrings = ChildEnv(cmd);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  // envp points into envStrings, which must live until spawn returns.
  envp.push_back(nullptr);
  auto argv = Argv(cmd.path, cmd.args);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A group of its own, so a kill also ends what the child started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // We drop the child's ends so that reading out_ or err_ sees end of file once the child and its
  // descendants close them.
  CloseFD(in[0]);
  CloseFD(out[1]);
  CloseFD(err[1]);
  if (rc != 0) {
    closeAll();
    std::string msg = fmt::format("start {}: {}", cmd.path, std::strerror(rc));
    // ENOENT gets kProgramNotFound, as in StartChild.
    if (rc == ENOENT) return Fail(Error(std::string(kProgramNotFound), msg));
    return Fail(msg);
  }
  PipedChild c;
  c.pid_ = pid;
  // This may be -1; Kill and WaitFor then fall back to pid calls.
  c.pidfd_ = PidfdOpen(pid);
  c.in_ = in[1];
  c.out_ = out[0];
  c.err_ = err[0];
  return c;
}

Status PipedChild::WriteStdin(std::string_view data) {
  if (in_ < 0) return Fail("write: standard input is closed");
  // A child that stopped reading must cost an error, not the process.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  // Blocked and then drained exactly as in StartChild. Bytes written before a failure stay
  // written.
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  int failure = 0;
  while (!data.empty()) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  timespec zero{};
  while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // For a child that stopped reading, failure is EPIPE.
  if (failure != 0) return Fail(SysErr("write", failure));
  return {};
}

void PipedChild::CloseStdin() { CloseFD(in_); }

namespace {
Result<size_t> ReadFD(int fd, char* buf, size_t n) {
  // A closed descriptor reads as end of output. Otherwise the read blocks, and EINTR is retried.
  if (fd < 0) return size_t{0};
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(SysErr("read", errno));
  }
}
}  // namespace

Result<size_t> PipedChild::ReadStdout(char* buf, size_t n) { return ReadFD(out_, buf, n); }
Result<size_t> PipedChild::ReadStderr(char* buf, size_t n) { return ReadFD(err_, buf, n); }

Status PipedChild::Wait() {
  // The status is cached in exit_, so repeated calls, and WaitFor after Wait, return it without
  // another waitpid.
  if (exit_) return *exit_;
  if (pid_ <= 0) return Fail("wait: process not started");
  int st = 0;
  for (;;) {
    if (::waitpid(pid_, &st, 0) >= 0) break;
    if (errno != EINTR) return Fail(SysErr("wait", errno));
  }
  reaped_ = true;
  exit_ = ExitStatus(st);
  return *exit_;
}

std::optional<Status> PipedChild::WaitFor(std::chrono::milliseconds limit) {
  if (exit_) return exit_;
  if (pid_ <= 0) return Status(Fail("wait: process not started"));
  if (pidfd_ >= 0) {
    struct pollfd p{pidfd_, POLLIN, 0};
    // A negative limit clamps to 0. Once the pidfd is readable the child has ended, so Wait
    // returns at once.
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, limit.count())));
    if (r == 0) return std::nullopt;
    return Wait();
  }
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    // Without a pidfd, a WNOHANG check runs every 5 ms until the deadline.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      exit_ = ExitStatus(st);
      return exit_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Status PipedChild::Kill() {
  // Once the child is reaped, its pid and group id may belong to other processes, so nothing is
  // signalled.
  if (pid_ <= 0 || reaped_) return {};
  // Not reaped yet, so the group id is still ours.
  ::kill(-pid_, SIGKILL);
  if (pidfd_ >= 0) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0 || errno == ESRCH) return {};
    return Fail(SysErr("kill", errno));
  }
  if (::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
  return Fail(SysErr("kill", errno));
}

}  // namespace qelm::platform
