// Sets up the log in argv[1], then fails as argv[2] says.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "applog/crash.h"
#include "applog/log.h"
#include "core/task_group.h"
#include "net/websocket.h"
#include "server/server.h"

namespace {

// Runs until the stack is gone: no tail call, no frame the compiler can drop.
int Deeper(int n) {
  volatile char frame[512];
  frame[0] = static_cast<char>(n);
  if (n < 0) return 0;
  return Deeper(n + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto close = qelm::applog::Setup(argv[1], "9.9.9");
  if (!close) return 3;
  qelm::applog::Info("before the fault");
  std::string how = argv[2];
  if (how == "throw") throw std::runtime_error("сломалось при запуске");
  if (how == "thread-throw") {
    std::thread([] { throw std::logic_error("worker failed"); }).join();
  }
  if (how == "abort") std::abort();
  if (how == "segv") std::raise(SIGSEGV);
  if (how == "task-overflow") {
    // Background work of the task group runs out of stack.
    qelm::core::TaskGroup group;
    group.Spawn([](const qelm::Context&) { std::printf("%d\n", Deeper(0)); });
    group.Wait();
  }
  if (how == "thread-overflow") {
    // A thread of the program's own runs out of stack.
    qelm::core::StartThread([] { std::printf("%d\n", Deeper(0)); }).join();
  }
  if (how == "stop-thread-overflow") {
    // The same for a thread that watches its stop token (the loops).
    qelm::core::StartThread([](std::stop_token) { std::printf("%d\n", Deeper(0)); }).join();
  }
  if (how == "websocket-overflow") {
    // A WebSocket client's I/O thread runs out of stack in its ping handler:
    // a peer on loopback accepts and pings.
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    const int port = acceptor.local_endpoint().port();
    std::thread peer([&] {
      beast::websocket::stream<asio::ip::tcp::socket> ws(acceptor.accept());
      ws.accept();
      ws.ping({});
      beast::flat_buffer buf;
      beast::error_code ec;
      ws.read(buf, ec);
    });
    peer.detach();
    auto ws = qelm::net::WebSocket::Dial(qelm::Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/");
    if (!ws) return 7;
    (*ws)->SetPingHandler([](std::string_view) { std::printf("%d\n", Deeper(0)); });
    (void)(*ws)->Read(qelm::Context::Background().WithTimeout(std::chrono::seconds(10)));
    return 8;
  }
  if (how == "server-overflow") {
    // A request handler of the overlay server runs out of stack.
    using namespace qelm::server;
    Server srv(0, "");
    srv.Mount("/deep", [](Request&, ResponseWriter& w) { w.Write(std::to_string(Deeper(0))); });
    srv.Start();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(srv.Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 5;
    std::string req = "GET /deep HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[64];
    (void)!::read(fd, buf, sizeof buf);
    return 6;
  }
  if (how == "exit") {
    (*close)();
    return 0;
  }
  return 4;
}
