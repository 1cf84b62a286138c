/*
 * Implements the Client's Helix calls and the JSON forms of their types. Each call builds a query
 * and, where needed, a body, then sends them through helix. Decode then runs a reader callback
 * over the answer and turns its failures into one error. Listings that follow cursors go through
 * Paged, and custom rewards share RewardBody for checks and body and RewardFromHelix for the
 * answer. Errors are wrapped with the call's name, except where a status code changes the outcome:
 * a 404 schedule reads as empty, and a 400 on fulfilling is checked against the redemption's
 * current status.
 */
#include <algorithm>
#include <set>
#include <unordered_set>

#include "twitch/client.h"
#include "twitch/util.h"

namespace qelm::twitch {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// Maps one Helix reward, reading each of the three limits from its own nested setting object.
// Manageable is left at its default for the caller to decide.
CustomReward RewardFromHelix(const JSONReader& h) {
  CustomReward r;
  r.ID = Str(h, "id");
  r.Title = Str(h, "title");
  r.Prompt = Str(h, "prompt");
  r.Cost = Int<int>(h, "cost");
  r.BackgroundColor = Str(h, "background_color");
  r.IsEnabled = Bool(h, "is_enabled");
  r.IsUserInputRequired = Bool(h, "is_user_input_required");
  r.ShouldRedemptionsSkipRequestQueue = Bool(h, "should_redemptions_skip_request_queue");
  JSONReader perStream = Object(h, "max_per_stream_setting");
  r.IsMaxPerStreamEnabled = Bool(perStream, "is_enabled");
  r.MaxPerStream = Int<int>(perStream, "max_per_stream");
  JSONReader perUser = Object(h, "max_per_user_per_stream_setting");
  r.IsMaxPerUserPerStreamEnabled = Bool(perUser, "is_enabled");
  r.MaxPerUserPerStream = Int<int>(perUser, "max_per_user_per_stream");
  JSONReader cooldown = Object(h, "global_cooldown_setting");
  r.IsGlobalCooldownEnabled = Bool(cooldown, "is_enabled");
  r.GlobalCooldownSeconds = Int<int>(cooldown, "global_cooldown_seconds");
  return r;
}

// The checks and the body shared by create and update.
Result<ordered_json> RewardBody(const std::string& broadcasterID, const CreateCustomRewardInput& in, bool update) {
  // The trimmed title is what gets sent, so "  Hype  " goes out as "Hype"; a title made only of
  // spaces fails here.
  std::string title(TrimSpace(in.Title));
  if (title.empty()) return Fail("reward title is required");
  // These checks come before any body is built, so invalid input fails without a request; a cost
  // of 0 or less is refused.
  if (in.Cost < 1) return Fail("reward cost must be at least 1");
  if (TrimSpace(broadcasterID).empty()) return Fail("broadcaster id is required");
  ordered_json b = ordered_json::object();
  b["title"] = title;
  b["cost"] = in.Cost;
  b["is_enabled"] = in.IsEnabled;
  b["is_user_input_required"] = in.IsUserInputRequired;
  b["should_redemptions_skip_request_queue"] = in.ShouldRedemptionsSkipRequestQueue;
  // Prompt and color are sent trimmed, and only when nonblank, so a blank field is left out of the
  // body entirely.
  if (auto prompt = TrimSpace(in.Prompt); !prompt.empty()) b["prompt"] = std::string(prompt);
  if (auto color = TrimSpace(in.BackgroundColor); !color.empty()) b["background_color"] = std::string(color);
  // One row per optional limit: whether it is on, its value, the body keys for its flag and value,
  // and the error text for a value below 1.
  struct Limit {
    bool on;
    int value;
    const char* flag;
    const char* key;
    const char* message;
  };
  const Limit limits[] = {
      {in.IsMaxPerStreamEnabled, in.MaxPerStream, "is_max_per_stream_enabled", "max_per_stream",
       "max per stream must be at least 1"},
      {in.IsMaxPerUserPerStreamEnabled, in.MaxPerUserPerStream, "is_max_per_user_per_stream_enabled",
       "max_per_user_per_stream", "max per user per stream must be at least 1"},
      {in.IsGlobalCooldownEnabled, in.GlobalCooldownSeconds, "is_global_cooldown_enabled", "global_cooldown_seconds",
       "global cooldown must be at least 1 second"},
  };
  // An enabled limit needs a value of at least 1 and sends both its flag and its value. A disabled
  // limit sends an explicit false only on update, so switching a limit off reaches Twitch, while
  // create leaves it out. Example: an update with MaxPerStream off sends is_max_per_stream_enabled
  // false and no max_per_stream.
  for (const Limit& l : limits) {
    if (l.on) {
      if (l.value < 1) return Fail(l.message);
      b[l.flag] = true;
      b[l.key] = l.value;
    } else if (update) {
      b[l.flag] = false;
    }
  }
  return b;
}

// Non-string values and strings that are not RFC 3339 both give nullopt; each caller decides
// whether that is an error.
std::optional<Time> ParseTime(const JSONReader& v) {
  if (!v.IsString()) return std::nullopt;
  auto t = ParseRFC3339(v.AsStr());
  if (!t) return std::nullopt;
  return *t;
}

// One segment of a schedule; a time that is no RFC 3339 time is an error of
// the answer's reader.
ScheduleSegment SegmentFromHelix(const JSONReader& s) {
  ScheduleSegment seg;
  seg.ID = Str(s, "id");
  // A start or end time that is present but does not parse is marked bad on its reader; an absent
  // one leaves the field at its default.
  if (JSONReader m = Member(s, "start_time"); m.Present()) {
    if (auto t = ParseTime(m)) seg.StartTime = *t;
    else m.Bad("not an RFC 3339 time");
  }
  if (JSONReader m = Member(s, "end_time"); m.Present()) {
    if (auto t = ParseTime(m)) seg.EndTime = *t;
    else m.Bad("not an RFC 3339 time");
  }
  seg.Title = Str(s, "title");
  seg.IsRecurring = Bool(s, "is_recurring");
  // canceled_until and category are set only when present in the answer, so an absent one stays an
  // empty optional.
  if (JSONReader m = Member(s, "canceled_until"); m.Present()) seg.Canceled = m.AsStr();
  if (JSONReader m = Member(s, "category"); m.Present()) seg.Category = ScheduleSegment::CategoryT{Str(m, "id"), Str(m, "name")};
  return seg;
}

Result<std::vector<ScheduleSegment>> SegmentsFromAnswer(const json& answer) {
  return Decode<std::vector<ScheduleSegment>>(answer, [](const JSONReader& out) {
    std::vector<ScheduleSegment> list;
    // Here the segments sit under data.segments, not directly under data as in the other answers.
    for (const JSONReader& s : List(Object(out, "data"), "segments")) list.push_back(SegmentFromHelix(s));
    return list;
  });
}

// Returns the apiError only when e carries one with exactly this status code; any other error, or
// another code, gives nullptr.
const apiError* StatusOf(const Error& e, int code) {
  const apiError* api = e.As<apiError>();
  return api != nullptr && api->StatusCode == code ? api : nullptr;
}

}  // namespace

