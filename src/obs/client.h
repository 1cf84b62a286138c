#pragma once
// A small obs-websocket (protocol 5) client: one connection per operation,
// requests one after another, no event subscriptions.
//
//   auto c = obs::Dial(ctx.WithTimeout(6s), "127.0.0.1", 4455, password);
//   if (!c) return Fail(c.error());        // Unreachable, auth, protocol
//   json scenes;
//   auto st = (*c)->Call("GetSceneList", nullptr, &scenes);
//   (*c)->Close();
//
// A Client is used by one thread at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace qelm::net {
class WebSocket;
}

namespace qelm::obs {

// Error kinds (test with err.Is(kind)).
namespace kind {
// "obs: authentication failed": a missing or wrong password.
inline constexpr std::string_view kAuthFailed = "obs.auth_failed";
// OBS answered a request with a failure; the detail is a RequestError.
inline constexpr std::string_view kRequest = "obs.request";
}  // namespace kind

// Status codes of obs-websocket the program acts on.
inline constexpr int kResourceNotFound = 600;
inline constexpr int kResourceAlreadyExists = 601;

// Close code of obs-websocket for a failed identification.
inline constexpr int kCloseAuthenticationFailed = 4009;

struct RequestError {
  std::string Request;
  int Code = 0;
  std::string Comment;
  std::string Text() const;
  Error ToError() const;
};

// Opening the WebSocket failed (the error's detail; its cause is Err).
struct UnreachableError {
  std::string Addr;  // host:port as dialled
  Error Err;
};

// The detail of err when it is (or wraps) a request failure, else nullptr.
inline const RequestError* AsRequestError(const Error& err) { return err.As<RequestError>(); }
inline const UnreachableError* AsUnreachable(const Error& err) { return err.As<UnreachableError>(); }

Error AuthFailedError();

// The response data of obs-websocket's authentication for a password:
// base64(sha256(base64(sha256(password + salt)) + challenge)).
std::string AuthResponse(std::string_view password, std::string_view salt, std::string_view challenge);

// "host:port", "[host]:port" when the host holds a colon.
std::string JoinHostPort(std::string_view host, int port);

// The reading of obs-websocket's messages, apart from the connection (the
// client reads every message through these).
// One message's text: its document when its op is `op`, nullopt for a
// message of another kind (not what is waited for), an error for a text
// that is no message.
Result<std::optional<json>> DecodeMessage(std::string_view text, int op);
// What an answer (op 7) says to the request `id` of type requestType.
struct Answer {
  bool forRequest = false;  // false: it answers another request
  bool hasData = false;
  json data;  // responseData, when hasData
};
// An error when OBS refused the request (a RequestError) or the answer is
// not of the protocol's form.
Result<Answer> DecodeAnswer(const json& message, std::string_view requestType, std::string_view id);

struct Timings {
  // Write deadline of every message and read deadline of every request.
  std::chrono::milliseconds request{10000};
  std::chrono::milliseconds handshake{5000};
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and waits for its answer. data is sent as requestData
  // unless it is null; out (when given) receives responseData.
  Status Call(std::string_view requestType, const json& data = nullptr, json* out = nullptr);
  // Sends a close frame (1000) and drops the connection.
  Status Close();

  // From GetVersion; empty when that request failed.
  std::string OBSVersion;
  // From the server's greeting.
  std::string WebSocketVersion;

 private:
  friend Result<std::unique_ptr<Client>> Dial(const Context&, std::string_view, int, const std::string&,
                                              const Timings&);
  Client(std::unique_ptr<net::WebSocket> ws, Timings t);
  Status identify(const Context& ctx, const std::string& password);
  Status call(const Context& ctx, std::string_view requestType, const json& data, json* out);
  Status write(const json& msg);
  // The next message with the op code, skipping others.
  Result<json> readOp(const Context& ctx, int op);

  std::unique_ptr<net::WebSocket> ws_;
  Timings timings_;
  std::atomic<uint64_t> nextID_{0};
};

// Opens and identifies a connection. A blank host is 127.0.0.1; a port
// outside 1..65535 is 4455.
Result<std::unique_ptr<Client>> Dial(const Context& ctx, std::string_view host, int port, const std::string& password,
                                     const Timings& timings = {});

}  // namespace qelm::obs
