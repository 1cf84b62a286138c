/*
 * Helpers for tests that drive real processes and sockets: scoped temporary folders and
 * environment variables, forked children logging to a file, polling waits, Node peers and checks,
 * throwaway openssl certificates, loopback TCP connections, a scripted listener, and Program,
 * which starts the built binary and posts to its call route. Process underlies most of them: Start
 * forks and redirects output to a log, Running reaps through waitpid, and Wait, Stop and
 * WaitForOutput poll on top of Running. Two initializers run at load, before any test: they point
 * unset service endpoints at loopback and ignore SIGPIPE.
 */
#include "testing/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <thread>

#include "core/json.h"

namespace qelm::testing {

namespace fs = std::filesystem;

namespace {
// Code under test that loads emote lists on its own (any chat line with a
// room id) must never reach the real services: unless a test names a peer,
// they point at a closed loopback port.
const bool kOutsideServicesClosed = [] {
  // Overwrite flag 0: a variable already set for the run, naming a test's peer, is kept.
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
  auto d = platform::TempDir::Make("qelm-test-");
  // A test without its folder would write where it must not.
  if (!d) std::abort();
  dir_ = std::move(*d);
}

TempDir::~TempDir() {
  // Only a TempDir that called SetConfigHome touches the variable: the earlier value is put back,
  // or the variable is removed if there was none.
  if (setConfigHome_) {
    if (hadConfigHome_) ::setenv("XDG_CONFIG_HOME", oldConfigHome_.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
}

void TempDir::SetConfigHome() {
  // The previous value is recorded before overwriting so the destructor can restore it.
  if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
    hadConfigHome_ = true;
    oldConfigHome_ = old;
  }
  setConfigHome_ = true;
  ::setenv("XDG_CONFIG_HOME", dir_.Path().c_str(), 1);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // old_ stays empty when the variable was unset, so destruction unsets it rather than setting it
  // to an empty string.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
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
  // A non-empty environment value overrides the path compiled in as QELM_SOURCE_DIR.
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
  // The counter with the pid keeps log names distinct across starts in one test program; e.g. pid
  // 4242's third start logs to qelm-proc-4242-3.log.
  static int counter = 0;
  logPath_ = (fs::temp_directory_path() / ("qelm-proc-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(++counter) + ".log"))
                 .string();
  // Emptied here, before the child runs: a log left by an earlier process
  // with the same pid must never be read as this child's output.
  if (int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); fd >= 0) ::close(fd);
  pid_ = ::fork();
  if (pid_ < 0) return false;
  // In the child: its own process group, so Stop and Kill can signal -pid_ and reach anything it
  // spawns.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);  // an ignored signal would pass on to the peer
    // Stdout and stderr share one log, so Output shows them interleaved as written.
    int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    // Stdin is /dev/null, so a child that reads input gets end-of-file at once.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // Only the listed variables change; the rest of the test's environment is inherited.
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // A failed chdir or exec exits 127 in the child: Start has already returned true in the
    // parent, and the failure shows as Wait returning 127.
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(127);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // Cleared so a Process started again is polled anew by Running.
  exited_ = false;
  return true;
}

bool Process::Running() {
  if (pid_ <= 0 || exited_) return false;
  int st = 0;
  // WNOHANG polls without blocking; once the child is reaped its status is cached and exited_
  // stops further waitpid calls on a pid the system may hand out again.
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
  // Polls Running every 10 ms until exit or the deadline.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ <= 0) return -1;
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // Shell convention: a child killed by SIGTERM (15) gives 143.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

void Process::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  // Running was true, so -1 here means the grace time passed; then the whole group and the child
  // itself get SIGKILL, and the 5 s wait reaps it.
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

// Re-reads the whole log on each call, so a poller sees everything written so far.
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
    // After exit, one last read catches text written just before the child ended.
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
  // One final check after the deadline, so a condition that came true during the last sleep still
  // counts.
  return pred();
}

PeerCheck RunPeerCheck(const std::string& script, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {"node", SourceDir() + "/testing/peers/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  Process check;
  // NODE_PATH points node's require at the test tree's own modules.
  if (!check.Start(argv, {{"NODE_PATH", SourceDir() + "/testing/node_modules"}})) return {false, "node did not start"};
  // On time-out code is -1, and the Process destructor then stops node.
  const int code = check.Wait(limit);
  std::string out = check.Output();
  // Both an exit of 0 and "ok" somewhere in the output are needed; the message carries the code
  // and output either way.
  return {code == 0 && out.find("ok") != std::string::npos, "exit " + std::to_string(code) + ":\n" + out};
}

bool StartOverlayPage(Process& page, const std::string& url) {
  // The inline script prints "open" on connect and one "msg" line per message, so tests read the
  // traffic through Output.
  return page.Start({"node", "-e",
                     "const W = require('ws'); const w = new W(process.argv[1]);"
                     "w.on('open', () => console.log('open'));"
                     "w.on('message', (d) => console.log('msg ' + d));",
                     url},
                    {{"NODE_PATH", SourceDir() + "/testing/node_modules"}}) &&
         page.WaitForOutput("open", std::chrono::seconds(10));
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // A fresh socket each attempt; attempts are 25 ms apart.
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
  // The port follows the prefix; e.g. "listening 40123\n" gives 40123 (10 is the prefix's length).
  // Text that is not a number parses as 0 and gives false.
  port = std::atoi(out.c_str() + at + 10);
  return port > 0;
}

bool TestPKI::Make(const std::string& san) {
  const std::string d = dir.Path();
  // The extension file gives the server certificate its subjectAltName, e.g. the default
  // IP:127.0.0.2.
  std::ofstream(dir / "ext.cnf") << "subjectAltName=" << san << "\n";
  // set -e stops at the first failing command, so a half-made set shows as a non-zero exit;
  // certificates last one day.
  const std::string script =
      "set -e; cd '" + d + "';"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
      " -days 1 -subj /CN=qelm-test-ca 2>/dev/null;"
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr"
      " -subj /CN=peer 2>/dev/null;"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1"
      " -extfile ext.cnf 2>/dev/null";
  Process p;
  // False when sh did not start, ran over 20 s, or any openssl step failed.
  return p.Start({"sh", "-c", script}) && p.Wait(std::chrono::seconds(20)) == 0;
}

// ---- loopback sockets ----

LoopbackConn::~LoopbackConn() { Close(); }

// The source is left at -1 so only one object closes the descriptor; unread buffered bytes move
// with it.
LoopbackConn::LoopbackConn(LoopbackConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}

LoopbackConn& LoopbackConn::operator=(LoopbackConn&& o) noexcept {
  // Self-move guard: without it Close would shut the descriptor being kept.
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
  }
  return *this;
}

bool LoopbackConn::Write(std::string_view data) {
  while (!data.empty()) {
    if (fd_ < 0) return false;
    // MSG_NOSIGNAL turns a closed peer into an error instead of a signal; a partial send loops
    // until all data is out.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {
// Waits until fd is readable or limit passes.
bool readable(int fd, std::chrono::steady_clock::time_point until) {
  for (;;) {
    // The time left is recomputed each round, so EINTR retries never stretch the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // 0 is time-out; a hang-up or error also counts as ready, and the recv that follows reports
    // the close.
    return r > 0;
  }
}
}  // namespace

bool LoopbackConn::ReadLine(std::string& line, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Lines already buffered are served first; one recv may bring several, which later calls take
    // without touching the socket.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      line = buf_.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      buf_.erase(0, nl + 1);
      return true;
    }
    // On time-out a partial line stays in buf_ for the next call.
    if (fd_ < 0 || !readable(fd_, until)) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

std::string LoopbackConn::ReadAll(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Starts with what ReadLine left buffered, so nothing received earlier is lost.
  std::string out = std::exchange(buf_, {});
  while (fd_ >= 0 && readable(fd_, until)) {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 means the peer closed, the normal end.
    if (n <= 0) break;
    out.append(tmp, static_cast<size_t>(n));
  }
  return out;
}

void LoopbackConn::Close() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

LoopbackConn ConnectLoopback(int port, bool nonBlocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return LoopbackConn();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // For a non-blocking socket EINPROGRESS counts as success: the handshake goes on by itself,
  // which fills a listener's queue without an accept.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && !(nonBlocking && errno == EINPROGRESS)) {
    ::close(fd);
    return LoopbackConn();
  }
  return LoopbackConn(fd);
}

LoopbackListener::LoopbackListener(Options opts, Script script) : script_(std::move(script)) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    error_ = std::strerror(errno);
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(opts.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // getsockname gives the port actually bound, which differs from opts.port when that is 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, opts.backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    error_ = std::strerror(errno);
    ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(a.sin_port);
  // The accept thread starts last, after fd_ is set, since acceptLoop reads it.
  if (opts.accept) acceptThread_ = std::jthread([this] { acceptLoop(); });
}

void LoopbackListener::acceptLoop() {
  for (;;) {
    // Blocks until a client arrives or the destructor's shutdown makes accept fail.
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) {
      // Retried: a signal, or a client that left before it was accepted.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    // The destructor sets closing_ and takes conns_ under this same lock, so no thread is added
    // once it has collected them.
    std::lock_guard lock(mu_);
    if (closing_) {
      ::close(c);
      return;
    }
    // times_ only grows, so Accepted still counts connections whose scripts have ended.
    times_.push_back(std::chrono::steady_clock::now());
    live_.push_back(c);
    // Each connection runs on its own jthread; c leaves live_ and is closed under one lock, so the
    // destructor's shutdown never reaches a descriptor number already reused.
    conns_.emplace_back([this, c] {
      LoopbackConn conn(c);
      if (script_) script_(conn);
      std::lock_guard l(mu_);
      std::erase(live_, c);
      conn.Close();
    });
  }
}

LoopbackListener::~LoopbackListener() {
  // Order: mark closing and wake blocked scripts, stop accepting, then join connection threads
  // outside the lock, since each takes mu_ before it ends.
  std::vector<std::jthread> conns;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // A script blocked on its connection's read returns.
    for (int c : live_) ::shutdown(c, SHUT_RDWR);
  }
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  // With the accept thread joined, conns_ gets no more entries.
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  conns.clear();  // joins
  // The listening descriptor closes only after accept has returned for good.
  if (fd_ >= 0) ::close(fd_);
}

size_t LoopbackListener::Accepted() const {
  std::lock_guard lock(mu_);
  return times_.size();
}

std::vector<std::chrono::steady_clock::time_point> LoopbackListener::AcceptTimes() const {
  std::lock_guard lock(mu_);
  return times_;
}

// ---- the program under test ----

Program::Program() : dataDir_(home_ / "Korvalis") {}

bool Program::WriteSettings(std::string_view appJSON) {
  std::error_code ec;
  fs::create_directories(dataDir_ + "/config", ec);
  if (ec) return false;
  std::string path = dataDir_ + "/config/app.json";
  // fchmod repeats the mode because open applies it only to a new file, and through the umask; an
  // existing file is made owner-only too.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  // Loops over partial writes; EINTR retries, while a failed or zero-byte write ends with false.
  for (size_t off = 0; ok && off < appJSON.size();) {
    ssize_t n = ::write(fd, appJSON.data() + off, appJSON.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    off += ok ? static_cast<size_t>(n) : 0;
  }
  // close runs even after a failed write.
  return ::close(fd) == 0 && ok;
}

std::map<std::string, std::string> Program::Env(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", home_.Path()},
                                            {"XDG_RUNTIME_DIR", home_.Path()},
                                            {"QELM_WINDOW", "browser"},
                                            {"QELM_LOG_STDERR", "1"}};
  // Defaults first, then extra replaces entries of the same name; e.g. {QELM_WINDOW: x} replaces
  // browser.
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

bool Program::Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  // The binary comes from BinaryDir, so QELM_BINARY_DIR can point at another build.
  std::vector<std::string> argv{BinaryDir() + "/qelm"};
  argv.insert(argv.end(), args.begin(), args.end());
  return proc_.Start(argv, Env(env));
}

namespace {
// Group 1 is the whole address, 2 the port, 3 the /app/<key>/ path that Call posts under.
const std::regex kWindowAddress(R"(QELM: (http://127\.0\.0\.1:(\d+)(/app/[A-Za-z0-9_-]+/)))");
}  // namespace

std::string Program::WaitForAddress(std::chrono::milliseconds limit) {
  std::smatch m;
  std::string out;
  // Each poll re-reads the log into out, which m's positions point into; out outlives m, so the
  // last match stays valid.
  Eventually([&] { return std::regex_search(out = Output(), m, kWindowAddress); }, limit, std::chrono::milliseconds(20));
  // m is empty when no search matched within limit.
  return m.empty() ? "" : m[1].str();
}

int Program::Stop(std::chrono::milliseconds limit) {
  // Already exited: Wait gives the cached status at once.
  if (!proc_.Running()) return proc_.Wait(limit);
  ::kill(proc_.Pid(), SIGTERM);
  return proc_.Wait(limit);
}

json Program::Call(std::string_view name, const json& args, std::chrono::milliseconds limit) {
  std::smatch m;
  std::string out = Output();
  // The address is read from the log on each call, so Call works only once the program has printed
  // it.
  if (!std::regex_search(out, m, kWindowAddress)) return nullptr;
  auto conn = ConnectLoopback(std::stoi(m[2].str()));
  if (!conn.Ok()) return nullptr;
  std::string body = json{{"name", name}, {"args", args}}.dump();
  // Connection: close makes the server end the connection after its answer, which is where ReadAll
  // stops.
  if (!conn.Write("POST " + m[3].str() + "call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
    return nullptr;
  std::string answer = conn.ReadAll(limit);
  size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return nullptr;
  std::string head = answer.substr(0, end);
  std::string rest = answer.substr(end + 4);
  // Only the head is lower-cased; the "\r\n" before the name keeps the search to header lines, not
  // the status line.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    std::string joined;
    // Each chunk is a hex size line, the data and a CRLF; e.g. "5\r\nhello\r\n0\r\n\r\n" gives
    // "hello". Size 0 ends the body.
    for (size_t at = 0;;) {
      size_t eol = rest.find("\r\n", at);
      if (eol == std::string::npos) return nullptr;
      size_t n = std::strtoul(rest.c_str() + at, nullptr, 16);
      if (n == 0) break;
      // A chunk cut short means the whole answer did not come within limit.
      if (eol + 2 + n > rest.size()) return nullptr;
      joined += rest.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
    rest = std::move(joined);
  }
  auto parsed = ParseJSON(rest);
  // A body that does not parse gives null, like the other failures.
  return parsed ? *parsed : json(nullptr);
}

}  // namespace qelm::testing