// ---- Chat, stream and channel ----

Status Client::SendChatMessage(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                               const std::string& senderID, const std::string& message,
                               const SendMessageOptions& opts) const {
  ordered_json b = {{"broadcaster_id", broadcasterID}, {"sender_id", senderID}, {"message", message}};
  if (opts.ForSourceOnly) b["for_source_only"] = true;
  // Pin wins: with Pin set, ReplyParentMessageID is not sent.
  if (opts.Pin) {
    b["pin"] = true;
  } else if (!opts.ReplyParentMessageID.empty()) {
    b["reply_parent_message_id"] = opts.ReplyParentMessageID;
  }
  json out;
  auto st = helix(ctx, "POST", "/helix/chat/messages", {}, token, RequestBody::JSON(std::move(b)), &out);
  if (!st) return FailWrap("send chat message", st.error());
  // The verdict has three outcomes. It is nullopt when the first entry says the message was sent,
  // an empty string when data is empty, and otherwise the drop reason, with a fixed text when none
  // is given. Only data[0] is looked at.
  auto verdict = Decode<std::optional<std::string>>(out, [&](const JSONReader& out) -> std::optional<std::string> {
    const auto data = List(out, "data");
    if (data.empty()) return "";
    if (Bool(data[0], "is_sent")) return std::nullopt;
    std::string reason = Str(Object(data[0], "drop_reason"), "message");
    return reason.empty() ? "message was dropped" : reason;
  });
  if (!verdict) return FailWrap("send chat message", verdict.error());
  if (!*verdict) return {};
  if ((*verdict)->empty()) return Fail("send chat message: empty response");
  return Failf("send chat message: {}", **verdict);
}

Status Client::SendChatAnnouncement(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                                    const std::string& moderatorID, const std::string& message,
                                    const std::string& color) const {
  // An empty color is sent as "primary".
  ordered_json b = {{"message", message}, {"color", color.empty() ? "primary" : color}};
  auto st = helix(ctx, "POST", "/helix/chat/announcements", {{"broadcaster_id", broadcasterID}, {"moderator_id", moderatorID}},
                  token, RequestBody::JSON(std::move(b)), nullptr);
  if (!st) return FailWrap("send chat announcement", st.error());
  return {};
}

Result<StreamInfo> Client::GetStream(const Context& ctx, std::string_view token, const std::string& userID) const {
  json out;
  auto st = helix(ctx, "GET", "/helix/streams", {{"user_id", userID}}, token, RequestBody::None(), &out);
  if (!st) return FailWrap("get streams", st.error());
  // An empty data list means the user is not live: Live stays false and the other fields keep
  // their defaults, with no error.
  auto info = Decode<StreamInfo>(out, [&](const JSONReader& out) {
    StreamInfo s;
    const auto data = List(out, "data");
    if (data.empty()) return s;
    const JSONReader& e = data[0];
    s.Live = true;
    s.ViewerCount = Int<int>(e, "viewer_count");
    s.Title = Str(e, "title");
    s.CategoryName = Str(e, "game_name");
    // A started_at that is present but unreadable becomes a zero Time instead of failing the call,
    // unlike in schedule segments.
    if (JSONReader m = Member(e, "started_at"); m.Present()) s.StartedAt = ParseTime(m).value_or(Time{});
    return s;
  });
  if (!info) return FailWrap("get streams", info.error());
  return info;
}

