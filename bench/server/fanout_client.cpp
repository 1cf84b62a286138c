// The fan-out load generator: starts a server (ours or the reference) that
// takes "broadcast <event> <json>" lines on standard input and prints
// "listening <port>", connects N overlay WebSocket clients spread over a few
// receiving threads, feeds events at a fixed rate (open loop: the schedule
// does not wait for deliveries) and prints one JSON line:
//   server CPU-seconds per million delivered frames (from /proc/<pid>/stat
//   of the server alone), feed → frame latency at p50 and p99, the share of
//   expected frames delivered, and the generator's own CPU (all threads in
//   cores, and its busiest thread as a share of one core) so a saturated
//   generator shows.
//   qelm_bench_fanout --clients N --rate R --seconds S [--threads T] -- cmd...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Starts a server command as a child on two pipes and drives it as a WebSocket fan-out load test.
// main parses the options, starts the Server and reads the port from its "listening" line. It then
// connects and handshakes every client and asks "clients" until the server counts them all.
// Connections are dealt round-robin to Receiver threads. The feeder writes "broadcast" lines on a
// fixed schedule, stamping each seq's send time in the shared sentAt array. Receivers parse
// frames, look that stamp up and record latency for every seq past the warm-up. CPU is sampled at
// the warm-up's end and after deliveries settle.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fanout: %s\n", what.c_str());
  std::exit(1);
}

// The value is monotonic nanoseconds shared by all threads; only differences between readings mean
// anything.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// utime + stime of a process or thread, in seconds.
double cpuOf(const std::string& statPath) {
  std::ifstream f(statPath);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields after the name: state is the 3rd of the line; utime and stime
  // are the 14th and 15th.
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User plus system time of the whole process: the feeder, the receivers and the server's pipe
// reader.
double selfCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Loops over short writes and retries on EINTR. Returns false on any error or on a write of zero
// bytes.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Owns the child process and both pipe ends. Its reader thread fills lines under mu, and await
// takes answers from it.
struct Server {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;  // "listening" and "clients" answers
  std::thread reader;

  // The child maps the pipes onto its standard input and output and closes the ends it doesn't
  // use. If exec fails, the child prints the error and exits with 127. The parent closes the
  // child's ends, so its reads see end of file once the child exits.
  void start(const std::vector<std::string>& cmd) {
    int pin[2], pout[2];
    if (::pipe(pin) != 0 || ::pipe(pout) != 0) die("pipe");
    pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      ::dup2(pin[0], 0);
      ::dup2(pout[1], 1);
      ::close(pin[1]);
      ::close(pout[0]);
      std::vector<char*> argv;
      for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      std::fprintf(stderr, "fanout: cannot run %s: %s\n", argv[0], std::strerror(errno));
      ::_exit(127);
    }
    ::close(pin[0]);
    ::close(pout[1]);
    in = pin[1];
    out = pout[0];
    // The server answers every command; its output is read all the time so
    // it never blocks on a full pipe.
    reader = std::thread([this] {
      std::string buf;
      char chunk[4096];
      for (;;) {
        ssize_t n = ::read(out, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          std::string l = buf.substr(0, nl);
          buf.erase(0, nl + 1);
          if (l.starts_with("listening ") || l.starts_with("clients ")) {
            std::lock_guard lock(mu);
            lines.push_back(l);
            cv.notify_all();
          }
        }
      }
      std::lock_guard lock(mu);
      lines.push_back("eof");
      cv.notify_all();
    });
  }

  // The next line starting with prefix, within the wait.
  std::string await(const std::string& prefix, std::chrono::seconds wait) {
    std::unique_lock lock(mu);
    std::string got;
    bool ok = cv.wait_for(lock, wait, [&] {
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "eof") die("the server ended early");
        if (lines[i].starts_with(prefix)) {
          got = lines[i];
          lines.erase(lines.begin(), lines.begin() + static_cast<long>(i) + 1);
          return true;
        }
      }
      return false;
    });
    if (!ok) die("no \"" + prefix + "\" line from the server");
    return got;
  }

  void send(const std::string& s) {
    if (!writeAll(in, s.data(), s.size())) die("the server's input closed");
  }

  // Sends "quit" and closes the child's input, then polls 300 times at 10 ms for about 3 s before
  // falling back to SIGKILL. The reader is joined only after the child is gone, since its read
  // returns 0 then.
  void stop() {
    (void)writeAll(in, "quit\n", 5);
    ::close(in);
    for (int i = 0; i < 300; ++i) {
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    reader.join();
    ::close(out);
  }
};

