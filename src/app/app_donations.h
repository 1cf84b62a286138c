#pragma once
// The views of the donation-service settings card.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace qelm::app {

// One provider as the card shows it; its token never leaves the program,
// Connected stands for it.
struct DonationProviderView {
  std::string ID;
  std::string Label;
  bool Enabled = false;
  bool Connected = false;
  std::string Account;
  std::string State;
  std::string Error;
  bool operator==(const DonationProviderView&) const = default;
};

struct DonationSettings {
  // DonationAlerts, DonatePay, DonateX.
  std::vector<DonationProviderView> Providers;
  std::string DonationAlertsClientID;
  bool DonationAlertsBuiltinApp = false;
  std::string DonationAlertsRedirectURI;
};

// The value of a text of the digits 0 to 9 only (blanks around it
// trimmed), at most 1073741824; 0 for anything else.
int parsePositiveInt(std::string_view text);
// The stored application id, trimmed, when it has 1 to 20 characters and
// reads as a positive integer; otherwise the built-in id (may be "").
std::string donationAlertsClientID(const std::string& stored, const std::string& builtin);

void to_json(ordered_json& j, const DonationProviderView& v);
void to_json(ordered_json& j, const DonationSettings& s);

}  // namespace qelm::app
