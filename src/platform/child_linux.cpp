/*
 * Runs helper programs through posix_spawnp with argv passed unchanged and standard output and
 * error on /dev/null. Standard input is either /dev/null or a pipe that the parent fills before
 * StartChild returns. StartChild hands back the pid, and the caller then either polls it with
 * WaitChild under a time limit or passes it to ReapInBackground so the child gets reaped.
 */
#include "platform/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace qelm::platform {

namespace {

// Turns a waitpid status into one number: the exit code, or 128 plus the signal number, so a child
// killed by SIGKILL (9) gives 137; any other status gives -1.
int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<pid_t> StartChild(const std::vector<std::string>& argv, std::optional<std::string_view> input) {
  if (argv.empty()) return Fail("start child: no program");
  int pipeFds[2] = {-1, -1};
  // O_CLOEXEC keeps the write end out of the child, so the child sees end of input once the parent
  // closes it. dup2 onto descriptor 0 gives the child a copy without that flag.
  if (input && ::pipe2(pipeFds, O_CLOEXEC) != 0) return Failf("start {}: pipe: {}", argv[0], std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input) {
    posix_spawn_file_actions_adddup2(&fa, pipeFds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The child starts with the default signal dispositions and mask, whatever
  // the calling thread has blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent drops its read end at once, so a write after the child has exited fails instead of
  // blocking.
  if (input) ::close(pipeFds[0]);
  if (rc != 0) {
    if (input) ::close(pipeFds[1]);
    std::string msg = fmt::format("start {}: {}", argv[0], std::strerror(rc));
    if (rc == ENOENT) return Fail(Error(std::string(kProgramNotFound), msg));
    return Fail(msg);
  }
  if (input) {
    // A child that stops reading must not kill us with SIGPIPE.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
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
    // A SIGPIPE raised while it was blocked stays pending; the zero-timeout sigtimedwait consumes
    // it so that restoring the mask does not deliver it.
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  return pid;
}

Result<int> WaitChild(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG makes this a poll: 0 means the child is still running, and the loop checks again
    // every 5 ms until the deadline.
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
  // The detached thread blocks in waitpid and retries only when a signal interrupts it.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace qelm::platform
