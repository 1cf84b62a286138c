#pragma once
// Goal widget addresses: which donation service a pasted goal widget
// address belongs to, and whether it is one at all. The services' own
// address rules live with their providers; the registry here joins them.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "services/donate/goalkit/goalcore/session.h"

namespace qelm::donate::goalcore {

inline constexpr std::string_view kDonateX = "donatex";
inline constexpr std::string_view kDonationAlerts = "donationalerts";

// The services' site domains, settings of the program.
struct Sites {
  std::string DonateX;         // "donatex.gg"
  std::string DonationAlerts;  // "donationalerts.com"
};
// The built-in domains or their QELM_ENDPOINT_* overrides.
const Sites& DefaultSites();

// Providers by id, under a readers-writer lock.
class Registry {
 public:
  // Stores p under its ID, replacing an earlier one with that id.
  void Register(std::shared_ptr<const DataProvider> p);
  // The provider, or "unknown provider: <id>".
  Result<std::shared_ptr<const DataProvider>> Get(std::string_view id) const;
  // Gets the provider, has it validate the configuration, and connects.
  Result<std::unique_ptr<ProviderSession>> Connect(const Context& ctx, std::string_view id,
                                                   std::string_view raw) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const DataProvider>, std::less<>> providers_;
};

// Empty after trimming spaces, or still holding the placeholder
// "YOUR_WIDGET_TOKEN".
bool IsWidgetURLMissing(std::string_view url);
// "donatex" or "donationalerts" when the host (port dropped, lower case) is
// that site's domain or a subdomain of it; else "".
std::string ProviderIDFromWidgetURL(std::string_view url, const Sites& sites);
// The provider id of a goal widget address, or why it is none.
Result<std::string> DetectFromWidgetURL(std::string_view url, const Registry& registry, const Sites& sites);

}  // namespace qelm::donate::goalcore
