#pragma once
// The value types that travel through the chat bus, and their JSON forms.
// Key names and omit rules are what the front end, the overlays and the
// gateway service read, so they are fixed here in one place.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "twitch/eventsub.h"

namespace qelm::chat {

// Id of one registered handler slot; 0 stands for none.
using Handle = int64_t;

using BadgeMap = std::map<std::string, int64_t>;

struct MessageEmote {
  std::string Kind;  // "gif" or empty
  std::string ID;
  std::string Name;
  int64_t Start = 0;  // code points, inclusive
  int64_t End = 0;
  std::string URL;
  std::string Provider;  // "twitch", "ffz", "bttv", "7tv"
  bool operator==(const MessageEmote&) const = default;
};

struct MessageBadge {
  std::string Type;
  std::string Version;
  std::string URL;
  std::string Title;
  bool operator==(const MessageBadge&) const = default;
};

struct Incoming {
  std::string ID;
  std::string User;
  std::string UserID;
  std::string Login;
  std::string Text;
  std::string Color;
  std::string Channel;
  std::optional<BadgeMap> Badges;  // absent: written as null
  bool IsMod = false;
  bool IsSub = false;
  bool IsVIP = false;
  bool IsBroadcaster = false;
  std::vector<MessageEmote> Emotes;
  std::vector<MessageBadge> BadgeList;
  bool IsAction = false;
  std::string Announcement;
  std::string RewardID;
};

struct OverlayMessage {
  std::string User;
  std::string Message;
  std::string Color;
  std::optional<BadgeMap> Badges;
  std::string Channel;
  std::string ID;
  std::string UserID;
  std::string Login;
  std::vector<MessageEmote> Emotes;
  std::vector<MessageBadge> BadgeList;
  bool IsAction = false;
  bool IsBot = false;
  std::string Announcement;
};

struct OverlayEvent {
  std::string Kind;
  std::string User;
  std::string Message;
  std::string System;
  int64_t Amount = 0;
  int64_t Viewers = 0;
  int64_t Months = 0;
  int64_t StreakCount = 0;
  int64_t ChannelPointsAwarded = 0;
  int64_t GiftCount = 0;
  bool InGiftBatch = false;
  double DonationAmount = 0;
  std::string Currency;
  std::string AmountText;
  std::string AmountValue;
  std::string CurrencySymbol;
  std::string Provider;
  bool operator==(const OverlayEvent&) const = default;
};

struct OverlayMod {
  std::string Kind;  // "clear", "timeout", "ban", "delete"
  std::string Target;
  int64_t Duration = 0;
  std::string MessageID;
  bool operator==(const OverlayMod&) const = default;
};

struct OverlayReward {
  std::string RedeemedAt;
  std::string ID;
  std::string User;
  std::string Login;
  std::string UserID;
  std::string Input;
  std::string RewardID;
  std::string RewardTitle;
  int64_t Cost = 0;
  std::string Status;
};

// One outgoing chat message; in-process only.
struct SendRequest {
  std::string As;    // "auto" (or empty), "user", "bot"
  std::string Kind;  // "message" (or empty), "announcement"
  std::string Text;
  std::string ReplyToID;
  std::string ReplyToUser;
  bool Pin = false;
  std::string AnnounceColor;
};

struct StreamState {
  bool Live = false;
  int64_t Viewers = 0;
  std::string Title;
  std::string Game;
  Time StartedAt{};  // never written to JSON
  std::string Uptime;
};

struct Chatter {
  std::string ID;
  std::string Login;
  std::string DisplayName;
  bool IsBot = false;
  bool operator==(const Chatter&) const = default;
};

struct State {
  int64_t Viewers = 0;
  int64_t ChatterCount = 0;
  std::vector<Chatter> Chatters;
  bool Live = false;
  std::string Title;
  std::string Game;
  std::string Uptime;
  bool GatewayOK = false;
  std::string Transport;  // "eventsub", "irc", "none"
};

// Values of one reply template; in-process only.
struct Vars {
  int64_t ChatViewers = 0;
  int64_t ChatChatters = 0;
  std::string User;
  std::string Channel;
  std::string Title;
  std::string Game;
  std::string Uptime;
  int64_t Amount = 0;
  int64_t Months = 0;
  int64_t RaidViewers = 0;
  int64_t StreakCount = 0;
  int64_t ChannelPointsAwarded = 0;
  std::string AmountText;
  std::string Currency;
  std::string Message;
  std::vector<std::string> Args;
  std::string ArgsRaw;

  // A copy with ArgsRaw and Args taken from the command's argument text.
  Vars WithCommandArgs(std::string_view args) const;
};

// Handler function types.
using MessageHandler = std::function<void(Incoming)>;
using CommandHandler = std::function<void(Incoming, std::string args)>;
using LiveHandler = std::function<void(bool live, StreamState)>;
using EventHandler = std::function<void(OverlayEvent)>;
using GatewayReadyHandler = std::function<void()>;
using RedemptionHandler = std::function<void(twitch::Redemption)>;

// Stores refreshed tokens: kind ("user"/"bot"), access, refresh, login, user
// id, expiry (RFC 3339).
using PersistTokensFunc = std::function<Status(const std::string& kind, const std::string& access,
                                               const std::string& refresh, const std::string& login,
                                               const std::string& userID, const std::string& expiresAt)>;

// JSON forms, for json (the hub) and ordered_json (stored payloads, files).
template <class J> void to_json(J& j, const MessageEmote& v);
template <class J> void to_json(J& j, const MessageBadge& v);
template <class J> void to_json(J& j, const Incoming& v);
template <class J> void to_json(J& j, const OverlayMessage& v);
template <class J> void to_json(J& j, const OverlayEvent& v);
template <class J> void to_json(J& j, const OverlayMod& v);
template <class J> void to_json(J& j, const OverlayReward& v);
template <class J> void to_json(J& j, const StreamState& v);
template <class J> void to_json(J& j, const Chatter& v);
template <class J> void to_json(J& j, const State& v);
// The chat state as the hub's JSON text, the same bytes as EncodeJSON of its
// json form: written straight from the record, because with thousands of
// chatters that document is megabytes, built several times a second.
std::string EncodeStateJSON(const State& v);

// Lenient readers for records that arrive as JSON (the gateway link): absent
// or mistyped keys leave the field at its zero value; a value that is not an
// object fails.
Result<MessageEmote> MessageEmoteFromJSON(const json& j);
Result<MessageBadge> MessageBadgeFromJSON(const json& j);
Result<OverlayEvent> OverlayEventFromJSON(const json& j);
Result<OverlayMod> OverlayModFromJSON(const json& j);
Result<OverlayReward> OverlayRewardFromJSON(const json& j);
Result<Chatter> ChatterFromJSON(const json& j);
Result<State> StateFromJSON(const json& j);

// The badges column / payload form: an object of name to version, "null"
// when the message carried no badge map.
std::string BadgesJSON(const std::optional<BadgeMap>& badges);

}  // namespace qelm::chat
