/*
 * Holds the program's goal widget providers in a single shared registry, DonationAlerts registered
 * first, then DonateX.
 */
#include "services/donate/goalkit/registry.h"

#include "services/donate/goalkit/goalprovider/donationalerts/widget_url.h"
#include "services/donate/goalkit/goalprovider/donatex/widget_url.h"

namespace qelm::donate::goalkit {

std::shared_ptr<const goalcore::Registry> DefaultProviders() {
  // A function-local static is initialized once, even with concurrent callers, so every caller
  // shares the same registry.
  static const std::shared_ptr<const goalcore::Registry> registry = [] {
    auto r = std::make_shared<goalcore::Registry>();
    r->Register(std::make_shared<donationalerts::Provider>());
    r->Register(std::make_shared<donatex::Provider>());
    return r;
  }();
  return registry;
}

}  // namespace qelm::donate::goalkit