Result<ChannelInfo> Client::GetChannel(const Context& ctx, std::string_view token, const std::string& broadcasterID) const {
  json out;
  auto st = helix(ctx, "GET", "/helix/channels", {{"broadcaster_id", broadcasterID}}, token, RequestBody::None(), &out);
  if (!st) return FailWrap("get channel", st.error());
  auto info = Decode<ChannelInfo>(out, [&](const JSONReader& out) {
    const auto data = List(out, "data");
    // An answer with no channel gives an empty ChannelInfo, not an error.
    if (data.empty()) return ChannelInfo{};
    return ChannelInfo{Str(data[0], "title"), Str(data[0], "game_name")};
  });
  if (!info) return FailWrap("get channel", info.error());
  return info;
}

namespace {
// Follows pagination.cursor until an answer comes without one. A peer that
// hands back a cursor it gave before, or pages without end, would keep this
// going for ever: both end with an error.
constexpr int kMaxPages = 1000;

// fetch sends one request for the given cursor, which is empty on the first page, into out; each
// turns one data item into a T. Items are appended before the cursor is checked, but any error
// drops them all. Example: if page 1000 still returns a new cursor, the call fails with "more than
// 1000 pages".
template <class T, class Fetch, class Each>
Result<std::vector<T>> Paged(Fetch fetch, Each each) {
  std::vector<T> all;
  std::string cursor;
  std::unordered_set<std::string> seen;
  for (int page = 1;; ++page) {
    json out;
    auto st = fetch(cursor, out);
    if (!st) return Fail(st.error());
    auto next = Decode<std::string>(out, [&](const JSONReader& out) {
      for (const JSONReader& e : List(out, "data")) all.push_back(each(e));
      return Str(Object(out, "pagination"), "cursor");
    });
    if (!next) return Fail(next.error());
    if (next->empty()) return all;
    // insert reports false for a cursor seen before, which would make the next request repeat an
    // earlier page.
    if (!seen.insert(*next).second) return Failf("helix paging: page {} repeated an earlier cursor", page);
    if (page >= kMaxPages) return Failf("helix paging: more than {} pages", kMaxPages);
    cursor = *next;
  }
}
}  // namespace

Result<std::vector<User>> Client::GetChatChatters(const Context& ctx, std::string_view token,
                                                  const std::string& broadcasterID, const std::string& moderatorID) const {
  auto list = Paged<User>(
      [&](const std::string& cursor, json& out) {
        // Asks for up to 1000 chatters per page; after is added only from the second page on.
        Query q = {{"broadcaster_id", broadcasterID}, {"first", "1000"}, {"moderator_id", moderatorID}};
        if (!cursor.empty()) q.emplace_back("after", cursor);
        return helix(ctx, "GET", "/helix/chat/chatters", std::move(q), token, RequestBody::None(), &out);
      },
      [](const JSONReader& e) { return User{Str(e, "user_id"), Str(e, "user_login"), Str(e, "user_name"), ""}; });
  if (!list) return FailWrap("get chat chatters", list.error());
  return list;
}

Result<std::vector<ChatBadge>> Client::GetChatBadges(const Context& ctx, std::string_view token,
                                                     const std::string& broadcasterID) const {
  std::vector<ChatBadge> badges;
  // Both requests append into the same badges list, global badges first; the lambda returns only a
  // status.
  auto fetch = [&](std::string_view path, Query q) -> Status {
    json out;
    auto st = helix(ctx, "GET", path, std::move(q), token, RequestBody::None(), &out);
    if (!st) return st;
    auto decoded = Decode<bool>(out, [&](const JSONReader& out) {
      for (const JSONReader& set : List(out, "data")) {
        std::string setID = Str(set, "set_id");
        for (const JSONReader& v : List(set, "versions")) {
          // The 4x image is preferred; the 2x one is used when the 4x url reads empty.
          std::string url = Str(v, "image_url_4x");
          if (url.empty()) url = Str(v, "image_url_2x");
          badges.push_back({setID, Str(v, "id"), url, Str(v, "title")});
        }
      }
      return true;
    });
    if (!decoded) return Fail(decoded.error());
    return {};
  };
  if (auto st = fetch("/helix/chat/badges/global", {}); !st) return FailWrap("get chat badges", st.error());
  // The channel's badges are fetched only for a nonempty broadcaster id. A failure there also
  // discards the global badges already read.
  if (!broadcasterID.empty()) {
    if (auto st = fetch("/helix/chat/badges", {{"broadcaster_id", broadcasterID}}); !st) {
      return FailWrap("get chat badges", st.error());
    }
  }
  return badges;
}

// ---- Moderation and chat settings ----

Status Client::BanUser(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                       const std::string& moderatorID, const std::string& userID, int durationSeconds,
                       const std::string& reason) const {
  ordered_json data = {{"user_id", userID}, {"reason", reason}};
  // A duration of 0 or less is left out of the body.
  if (durationSeconds > 0) data["duration"] = durationSeconds;
  auto st = helix(ctx, "POST", "/helix/moderation/bans", {{"broadcaster_id", broadcasterID}, {"moderator_id", moderatorID}},
                  token, RequestBody::JSON({{"data", std::move(data)}}), nullptr);
  if (!st) return FailWrap("ban user", st.error());
  return {};
}

Status Client::UnbanUser(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                         const std::string& moderatorID, const std::string& userID) const {
  auto st = helix(ctx, "DELETE", "/helix/moderation/bans",
                  {{"broadcaster_id", broadcasterID}, {"moderator_id", moderatorID}, {"user_id", userID}}, token,
                  RequestBody::None(), nullptr);
  if (!st) return FailWrap("unban user", st.error());
  return {};
}

