#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace qelm::fuzz {

// The tail after the last separator is always pushed, so empty input gives one empty record and
// "a\n----\n" gives "a" and "". The views point into data and live only as long as it.
std::vector<std::string_view> Records(std::string_view data) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = data.find(kRecordSeparator);
    if (at == std::string_view::npos) {
      out.push_back(data);
      return out;
    }
    out.push_back(data.substr(0, at));
    data.remove_prefix(at + kRecordSeparator.size());
  }
}

void Check(bool cond, std::string_view what) {
  if (cond) return;
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  // Aborting makes the fuzzer treat the input as a crash and keep it.
  std::abort();
}

namespace {

// The defaults are what a record without a status line becomes: a 200 with the record as its body.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string peerBase;

// An absolute or scheme-relative address with its origin replaced by the
// peer's own; relative ones are kept.
std::string onThisPeer(std::string_view v) {
  size_t at = v.find("//");
  if (at == std::string_view::npos) return std::string(v);
  size_t path = v.find('/', at + 2);
  return peerBase + std::string(path == std::string_view::npos ? "/" : v.substr(path));
}

Answer parseAnswer(std::string_view r) {
  Answer a;
  // For example, "301\nLocation: /x\n\nbody" gets a status and headers; "12\nabc" or a record
  // under four bytes is all body.
  if (r.size() < 4 || !isDigit(r[0]) || !isDigit(r[1]) || !isDigit(r[2]) || r[3] != '\n') {
    a.body = std::string(r);
    return a;
  }
  a.status = (r[0] - '0') * 100 + (r[1] - '0') * 10 + (r[2] - '0');
  // Below 200 an answer is interim and the client waits for the real one.
  if (a.status < 200) a.status = 200 + a.status % 100;
  r.remove_prefix(4);
  while (!r.empty()) {
    size_t nl = r.find('\n');
    std::string_view line = r.substr(0, nl);
    r = nl == std::string_view::npos ? std::string_view() : r.substr(nl + 1);
    // An empty line ends the headers; whatever follows is the body.
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name(line.substr(0, colon));
    std::string value(line.substr(colon + 1));
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    bool clean = true;
    // A CR or NUL in a header could break the response's framing, so such a header is dropped.
    for (char c : name + value) clean = clean && c != '\r' && c != '\0';
    // The framing stays the peer's own: the body is what the reader gets.
    std::string l = lower(name);
    if (!clean || l == "content-length" || l == "transfer-encoding" || l == "connection") continue;
    // A redirect never leads off this peer: the fuzzer writes addresses.
    if (l == "location") value = onThisPeer(value);
    a.headers.emplace_back(std::move(name), std::move(value));
  }
  a.body = std::string(r);
  return a;
}

// The fuzzer's watchdog is a signal that may land on a peer's thread: an
// interrupted call is tried again, not taken for the other side leaving.
ssize_t recvSome(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    // A return of 0 is the other side closing and goes back to the caller.
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL makes writing to a closed socket fail with an error instead of raising SIGPIPE
    // and ending the process.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

struct ScriptedHTTP::State {
  std::mutex mu;
  std::deque<Answer> answers;
  std::vector<std::string> served;
  std::vector<std::thread> threads;  // live as long as the process
  int listener = -1;
};

ScriptedHTTP& ScriptedHTTP::Get() {
  // Never destroyed: its threads serve until the process ends.
  static ScriptedHTTP* peer = new ScriptedHTTP();
  return *peer;
}

ScriptedHTTP::ScriptedHTTP() : state_(new State) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  Check(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 64) == 0,
        "scripted http: listen on 127.0.0.1");
  // The port was 0, so the one the system picked is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  base_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  peerBase = base_;
  state_->listener = fd;
  // The accept thread takes this same mutex before it adds a connection thread, so the vector
  // never changes from two threads at once.
  std::lock_guard lock(state_->mu);
  state_->threads.emplace_back([this] {
    for (;;) {
      int c = ::accept(state_->listener, nullptr, nullptr);
      if (c < 0) continue;
      // Each answer goes out in a single write, and TCP_NODELAY sends it without waiting.
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(state_->mu);
      state_->threads.emplace_back([this, c] { serve(c); });
    }
  });
}

void ScriptedHTTP::Script(const std::vector<std::string_view>& records) {
  std::lock_guard lock(state_->mu);
  state_->answers.clear();
  state_->served.clear();
  for (std::string_view r : records) state_->answers.push_back(parseAnswer(r));
}

std::vector<std::string> ScriptedHTTP::Served() {
  std::lock_guard lock(state_->mu);
  return state_->served;
}

void ScriptedHTTP::serve(int fd) {
  std::string in;
  char buf[16384];
  for (;;) {
    size_t end;
    // Bytes past the blank line stay in `in` as the body or the next pipelined request.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recvSome(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    size_t bodyLen = 0;
    std::string lhead = lower(head);
    // The search starts at a CRLF, so a match is always a header and never the request line. The
    // 17 skips "\r\ncontent-length:", and strtoull skips the spaces after it: "\r\ncontent-length:
    // 5" gives 5.
    if (size_t at = lhead.find("\r\ncontent-length:"); at != std::string::npos) {
      bodyLen = std::strtoull(lhead.c_str() + at + 17, nullptr, 10);
    }
    while (in.size() < bodyLen) {
      ssize_t n = recvSome(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    // The request body is read and thrown away; only the request line is kept.
    in.erase(0, bodyLen);
    Answer a;
    {
      std::lock_guard lock(state_->mu);
      // For example, "GET /media/a.png HTTP/1.1" is kept as "GET /media/a.png".
      std::string line = head.substr(0, head.find("\r\n"));
      if (size_t v = line.rfind(" HTTP/"); v != std::string::npos) line.erase(v);
      state_->served.push_back(std::move(line));
      if (state_->answers.empty()) {
        a.status = 404;
      } else {
        a = std::move(state_->answers.front());
        state_->answers.pop_front();
      }
    }
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " Scripted\r\n";
    for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
    // The length always comes from the body, which is why parseAnswer drops any framing headers a
    // record gives.
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n";
    out += a.body;
    if (!writeAll(fd, out)) {
      ::close(fd);
      return;
    }
  }
}

}  // namespace qelm::fuzz
