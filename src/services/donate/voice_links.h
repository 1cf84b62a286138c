#pragma once
// The streamer's alert widget links of DonatePay and DonationAlerts, from
// which the services' own voice for a donation is fetched: the widget
// token each link carries.
#include <string>
#include <string_view>

namespace qelm::donate {

// The token of "https://<…donatepay domain>/alert-box/widget/<token>", or "".
std::string donatePayWidgetToken(std::string_view link, std::string_view domain);
// The first `token` query value of "https://<…donationalerts domain>/widget/…", or "".
std::string donationAlertsWidgetToken(std::string_view link, std::string_view domain);

}  // namespace qelm::donate
