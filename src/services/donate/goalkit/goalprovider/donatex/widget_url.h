#pragma once
// The DonateX goal widget provider: the widget id from the widget address,
// the goal's settings over the DonateX REST interface, and a session that
// listens on the DonateX donations hub (SignalR JSON hub protocol, version
// 1, over a WebSocket) for changes of the collected sum and of the goal.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "net/http.h"
#include "services/donate/goalkit/goalcore/session.h"
#include "services/donate/goalkit/goalcore/widget_url.h"

namespace qelm::donate::donatex {

// The lower-cased UUID after "/widgets/donation-goal/" in the path (any
// letter case); the alerts widget ("/widgets/donations/") is refused.
Result<std::string> ParseWidgetURL(std::string_view url);

struct Goal {
  std::string Name;
  double CurrentAmount = 0;
  double GoalAmount = 0;
};

struct Timing {
  std::chrono::milliseconds Request{20000};    // each REST exchange
  std::chrono::milliseconds Handshake{15000};  // the WebSocket opening and the hub handshake reply
  std::chrono::milliseconds Heartbeat{10000};  // between "Heartbeat" invocations
  std::chrono::milliseconds ReadDeadline{90000};
  goalcore::BackoffWaitFn BackoffWait;
};

// The goal widget's settings: GET <site>/api/donation-goal-widgets/get-widget-settings.
Result<Goal> FetchGoal(const Context& ctx, const net::HTTPClient& http, std::string_view site,
                       std::string_view widgetID, std::chrono::milliseconds timeout);

class Provider : public goalcore::DataProvider {
 public:
  // The DonateX site at its real address (or QELM_ENDPOINT_DONATEX_SITE).
  Provider();
  // site: the origin of the REST calls; the hub is at the same address
  // with the ws or wss scheme.
  explicit Provider(std::string site, Timing timing = {});

  std::string ID() const override { return std::string(goalcore::kDonateX); }
  qelm::Status ValidateURL(std::string_view widgetURL) const override;
  Result<std::unique_ptr<goalcore::ProviderSession>> Connect(const Context& ctx, std::string_view raw) const override;

  struct Env;

 private:
  std::shared_ptr<const Env> env_;
};

}  // namespace qelm::donate::donatex
