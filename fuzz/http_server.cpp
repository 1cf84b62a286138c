// Raw bytes on a connection to the program's loopback server: the HTTP
// parser, the target's decoding, the routes, and the media folder's file
// answers (ranges, conditions) of a real folder. The input is sent as it
// is, the sending side is shut, and the answer read to its end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server/server.h"
#include "support.h"

namespace {

using namespace qelm;

int port() {
  static server::Server* s = [] {
    char tmpl[] = "/tmp/qelm-fuzz-media-XXXXXX";
    fuzz::Check(mkdtemp(tmpl) != nullptr, "make the media folder");
    std::filesystem::path dir(tmpl);
    std::ofstream(dir / "a.txt") << "hello, world";
    std::ofstream(dir / "empty.png");
    std::filesystem::create_directory(dir / "sub");
    std::ofstream(dir / "sub" / "clip.webm") << "\x1a\x45\xdf\xa3 webm";
    // Never destroyed: the server's threads serve until the process ends.
    auto* srv = new server::Server(0, dir.string());
    srv->Start();
    return srv;
  }();
  return s->Port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int p = port();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  fuzz::Check(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(p));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // An interrupted connect goes on by itself: wait for its outcome.
    fuzz::Check(errno == EINTR, "connect to the server");
    pollfd w{fd, POLLOUT, 0};
    while (::poll(&w, 1, -1) < 0) fuzz::Check(errno == EINTR, "connect to the server");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    fuzz::Check(err == 0, "connect to the server");
  }
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // A connection the server still holds this long after the client is done
  // is a finding (generous: a sanitizer build on a busy machine answers
  // slowly). The time is kept here, not by a receive time-out: the
  // fuzzer's own watchdog signal interrupts a waiting receive, and such an
  // interruption says nothing about the server.
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + fuzz::Patience(std::chrono::seconds(20));
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // A server that holds the connection open after the client is done
    // would leave every closed tab's socket behind.
    fuzz::Check(left > 0, "the server kept a finished connection open");
    pollfd pfd{fd, POLLIN, 0};
    if (int r = ::poll(&pfd, 1, static_cast<int>(left)); r <= 0) {
      fuzz::Check(r == 0 || errno == EINTR, "wait for the answer");
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0 || errno == EINTR || errno == EAGAIN) continue;
    fuzz::Check(errno == ECONNRESET, "receive the answer");
    break;
  }
  ::close(fd);
  return 0;
}
