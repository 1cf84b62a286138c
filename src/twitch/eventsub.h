#pragma once
// One EventSub WebSocket session: connect, welcome, subscribe once, then
// notifications until the session ends. RunEventSub returns only with the
// reason the session ended; restarting is the caller's job.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"

namespace qelm::twitch {

// One channel-point redemption, from EventSub, Helix or the gateway.
// Texts stay exactly as received.
struct Redemption {
  std::string ID;
  std::string UserID;
  std::string UserLogin;
  std::string UserName;
  std::string UserInput;
  std::string Status;
  std::string RewardID;
  std::string RewardTitle;
  int RewardCost = 0;
  std::string RedeemedAt;  // RFC 3339 as sent, not parsed
};
// The application's camel-case form: id, userId, userLogin, ...
void to_json(json& j, const Redemption& r);
void ReadJSON(const JSONReader& r, Redemption& out);
// Twitch's own snake-case form, as an EventSub event and a Helix list item
// carry it. A member of the wrong type throws json::type_error.
Redemption RedemptionFromTwitch(const JSONReader& e);

// The error kind of a message that arrived but is no JSON: the session
// skips it and reads on.
inline constexpr std::string_view kMalformedFrame = "eventsub.malformed";

// The connection as the session needs it.
class Socket {
 public:
  virtual ~Socket() = default;
  virtual Status Close() = 0;
  // Reads the next message and decodes it as JSON; a message that is no
  // JSON fails with kMalformedFrame.
  virtual Status ReadJSON(json& out) = 0;
  // A pending or later read fails after this point.
  virtual Status SetReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
};

using DialFunc = std::function<Result<std::unique_ptr<Socket>>(const Context& ctx, const std::string& url)>;

struct EventSubOptions {
  std::string URL;  // empty: the built-in address (net::Endpoint("EVENTSUB"))
  DialFunc Dial;    // empty: DefaultDial
  std::function<Status(const Context& ctx, const std::string& sessionID)> Subscribe;
  std::function<void(const Redemption&)> OnRedemption;
  std::chrono::nanoseconds KeepaliveGrace{0};  // <= 0: 2 s
};

struct EnvelopeMetadata {
  std::string MessageID;
  std::string MessageType;
  std::string MessageTimestamp;
  std::string SubscriptionType;
  std::string SubscriptionVersion;
};

struct Envelope {
  EnvelopeMetadata Metadata;
  json Payload;  // raw payload, read by the reader for the message type
};
// Decodes {metadata, payload}; fails when the metadata is not an object of texts.
Result<Envelope> DecodeEnvelope(const json& j);

Status RunEventSub(const Context& ctx, EventSubOptions opts);

// A WebSocket connection: 10 s handshake, no proxy, messages up to 1 MiB.
Result<std::unique_ptr<Socket>> DefaultDial(const Context& ctx, const std::string& url);

// The redemption in a reward-redemption notification; false for anything else.
std::pair<Redemption, bool> ParseRedemption(const Envelope& env);

struct SessionInfo {
  std::string ID;
  int KeepaliveSeconds = 0;
  std::string ReconnectURL;
};
// Welcome payload: the id and the keepalive (30 when missing or <= 0).
Result<SessionInfo> parseSession(const json& payload);
// Reconnect payload: id, raw keepalive (0 when missing), trimmed reconnect_url.
SessionInfo parseSessionReconnect(const json& payload);
// Revocation payload: status and type ("" when unreadable).
std::pair<std::string, std::string> parseRevocation(const json& payload);

}  // namespace qelm::twitch