Status Client::DeleteChatMessage(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                                 const std::string& moderatorID, const std::string& messageID) const {
  auto st = helix(ctx, "DELETE", "/helix/moderation/chat",
                  {{"broadcaster_id", broadcasterID}, {"message_id", messageID}, {"moderator_id", moderatorID}}, token,
                  RequestBody::None(), nullptr);
  if (!st) return FailWrap("delete chat message", st.error());
  return {};
}

// Only fields whose optional is set are written, so the PATCH names only the settings the caller
// chose; a ChatSettings with nothing set sends {}.
ordered_json ToJSON(const ChatSettings& s) {
  ordered_json j = ordered_json::object();
  if (s.EmoteMode) j["emote_mode"] = *s.EmoteMode;
  if (s.FollowerMode) j["follower_mode"] = *s.FollowerMode;
  if (s.FollowerModeDuration) j["follower_mode_duration"] = *s.FollowerModeDuration;
  if (s.SlowMode) j["slow_mode"] = *s.SlowMode;
  if (s.SlowModeWaitTime) j["slow_mode_wait_time"] = *s.SlowModeWaitTime;
  if (s.SubscriberMode) j["subscriber_mode"] = *s.SubscriberMode;
  if (s.UniqueChatMode) j["unique_chat_mode"] = *s.UniqueChatMode;
  return j;
}

Status Client::UpdateChatSettings(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                                  const std::string& moderatorID, const ChatSettings& settings) const {
  auto st = helix(ctx, "PATCH", "/helix/chat/settings", {{"broadcaster_id", broadcasterID}, {"moderator_id", moderatorID}},
                  token, RequestBody::JSON(ToJSON(settings)), nullptr);
  if (!st) return FailWrap("update chat settings", st.error());
  return {};
}

Status Client::AddModerator(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                            const std::string& userID) const {
  auto st = helix(ctx, "POST", "/helix/moderation/moderators", {{"broadcaster_id", broadcasterID}, {"user_id", userID}},
                  token, RequestBody::None(), nullptr);
  if (!st) return FailWrap("add moderator", st.error());
  return {};
}

Result<bool> Client::IsModerator(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                                 const std::string& userID) const {
  // Both ids are trimmed before use; a blank one fails without a request.
  std::string b(TrimSpace(broadcasterID)), u(TrimSpace(userID));
  if (b.empty() || u.empty()) return Fail("broadcaster and user id are required");
  json out;
  auto st = helix(ctx, "GET", "/helix/moderation/moderators", {{"broadcaster_id", b}, {"user_id", u}}, token,
                  RequestBody::None(), &out);
  if (!st) return FailWrap("get moderators", st.error());
  // Any entry in data means the user is listed as a moderator; an empty list gives false, not an
  // error.
  auto any = Decode<bool>(out, [&](const JSONReader& out) { return !List(out, "data").empty(); });
  if (!any) return FailWrap("get moderators", any.error());
  return any;
}

// ---- EventSub subscriptions ----

namespace {
// Keys are written in the vector's order; a repeated key keeps its first position and its last
// value.
ordered_json ConditionJSON(const std::vector<std::pair<std::string, std::string>>& condition) {
  ordered_json c = ordered_json::object();
  for (const auto& [k, v] : condition) c[k] = v;
  return c;
}
}  // namespace

Status Client::CreateEventSubSubscription(const Context& ctx, std::string_view token, const std::string& sessionID,
                                          const std::string& type, const std::string& version,
                                          const std::vector<std::pair<std::string, std::string>>& condition) const {
  // A blank session id fails before any request is sent.
  if (TrimSpace(sessionID).empty()) return Fail("eventsub session id is empty");
  // An empty version is sent as "1".
  ordered_json b = {{"type", type},
                    {"version", version.empty() ? "1" : version},
                    {"condition", ConditionJSON(condition)},
                    {"transport", {{"method", "websocket"}, {"session_id", sessionID}}}};
  auto st = helix(ctx, "POST", "/helix/eventsub/subscriptions", {}, token, RequestBody::JSON(std::move(b)), nullptr);
  if (!st) return FailWrap("create eventsub subscription", st.error());
  return {};
}

Status Client::CreateWebhookSubscription(const Context& ctx, std::string_view token, const std::string& type,
                                         const std::string& version,
                                         const std::vector<std::pair<std::string, std::string>>& condition,
                                         const std::string& callback, const std::string& secret) const {
  // Unlike the WebSocket form, nothing is checked before the request; the type goes into the error
  // text so failures can be told apart.
  ordered_json b = {{"type", type},
                    {"version", version.empty() ? "1" : version},
                    {"condition", ConditionJSON(condition)},
                    {"transport", {{"method", "webhook"}, {"callback", callback}, {"secret", secret}}}};
  auto st = helix(ctx, "POST", "/helix/eventsub/subscriptions", {}, token, RequestBody::JSON(std::move(b)), nullptr);
  if (!st) return FailWrap(fmt::format("create eventsub subscription {}", type), st.error());
  return {};
}

