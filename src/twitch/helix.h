/*
 * Plain structs that carry the inputs and results of Twitch Helix calls, each paired with the JSON
 * functions declared next to it. The to_json overloads write a struct through the json library's
 * argument-dependent lookup, ReadJSON fills one from a JSONReader, and ToJSON or body() build a
 * request body. std::optional members keep a value left unset apart from one set to false or zero.
 * Default member values give every struct a usable empty state.
 */
#pragma once
// Value types of the Helix operations of Client (client.h).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_reader.h"
#include "core/timefmt.h"
#include "twitch/eventsub.h"

namespace qelm::twitch {

// When Pin is set the reply parent is not sent: the wire test passes {.ReplyParentMessageID = "p",
// .Pin = true} and expects a body with "pin":true and no reply_parent_message_id.
struct SendMessageOptions {
  std::string ReplyParentMessageID;
  bool Pin = false;
  bool ForSourceOnly = false;
};

struct StreamInfo {
  bool Live = false;
  int ViewerCount = 0;
  std::string Title;
  std::string CategoryName;
  Time StartedAt{};
};

struct ChannelInfo {
  std::string Title;
  std::string CategoryName;
};

struct ChatBadge {
  std::string SetID;
  std::string Version;
  std::string URL;
  std::string Title;
};
void to_json(json& j, const ChatBadge& b);
void ReadJSON(const JSONReader& r, ChatBadge& b);

// Chat modes to change; absent fields are left out of the request.
struct ChatSettings {
  std::optional<bool> EmoteMode;
  std::optional<bool> FollowerMode;
  std::optional<int> FollowerModeDuration;
  std::optional<bool> SlowMode;
  // A set field is sent even when it is false or zero: {.SlowMode = false, .SlowModeWaitTime = 0}
  // goes out as {"slow_mode":false,"slow_mode_wait_time":0}.
  std::optional<int> SlowModeWaitTime;
  std::optional<bool> SubscriberMode;
  std::optional<bool> UniqueChatMode;
};
ordered_json ToJSON(const ChatSettings& s);

struct WebhookSubscription {
  std::string ID;
  std::string Type;
  std::string Version;
  std::string Status;
  struct ConditionT {
    std::string BroadcasterUserID;
    std::string ModeratorUserID;
    std::string UserID;
    std::string ToBroadcasterID;
  } Condition;
};

struct CustomReward {
  std::string ID;
  std::string Title;
  int Cost = 0;
  std::string Prompt;           // left out of JSON when empty
  std::string BackgroundColor;  // left out of JSON when empty
  bool IsEnabled = false;
  bool IsUserInputRequired = false;
  bool IsMaxPerStreamEnabled = false;
  int MaxPerStream = 0;
  bool IsMaxPerUserPerStreamEnabled = false;
  int MaxPerUserPerStream = 0;
  bool IsGlobalCooldownEnabled = false;
  int GlobalCooldownSeconds = 0;
  bool ShouldRedemptionsSkipRequestQueue = false;
  bool Manageable = false;
};
// There are two overloads because ordered_json keeps keys in insertion order, while json keeps
// them sorted.
void to_json(ordered_json& j, const CustomReward& r);
void to_json(json& j, const CustomReward& r);
void ReadJSON(const JSONReader& r, CustomReward& out);

struct CreateCustomRewardInput {
  std::string Title;
  int Cost = 0;
  std::string Prompt;
  bool IsEnabled = false;
  std::string BackgroundColor;
  bool IsUserInputRequired = false;
  bool IsMaxPerStreamEnabled = false;
  int MaxPerStream = 0;
  bool IsMaxPerUserPerStreamEnabled = false;
  int MaxPerUserPerStream = 0;
  bool IsGlobalCooldownEnabled = false;
  int GlobalCooldownSeconds = 0;
  bool ShouldRedemptionsSkipRequestQueue = false;
};
void to_json(json& j, const CreateCustomRewardInput& r);
void ReadJSON(const JSONReader& r, CreateCustomRewardInput& out);

// Carries every create field plus the ID of the reward to change. The tests fill the base part by
// assigning a CreateCustomRewardInput through a base reference, then set ID.
struct UpdateCustomRewardInput : CreateCustomRewardInput {
  std::string ID;
};
void to_json(json& j, const UpdateCustomRewardInput& r);
void ReadJSON(const JSONReader& r, UpdateCustomRewardInput& out);

struct RedemptionPage {
  std::vector<Redemption> Redemptions;  // "redemptions", never null
  std::string After;                    // "after", left out when empty
};
void to_json(json& j, const RedemptionPage& p);

struct ScheduleSegment {
  std::string ID;
  Time StartTime{};
  Time EndTime{};
  std::string Title;
  bool IsRecurring = false;
  std::optional<std::string> Canceled;  // "canceled_until"
  struct CategoryT {
    std::string ID;
    std::string Name;
  };
  std::optional<CategoryT> Category;
};
void to_json(json& j, const ScheduleSegment& s);

struct ScheduleSegmentInput {
  Time StartTime{};
  std::string TimeZone;
  // Sent as a string: 90 becomes "duration":"90" in the update body the wire test expects.
  int DurationMin = 0;
  // Optional so that an unset flag is left out while an explicit false is sent, as
  // "is_recurring":false is. An empty CategoryID is absent from that same body.
  std::optional<bool> IsRecurring;
  std::string CategoryID;
  std::string Title;
  std::optional<bool> IsCanceled;
  // The request body of a create or an update.
  ordered_json body() const;
};

struct Category {
  std::string ID;
  std::string Name;
};
void to_json(json& j, const Category& c);

}  // namespace qelm::twitch