// buf holds received bytes and off marks where the unparsed ones begin.
struct Conn {
  int fd = -1;
  std::string buf;
  size_t off = 0;
};

// Connects to the loopback address. TCP_NODELAY sends the small pong frames at once instead of
// holding them back.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The opening handshake, blocking; what follows the answer's header stays
// in the connection's buffer.
void handshake(Conn& c, int port) {
  std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (!writeAll(c.fd, req.data(), req.size())) die("handshake write");
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(c.fd, chunk, sizeof chunk);
    if (n <= 0) die("handshake read");
    c.buf.append(chunk, static_cast<size_t>(n));
    auto end = c.buf.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (!c.buf.starts_with("HTTP/1.1 101")) die("handshake refused: " + c.buf.substr(0, c.buf.find('\r')));
    c.buf.erase(0, end + 4);
    return;
  }
}

// Each Receiver has one thread. latMs is written only by that thread and read after the join.
// frames is atomic so main can poll progress, and tid is published for /proc sampling.
struct Receiver {
  std::vector<Conn*> conns;
  std::vector<float> latMs;  // measured events only
  std::atomic<long> frames{0};  // measured events only (one writer)
  std::atomic<pid_t> tid{0};
  std::thread thread;
};

// gSentAt points at main's sentAt array and gWarm at the first measured seq. Both are set before
// any receiver thread starts.
std::vector<std::atomic<int64_t>>* gSentAt;
long gWarm = 0;
std::atomic<bool> gStop{false};