Result<std::vector<WebhookSubscription>> Client::ListSubscriptions(const Context& ctx, std::string_view token) const {
  auto list = Paged<WebhookSubscription>(
      [&](const std::string& cursor, json& out) {
        // Asks for up to 100 subscriptions per page.
        Query q = {{"first", "100"}};
        if (!cursor.empty()) q.emplace_back("after", cursor);
        return helix(ctx, "GET", "/helix/eventsub/subscriptions", std::move(q), token, RequestBody::None(), &out);
      },
      [](const JSONReader& e) {
        WebhookSubscription s;
        s.ID = Str(e, "id");
        s.Type = Str(e, "type");
        s.Version = Str(e, "version");
        s.Status = Str(e, "status");
        JSONReader c = Object(e, "condition");
        // Only these four condition keys are kept; any other key in a condition is not read.
        s.Condition = {Str(c, "broadcaster_user_id"), Str(c, "moderator_user_id"), Str(c, "user_id"),
                       Str(c, "to_broadcaster_user_id")};
        return s;
      });
  if (!list) return FailWrap("list eventsub subscriptions", list.error());
  return list;
}

Status Client::DeleteSubscription(const Context& ctx, std::string_view token, const std::string& id) const {
  // The id is trimmed before it goes into the query.
  auto st = helix(ctx, "DELETE", "/helix/eventsub/subscriptions", {{"id", std::string(TrimSpace(id))}}, token,
                  RequestBody::None(), nullptr);
  if (!st) return FailWrap("delete eventsub subscription", st.error());
  return {};
}

// ---- Custom rewards ----

Result<std::vector<CustomReward>> Client::GetCustomRewards(const Context& ctx, std::string_view token,
                                                           const std::string& broadcasterID) const {
  std::string b(TrimSpace(broadcasterID));
  if (b.empty()) return Fail("broadcaster id is required");
  // fetch asks for either all rewards or, with onlyManageable, only those this client may change,
  // and maps each with RewardFromHelix.
  auto fetch = [&](bool onlyManageable) -> Result<std::vector<CustomReward>> {
    Query q = {{"broadcaster_id", b}};
    if (onlyManageable) q.emplace_back("only_manageable_rewards", "true");
    json out;
    auto st = helix(ctx, "GET", "/helix/channel_points/custom_rewards", std::move(q), token, RequestBody::None(), &out);
    if (!st) return Fail(st.error());
    return Decode<std::vector<CustomReward>>(out, [&](const JSONReader& out) {
      std::vector<CustomReward> list;
      for (const JSONReader& h : List(out, "data")) list.push_back(RewardFromHelix(h));
      return list;
    });
  };
  auto all = fetch(false);
  if (!all) return FailWrap("get custom rewards", all.error());
  // The manageable list is tried twice, and a failure here does not fail the call.
  auto manageable = fetch(true);
  if (!manageable) manageable = fetch(true);
  if (!manageable) {
    // Without the list nothing tells which rewards are ours; let the
    // streamer try, Twitch refuses what this client may not change.
    for (auto& r : *all) r.Manageable = true;
    return all;
  }
  // Each reward found in the manageable list is replaced by that entry and marked manageable; the
  // rest are marked not manageable. Matching is by id, with one linear search per reward.
  for (auto& r : *all) {
    auto it = std::ranges::find_if(*manageable, [&](const CustomReward& m) { return m.ID == r.ID; });
    if (it != manageable->end()) {
      r = *it;
      r.Manageable = true;
    } else {
      r.Manageable = false;
    }
  }
  return all;
}

Result<CustomReward> Client::CreateCustomReward(const Context& ctx, std::string_view token,
                                                const std::string& broadcasterID,
                                                const CreateCustomRewardInput& in) const {
  // Create leaves disabled limits out of the body, unlike update.
  auto body = RewardBody(broadcasterID, in, false);
  if (!body) return Fail(body.error());
  json out;
  // The broadcaster id goes into the query trimmed, the same form RewardBody checked.
  auto st = helix(ctx, "POST", "/helix/channel_points/custom_rewards", {{"broadcaster_id", std::string(TrimSpace(broadcasterID))}},
                  token, RequestBody::JSON(std::move(*body)), &out);
  if (!st) return FailWrap("create custom reward", st.error());
  auto list = Decode<std::vector<CustomReward>>(out, [&](const JSONReader& out) {
    std::vector<CustomReward> l;
    for (const JSONReader& h : List(out, "data")) l.push_back(RewardFromHelix(h));
    return l;
  });
  if (!list) return FailWrap("create custom reward", list.error());
  if (list->empty()) return Fail("create custom reward: empty response");
  // Only the first reward in data is returned, marked manageable since this client just created
  // it.
  CustomReward r = list->front();
  r.Manageable = true;
  return r;
}

Result<CustomReward> Client::UpdateCustomReward(const Context& ctx, std::string_view token,
                                                const std::string& broadcasterID,
                                                const UpdateCustomRewardInput& in) const {
  std::string id(TrimSpace(in.ID));
  // The reward id is trimmed and must be nonblank before the body is built.
  if (id.empty()) return Fail("reward id is required");
  auto body = RewardBody(broadcasterID, in, true);
  if (!body) return Fail(body.error());
  json out;
  auto st = helix(ctx, "PATCH", "/helix/channel_points/custom_rewards",
                  {{"broadcaster_id", std::string(TrimSpace(broadcasterID))}, {"id", id}}, token,
                  RequestBody::JSON(std::move(*body)), &out);
  if (!st) return FailWrap("update custom reward", st.error());
  auto list = Decode<std::vector<CustomReward>>(out, [&](const JSONReader& out) {
    std::vector<CustomReward> l;
    for (const JSONReader& h : List(out, "data")) l.push_back(RewardFromHelix(h));
    return l;
  });
  if (!list) return FailWrap("update custom reward", list.error());
  if (list->empty()) return Fail("update custom reward: empty response");
  CustomReward r = list->front();
  // The updated reward is marked manageable since this client just changed it.
  r.Manageable = true;
  return r;
}

