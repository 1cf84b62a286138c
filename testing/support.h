#pragma once
// Test support shared by every package's tests.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json_fwd.h"
#include "platform/tempdir.h"

namespace qelm::testing {

// A fresh folder removed at destruction. SetConfigHome() points
// $XDG_CONFIG_HOME at it for the test's lifetime.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return dir_.Path(); }
  std::string operator/(const std::string& rel) const { return dir_.Path() + "/" + rel; }
  void SetConfigHome();

 private:
  platform::TempDir dir_;
  std::string oldConfigHome_;
  bool hadConfigHome_ = false;
  bool setConfigHome_ = false;
};

// Sets an environment variable (unsets it for nullopt) until the object
// goes, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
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

// A reference client's check against our peer: node runs
// testing/peers/<script> with args to its end. ok: it exited 0 and printed
// "ok"; output: what it printed, for the failure message.
struct PeerCheck {
  bool ok = false;
  std::string output;
};
PeerCheck RunPeerCheck(const std::string& script, const std::vector<std::string>& args = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(30));

// An overlay page's stand-in: a Node WebSocket client of url (ws://…/ws?…)
// that prints "msg <text>" for every message it gets. True once it is
// connected (10 s at most).
bool StartOverlayPage(Process& page, const std::string& url);

// Asks pred every `every` until it holds or limit has passed; its last answer.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds every = std::chrono::milliseconds(5));

// Starts `node testing/peers/<script>` with args; the peer prints
// "listening <port>" on its first line, which is returned through port.
bool StartNodePeer(Process& p, const std::string& script, const std::vector<std::string>& args, int& port,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// A CA and a server certificate signed by it, made with openssl for one
// test: peers serve cert and key, clients trust ca (SSL_CERT_FILE or an
// explicit CA file). san is the server's subjectAltName.
struct TestPKI {
  TempDir dir;
  std::string ca = dir / "ca.pem";
  std::string cert = dir / "server.pem";
  std::string key = dir / "server.key";
  bool Make(const std::string& san = "IP:127.0.0.2");
};

// One TCP connection of a loopback test listener or ConnectLoopback.
class LoopbackConn {
 public:
  explicit LoopbackConn(int fd = -1) : fd_(fd) {}
  ~LoopbackConn();
  LoopbackConn(LoopbackConn&& o) noexcept;
  LoopbackConn& operator=(LoopbackConn&& o) noexcept;
  LoopbackConn(const LoopbackConn&) = delete;
  LoopbackConn& operator=(const LoopbackConn&) = delete;

  bool Ok() const { return fd_ >= 0; }
  int FD() const { return fd_; }
  // Writes all of data; false once the peer is gone.
  bool Write(std::string_view data);
  // One line without its "\r\n" or "\n"; false on time-out or close.
  bool ReadLine(std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Everything until the peer closes (or limit passes).
  std::string ReadAll(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Ends both directions (a blocked read returns), then closes.
  void Close();
  // Hands the descriptor to the caller, who closes it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::string buf_;
};

// A connection to 127.0.0.1:port; !Ok() when refused. nonBlocking leaves
// the connect in progress (for filling a listener's queue).
LoopbackConn ConnectLoopback(int port, bool nonBlocking = false);

// A TCP listener on 127.0.0.1 standing in for a server in tests: it binds
// (port 0: any free port), and unless Options::accept is false accepts on a
// thread of its own, running the script for each connection on a thread of
// its own. The connection closes when the script returns; a script that
// keeps it open until the end blocks in a read, which the listener's
// destruction ends. Destruction closes the socket and every connection and
// joins every thread.
class LoopbackListener {
 public:
  using Script = std::function<void(LoopbackConn&)>;
  struct Options {
    int port = 0;
    int backlog = 16;
    bool accept = true;
  };
  explicit LoopbackListener(Script script = nullptr) : LoopbackListener(Options{}, std::move(script)) {}
  LoopbackListener(Options opts, Script script);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // False when the bind or listen failed (then Error says why).
  bool Ok() const { return fd_ >= 0; }
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  // How many connections were accepted, and when each came.
  size_t Accepted() const;
  std::vector<std::chrono::steady_clock::time_point> AcceptTimes() const;

 private:
  void acceptLoop();

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::string error_;
  mutable std::mutex mu_;
  bool closing_ = false;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<int> live_;  // fds of connections whose script runs
  std::vector<std::jthread> conns_;
  std::jthread acceptThread_;
};

// The program under test: build/qelm on a data folder of its own. Its home
// is both $XDG_CONFIG_HOME and $XDG_RUNTIME_DIR (so runs in parallel never
// meet as one instance), its window is the browser back end and its log is
// copied to standard error, unless Start's env says otherwise. Destruction
// stops a program still running (SIGTERM, then SIGKILL).
class Program {
 public:
  Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  TempDir& Home() { return home_; }
  // Where the program keeps its settings, database and logs.
  const std::string& DataDir() const { return dataDir_; }
  // Writes the main settings file (owner-only, as the program keeps it).
  bool WriteSettings(std::string_view appJSON);
  // The environment a copy of the program on this home starts with.
  std::map<std::string, std::string> Env(const std::map<std::string, std::string>& extra = {}) const;

  // Starts build/qelm with args; env adds variables or overrides the defaults.
  bool Start(const std::vector<std::string>& args = {}, const std::map<std::string, std::string>& env = {});
  // Waits for the window address the program prints once it serves
  // ("http://127.0.0.1:<port>/app/<key>/"); "" when none came within limit.
  std::string WaitForAddress(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // SIGTERM, then the exit code as Process::Wait gives it.
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the exit on its own (as Process::Wait).
  int Wait(std::chrono::milliseconds limit) { return proc_.Wait(limit); }
  bool Running() { return proc_.Running(); }
  pid_t Pid() const { return proc_.Pid(); }
  std::string Output() const { return proc_.Output(); }
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    return proc_.WaitForOutput(text, limit);
  }
  // A bound operation through the browser window's call route: the
  // answer's JSON, or null when the program has not printed its address
  // or no whole answer came within limit.
  json Call(std::string_view name, const json& args, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  TempDir home_;
  std::string dataDir_;
  Process proc_;
};

}  // namespace qelm::testing
