/*
 * Converts chat records to and from JSON. Each to_json template writes one record and is
 * instantiated for both json and ordered_json. Keys the peers always expect are written directly,
 * while optional ones go through put helpers that omit empty, zero or false values. The FromJSON
 * readers first require a JSON object, then read members leniently through JSONReader.
 * EncodeStateJSON writes a State by hand with the same keys, in the order a sorted json object
 * would give them.
 */
#include "core/chat/types.h"

#include "core/chat/text.h"
#include "core/json_reader.h"

namespace qelm::chat {

namespace {

// The put helpers omit the key entirely for an empty string, a zero, false or an empty list.
template <class J>
void putText(J& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
template <class J>
void putInt(J& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
template <class J>
void putBool(J& j, const char* key, bool v) {
  if (v) j[key] = true;
}
template <class J, class T>
void putList(J& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}
template <class J = ordered_json>
J badgesValue(const std::optional<BadgeMap>& b) {
  // An absent badge map becomes JSON null, while a present but empty one becomes {}, so readers
  // can tell the two apart.
  if (!b) return nullptr;
  J o = J::object();
  for (const auto& [k, v] : *b) o[k] = v;
  return o;
}

// Chat records from the gateway and the overlay pages are read leniently:
// a member of the wrong type reads as its zero value (a fraction where a
// whole number belongs is truncated), the way these peers have always been
// read.
constexpr unsigned kWhole = kJSONFractionAsInt;

Status requireObject(const json& j, const char* what) {
  if (!j.is_object()) return Failf("decode {}: not a JSON object", what);
  return {};
}

}  // namespace

// Kind and id are omitted when empty; name, position, url and provider are always written.
template <class J>
void to_json(J& j, const MessageEmote& v) {
  j = J::object();
  putText(j, "kind", v.Kind);
  putText(j, "id", v.ID);
  j["name"] = v.Name;
  j["start"] = v.Start;
  j["end"] = v.End;
  j["url"] = v.URL;
  j["provider"] = v.Provider;
}

template <class J>
void to_json(J& j, const MessageBadge& v) {
  j = J::object();
  j["type"] = v.Type;
  j["version"] = v.Version;
  putText(j, "url", v.URL);
  putText(j, "title", v.Title);
}

template <class J>
void to_json(J& j, const Incoming& v) {
  j = J::object();
  j["id"] = v.ID;
  j["user"] = v.User;
  j["userId"] = v.UserID;
  j["login"] = v.Login;
  j["text"] = v.Text;
  j["color"] = v.Color;
  j["channel"] = v.Channel;
  j["badges"] = badgesValue<J>(v.Badges);
  j["isMod"] = v.IsMod;
  j["isSub"] = v.IsSub;
  j["isVip"] = v.IsVIP;
  j["isBroadcaster"] = v.IsBroadcaster;
  putList(j, "emotes", v.Emotes);
  putList(j, "badgeList", v.BadgeList);
  putBool(j, "isAction", v.IsAction);
  putText(j, "announcement", v.Announcement);
  putText(j, "rewardId", v.RewardID);
}

template <class J>
void to_json(J& j, const OverlayMessage& v) {
  j = J::object();
  j["user"] = v.User;
  j["message"] = v.Message;
  j["color"] = v.Color;
  j["badges"] = badgesValue<J>(v.Badges);
  j["channel"] = v.Channel;
  putText(j, "id", v.ID);
  putText(j, "userId", v.UserID);
  putText(j, "login", v.Login);
  putList(j, "emotes", v.Emotes);
  putList(j, "badgeList", v.BadgeList);
  putBool(j, "isAction", v.IsAction);
  putBool(j, "isBot", v.IsBot);
  putText(j, "announcement", v.Announcement);
}

template <class J>
void to_json(J& j, const OverlayEvent& v) {
  j = J::object();
  j["kind"] = v.Kind;
  j["user"] = v.User;
  j["message"] = v.Message;
  j["system"] = v.System;
  putInt(j, "amount", v.Amount);
  putInt(j, "viewers", v.Viewers);
  putInt(j, "months", v.Months);
  putInt(j, "streakCount", v.StreakCount);
  putInt(j, "channelPointsAwarded", v.ChannelPointsAwarded);
  putInt(j, "giftCount", v.GiftCount);
  putBool(j, "inGiftBatch", v.InGiftBatch);
  // Written directly rather than through putInt, so the number is not passed through int64_t; it
  // is still omitted when zero.
  if (v.DonationAmount != 0) j["donationAmount"] = v.DonationAmount;
  putText(j, "currency", v.Currency);
  putText(j, "amountText", v.AmountText);
  putText(j, "amountValue", v.AmountValue);
  putText(j, "currencySymbol", v.CurrencySymbol);
  putText(j, "provider", v.Provider);
}

template <class J>
void to_json(J& j, const OverlayMod& v) {
  j = J::object();
  j["kind"] = v.Kind;
  j["target"] = v.Target;
  j["duration"] = v.Duration;
  putText(j, "messageId", v.MessageID);
}

template <class J>
void to_json(J& j, const OverlayReward& v) {
  j = J::object();
  putText(j, "redeemedAt", v.RedeemedAt);
  j["id"] = v.ID;
  j["user"] = v.User;
  j["login"] = v.Login;
  j["userId"] = v.UserID;
  j["input"] = v.Input;
  j["rewardId"] = v.RewardID;
  j["rewardTitle"] = v.RewardTitle;
  j["cost"] = v.Cost;
  j["status"] = v.Status;
}

template <class J>
void to_json(J& j, const StreamState& v) {
  j = J::object();
  j["live"] = v.Live;
  j["viewers"] = v.Viewers;
  j["title"] = v.Title;
  j["game"] = v.Game;
  j["uptime"] = v.Uptime;
}

template <class J>
void to_json(J& j, const Chatter& v) {
  j = J::object();
  j["id"] = v.ID;
  j["login"] = v.Login;
  j["displayName"] = v.DisplayName;
  putBool(j, "isBot", v.IsBot);
}

template <class J>
void to_json(J& j, const State& v) {
  j = J::object();
  j["viewers"] = v.Viewers;
  j["chatterCount"] = v.ChatterCount;
  j["chatters"] = J::array();
  // chatters is always present as an array, even when empty.
  for (const auto& c : v.Chatters) j["chatters"].push_back(c);
  j["live"] = v.Live;
  j["title"] = v.Title;
  j["game"] = v.Game;
  j["uptime"] = v.Uptime;
  j["gatewayOk"] = v.GatewayOK;
  j["transport"] = v.Transport;
}

// Must produce the same text as to_json<json> for a State: top-level keys chatterCount, chatters,
// game, gatewayOk, live, title, transport, uptime, viewers, and per chatter displayName, id,
// isBot, login. isBot appears only when true, as putBool does.
std::string EncodeStateJSON(const State& v) {
  // Keys in the order a json object (sorted by key) writes them.
  std::string out;
  out.reserve(256 + v.Chatters.size() * 80);
  out += "{\"chatterCount\":";
  out += std::to_string(v.ChatterCount);
  out += ",\"chatters\":[";
  for (size_t i = 0; i < v.Chatters.size(); ++i) {
    const Chatter& c = v.Chatters[i];
    out += i == 0 ? "{\"displayName\":" : ",{\"displayName\":";
    AppendJSONString(out, c.DisplayName);
    out += ",\"id\":";
    AppendJSONString(out, c.ID);
    if (c.IsBot) out += ",\"isBot\":true";
    out += ",\"login\":";
    AppendJSONString(out, c.Login);
    out += '}';
  }
  out += "],\"game\":";
  AppendJSONString(out, v.Game);
  out += ",\"gatewayOk\":";
  out += v.GatewayOK ? "true" : "false";
  out += ",\"live\":";
  out += v.Live ? "true" : "false";
  out += ",\"title\":";
  AppendJSONString(out, v.Title);
  out += ",\"transport\":";
  AppendJSONString(out, v.Transport);
  out += ",\"uptime\":";
  AppendJSONString(out, v.Uptime);
  out += ",\"viewers\":";
  out += std::to_string(v.Viewers);
  out += '}';
  return out;
}

// Instantiates both to_json forms for each record type.
#define QELM_CHAT_JSON_FORMS(T)                  \
  template void to_json<json>(json&, const T&); \
  template void to_json<ordered_json>(ordered_json&, const T&);
QELM_CHAT_JSON_FORMS(MessageEmote)
QELM_CHAT_JSON_FORMS(MessageBadge)
QELM_CHAT_JSON_FORMS(Incoming)
QELM_CHAT_JSON_FORMS(OverlayMessage)
QELM_CHAT_JSON_FORMS(OverlayEvent)
QELM_CHAT_JSON_FORMS(OverlayMod)
QELM_CHAT_JSON_FORMS(OverlayReward)
QELM_CHAT_JSON_FORMS(StreamState)
QELM_CHAT_JSON_FORMS(Chatter)
QELM_CHAT_JSON_FORMS(State)
#undef QELM_CHAT_JSON_FORMS

Result<MessageEmote> MessageEmoteFromJSON(const json& j) {
  // A non-object fails with "decode emote: not a JSON object"; missing members read as empty or 0.
  if (auto st = requireObject(j, "emote"); !st) return std::unexpected(st.error());
  JSONReader r(j);
  return MessageEmote{r.Str("kind"), r.Str("id"),  r.Str("name"),    r.Int("start", 0, kWhole),
                      r.Int("end", 0, kWhole), r.Str("url"), r.Str("provider")};
}

Result<MessageBadge> MessageBadgeFromJSON(const json& j) {
  if (auto st = requireObject(j, "badge"); !st) return std::unexpected(st.error());
  JSONReader r(j);
  return MessageBadge{r.Str("type"), r.Str("version"), r.Str("url"), r.Str("title")};
}

Result<OverlayEvent> OverlayEventFromJSON(const json& j) {
  if (auto st = requireObject(j, "event"); !st) return std::unexpected(st.error());
  JSONReader r(j);
  OverlayEvent e;
  e.Kind = r.Str("kind");
  e.User = r.Str("user");
  e.Message = r.Str("message");
  e.System = r.Str("system");
  e.Amount = r.Int("amount", 0, kWhole);
  e.Viewers = r.Int("viewers", 0, kWhole);
  e.Months = r.Int("months", 0, kWhole);
  e.StreakCount = r.Int("streakCount", 0, kWhole);
  e.ChannelPointsAwarded = r.Int("channelPointsAwarded", 0, kWhole);
  e.GiftCount = r.Int("giftCount", 0, kWhole);
  e.InGiftBatch = r.Bool("inGiftBatch");
  e.DonationAmount = r.Num("donationAmount");
  e.Currency = r.Str("currency");
  e.AmountText = r.Str("amountText");
  e.AmountValue = r.Str("amountValue");
  e.CurrencySymbol = r.Str("currencySymbol");
  e.Provider = r.Str("provider");
  return e;
}

Result<OverlayMod> OverlayModFromJSON(const json& j) {
  if (auto st = requireObject(j, "moderation action"); !st) return std::unexpected(st.error());
  JSONReader r(j);
  return OverlayMod{r.Str("kind"), r.Str("target"), r.Int("duration", 0, kWhole), r.Str("messageId")};
}

Result<OverlayReward> OverlayRewardFromJSON(const json& j) {
  if (auto st = requireObject(j, "reward"); !st) return std::unexpected(st.error());
  JSONReader r(j);
  return OverlayReward{r.Str("redeemedAt"), r.Str("id"),       r.Str("user"),
                       r.Str("login"),      r.Str("userId"),   r.Str("input"),
                       r.Str("rewardId"),   r.Str("rewardTitle"), r.Int("cost", 0, kWhole),
                       r.Str("status")};
}

Result<Chatter> ChatterFromJSON(const json& j) {
  if (auto st = requireObject(j, "chatter"); !st) return std::unexpected(st.error());
  JSONReader r(j);
  return Chatter{r.Str("id"), r.Str("login"), r.Str("displayName"), r.Bool("isBot")};
}

Result<State> StateFromJSON(const json& j) {
  if (auto st = requireObject(j, "chat state"); !st) return std::unexpected(st.error());
  JSONReader r(j);
  State s;
  s.Viewers = r.Int("viewers", 0, kWhole);
  s.ChatterCount = r.Int("chatterCount", 0, kWhole);
  // A missing entry, or one that is not an object, is skipped rather than failing the whole state.
  for (const JSONReader& c : r.List("chatters").Elements()) {
    if (!c.Present()) continue;
    if (auto ch = ChatterFromJSON(*c.Value())) s.Chatters.push_back(std::move(*ch));
  }
  s.Live = r.Bool("live");
  s.Title = r.Str("title");
  s.Game = r.Str("game");
  s.Uptime = r.Str("uptime");
  s.GatewayOK = r.Bool("gatewayOk");
  s.Transport = r.Str("transport");
  return s;
}

std::string BadgesJSON(const std::optional<BadgeMap>& badges) {
  // Uses the default ordered_json, so keys keep BadgeMap's iteration order.
  return EncodeJSON(badgesValue(badges));
}

// Returns a copy with command arguments set: "  a  b " gives ArgsRaw "a  b" and Args {"a", "b"}.
Vars Vars::WithCommandArgs(std::string_view args) const {
  Vars v = *this;
  v.ArgsRaw = Trim(args);
  v.Args = SplitSpace(v.ArgsRaw);
  return v;
}

}  // namespace qelm::chat