Status Client::DeleteCustomReward(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                                  const std::string& rewardID) const {
  // Both ids are trimmed and required; a blank one fails without a request.
  std::string b(TrimSpace(broadcasterID)), id(TrimSpace(rewardID));
  if (b.empty()) return Fail("broadcaster id is required");
  if (id.empty()) return Fail("reward id is required");
  auto st = helix(ctx, "DELETE", "/helix/channel_points/custom_rewards", {{"broadcaster_id", b}, {"id", id}}, token,
                  RequestBody::None(), nullptr);
  if (!st) return FailWrap("delete custom reward", st.error());
  return {};
}

// ---- Redemptions ----

Result<RedemptionPage> Client::GetRedemptions(const Context& ctx, std::string_view token,
                                              const std::string& broadcasterID, const std::string& rewardID,
                                              const std::string& status, const std::string& cursor) const {
  // Status is trimmed and upper-cased, so " fulfilled " becomes "FULFILLED"; only the three listed
  // values pass.
  std::string normalized = AsciiUpper(TrimSpace(status));
  bool validStatus = normalized == "UNFULFILLED" || normalized == "FULFILLED" || normalized == "CANCELED";
  if (!validStatus || TrimSpace(rewardID).empty()) {
    // A bad status or blank reward id fails as a synthesized 400 apiError, so callers that test
    // the status code, as StatusOf does, treat it like a 400 answer.
    apiError e{400, "400 Bad Request", "rewardId and valid status are required", {}};
    return Fail(e.ToError());
  }
  // Pages of 50, oldest first. The page's After carries the answer's pagination cursor, which the
  // caller passes back as cursor for the next page.
  Query q = {{"broadcaster_id", broadcasterID}, {"first", "50"}, {"reward_id", rewardID},
             {"sort", "OLDEST"}, {"status", normalized}};
  if (!cursor.empty()) q.emplace_back("after", cursor);
  json out;
  auto st = helix(ctx, "GET", "/helix/channel_points/custom_rewards/redemptions", std::move(q), token, RequestBody::None(),
                  &out);
  if (!st) return Fail(st.error());
  return Decode<RedemptionPage>(out, [&](const JSONReader& out) {
    RedemptionPage page;
    for (const JSONReader& e : List(out, "data")) page.Redemptions.push_back(RedemptionFromTwitch(e));
    page.After = Str(Object(out, "pagination"), "cursor");
    return page;
  });
}

Status Client::FulfillRedemption(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                                 const std::string& rewardID, const std::string& redemptionID) const {
  // All three ids are trimmed; the body moves the redemption to FULFILLED.
  auto st = helix(ctx, "PATCH", "/helix/channel_points/custom_rewards/redemptions",
                  {{"broadcaster_id", std::string(TrimSpace(broadcasterID))},
                   {"id", std::string(TrimSpace(redemptionID))},
                   {"reward_id", std::string(TrimSpace(rewardID))}},
                  token, RequestBody::JSON({{"status", "FULFILLED"}}), nullptr);
  if (!st) return FailWrap("fulfill redemption", st.error());
  return {};
}

Status Client::FulfillRedemptionOnce(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                                     const std::string& rewardID, const std::string& redemptionID) const {
  auto first = FulfillRedemption(ctx, token, broadcasterID, rewardID, redemptionID);
  if (first) return {};
  // Errors other than a 400 apiError are returned as they came.
  if (StatusOf(first.error(), 400) == nullptr) return first;
  // 400 also comes back for a redemption that is no longer unfulfilled:
  // read it back to tell "done elsewhere" from "canceled".
  json out;
  // Reads back only this one redemption, by its id.
  auto st = helix(ctx, "GET", "/helix/channel_points/custom_rewards/redemptions",
                  {{"broadcaster_id", broadcasterID}, {"id", redemptionID}, {"reward_id", rewardID}}, token,
                  RequestBody::None(), &out);
  if (!st) return st;
  auto entries = Decode<std::vector<Redemption>>(out, [&](const JSONReader& out) {
    std::vector<Redemption> l;
    for (const JSONReader& e : List(out, "data")) l.push_back(RedemptionFromTwitch(e));
    return l;
  });
  if (!entries) return Fail(entries.error());
  // Only the entry with this exact id counts. If it is already FULFILLED, that reads as success.
  // If it is CANCELED, the error keeps the first failure. Any other status, or no matching entry,
  // returns the original error.
  for (const Redemption& r : *entries) {
    if (r.ID != redemptionID) continue;
    std::string s = AsciiUpper(r.Status);
    if (s == "FULFILLED") return {};
    if (s == "CANCELED") return FailWrap("redemption canceled", first.error());
  }
  return first;
}

// ---- Schedule and categories ----

