#pragma once
// Starting and watching other processes: helper programs (xdg-open, xclip),
// the updater's helper processes, the freshly installed program, and waiting
// for a process to end. Nothing goes through a shell: the arguments reach the
// program as they are, so no text can change what runs.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qelm::platform {

// Error kind of an elevation request this platform cannot grant.
inline constexpr std::string_view kElevationUnsupported = "platform.elevation_unsupported";

// Error kind of a program that is not installed.
inline constexpr std::string_view kProgramNotFound = "platform.program_not_found";

// Starts argv (argv[0] looked up in PATH) with standard output and error on
// /dev/null. With input, the child reads it from a pipe that is closed after
// the text was written; without it, standard input is /dev/null.
Result<pid_t> StartChild(const std::vector<std::string>& argv, std::optional<std::string_view> input = std::nullopt);

// Waits for the child; its exit code, 128 + signal when it was killed, or an
// error when it is still running after limit (it is then killed and reaped).
Result<int> WaitChild(pid_t pid, std::chrono::milliseconds limit);

// Reaps the child on a thread of its own once it ends; the caller does not wait.
void ReapInBackground(pid_t pid);

struct StartOptions {
  // When set, standard output and standard error go to this file (created
  // or truncated, user-only); otherwise to the null device. Standard input
  // is always the null device.
  std::string outputPath;
};

// Starts path with args and lets it run on its own: it is not our child, so
// nobody has to reap it, and it survives our exit. Returns its process id.
Result<pid_t> StartDetached(const std::string& path, const std::vector<std::string>& args,
                            const StartOptions& opt = {});

// Starts path with args, elevated. Elevation is not offered here: when this
// process already runs privileged the child inherits that and starts as
// StartDetached would; otherwise the call fails with kElevationUnsupported.
Result<pid_t> StartElevated(const std::string& path, const std::vector<std::string>& args);

// True when the process runs with administrator rights (root here).
bool RunsPrivileged();

pid_t CurrentPID();

// Waits up to limit for the process with the id to end. True when it ended
// (or no longer exists), false when it is still running at the limit. The
// process need not be our child.
Result<bool> WaitProcessExit(pid_t pid, std::chrono::milliseconds limit);

// A child process that we start and wait for ourselves.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;

  static Result<ChildProcess> Start(const std::string& path, const std::vector<std::string>& args,
                                    const StartOptions& opt = {});
  // Waits for the end. An error describes an unclean end ("exit status 3",
  // "signal: killed"); a clean exit with 0 is success.
  Status Wait();
  // Terminates the process at once.
  Status Kill();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
};

}  // namespace qelm::platform
