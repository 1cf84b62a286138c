#pragma once
// The one HTTP client of the program (libcurl underneath). Every request
// has a time-out and an answer cap; an answer larger than the cap, a body
// cut short by the peer, a time-out or a cancellation is an error, never a
// response. Redirects are not followed unless asked. Proxies come from
// ProxyConfig; TLS trusts the system store or the file in SSL_CERT_FILE.
//
//   net::HTTPClient client;
//   net::HTTPRequest req{.method = "POST", .url = url, .body = text};
//   req.SetHeader("Content-Type", "application/json");
//   auto resp = client.Do(ctx, req);
//   if (!resp) return FailWrap("send thing", resp.error());
//   if (resp->statusCode != 200) ...
//
// A client is immutable after construction and safe to share between
// threads; its copies share one pool of connections. Keep one client per
// service rather than one per request.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/proxy.h"

namespace qelm::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Error kinds of this package (test with err.Is(kind)).
namespace kind {
inline constexpr std::string_view kTimeout = "net.timeout";      // time-out or read deadline
inline constexpr std::string_view kTooLarge = "net.too_large";   // answer or message over the cap
inline constexpr std::string_view kTransport = "net.transport";  // connect, TLS, reset, cut short
inline constexpr std::string_view kClosed = "net.closed";        // WebSocket closed by the peer
inline constexpr std::string_view kNoHost = "net.no_host";      // the host name does not resolve
}  // namespace kind

inline constexpr std::size_t kDefaultMaxBody = 1 << 20;
inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};

// The first value of a header (case-insensitive name), or "".
std::string HeaderValue(const Headers& headers, std::string_view name);

// One part of a multipart/form-data body: a text field, or a file when
// fileName is set.
struct FormPart {
  std::string name;
  std::string value;  // the text, or the file's bytes
  std::string fileName;
  std::string contentType;  // of a file part; empty: application/octet-stream
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when non-empty, or always for POST/PUT/PATCH
  // When non-empty, the body is this multipart form (with a boundary of
  // curl's choosing in the Content-Type) and body is not sent.
  std::vector<FormPart> form;
  // The whole exchange (connect, send, answer) must end within this.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // Answers longer than this fail with kind::kTooLarge.
  std::size_t maxBody = kDefaultMaxBody;
  bool followRedirects = false;  // at most 10, http and https only
  // Reads at most maxBody bytes of the answer and then ends the transfer,
  // returning the response with what was read (a probe of a file's first
  // bytes), instead of failing on a longer answer.
  bool truncateBody = false;
  // When non-zero, an answer outside 200..299 has at most this many bytes
  // of its body read and comes back cut there, so a caller that only needs
  // its status never pulls a large error page (maxBody still caps the rest).
  std::size_t maxErrorBody = 0;
  // When set, the answer body goes here chunk by chunk (for downloads)
  // instead of into HTTPResponse::body; maxBody still applies. A failure
  // returned by the sink ends the request with that failure.
  std::function<Status(std::string_view chunk)> bodySink;

  void SetHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

struct HTTPResponse {
  int statusCode = 0;
  std::string status;  // "401 Unauthorized": code and reason phrase
  Headers headers;     // of the final answer
  std::string body;
  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

struct HTTPClientOptions {
  // nullopt: ProxyConfig::Process(). A default ProxyConfig{} means direct.
  std::optional<ProxyConfig> proxy;
  // Extra CA file to trust (PEM); empty: the system store or SSL_CERT_FILE.
  std::string caFile;
  std::string userAgent = "QELM";
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions options = {});

  // Sends the request. Fails on transport errors ("connect ...", TLS),
  // time-out (kind::kTimeout), cancellation (the context's error), an answer
  // over the cap (kind::kTooLarge) and an answer cut short. Any status code
  // is a response, not an error.
  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req) const;

  // The process-wide client with default options.
  static const HTTPClient& Default();

 private:
  struct Pool;
  HTTPClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

// "404 Not Found" for a status code with a known reason phrase, else "404".
std::string StatusText(int code);

// application/x-www-form-urlencoded / query encoding of pairs in the order
// given (a space becomes "+").
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs);
std::string QueryEscape(std::string_view s);

}  // namespace qelm::net