// Handles the whole frames in c.buf; a partial one stays.
void frames(Conn& c, Receiver& r) {
  for (;;) {
    size_t avail = c.buf.size() - c.off;
    const auto* p = reinterpret_cast<const unsigned char*>(c.buf.data() + c.off);
    if (avail < 2) break;
    int op = p[0] & 0x0f;
    uint64_t len = p[1] & 0x7f;
    size_t head = 2;
    if (len == 126) {
      if (avail < 4) break;
      len = (uint64_t(p[2]) << 8) | p[3];
      head = 4;
    } else if (len == 127) {
      if (avail < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      head = 10;
    }
    if (avail < head + len) break;
    std::string_view payload(c.buf.data() + c.off + head, len);
    // Text and continuation frames are searched for "seq":. Sequence numbers below the warm-up
    // boundary or outside sentAt are ignored.
    if (op == 1 || op == 0) {
      auto at = payload.find("\"seq\":");
      if (at != std::string_view::npos) {
        long seq = std::strtol(payload.data() + at + 6, nullptr, 10);
        if (seq >= gWarm && seq < static_cast<long>(gSentAt->size())) {
          int64_t sent = (*gSentAt)[static_cast<size_t>(seq)].load(std::memory_order_acquire);
          r.latMs.push_back(static_cast<float>(nowNs() - sent) / 1e6f);
          // A plain load and store is enough because only this thread writes the counter.
          r.frames.store(r.frames.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
      }
    } else if (op == 9) {
      // A pong with the ping's payload, masked with a zero key.
      std::string pong;
      pong += static_cast<char>(0x8a);
      pong += static_cast<char>(0x80 | (len & 0x7f));
      pong.append(4, '\0');
      pong.append(payload);
      (void)::send(c.fd, pong.data(), pong.size(), MSG_NOSIGNAL);
    }
    c.off += head + len;
  }
  // A fully consumed buffer is cleared. A partial tail is moved to the front only once off passes
  // 64 KiB, so erase doesn't run after every frame.
  if (c.off > 0 && c.off == c.buf.size()) {
    c.buf.clear();
    c.off = 0;
  } else if (c.off > 64 * 1024) {
    c.buf.erase(0, c.off);
    c.off = 0;
  }
}

// Each connection is registered with epoll, and bytes left over from the handshake are parsed
// first. The 50 ms wait lets the thread notice gStop. A connection that closes or fails is taken
// out of epoll.
void receive(Receiver& r) {
  r.tid = static_cast<pid_t>(::syscall(SYS_gettid));
  int ep = ::epoll_create1(0);
  for (auto* c : r.conns) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    frames(*c, r);
  }
  epoll_event evs[64];
  char chunk[64 * 1024];
  while (!gStop.load(std::memory_order_relaxed)) {
    int n = ::epoll_wait(ep, evs, 64, 50);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Conn*>(evs[i].data.ptr);
      ssize_t got = ::recv(c->fd, chunk, sizeof chunk, 0);
      if (got <= 0) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        continue;
      }
      c->buf.append(chunk, static_cast<size_t>(got));
      frames(*c, r);
    }
  }
  ::close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  long clients = 50, rate = 1000, threads = 0;
  double seconds = 5, warmSeconds = 1;
  std::vector<std::string> cmd;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) cmd.push_back(argv[i]);
      break;
    }
    if (i + 1 >= argc) die("missing value for " + a);
    if (a == "--clients") clients = std::atol(argv[++i]);
    else if (a == "--rate") rate = std::atol(argv[++i]);
    else if (a == "--seconds") seconds = std::atof(argv[++i]);
    else if (a == "--warmup") warmSeconds = std::atof(argv[++i]);
    else if (a == "--threads") threads = std::atol(argv[++i]);
    else die("unknown option " + a);
  }
  if (cmd.empty() || clients < 1 || rate < 1 || seconds <= 0) die("usage: --clients N --rate R --seconds S -- cmd...");
  // By default there is one receiver thread per 25 clients, clamped to between 2 and 6: 50 clients
  // give 2 threads, 200 give 6.
  if (threads < 1) threads = std::clamp<long>(clients / 25, 2, 6);
  ::signal(SIGPIPE, SIG_IGN);

  Server srv;
  srv.start(cmd);
  // substr(10) skips "listening " and leaves the port number.
  int port = std::atoi(srv.await("listening ", std::chrono::seconds(20)).substr(10).c_str());

  std::vector<Conn> conns(static_cast<size_t>(clients));
  for (auto& c : conns) {
    c.fd = connectTo(port);
    handshake(c, port);
  }
  // Polls about a hundred times, 20 ms apart, until the server reports at least as many clients as
  // were connected.
  for (int tries = 0;; ++tries) {
    srv.send("clients\n");
    auto l = srv.await("clients ", std::chrono::seconds(5));
    // The offset of 8 skips "clients ".
    if (std::atol(l.c_str() + 8) >= clients) break;
    if (tries > 100) die("the server has not seen every client");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Warm-up events come before the measured ones. The defaults of 1 s and 5 s at 1,000 events/s
  // give 1,000 warm-up events and 6,000 in total.
  const long warm = static_cast<long>(warmSeconds * static_cast<double>(rate));
  const long total = warm + static_cast<long>(seconds * static_cast<double>(rate));
  std::vector<std::atomic<int64_t>> sentAt(static_cast<size_t>(total));
  gSentAt = &sentAt;
  gWarm = warm;

  std::vector<Receiver> recv(static_cast<size_t>(threads));
  for (size_t i = 0; i < conns.size(); ++i) recv[i % recv.size()].conns.push_back(&conns[i]);
  for (auto& r : recv) {
    // Room is reserved for each thread's share of the measured frames, so the receive path doesn't
    // reallocate under load.
    r.latMs.reserve(static_cast<size_t>((total - warm) * clients / threads + 1024));
    r.thread = std::thread([&r] { receive(r); });
  }
  // Every thread's tid must be known before its /proc file is read at the warm-up boundary.
  for (auto& r : recv)
    while (r.tid == 0) std::this_thread::yield();

  const std::string statPath = "/proc/" + std::to_string(srv.pid) + "/stat";
  double srvCpu0 = 0, selfCpu0 = 0;
  std::vector<double> thrCpu0(recv.size());
  int64_t measured0 = 0;
  const int64_t t0 = nowNs();
  const double gap = 1e9 / static_cast<double>(rate);
  std::string batch;
  for (long i = 0; i < total;) {
    // The CPU baselines and measured0 are taken just before the first measured event is sent.
    if (i == warm) {
      srvCpu0 = cpuOf(statPath);
      selfCpu0 = selfCpu();
      for (size_t k = 0; k < recv.size(); ++k)
        thrCpu0[k] = cpuOf("/proc/self/task/" + std::to_string(recv[k].tid.load()) + "/stat");
      measured0 = nowNs();
    }
    // Due times are computed from t0 and i, not from the previous send, so a late write doesn't
    // push back later events.
    int64_t due = t0 + static_cast<int64_t>(static_cast<double>(i) * gap);
    int64_t now = nowNs();
    if (due > now) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
      now = nowNs();
    }
    // Every event due by now goes in one write (the schedule, not the
    // deliveries, sets the pace); the warm-up ends a batch.
    batch.clear();
    // All events already due go into one batch. The batch is cut at the warm-up boundary so the
    // baselines fall between the last warm-up event and the first measured one.
    while (i < total && t0 + static_cast<int64_t>(static_cast<double>(i) * gap) <= now && (i != warm || batch.empty())) {
      // The send time is stored before the write. The release store pairs with the acquire load in
      // frames.
      sentAt[static_cast<size_t>(i)].store(nowNs(), std::memory_order_release);
      batch += "broadcast bench:tick {\"seq\":" + std::to_string(i) + ",\"text\":\"viewer message of a usual length\"}\n";
      ++i;
      if (i == warm) break;
    }
    srv.send(batch);
  }
  const int64_t fedAt = nowNs();
  // The expected count is measured events times clients: 5,000 × 50 = 250,000 with the defaults.
  const long expected = (total - warm) * clients;
  // Deliveries still under way finish, or a second passes without progress.
  long last = -1;
  int64_t lastChange = nowNs();
  // Every 20 ms the receivers' counts are summed. The wait stops at the expected total or after a
  // full second without a new frame.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long got = 0;
    for (auto& r : recv) got += r.frames.load(std::memory_order_relaxed);
    if (got >= expected) break;
    if (got != last) {
      last = got;
      lastChange = nowNs();
    } else if (nowNs() - lastChange > 1'000'000'000) {
      break;
    }
  }
  const int64_t measured1 = nowNs();
  const double srvCpu = cpuOf(statPath) - srvCpu0;
  const double wall = static_cast<double>(measured1 - measured0) / 1e9;
  double maxThread = 0;
  // maxThread is the CPU of the busiest receiver thread over the measured interval.
  for (size_t k = 0; k < recv.size(); ++k)
    maxThread = std::max(maxThread, cpuOf("/proc/self/task/" + std::to_string(recv[k].tid.load()) + "/stat") - thrCpu0[k]);
  const double genCpu = selfCpu() - selfCpu0;
  // The threads are stopped only after all CPU readings, so teardown is left out of the numbers.
  gStop = true;
  for (auto& r : recv) r.thread.join();
  srv.stop();
  for (auto& c : conns) ::close(c.fd);

  std::vector<float> all;
  long frames = 0;
  for (auto& r : recv) {
    all.insert(all.end(), r.latMs.begin(), r.latMs.end());
    frames += r.frames.load();
  }
  std::sort(all.begin(), all.end());
  // Nearest rank, floor(f·n) clamped to the last element: the p99 of 1,000 samples is index 990.
  // An empty list gives 0.
  auto q = [&](double f) {
    return all.empty() ? 0.0 : static_cast<double>(all[std::min(all.size() - 1, static_cast<size_t>(f * static_cast<double>(all.size())))]);
  };
  // The achieved rate is measured events over the time from the warm-up boundary to the last
  // write.
  const double feedSecs = static_cast<double>(fedAt - measured0) / 1e9;
  // cpuPerMFrames is server CPU seconds divided by delivered frames, times one million. genCores
  // and genMaxThread divide CPU seconds by wall time.
  std::printf(
      "{\"clients\":%ld,\"rate\":%ld,\"seconds\":%.2f,\"achievedRate\":%.0f,\"expectedFrames\":%ld,\"frames\":%ld,"
      "\"delivered\":%.4f,\"serverCpuS\":%.3f,\"cpuPerMFrames\":%.2f,\"p50ms\":%.3f,\"p99ms\":%.3f,"
      "\"genCores\":%.3f,\"genMaxThread\":%.3f}\n",
      clients, rate, wall, static_cast<double>(total - warm) / feedSecs, expected, frames,
      expected ? static_cast<double>(frames) / static_cast<double>(expected) : 0.0, srvCpu,
      frames ? srvCpu / static_cast<double>(frames) * 1e6 : 0.0, q(0.5), q(0.99), genCpu / wall, maxThread / wall);
  return 0;
}