Result<std::vector<ScheduleSegment>> Client::GetSchedule(const Context& ctx, std::string_view token,
                                                         const std::string& broadcasterID, Time start) const {
  // A single request of at most 25 segments; no further pages are read.
  Query q = {{"broadcaster_id", broadcasterID}, {"first", "25"}};
  // A zero start leaves start_time out of the query.
  if (!IsZero(start)) q.emplace_back("start_time", FormatDBTime(start));
  json out;
  auto st = helix(ctx, "GET", "/helix/schedule", std::move(q), token, RequestBody::None(), &out);
  if (!st) {
    // A 404 reads as an empty schedule instead of an error.
    if (StatusOf(st.error(), 404) != nullptr) return std::vector<ScheduleSegment>{};
    return FailWrap("get schedule", st.error());
  }
  auto list = SegmentsFromAnswer(out);
  if (!list) return FailWrap("get schedule", list.error());
  return list;
}

// Writes only the fields that are set, so an update changes only those. The duration goes as a
// string of minutes, so 90 becomes "90"; 0 or less is left out.
ordered_json ScheduleSegmentInput::body() const {
  ordered_json b = ordered_json::object();
  if (!IsZero(StartTime)) b["start_time"] = FormatDBTime(StartTime);
  if (!TimeZone.empty()) b["timezone"] = TimeZone;
  if (DurationMin > 0) b["duration"] = std::to_string(DurationMin);
  if (IsRecurring) b["is_recurring"] = *IsRecurring;
  if (IsCanceled) b["is_canceled"] = *IsCanceled;
  if (!CategoryID.empty()) b["category_id"] = CategoryID;
  if (!Title.empty()) b["title"] = Title;
  return b;
}

Result<ScheduleSegment> Client::CreateScheduleSegment(const Context& ctx, std::string_view token,
                                                      const std::string& broadcasterID,
                                                      const ScheduleSegmentInput& in) const {
  json out;
  auto st = helix(ctx, "POST", "/helix/schedule/segment", {{"broadcaster_id", broadcasterID}}, token,
                  RequestBody::JSON(in.body()), &out);
  if (!st) return FailWrap("create schedule segment", st.error());
  auto list = SegmentsFromAnswer(out);
  if (!list) return FailWrap("create schedule segment", list.error());
  // The answer is read like a schedule, and only its first segment is returned.
  if (list->empty()) return Fail("create schedule segment: empty response");
  return list->front();
}

Status Client::UpdateScheduleSegment(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                                     const std::string& segmentID, const ScheduleSegmentInput& in) const {
  auto st = helix(ctx, "PATCH", "/helix/schedule/segment", {{"broadcaster_id", broadcasterID}, {"id", segmentID}}, token,
                  RequestBody::JSON(in.body()), nullptr);
  if (!st) return FailWrap("update schedule segment", st.error());
  return {};
}

Status Client::DeleteScheduleSegment(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                                     const std::string& segmentID) const {
  auto st = helix(ctx, "DELETE", "/helix/schedule/segment", {{"broadcaster_id", broadcasterID}, {"id", segmentID}}, token,
                  RequestBody::None(), nullptr);
  if (!st) return FailWrap("delete schedule segment", st.error());
  return {};
}

Result<std::vector<Category>> Client::SearchCategories(const Context& ctx, std::string_view token,
                                                       const std::string& query) const {
  json out;
  // At most 10 categories, from a single request.
  auto st = helix(ctx, "GET", "/helix/search/categories", {{"first", "10"}, {"query", query}}, token, RequestBody::None(),
                  &out);
  if (!st) return FailWrap("search categories", st.error());
  auto list = Decode<std::vector<Category>>(out, [&](const JSONReader& out) {
    std::vector<Category> l;
    for (const JSONReader& c : List(out, "data")) l.push_back({Str(c, "id"), Str(c, "name")});
    return l;
  });
  if (!list) return FailWrap("search categories", list.error());
  return list;
}

// ---- JSON forms ----

void to_json(json& j, const ChatBadge& b) {
  j = json{{"setId", b.SetID}, {"version", b.Version}, {"url", b.URL}, {"title", b.Title}};
}
// Reads the same four keys the to_json above writes; the two must stay in step.
void ReadJSON(const JSONReader& j, ChatBadge& b) {
  b = {Str(j, "setId"), Str(j, "version"), Str(j, "url"), Str(j, "title")};
}

