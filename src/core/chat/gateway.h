#pragma once
// The gateway service: the product's own web service that signs the
// streamer in, sends through a hosted bot and forwards channel events over
// one WebSocket link. These are its message and answer shapes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/types.h"
#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "twitch/helix.h"

namespace qelm::chat {

// Largest gateway answer read; the rest is dropped.
inline constexpr size_t kGatewayMaxAnswer = 1 << 20;

// One WebSocket message: an event name and its data, decoded once the name
// is known.
struct GatewayEnvelope {
  std::string Event;
  json Data;  // null when absent
};
// Reads one WebSocket message: a JSON object whose "event" is text.
Result<GatewayEnvelope> DecodeGatewayEnvelope(std::string_view message);

// A "chat:message" event's data as the bus's own message; data that is not
// an object is no message at all. A member of the wrong type reads as empty.
std::optional<Incoming> GatewayMessageFromJSON(const json& data);

// The answer of GET "/v1/session".
struct GatewaySession {
  bool OK = false;
  std::string Channel;
  std::string BroadcasterID;
  std::string Bot;
  std::string BotID;
  bool BotIsModerator = false;
  bool NeedsRelogin = false;
  std::vector<std::string> MissingScopes;
};
void to_json(json& j, const GatewaySession& s);
// Reads the session answer; a member of the wrong type is an error of r.
void ReadJSON(const JSONReader& r, GatewaySession& s);

// The answer of GET "/v1/rewards".
struct GatewayRewardsResponse {
  std::vector<twitch::CustomReward> Rewards;
};
void ReadJSON(const JSONReader& r, GatewayRewardsResponse& out);

// The WebSocket address of a gateway base address: http -> ws, https -> wss,
// the path's trailing "/" removed and "/v1/ws" appended.
Result<std::string> GatewayWSURL(std::string_view base);

}  // namespace qelm::chat
