#pragma once
// The DonationAlerts goal widget provider. The widget address carries the
// goal's number and a widget token; the token is exchanged for an API token
// (a JSON Web Token whose claims tell the streamer's user id and its
// expiry), the real-time connection token is read from the widget page, and
// a session subscribes to the streamer's goals channel on the real-time
// server (Centrifugo client protocol, JSON) with a token the API issues.
// Tokens live in memory only.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "net/http.h"
#include "services/donate/goalkit/goalcore/session.h"
#include "services/donate/goalkit/goalcore/widget_url.h"

namespace qelm::donate::donationalerts {

struct WidgetAddress {
  int64_t GoalID = 0;
  std::string Token;
};

// The digits after the first "/widget/goal/" in the path and the first
// `token` query value, trimmed.
Result<WidgetAddress> ParseWidgetURL(std::string_view url);

struct Timing {
  std::chrono::milliseconds Request{20000};       // API calls, the token exchange, the widget page
  std::chrono::milliseconds Handshake{15000};     // the WebSocket opening
  std::chrono::milliseconds ConnectReply{15000};  // the reply to the connect command
  std::chrono::milliseconds ReadDeadline{90000};
  goalcore::BackoffWaitFn BackoffWait;
  ClockFn Now = SystemClock();
};

struct Env {
  net::HTTPClient http;
  std::string api;     // origin of "/api/v1/..."
  std::string socket;  // the real-time server's WebSocket address
  Timing timing;
};

struct Claims {
  int64_t UserID = 0;
  Time ExpiresAt{};  // the zero time: no expiry
};
// The claims of a JSON Web Token; its signature is not examined, the claims
// only tell whose goals to follow and when to renew.
Result<Claims> parseJWTClaims(std::string_view token);
// window.token_centrifugo_connect = "..." in the widget page.
Result<std::string> parseCentrifugoToken(std::string_view page);

struct GoalRecord {
  int64_t ID = 0;
  bool Active = false;  // is_active is 1
  std::string Title;
  std::string Currency;
  double Raised = 0;
  double Target = 0;
};
goalcore::ProgressSnapshot GoalToSnapshot(const GoalRecord& g);
// A publication of the goals channel holding a goal record (id above 0).
std::optional<GoalRecord> ParseGoalMessage(std::string_view message, std::string_view channel);
// A refused connect, a missing subscription token, an API answer 401/403.
bool IsAuthError(const Error& err);

struct InternalSession {
  std::string WidgetURL;
  int64_t GoalID = 0;
  std::string SecretToken;
  std::string APIToken;
  std::string CentrifugoToken;
  int64_t UserID = 0;
  Time APITokenExpiresAt{};
  Time CentrifugoFetchedAt{};

  // Renews the API token when under an hour is left (or it has no expiry)
  // and the connection token after 12 hours or when forced.
  qelm::Status RefreshIfNeeded(const Context& ctx, const Env& env, bool force);
};
Result<InternalSession> BootstrapSession(const Context& ctx, const Env& env, std::string_view widgetURL);

// One call under "/api/v1" with the API token; body and answer are JSON.
qelm::Status daRequest(const Context& ctx, const Env& env, std::string_view method, std::string_view path,
                       std::string_view apiToken, const json* body, json* answer);
Result<GoalRecord> FetchGoal(const Context& ctx, const Env& env, const InternalSession& s);
Result<std::map<std::string, std::string>> SubscribeChannels(const Context& ctx, const Env& env,
                                                             std::string_view apiToken, std::string_view client,
                                                             const std::vector<std::string>& channels);

class Provider : public goalcore::DataProvider {
 public:
  // The API and the real-time server at their real addresses (or
  // QELM_ENDPOINT_DONATIONALERTS_API / _SOCKET).
  Provider();
  Provider(std::string api, std::string socket, Timing timing = {});

  std::string ID() const override { return std::string(goalcore::kDonationAlerts); }
  qelm::Status ValidateURL(std::string_view widgetURL) const override;
  Result<std::unique_ptr<goalcore::ProviderSession>> Connect(const Context& ctx, std::string_view raw) const override;

 private:
  std::shared_ptr<const Env> env_;
};

}  // namespace qelm::donate::donationalerts