namespace {
// Templated so one key set serves both json and ordered_json. prompt and backgroundColor are left
// out when empty.
template <class J>
void RewardToJSON(J& j, const CustomReward& r) {
  j = J::object();
  j["id"] = r.ID;
  j["title"] = r.Title;
  j["cost"] = r.Cost;
  if (!r.Prompt.empty()) j["prompt"] = r.Prompt;
  if (!r.BackgroundColor.empty()) j["backgroundColor"] = r.BackgroundColor;
  j["isEnabled"] = r.IsEnabled;
  j["isUserInputRequired"] = r.IsUserInputRequired;
  j["isMaxPerStreamEnabled"] = r.IsMaxPerStreamEnabled;
  j["maxPerStream"] = r.MaxPerStream;
  j["isMaxPerUserPerStreamEnabled"] = r.IsMaxPerUserPerStreamEnabled;
  j["maxPerUserPerStream"] = r.MaxPerUserPerStream;
  j["isGlobalCooldownEnabled"] = r.IsGlobalCooldownEnabled;
  j["globalCooldownSeconds"] = r.GlobalCooldownSeconds;
  j["shouldRedemptionsSkipRequestQueue"] = r.ShouldRedemptionsSkipRequestQueue;
  j["manageable"] = r.Manageable;
}

void InputFromJSON(const JSONReader& j, CreateCustomRewardInput& r) {
  r.Title = Str(j, "title");
  r.Cost = Int<int>(j, "cost");
  r.Prompt = Str(j, "prompt");
  r.IsEnabled = Bool(j, "isEnabled");
  r.BackgroundColor = Str(j, "backgroundColor");
  r.IsUserInputRequired = Bool(j, "isUserInputRequired");
  r.IsMaxPerStreamEnabled = Bool(j, "isMaxPerStreamEnabled");
  r.MaxPerStream = Int<int>(j, "maxPerStream");
  r.IsMaxPerUserPerStreamEnabled = Bool(j, "isMaxPerUserPerStreamEnabled");
  r.MaxPerUserPerStream = Int<int>(j, "maxPerUserPerStream");
  r.IsGlobalCooldownEnabled = Bool(j, "isGlobalCooldownEnabled");
  r.GlobalCooldownSeconds = Int<int>(j, "globalCooldownSeconds");
  r.ShouldRedemptionsSkipRequestQueue = Bool(j, "shouldRedemptionsSkipRequestQueue");
}

// Unlike RewardToJSON, every field is written, empty prompt and color included. It adds to j
// without resetting it, so callers make j an object first.
void InputToJSON(json& j, const CreateCustomRewardInput& r) {
  j["title"] = r.Title;
  j["cost"] = r.Cost;
  j["prompt"] = r.Prompt;
  j["isEnabled"] = r.IsEnabled;
  j["backgroundColor"] = r.BackgroundColor;
  j["isUserInputRequired"] = r.IsUserInputRequired;
  j["isMaxPerStreamEnabled"] = r.IsMaxPerStreamEnabled;
  j["maxPerStream"] = r.MaxPerStream;
  j["isMaxPerUserPerStreamEnabled"] = r.IsMaxPerUserPerStreamEnabled;
  j["maxPerUserPerStream"] = r.MaxPerUserPerStream;
  j["isGlobalCooldownEnabled"] = r.IsGlobalCooldownEnabled;
  j["globalCooldownSeconds"] = r.GlobalCooldownSeconds;
  j["shouldRedemptionsSkipRequestQueue"] = r.ShouldRedemptionsSkipRequestQueue;
}
}  // namespace

void to_json(ordered_json& j, const CustomReward& r) { RewardToJSON(j, r); }
void to_json(json& j, const CustomReward& r) { RewardToJSON(j, r); }
// Reuses InputFromJSON for the shared fields, then adds id and manageable, which the input form
// does not carry.
void ReadJSON(const JSONReader& j, CustomReward& r) {
  CreateCustomRewardInput in;
  InputFromJSON(j, in);
  r.ID = Str(j, "id");
  r.Title = in.Title;
  r.Cost = in.Cost;
  r.Prompt = in.Prompt;
  r.BackgroundColor = in.BackgroundColor;
  r.IsEnabled = in.IsEnabled;
  r.IsUserInputRequired = in.IsUserInputRequired;
  r.IsMaxPerStreamEnabled = in.IsMaxPerStreamEnabled;
  r.MaxPerStream = in.MaxPerStream;
  r.IsMaxPerUserPerStreamEnabled = in.IsMaxPerUserPerStreamEnabled;
  r.MaxPerUserPerStream = in.MaxPerUserPerStream;
  r.IsGlobalCooldownEnabled = in.IsGlobalCooldownEnabled;
  r.GlobalCooldownSeconds = in.GlobalCooldownSeconds;
  r.ShouldRedemptionsSkipRequestQueue = in.ShouldRedemptionsSkipRequestQueue;
  r.Manageable = Bool(j, "manageable");
}

void to_json(json& j, const CreateCustomRewardInput& r) {
  j = json::object();
  InputToJSON(j, r);
}
void ReadJSON(const JSONReader& j, CreateCustomRewardInput& r) { InputFromJSON(j, r); }
void to_json(json& j, const UpdateCustomRewardInput& r) {
  j = json::object();
  // The id is written first; InputToJSON then adds the other fields to the same object.
  j["id"] = r.ID;
  InputToJSON(j, r);
}
void ReadJSON(const JSONReader& j, UpdateCustomRewardInput& r) {
  InputFromJSON(j, r);
  r.ID = Str(j, "id");
}

void to_json(json& j, const RedemptionPage& p) {
  j = json::object();
  j["redemptions"] = json::array();
  // Each redemption is written through the Redemption to_json, in its camel-case form.
  for (const auto& r : p.Redemptions) j["redemptions"].push_back(r);
  // after is left out when there is no cursor.
  if (!p.After.empty()) j["after"] = p.After;
}

// This form keeps Helix's snake-case keys, unlike the camel-case forms around it; canceled_until
// and category appear only when set.
void to_json(json& j, const ScheduleSegment& s) {
  j = json::object();
  j["id"] = s.ID;
  j["start_time"] = FormatJSONTime(s.StartTime);
  j["end_time"] = FormatJSONTime(s.EndTime);
  j["title"] = s.Title;
  j["is_recurring"] = s.IsRecurring;
  if (s.Canceled) j["canceled_until"] = *s.Canceled;
  if (s.Category) j["category"] = {{"id", s.Category->ID}, {"name", s.Category->Name}};
}

void to_json(json& j, const Category& c) { j = json{{"id", c.ID}, {"name", c.Name}}; }

}  // namespace qelm::twitch
