#pragma once
// The DonationAlerts donation-goal widget address: the goal id and the
// widget token it carries.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "services/donate/goalkit/goalcore/widget_url.h"

namespace qelm::donate::donationalerts {

struct WidgetAddress {
  int64_t GoalID = 0;
  std::string Token;
};

// The digits after the first "/widget/goal/" in the path and the first
// `token` query value, trimmed.
Result<WidgetAddress> ParseWidgetURL(std::string_view url);

class URLRule : public goalcore::DataProvider {
 public:
  std::string ID() const override { return std::string(goalcore::kDonationAlerts); }
  Status ValidateURL(std::string_view widgetURL) const override;
};

}  // namespace qelm::donate::donationalerts
