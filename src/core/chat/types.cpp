#include "core/chat/types.h"

#include "core/chat/text.h"

namespace qelm::chat {

namespace {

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
  if (!b) return nullptr;
  J o = J::object();
  for (const auto& [k, v] : *b) o[k] = v;
  return o;
}

// Lenient field readers: a wrong type reads as the zero value.
int64_t integer(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}
double number(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}
Status requireObject(const json& j, const char* what) {
  if (!j.is_object()) return Failf("decode {}: not a JSON object", what);
  return {};
}

}  // namespace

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
  for (const auto& c : v.Chatters) j["chatters"].push_back(c);
  j["live"] = v.Live;
  j["title"] = v.Title;
  j["game"] = v.Game;
  j["uptime"] = v.Uptime;
  j["gatewayOk"] = v.GatewayOK;
  j["transport"] = v.Transport;
}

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
  if (auto st = requireObject(j, "emote"); !st) return std::unexpected(st.error());
  return MessageEmote{StringMember(j, "kind"), StringMember(j, "id"),  StringMember(j, "name"),    integer(j, "start"),
                      integer(j, "end"), StringMember(j, "url"), StringMember(j, "provider")};
}

Result<MessageBadge> MessageBadgeFromJSON(const json& j) {
  if (auto st = requireObject(j, "badge"); !st) return std::unexpected(st.error());
  return MessageBadge{StringMember(j, "type"), StringMember(j, "version"), StringMember(j, "url"), StringMember(j, "title")};
}

Result<OverlayEvent> OverlayEventFromJSON(const json& j) {
  if (auto st = requireObject(j, "event"); !st) return std::unexpected(st.error());
  OverlayEvent e;
  e.Kind = StringMember(j, "kind");
  e.User = StringMember(j, "user");
  e.Message = StringMember(j, "message");
  e.System = StringMember(j, "system");
  e.Amount = integer(j, "amount");
  e.Viewers = integer(j, "viewers");
  e.Months = integer(j, "months");
  e.StreakCount = integer(j, "streakCount");
  e.ChannelPointsAwarded = integer(j, "channelPointsAwarded");
  e.GiftCount = integer(j, "giftCount");
  e.InGiftBatch = BoolMember(j, "inGiftBatch");
  e.DonationAmount = number(j, "donationAmount");
  e.Currency = StringMember(j, "currency");
  e.AmountText = StringMember(j, "amountText");
  e.AmountValue = StringMember(j, "amountValue");
  e.CurrencySymbol = StringMember(j, "currencySymbol");
  e.Provider = StringMember(j, "provider");
  return e;
}

Result<OverlayMod> OverlayModFromJSON(const json& j) {
  if (auto st = requireObject(j, "moderation action"); !st) return std::unexpected(st.error());
  return OverlayMod{StringMember(j, "kind"), StringMember(j, "target"), integer(j, "duration"), StringMember(j, "messageId")};
}

Result<OverlayReward> OverlayRewardFromJSON(const json& j) {
  if (auto st = requireObject(j, "reward"); !st) return std::unexpected(st.error());
  return OverlayReward{StringMember(j, "redeemedAt"), StringMember(j, "id"),       StringMember(j, "user"),
                       StringMember(j, "login"),      StringMember(j, "userId"),   StringMember(j, "input"),
                       StringMember(j, "rewardId"),   StringMember(j, "rewardTitle"), integer(j, "cost"),
                       StringMember(j, "status")};
}

Result<Chatter> ChatterFromJSON(const json& j) {
  if (auto st = requireObject(j, "chatter"); !st) return std::unexpected(st.error());
  return Chatter{StringMember(j, "id"), StringMember(j, "login"), StringMember(j, "displayName"), BoolMember(j, "isBot")};
}

Result<State> StateFromJSON(const json& j) {
  if (auto st = requireObject(j, "chat state"); !st) return std::unexpected(st.error());
  State s;
  s.Viewers = integer(j, "viewers");
  s.ChatterCount = integer(j, "chatterCount");
  if (auto it = j.find("chatters"); it != j.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (auto ch = ChatterFromJSON(c)) s.Chatters.push_back(std::move(*ch));
    }
  }
  s.Live = BoolMember(j, "live");
  s.Title = StringMember(j, "title");
  s.Game = StringMember(j, "game");
  s.Uptime = StringMember(j, "uptime");
  s.GatewayOK = BoolMember(j, "gatewayOk");
  s.Transport = StringMember(j, "transport");
  return s;
}

std::string BadgesJSON(const std::optional<BadgeMap>& badges) {
  return EncodeJSON(badgesValue(badges));
}

Vars Vars::WithCommandArgs(std::string_view args) const {
  Vars v = *this;
  v.ArgsRaw = Trim(args);
  v.Args = SplitSpace(v.ArgsRaw);
  return v;
}

}  // namespace qelm::chat
