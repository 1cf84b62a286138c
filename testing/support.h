#pragma once
// Test support shared by every package's tests.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qelm::testing {

// A fresh folder removed at destruction. SetConfigHome() points
// $XDG_CONFIG_HOME at it for the test's lifetime.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  void SetConfigHome();

 private:
  std::string path_;
  std::string oldConfigHome_;
  bool hadConfigHome_ = false;
  bool setConfigHome_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// The source tree (for fixtures and peers) and the build tree.
std::string SourceDir();
std::string BinaryDir();

// A child process (a local peer, the program under test). Output goes to a
// log file; Stop() sends SIGTERM, then SIGKILL after the grace time.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // argv[0] is looked up in PATH. env entries are added to the environment.
  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
             const std::string& workDir = "");
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  void Kill();  // SIGKILL at once
  // Waits for exit; returns the exit code, 128+signal, or -1 on time-out.
  int Wait(std::chrono::milliseconds limit);
  bool Running();
  pid_t Pid() const { return pid_; }
  std::string Output() const;  // what the child wrote so far (stdout + stderr)
  // Waits until Output() contains text; false on time-out or exit.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string logPath_;
};

// Waits until a TCP connect to 127.0.0.1:port succeeds.
bool WaitForPort(int port, std::chrono::milliseconds limit);

// Asks pred every `every` until it holds or limit has passed; its last answer.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds every = std::chrono::milliseconds(5));

// Starts `node testing/peers/<script>` with args; the peer prints
// "listening <port>" on its first line, which is returned through port.
bool StartNodePeer(Process& p, const std::string& script, const std::vector<std::string>& args, int& port,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

}  // namespace qelm::testing
