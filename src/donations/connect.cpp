/*
 * Holds the pieces the live connectors share. These are a reconnect loop around one connection
 * attempt, line splitting plus Centrifugo frame building and reading, WebSocket dialling with the
 * address scrubbed from its errors, and a ping loop for a thread of its own. runConnections owns
 * the retry decisions and the status shown between attempts, while the attempt itself is the
 * caller's once function.
 */
#include "donations/connect.h"

#include "applog/log.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "donations/api.h"
#include "donations/donation.h"

namespace qelm::donations {

void runConnections(const Context& ctx, const RunEnv& env, std::string_view refused,
                    const std::function<Status(const Context&)>& once) {
  // One schedule lives for the runner's whole life, so waits grow over consecutive short attempts.
  core::Backoff schedule = env.reconnect();
  while (!ctx.Done()) {
    auto started = std::chrono::steady_clock::now();
    Status st = once(ctx);
    // A cancel during the attempt ends the loop without showing the attempt's error.
    if (ctx.Done()) return;
    // Only an auth refusal is final; every other failure, and a clean return, is retried.
    if (!st && st.error().Is(kAuthError)) {
      env.status(kStateError, refused);
      return;
    }
    // A success return means the connection ended on its own, shown as "соединение закрыто".
    env.status(kStateError, st ? "соединение закрыто" : st.error().Message());
    schedule.AttemptLasted(std::chrono::steady_clock::now() - started);
    if (!env.sleep(ctx, schedule.Next())) return;
    // Connecting is shown only after the wait, so the last error stays visible while waiting.
    env.status(kStateConnecting);
  }
}

void skippedEntry(std::string_view service, const Error& why) {
  applog::Warn("donation entry left out", {{"service", std::string(service)}, {"error", why.Message()}});
}

bool forEachLine(std::string_view message, const std::function<bool(std::string_view line)>& fn) {
  while (!message.empty()) {
    size_t nl = message.find('\n');
    std::string_view line = message.substr(0, nl);
    // When no newline is left, substr takes the rest as the last line and the message empties,
    // which ends the loop.
    message = nl == std::string_view::npos ? std::string_view() : message.substr(nl + 1);
    // Blank and whitespace-only lines are passed over, but fn receives the other lines untrimmed.
    if (TrimUnicodeSpace(line).empty()) continue;
    if (!fn(line)) return false;
  }
  return true;
}

namespace centrifugo {

std::string ConnectFrame(std::string_view token) {
  return EncodeJSON(json{{"id", 1}, {"params", {{"token", token}}}});
}

std::string SubscribeFrame(std::string_view channel, std::string_view token) {
  return EncodeJSON(json{{"id", 2}, {"method", 1}, {"params", {{"channel", channel}, {"token", token}}}});
}

std::string PingFrame(std::int64_t id) { return EncodeJSON(json{{"id", id}, {"method", 7}}); }

Result<std::string> ConnectReplyClient(std::string_view message) {
  std::string_view line;
  // Only the first non-blank line is kept; fn returning false stops the walk there.
  forEachLine(message, [&](std::string_view first) {
    line = first;
    return false;
  });
  auto v = ParseJSON(line);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("ответ на подключение не является объектом");
  JSONReader r(*v);
  // An "error" member wins over any result and gives "" rather than a failure.
  if (r.Member("error").Present()) return std::string();
  std::string client = r.Member("result").Str("client");
  // A missing or wrongly typed client also gives "" rather than a failure.
  return r.Ok() ? client : std::string();
}

std::optional<json> PushData(std::string_view line, std::string_view channel) {
  if (TrimUnicodeSpace(line).empty()) return std::nullopt;
  auto v = ParseJSON(line);
  if (!v || !v->is_object()) return std::nullopt;
  JSONReader r(*v);
  JSONReader result = r.Member("result");
  // A frame with a nonzero id is a reply, not a push, and a result naming another channel is
  // ignored.
  if (r.Int("id") != 0 || !result.Present() || result.Str("channel") != channel || !r.Ok()) return std::nullopt;
  JSONReader inner = result.Member("data").Member("data");
  // An empty inner object counts as no data, but an inner value of another type is returned as it
  // is.
  if (!r.Ok() || !inner.Present() || (inner.IsObject() && inner.Value()->empty())) return std::nullopt;
  return *inner.Value();
}

}  // namespace centrifugo

Result<std::unique_ptr<net::WebSocket>> dialSocket(const Context& ctx, const std::string& url,
                                                   std::chrono::milliseconds handshake, net::Headers headers) {
  net::WebSocketOptions opt;
  opt.handshakeTimeout = handshake;
  opt.maxMessage = kMaxSocketMessage;
  opt.useProxy = true;
  opt.headers = std::move(headers);
  auto ws = net::WebSocket::Dial(ctx, url, opt);
  // The dial error keeps its kind, but its text passes through withoutSecretAddress, so a key in
  // the url's query stays out of statuses and logs.
  if (!ws) return Fail(Error(ws.error().Kind(), withoutSecretAddress(ws.error().Message(), url)));
  return ws;
}

void pingLoop(const Context& ctx, net::WebSocket& ws, std::chrono::milliseconds every,
              const std::function<std::string()>& frame) {
  while (ctx.SleepFor(every)) {
    // Each write may take up to 10 s. On failure the socket is closed for the whole connection,
    // not just for this task.
    if (!ws.WriteText(frame(), std::chrono::seconds(10))) {
      ws.Close();
      return;
    }
  }
}

}  // namespace qelm::donations
