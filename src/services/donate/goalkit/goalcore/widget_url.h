#pragma once
// Goal widget addresses: which donation service a pasted goal widget
// address belongs to, and whether it is one at all. The services' own
// address rules live with their providers; the registry here joins them.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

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

// What the kit asks of one goal widget provider.
class DataProvider {
 public:
  virtual ~DataProvider() = default;
  virtual std::string ID() const = 0;
  // The provider's own address rule; its error text is shown as it is.
  virtual Status ValidateURL(std::string_view widgetURL) const = 0;
};

// Providers by id. Filled once at start-up, then only read.
class Registry {
 public:
  void Register(std::shared_ptr<const DataProvider> p);
  std::shared_ptr<const DataProvider> Get(std::string_view id) const;

 private:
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
