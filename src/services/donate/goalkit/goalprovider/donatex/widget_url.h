#pragma once
// The DonateX donation-goal widget address and the widget id it carries.
#include <string>
#include <string_view>

#include "core/error.h"
#include "services/donate/goalkit/goalcore/widget_url.h"

namespace qelm::donate::donatex {

// The lower-cased UUID after "/widgets/donation-goal/" in the path (any
// letter case); the alerts widget ("/widgets/donations/") is refused.
Result<std::string> ParseWidgetURL(std::string_view url);

class URLRule : public goalcore::DataProvider {
 public:
  std::string ID() const override { return std::string(goalcore::kDonateX); }
  Status ValidateURL(std::string_view widgetURL) const override;
};

}  // namespace qelm::donate::donatex
