#pragma once
// WebSocket client connections (ws:// and wss://). Each connection runs its
// own I/O thread; the calls below block the caller. One thread may read
// while others write: writes (text, binary, ping, close) are serialised.
//
//   net::WebSocketOptions opt;            // 10 s handshake, 1 MiB messages
//   auto ws = net::WebSocket::Dial(ctx, "wss://host/path", opt);
//   if (!ws) return FailWrap("connect", ws.error());
//   (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
//   auto msg = (*ws)->Read(ctx);          // text or binary, ping/pong handled
//   (*ws)->WriteText(R"({"op":1})");
//   (*ws)->Close(1000, "bye");
//
// A message over maxMessage fails the read with kind::kTooLarge (the
// connection is closed with code 1009). When the peer closes, Read fails
// with kind::kClosed and CloseCode()/CloseReason() tell its code.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "net/http.h"
#include "net/proxy.h"

namespace qelm::net {

struct WebSocketOptions {
  // Covers TCP connect, proxy tunnel, TLS and the upgrade.
  std::chrono::milliseconds handshakeTimeout{10000};
  // Largest message accepted; 0 means no limit (avoid for outside peers).
  std::size_t maxMessage = kDefaultMaxBody;
  // When true and a proxy variable applies to the URL, connect through an
  // HTTP CONNECT tunnel. Off by default.
  bool useProxy = false;
  std::optional<ProxyConfig> proxy;  // nullopt: ProxyConfig::Process()
  Headers headers;                   // extra headers of the upgrade request
  std::string caFile;                // extra CA (PEM) besides the system store
  std::string userAgent = "QELM";
};

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

class WebSocket {
 public:
  // Opens the connection; wss sets SNI and verifies the peer's name.
  static Result<std::unique_ptr<WebSocket>> Dial(const Context& ctx, const std::string& url,
                                                 const WebSocketOptions& options = {});
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next data message. Fails when ctx ends (its error), when the read
  // deadline passes (kind::kTimeout), when the peer closes (kind::kClosed),
  // on a message over the cap (kind::kTooLarge) or on a broken connection.
  // After a failure the connection is unusable.
  Result<WebSocketMessage> Read(const Context& ctx = {});
  // A point after which a pending or later Read fails; time_point{} clears it.
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline);

  Status WriteText(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  Status WriteBinary(std::string_view data, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a ping; pongs are reported to the pong handler.
  Status Ping(std::string_view payload = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Called on the I/O thread for every pong received; keep it short.
  void SetPongHandler(std::function<void(std::string_view payload)> fn);
  // Called on the I/O thread for every ping received, before the connection
  // answers it with its pong; keep it short.
  void SetPingHandler(std::function<void(std::string_view payload)> fn);

  // Sends a close frame with the code and waits briefly for the peer's
  // answer, then drops the connection. Safe to call more than once and
  // while another thread reads.
  Status Close(int code = 1000, std::string_view reason = {});

  // The code and reason of the peer's close frame, once one arrived.
  std::optional<int> CloseCode() const;
  std::string CloseReason() const;

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelm::net
