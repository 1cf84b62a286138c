#pragma once
// The views of the donation-service settings card.
#include <string>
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

void to_json(ordered_json& j, const DonationProviderView& v);
void to_json(ordered_json& j, const DonationSettings& s);

}  // namespace qelm::app
