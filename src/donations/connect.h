#pragma once
// Pieces the live connectors share: the run loop with its reconnect waits,
// the Centrifugo frames two of the services speak, the log line of an entry
// that did not read, and the removal of secret-bearing addresses from
// error texts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "donations/service.h"
#include "net/websocket.h"

namespace qelm::donations {

// The largest WebSocket message a connector accepts; a larger one fails the
// read, and the connection starts again.
inline constexpr std::size_t kMaxSocketMessage = net::kDefaultMaxBody;

// Runs connections until ctx ends: after each failed one the status shows
// its error and the runner waits on the reconnect schedule (the count starts
// afresh after a connection that lasted long), then reports "connecting"
// again. A refused token (kAuthError) sets `refused` as the error and ends
// the loop for good. `once` returns only on failure or when ctx ended.
void runConnections(const Context& ctx, const RunEnv& env, std::string_view refused,
                    const std::function<Status(const Context&)>& once);

// The services' JSON is read through core/json_reader.h. A listed or
// pushed entry that does not read is left out and logged with the error,
// which names the member.
void skippedEntry(std::string_view service, const Error& why);

// ---- Centrifugo (JSON protocol, numeric methods) ----
// A Centrifugo message may carry several replies and pushes, one JSON per
// line. Calls fn with each line that is not blank, in order, until fn
// returns false; returns false when fn stopped it.
bool forEachLine(std::string_view message, const std::function<bool(std::string_view line)>& fn);

namespace centrifugo {
// {"id":1,"params":{"token":…}}
std::string ConnectFrame(std::string_view token);
// {"id":2,"method":1,"params":{"channel":…,"token":…}}
std::string SubscribeFrame(std::string_view channel, std::string_view token);
// {"id":<id>,"method":7}
std::string PingFrame(std::int64_t id);
// The client id of a connect reply (its first non-blank line), or "" when
// the reply refused the connection or named no client. Fails when the
// reply is not JSON.
Result<std::string> ConnectReplyClient(std::string_view message);
// The inner data object of a push of `channel` (a frame without an id whose
// result names that channel), or nullopt for any other line.
std::optional<json> PushData(std::string_view line, std::string_view channel);
}  // namespace centrifugo

// Cancels a connection's context on every way out of the function that
// opened it, so the socket and the connection's tasks end with it.
class CancelOnExit {
 public:
  explicit CancelOnExit(Context c) : c_(std::move(c)) {}
  ~CancelOnExit() { c_.Cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Context c_;
};

// Opens a connector's WebSocket: the given handshake limit, the platform's
// proxy settings, the message cap above.
Result<std::unique_ptr<net::WebSocket>> dialSocket(const Context& ctx, const std::string& url,
                                                   std::chrono::milliseconds handshake, net::Headers headers = {});

// Sends `frame()` every `every` until ctx ends; a failed write closes the
// socket and ends the task. Run it on a thread of its own.
void pingLoop(const Context& ctx, net::WebSocket& ws, std::chrono::milliseconds every,
              const std::function<std::string()>& frame);

}  // namespace qelm::donations
