#pragma once
// The goal widget providers of the program: DonationAlerts, then DonateX,
// at their real addresses or their QELM_ENDPOINT_* overrides.
#include <memory>

#include "services/donate/goalkit/goalcore/widget_url.h"

namespace qelm::donate::goalkit {

std::shared_ptr<const goalcore::Registry> DefaultProviders();

}  // namespace qelm::donate::goalkit
