#pragma once
// The plain request/response face of the loopback server. Feature handlers
// see only these types; the network library stays inside the server.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/json_fwd.h"

namespace qelm::server {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  std::string Get(std::string_view name) const;  // first value, "" when absent
  bool Has(std::string_view name) const;
  void Set(std::string name, std::string value);  // replaces every value of name
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;    // "GET", "POST", ...
  std::string target;    // as sent: escaped path plus "?query"
  std::string path;      // the percent-decoded path
  std::string rawQuery;  // after "?", still escaped
  std::string host;      // the Host header
  std::string remoteAddr;
  Headers headers;
  std::string body;
  // Ends when the server shuts down; long-running handlers (streams) watch it.
  Context ctx;

  // First value of a query parameter (decoded), "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

// A response body written while the handler runs (server-sent events).
class Stream {
 public:
  virtual ~Stream() = default;
  // Sends data at once; false once the page has gone.
  virtual bool Write(std::string_view data) = 0;
};

// One upgraded WebSocket connection. Send and Close may be called from any
// thread. Messages go out in order, one writer per connection.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  struct Handlers {
    // Each text or binary message; runs on a network thread, so keep it short
    // and hand long work to a thread of your own.
    std::function<void(std::string message)> onMessage;
    // Once, when the connection has ended for any reason: why the server
    // ended it, or "" when the other side did (or the network failed).
    std::function<void(const std::string& reason)> onClose;
  };
  // Begins reading; call once, after the connection is registered wherever
  // the caller keeps it.
  virtual void Start(Handlers handlers) = 0;
  // Queues a text message; false when the connection has ended. A message
  // is never dropped while the connection lasts: a queue over its limits
  // (see WebSocketOptions) ends the connection instead.
  virtual bool Send(std::shared_ptr<const std::string> text) = 0;
  bool Send(std::string text) { return Send(std::make_shared<const std::string>(std::move(text))); }
  // Queues a message that makes an earlier one of the same kind moot (a
  // whole state, a count): such a one still waiting is dropped.
  virtual bool SendLatest(std::shared_ptr<const std::string> text, std::string_view kind) = 0;
  // Ends the connection with a close frame once queued messages are written.
  virtual void Close() = 0;
  // Drops the network connection at once.
  virtual void Abort() = 0;
  // Unique per connection ("0x...-<unix nanoseconds>").
  virtual const std::string& Key() const = 0;
};

struct WebSocketOptions {
  size_t readLimit = 1 << 20;       // larger messages close with 1009
  // Messages and bytes waiting for the writer (0: no limit); one more
  // ends the connection.
  size_t queueLimit = 0;
  size_t queueBytes = 0;
  std::chrono::milliseconds pingEvery{30000};
  std::chrono::milliseconds pongWait{60000};   // read deadline, moved on every pong
  std::chrono::milliseconds writeWait{10000};  // per message, ping and close
};

// What a handler answers with. By default the answer is buffered and sent
// when the handler returns; StartStream and UpgradeWebSocket take over the
// connection instead.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  Headers& Header() { return headers_; }
  void WriteHeader(int status) {
    if (!wroteHeader_) status_ = status, wroteHeader_ = true;
  }
  void Write(std::string_view data) {
    wroteHeader_ = true;
    body_.append(data);
  }
  // Sends `length` bytes of the file at `offset` as the body.
  void WriteFile(std::string path, uint64_t offset, uint64_t length) {
    wroteHeader_ = true;
    file_ = FileBody{std::move(path), offset, length};
  }

  // Sends the status and headers now and returns the body stream (chunked).
  virtual std::unique_ptr<Stream> StartStream() = 0;
  // Answers the upgrade handshake; null when it failed (the writer has then
  // answered the request). The caller must call Start on the result.
  virtual std::shared_ptr<WebSocket> UpgradeWebSocket(const WebSocketOptions& opts) = 0;

  int Status() const { return status_; }
  const std::string& Body() const { return body_; }

 protected:
  struct FileBody {
    std::string path;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  Headers headers_;
  int status_ = 200;
  bool wroteHeader_ = false;
  std::string body_;
  std::optional<FileBody> file_;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// The system's plain-text refusal: the message and a line feed.
void WriteError(ResponseWriter& w, int status, std::string_view message);
// The value as JSON with a final line feed, "application/json; charset=utf-8".
void WriteJSON(ResponseWriter& w, const json& value, int status = 200);
void Redirect(ResponseWriter& w, std::string_view location, int status);

inline constexpr std::string_view kMethodNotAllowed = "method not allowed";
// The body a route takes unless it asks for more when mounted: the overlay
// routes and the JSON operations need a few kilobytes at most.
inline constexpr size_t kDefaultBodyLimit = 64 * 1024;
inline constexpr std::string_view kNotFound = "404 page not found";

}  // namespace qelm::server
