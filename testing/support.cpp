#include "testing/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qelm::testing {

namespace fs = std::filesystem;

namespace {
// Code under test that loads emote lists on its own (any chat line with a
// room id) must never reach the real services: unless a test names a peer,
// they point at a closed loopback port.
const bool kOutsideServicesClosed = [] {
  for (const char* var : {"QELM_ENDPOINT_BTTV_API", "QELM_ENDPOINT_SEVENTV_API"}) {
    setenv(var, "http://127.0.0.1:9", 0);
  }
  return true;
}();
// A peer that dies while a test writes to its socket or FIFO fails that
// test with EPIPE instead of killing the whole test program.
const bool kBrokenPipesIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qelm-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  if (setConfigHome_) {
    if (hadConfigHome_) ::setenv("XDG_CONFIG_HOME", oldConfigHome_.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempDir::SetConfigHome() {
  if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
    hadConfigHome_ = true;
    oldConfigHome_ = old;
  }
  setConfigHome_ = true;
  ::setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string SourceDir() {
  if (const char* s = std::getenv("QELM_SOURCE_DIR"); s && *s) return s;
  return QELM_SOURCE_DIR;
}

std::string BinaryDir() {
  if (const char* s = std::getenv("QELM_BINARY_DIR"); s && *s) return s;
  return SourceDir() + "/build";
}

Process::~Process() { Stop(std::chrono::milliseconds(1000)); }

bool Process::Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::string& workDir) {
  static int counter = 0;
  logPath_ = (fs::temp_directory_path() / ("qelm-proc-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(++counter) + ".log"))
                 .string();
  // Emptied here, before the child runs: a log left by an earlier process
  // with the same pid must never be read as this child's output.
  if (int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); fd >= 0) ::close(fd);
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);  // an ignored signal would pass on to the peer
    int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(127);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  exited_ = false;
  return true;
}

bool Process::Running() {
  if (pid_ <= 0 || exited_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = st;
    return false;
  }
  return true;
}

int Process::Wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ <= 0) return -1;
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

void Process::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  if (Wait(grace) == -1) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::milliseconds(5000));
  }
  ::kill(-pid_, SIGKILL);  // anything the child left behind in its group
}

void Process::Kill() {
  if (!Running()) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  Wait(std::chrono::milliseconds(5000));
}

std::string Process::Output() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (Output().find(text) != std::string::npos) return true;
    if (!Running()) return Output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

bool StartNodePeer(Process& p, const std::string& script, const std::vector<std::string>& args, int& port,
                   std::chrono::milliseconds limit) {
  std::vector<std::string> argv{"node", SourceDir() + "/testing/peers/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!p.Start(argv, {{"NODE_PATH", SourceDir() + "/testing/node_modules"}})) return false;
  if (!p.WaitForOutput("listening ", limit)) return false;
  std::string out = p.Output();
  size_t at = out.find("listening ");
  port = std::atoi(out.c_str() + at + 10);
  return port > 0;
}

}  // namespace qelm::testing
