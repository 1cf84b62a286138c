#pragma once
// The Twitch client: Helix REST and the OAuth service. It keeps no token, no
// cache and no session: every operation takes the access token, and a
// refused answer comes back as an apiError with its status and a wait hint
// for callers that retry. One Client may be used from several threads.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/timefmt.h"
#include "net/http.h"

namespace qelm::twitch {

// Kinds of the fixed errors; test with err.Is(twitch::kSubscriptionExists).
inline constexpr std::string_view kSubscriptionExists = "twitch.subscription_exists";
inline constexpr std::string_view kAuthorizationPending = "twitch.authorization_pending";
inline constexpr std::string_view kSlowDown = "twitch.slow_down";
// "eventsub subscription already exists", "authorization pending", "slow down".
Error ErrSubscriptionExists();
Error ErrAuthorizationPending();
Error ErrSlowDown();

// One refused answer (status outside 200..299, other than 409). Found in an
// error chain with err.As<twitch::apiError>().
struct apiError {
  int StatusCode = 0;
  std::string Status;   // "401 Unauthorized"
  std::string Message;  // the answer body, trimmed
  std::chrono::nanoseconds RetryAfter{0};  // never negative
  // "Twitch returned <Status>: <Message>"
  std::string Text() const;
  // The error value carrying this as its detail.
  Error ToError() const;
};

// The longest wait an answer may ask for; anything longer is read as this.
inline constexpr std::chrono::nanoseconds kMaxRetryDelay = std::chrono::hours(1);
// The wait an answer asks for: the larger of Retry-After (seconds or an
// HTTP date) and Ratelimit-Reset (Unix seconds), never negative and never
// above kMaxRetryDelay.
std::chrono::nanoseconds RetryDelay(const net::Headers& headers, Time now);

// Token texts: trimmed, one leading "oauth:" removed.
std::string BareToken(std::string_view token);
// "oauth:" + the bare token (the IRC PASS form); empty stays empty.
std::string IRCToken(std::string_view token);
// 22 characters of base64url from 16 random bytes, for one OAuth exchange.
Result<std::string> NewState();
// "http://localhost:<port>/oauth/callback"; a port <= 0 is 8080.
std::string RedirectURI(int port);

struct Token {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;
  std::string TokenType;
  std::vector<std::string> Scope;
  Time ExpiresAt(Time now) const { return now + std::chrono::seconds(ExpiresIn); }
};

struct TokenValidation {
  std::string ClientID;
  std::string Login;
  std::string UserID;
  std::int64_t ExpiresIn = 0;
  std::vector<std::string> Scopes;
};

struct DeviceCode {
  std::string DeviceCode;
  int ExpiresIn = 0;
  int Interval = 0;
  std::string UserCode;
  std::string VerificationURI;
};

struct User {
  std::string ID;
  std::string Login;
  std::string DisplayName;
  std::string ProfileImageURL;
};
// JSON forms with Twitch's keys (access_token, ..., id, login, display_name, ...).
void to_json(json& j, const Token& t);
void ReadJSON(const JSONReader& r, Token& t);
void to_json(json& j, const User& u);
void ReadJSON(const JSONReader& r, User& u);

// Outside addresses; each defaults to the real one (or its override).
struct ClientEndpoints {
  std::string OAuth;  // empty: net::Endpoint("TWITCH_OAUTH")
  std::string Helix;  // empty: net::Endpoint("HELIX"); paths "/helix/..." go after it
};

// A request body: none, bytes sent as they are, or a value sent as JSON.
struct RequestBody {
  enum class Kind { None, Bytes, JSON } kind = Kind::None;
  std::string bytes;
  ordered_json value;
  static RequestBody None() { return {}; }
  static RequestBody Bytes(std::string b) { return {Kind::Bytes, std::move(b), nullptr}; }
  static RequestBody JSON(ordered_json v) { return {Kind::JSON, "", std::move(v)}; }
};

struct SendMessageOptions;
struct StreamInfo;
struct ChannelInfo;
struct ChatBadge;
struct ChatSettings;
struct WebhookSubscription;
struct CustomReward;
struct CreateCustomRewardInput;
struct UpdateCustomRewardInput;
struct Redemption;
struct RedemptionPage;
struct ScheduleSegment;
struct ScheduleSegmentInput;
struct Category;

class Client {
 public:
  // Texts are trimmed. No HTTP client: the process-wide one.
  Client(std::string clientID, std::string clientSecret, std::string redirectURL,
         std::shared_ptr<const net::HTTPClient> httpClient = nullptr, ClientEndpoints endpoints = {});

  const std::string& ClientID() const { return clientID_; }
  const std::string& OAuthBase() const { return oauthBase_; }
  const std::string& HelixBase() const { return helixBase_; }

  // The one request routine. url is complete; out may be null. Reads at most
  // 1 MiB of the answer: a longer answer fails (kind net::kind::kTooLarge).
  Status requestJSON(const Context& ctx, std::string_view method, const std::string& url, std::string_view token,
                     const RequestBody& body, std::string_view contentType, json* out) const;

  // OAuth.
  std::string AuthorizeURL(const std::string& redirectURI, const std::string& state,
                           const std::vector<std::string>& scopes) const;
  std::string AuthorizationCodeURL(const std::string& redirectURI, const std::string& state,
                                   const std::vector<std::string>& scopes) const;
  Result<Token> ExchangeAuthCode(const Context& ctx, const std::string& code, const std::string& redirectURI,
                                 const std::string& codeVerifier) const;
  Result<Token> RefreshToken(const Context& ctx, const std::string& refreshToken) const;
  Result<Token> AppAccessToken(const Context& ctx) const;
  Result<DeviceCode> RequestDeviceCode(const Context& ctx, const std::vector<std::string>& scopes) const;
  Result<Token> PollDeviceToken(const Context& ctx, const std::string& deviceCode) const;
  Result<TokenValidation> Validate(const Context& ctx, std::string_view accessToken) const;

