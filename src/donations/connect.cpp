#include "donations/connect.h"

#include "core/text.h"
#include "donations/api.h"
#include "donations/donation.h"

namespace qelm::donations {

void runConnections(const Context& ctx, const RunEnv& env, std::string_view refused,
                    const std::function<Status(const Context&)>& once) {
  ReconnectSchedule schedule = env.reconnect();
  while (!ctx.Done()) {
    auto started = std::chrono::steady_clock::now();
    Status st = once(ctx);
    if (ctx.Done()) return;
    if (!st && st.error().Is(kAuthError)) {
      env.status(kStateError, refused);
      return;
    }
    env.status(kStateError, st ? "соединение закрыто" : st.error().Message());
    if (!env.sleep(ctx, schedule.next(std::chrono::steady_clock::now() - started))) return;
    env.status(kStateConnecting);
  }
}

const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool readText(const json& obj, const char* key, std::string& out) {
  const json* v = member(obj, key);
  if (v == nullptr || v->is_null()) {
    out.clear();
    return true;
  }
  if (!v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

bool readInt(const json& obj, const char* key, std::int64_t& out) {
  const json* v = member(obj, key);
  if (v == nullptr || v->is_null()) {
    out = 0;
    return true;
  }
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return true;
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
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
  std::string_view line = message;
  while (!line.empty()) {
    size_t nl = line.find('\n');
    std::string_view first = line.substr(0, nl);
    if (!TrimUnicodeSpace(first).empty()) {
      line = first;
      break;
    }
    line = nl == std::string_view::npos ? std::string_view() : line.substr(nl + 1);
  }
  auto v = ParseJSON(line);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("ответ на подключение не является объектом");
  if (const json* e = member(*v, "error"); e != nullptr && !e->is_null()) return std::string();
  std::string client;
  if (const json* r = member(*v, "result"); r == nullptr || !readText(*r, "client", client)) return std::string();
  return client;
}

std::optional<json> PushData(std::string_view line, std::string_view channel) {
  if (TrimUnicodeSpace(line).empty()) return std::nullopt;
  auto v = ParseJSON(line);
  if (!v || !v->is_object()) return std::nullopt;
  std::int64_t id = 0;
  if (!readInt(*v, "id", id) || id != 0) return std::nullopt;
  const json* result = member(*v, "result");
  if (result == nullptr) return std::nullopt;
  std::string ch;
  if (!readText(*result, "channel", ch) || ch != channel) return std::nullopt;
  const json* outer = member(*result, "data");
  if (outer == nullptr) return std::nullopt;
  const json* inner = member(*outer, "data");
  if (inner == nullptr || inner->is_null() || (inner->is_object() && inner->empty())) return std::nullopt;
  return *inner;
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
  if (!ws) return Fail(Error(ws.error().Kind(), withoutSecretAddress(ws.error().Message(), url)));
  return ws;
}

void pingLoop(const Context& ctx, net::WebSocket& ws, std::chrono::milliseconds every,
              const std::function<std::string()>& frame) {
  while (ctx.SleepFor(every)) {
    if (!ws.WriteText(frame(), std::chrono::seconds(10))) {
      ws.Close();
      return;
    }
  }
}

}  // namespace qelm::donations
