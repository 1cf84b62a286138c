/*
 * Connects to an obs-websocket server, identifies, and then exchanges requests and answers as JSON
 * text messages over one WebSocket. Dial opens the socket and runs identify, which reads the hello
 * (op 0), sends the identify message (op 1) with an optional password proof, waits for op 2 and
 * then asks GetVersion. Call and call send op 6 messages and read op 7 answers through readOp,
 * which skips messages of other kinds. DecodeMessage and DecodeAnswer do the parsing without
 * touching the socket. Each request takes the next number from nextID_ as its requestId.
 */
#include "obs/client.h"

#include <openssl/sha.h>

#include <string>

#include "core/base64.h"
#include "core/json_reader.h"
#include "net/http.h"
#include "net/websocket.h"
#include "obs/text.h"

namespace qelm::obs {

namespace {

// Op codes of the protocol's message envelope ("op"); readOp waits for one of these and drops
// messages carrying any other op.
constexpr int kOpHello = 0;
constexpr int kOpIdentify = 1;
constexpr int kOpIdentified = 2;
constexpr int kOpRequest = 6;
constexpr int kOpRequestResponse = 7;

// GetInputList and GetInputSettings of a busy OBS answer with more than the
// shared default, so the cap is generous.
constexpr std::size_t kMaxMessage = 16 << 20;

// Hashes the raw bytes of text with SHA-256 and returns the base64 of the 32-byte digest, not a
// hex string.
std::string Base64SHA256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

// With a comment: "obs: GetSceneList: <comment> (code 600)"; without one: "obs: X failed (code
// 204)".
std::string RequestError::Text() const {
  if (!Comment.empty()) return fmt::format("obs: {}: {} (code {})", Request, Comment, Code);
  return fmt::format("obs: {} failed (code {})", Request, Code);
}

// The RequestError is attached as the error's detail, so AsRequestError can recover the code and
// request name from the returned Error.
Error RequestError::ToError() const { return Error(std::string(kind::kRequest), Text()).WithDetail(*this); }

Error AuthFailedError() { return Error(std::string(kind::kAuthFailed), "obs: authentication failed"); }

// Two rounds: the base64 hash of password+salt becomes the secret, which is then hashed again with
// the challenge appended.
std::string AuthResponse(std::string_view password, std::string_view salt, std::string_view challenge) {
  std::string secret = Base64SHA256(std::string(password) + std::string(salt));
  return Base64SHA256(secret + std::string(challenge));
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Client::Client(std::unique_ptr<net::WebSocket> ws, Timings t) : ws_(std::move(ws)), timings_(t) {}

// Dropping the socket without a close frame is what a failed handshake wants.
Client::~Client() = default;

Result<std::unique_ptr<Client>> Dial(const Context& ctx, std::string_view host, int port, const std::string& password,
                                     const Timings& timings) {
  std::string h(TrimSpace(host));
  // A host that is empty after trimming becomes the loopback address, and a port such as 0 or
  // 70000 becomes 4455.
  if (h.empty()) h = "127.0.0.1";
  if (port < 1 || port > 65535) port = 4455;
  const std::string addr = JoinHostPort(h, port);

  net::WebSocketOptions opt;
  opt.handshakeTimeout = timings.handshake;
  opt.maxMessage = kMaxMessage;
  opt.headers = {{"Sec-WebSocket-Protocol", "obswebsocket.json"}};
  // The URL has no path, so the upgrade goes to "/" on the server.
  auto ws = net::WebSocket::Dial(ctx, "ws://" + addr, opt);
  if (!ws) {
    // The message names the address that was dialled. The detail lets callers use AsUnreachable to
    // tell a failed dial apart from an authentication or protocol failure.
    return Fail(Error::WithCause(fmt::format("obs: connect {}: {}", addr, ws.error().Message()), ws.error())
                    .WithDetail(UnreachableError{addr, ws.error()}));
  }
  // The constructor is private, so Dial, which is a friend, builds the object with new instead of
  // make_unique.
  std::unique_ptr<Client> c(new Client(std::move(*ws), timings));
  // The caller's deadline bounds every read of the handshake. It is cleared again once
  // identification succeeds, so later reads only have the per-request deadline.
  if (auto d = ctx.Deadline()) c->ws_->SetReadDeadline(*d);
  // On failure, c is destroyed without a close frame being sent.
  if (auto st = c->identify(ctx, password); !st) return Fail(st.error());
  c->ws_->SetReadDeadline({});
  return c;
}

Status Client::identify(const Context& ctx, const std::string& password) {
  auto hello = readOp(ctx, kOpHello);
  if (!hello) return Fail(hello.error());
  JSONReader d = JSONReader(*hello).Member("d");
  WebSocketVersion = d.Str("obsWebSocketVersion");

  json identify = {{"rpcVersion", 1}, {"eventSubscriptions", 0}};
  if (JSONReader auth = d.Member("authentication"); auth.Present()) {
    // When the server asks for authentication and no password was given, this fails before
    // anything is sent, so the server never sees an identify message.
    if (password.empty()) return Fail(AuthFailedError());
    identify["authentication"] = AuthResponse(password, auth.Str("salt"), auth.Str("challenge"));
  }
  // The reader collects type errors instead of failing at once, so any mistyped member of the
  // hello is reported here in one error. An empty password with authentication required has
  // already returned above.
  if (!d.Ok()) return Fail(Error("obs: decode hello: " + d.Err()));
  if (auto st = write({{"op", kOpIdentify}, {"d", identify}}); !st) return st;
  auto identified = readOp(ctx, kOpIdentified);
  if (!identified) {
    // The server ends a failed identification by closing with 4009. Here that close is turned into
    // the authentication error instead of a plain closed-connection error.
    if (identified.error().Is(net::kind::kClosed) && ws_->CloseCode() == kCloseAuthenticationFailed) {
      return Fail(AuthFailedError());
    }
    return Fail(identified.error());
  }

  // The version only decorates messages; an OBS that refuses it still works.
  json version;
  // GetVersion gets its own time limit. Its failure is ignored and leaves OBSVersion empty. Its
  // call also replaces, then clears, the read deadline that Dial set.
  Context bounded = ctx.WithTimeout(timings_.request);
  if (auto st = call(bounded, "GetVersion", nullptr, &version)) OBSVersion = JSONReader(version).Str("obsVersion");
  return {};
}

Status Client::write(const json& msg) {
  // HTML escaping is turned off, so characters such as < and & reach OBS as written.
  std::string text = EncodeJSON(msg, {.escapeHTML = false});
  return ws_->WriteText(text, timings_.request);
}

Result<std::optional<json>> DecodeMessage(std::string_view text, int op) {
  auto v = ParseJSON(text);
  if (!v) return FailWrap("obs: decode message", v.error());
  if (!v->is_object()) return Fail("obs: decode message: not an object");
  // Messages of other kinds (and ones whose op is not a number) are not
  // what is waited for.
  JSONReader r(*v);
  // The default of -1 matches no op code, so a message without a numeric op counts as another kind
  // and is skipped, not treated as an error.
  if (r.Int("op", -1) != op) return std::optional<json>();
  return std::optional<json>(std::move(*v));
}

Result<json> Client::readOp(const Context& ctx, int op) {
  for (;;) {
    // Each skipped message consumes one read. The read deadline is not reset between reads, so a
    // stream of unrelated messages still ends at the deadline.
    auto msg = ws_->Read(ctx);
    if (!msg) return Fail(msg.error());
    auto v = DecodeMessage(msg->data, op);
    if (!v) return Fail(v.error());
    if (!*v) continue;
    return std::move(**v);
  }
}

Status Client::Call(std::string_view requestType, const json& data, json* out) {
  return call(Context(), requestType, data, out);
}

Status Client::call(const Context& ctx, std::string_view requestType, const json& data, json* out) {
  // IDs start at 1 and GetVersion during identify takes "1", so the first Call gets "2", the next
  // "3", and so on.
  const std::string id = std::to_string(++nextID_);
  json req = {{"requestType", requestType}, {"requestId", id}};
  // A null data leaves requestData out entirely rather than sending it as null.
  if (!data.is_null()) req["requestData"] = data;
  if (auto st = write({{"op", kOpRequest}, {"d", req}}); !st) return st;

  // The deadline covers the whole wait, including any stale answers that are skipped. The guard
  // below clears it on every return path.
  ws_->SetReadDeadline(std::chrono::steady_clock::now() + timings_.request);
  struct ClearDeadline {
    net::WebSocket& ws;
    ~ClearDeadline() { ws.SetReadDeadline({}); }
  } clear{*ws_};

  for (;;) {
    auto msg = readOp(ctx, kOpRequestResponse);
    if (!msg) return Fail(msg.error());
    auto answer = DecodeAnswer(*msg, requestType, id);
    if (!answer) return Fail(answer.error());
    // An answer to an earlier request that timed out is skipped.
    if (!answer->forRequest) continue;
    // When the answer has no responseData, *out keeps its earlier value.
    if (out != nullptr && answer->hasData) *out = std::move(answer->data);
    return {};
  }
}

Result<Answer> DecodeAnswer(const json& message, std::string_view requestType, std::string_view id) {
  // The answer's "d" is read on a reader of its own, so errors name their
  // keys as the protocol does ("requestStatus.result").
  static const json kNone;
  // A message without "d" is read as null through kNone, which outlives the readers built on it.
  const json* body = JSONReader(message).Member("d").Value();
  JSONReader d(body ? *body : kNone);
  Answer a;
  // A different requestId returns forRequest=false, so call keeps reading instead of failing.
  if (JSONReader(body ? *body : kNone).Str("requestId") != id) return a;
  a.forRequest = true;
  // Obj demands an object: "requestStatus":"ok" is recorded on d as "requestStatus: expected
  // object, got string".
  JSONReader status = d.Obj("requestStatus");
  const bool ok = status.Bool("result");
  RequestError e{std::string(requestType), 0, status.Str("comment")};
  e.Code = static_cast<int>(status.Int("code"));
  JSONReader data = d.Member("responseData");
  // Decode errors are checked before the result, so a malformed failure answer reports its bad
  // member rather than a RequestError.
  if (!d.Ok()) return Failf("obs: decode {} answer: {}", requestType, d.Err());
  if (!ok) return Fail(e.ToError());
  if (data.Present()) {
    a.hasData = true;
    a.data = *data.Value();
  }
  return a;
}

Status Client::Close() {
  (void)ws_->Close(1000);
  return {};
}

}  // namespace qelm::obs