  // Users.
  Result<User> GetCurrentUser(const Context& ctx, std::string_view accessToken) const;
  Result<std::vector<User>> GetUsers(const Context& ctx, std::string_view accessToken,
                                     const std::vector<std::string>& ids,
                                     const std::vector<std::string>& logins) const;
  Result<User> GetUsersByLogin(const Context& ctx, std::string_view accessToken, const std::string& login) const;

  // Chat, stream and channel (helix.cpp).
  Status SendChatMessage(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                         const std::string& senderID, const std::string& message,
                         const SendMessageOptions& opts) const;
  Status SendChatAnnouncement(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                              const std::string& moderatorID, const std::string& message,
                              const std::string& color) const;
  Result<StreamInfo> GetStream(const Context& ctx, std::string_view token, const std::string& userID) const;
  Result<ChannelInfo> GetChannel(const Context& ctx, std::string_view token, const std::string& broadcasterID) const;
  Result<std::vector<User>> GetChatChatters(const Context& ctx, std::string_view token,
                                            const std::string& broadcasterID, const std::string& moderatorID) const;
  Result<std::vector<ChatBadge>> GetChatBadges(const Context& ctx, std::string_view token,
                                               const std::string& broadcasterID) const;

  // Moderation and chat settings.
  Status BanUser(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                 const std::string& moderatorID, const std::string& userID, int durationSeconds,
                 const std::string& reason) const;
  Status UnbanUser(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                   const std::string& moderatorID, const std::string& userID) const;
  Status DeleteChatMessage(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                           const std::string& moderatorID, const std::string& messageID) const;
  Status UpdateChatSettings(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                            const std::string& moderatorID, const ChatSettings& settings) const;
  Status AddModerator(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                      const std::string& userID) const;
  Result<bool> IsModerator(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                           const std::string& userID) const;

  // EventSub subscriptions.
  Status CreateEventSubSubscription(const Context& ctx, std::string_view token, const std::string& sessionID,
                                    const std::string& type, const std::string& version,
                                    const std::vector<std::pair<std::string, std::string>>& condition) const;
  Status CreateWebhookSubscription(const Context& ctx, std::string_view token, const std::string& type,
                                   const std::string& version,
                                   const std::vector<std::pair<std::string, std::string>>& condition,
                                   const std::string& callback, const std::string& secret) const;
  Result<std::vector<WebhookSubscription>> ListSubscriptions(const Context& ctx, std::string_view token) const;
  Status DeleteSubscription(const Context& ctx, std::string_view token, const std::string& id) const;

  // Custom rewards.
  Result<std::vector<CustomReward>> GetCustomRewards(const Context& ctx, std::string_view token,
                                                     const std::string& broadcasterID) const;
  Result<CustomReward> CreateCustomReward(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                                          const CreateCustomRewardInput& in) const;
  Result<CustomReward> UpdateCustomReward(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                                          const UpdateCustomRewardInput& in) const;
  Status DeleteCustomReward(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                            const std::string& rewardID) const;

  // Redemptions.
  Result<RedemptionPage> GetRedemptions(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                                        const std::string& rewardID, const std::string& status,
                                        const std::string& cursor) const;
  Status FulfillRedemption(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                           const std::string& rewardID, const std::string& redemptionID) const;
  Status FulfillRedemptionOnce(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                               const std::string& rewardID, const std::string& redemptionID) const;

  // Schedule and categories.
  Result<std::vector<ScheduleSegment>> GetSchedule(const Context& ctx, std::string_view token,
                                                   const std::string& broadcasterID, Time start) const;
  Result<ScheduleSegment> CreateScheduleSegment(const Context& ctx, std::string_view token,
                                                const std::string& broadcasterID, const ScheduleSegmentInput& in) const;
  Status UpdateScheduleSegment(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                               const std::string& segmentID, const ScheduleSegmentInput& in) const;
  Status DeleteScheduleSegment(const Context& ctx, std::string_view token, const std::string& broadcasterID,
                               const std::string& segmentID) const;
  Result<std::vector<Category>> SearchCategories(const Context& ctx, std::string_view token,
                                                 const std::string& query) const;

 private:
  using Query = std::vector<std::pair<std::string, std::string>>;
  std::string helixURL(std::string_view path, Query query) const;
  Status helix(const Context& ctx, std::string_view method, std::string_view path, Query query,
               std::string_view token, const RequestBody& body, json* out) const;
  Result<Token> postForm(const Context& ctx, std::string_view path, Query fields) const;

  std::string clientID_;
  std::string clientSecret_;
  std::string redirectURL_;
  std::shared_ptr<const net::HTTPClient> httpClient_;
  std::string oauthBase_;
  std::string helixBase_;
};

// NewConfidentialClient / NewClient: the two ways callers make a client.
Client NewConfidentialClient(std::string clientID, std::string clientSecret, std::string redirectURL,
                             std::shared_ptr<const net::HTTPClient> httpClient = nullptr);
Client NewClient(std::string clientID);

// Query strings in alphabetical order of keys (stable for repeated keys).
std::string SortedQuery(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace qelm::twitch

#include "twitch/helix.h"  // IWYU pragma: export
