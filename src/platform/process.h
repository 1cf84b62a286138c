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
#include <utility>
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

// A prepared command for a child we talk to over pipes (the speech
// engines' programs and workers): the program, its arguments, its working
// folder and the variables added to our own environment.
struct Command {
  std::string path;
  std::vector<std::string> args;
  std::string dir;  // empty: our own working folder
  std::vector<std::pair<std::string, std::string>> env;  // added, or replacing ours of the same name
  // Start without a console window (a Windows matter; nothing to do here).
  bool hideWindow = false;
};

// A started Command with its standard input, output and error on pipes.
// The owner reads the output ends (any thread) and writes the input end;
// the destructor kills and reaps a child that is still running.
class PipedChild {
 public:
  PipedChild() = default;
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  PipedChild(PipedChild&& o) noexcept;
  PipedChild& operator=(PipedChild&& o) noexcept;

  // The start failure names the program ("start /x/piper: No such file or directory").
  static Result<PipedChild> Start(const Command& cmd);

  // Writes all of data to the child's standard input; a child that stopped
  // reading gives an error ("write: Broken pipe"), never a signal.
  Status WriteStdin(std::string_view data);
  // Closes our end of its standard input (the child sees the end of input).
  void CloseStdin();
  // Reads what the child wrote; 0 at the end (the child closed it or ended).
  Result<size_t> ReadStdout(char* buf, size_t n);
  Result<size_t> ReadStderr(char* buf, size_t n);

  // Waits for the end; as ChildProcess::Wait ("exit status 3", "signal: killed").
  Status Wait();
  // Waits up to limit; nullopt while it still runs.
  std::optional<Status> WaitFor(std::chrono::milliseconds limit);
  Status Kill();
  pid_t Pid() const { return pid_; }

 private:
  void CloseAll();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  std::optional<Status> exit_;
};

}  // namespace qelm::platform
