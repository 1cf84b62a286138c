// The feeds: what chat messages, stream events and donations count for.
// They run on the bus's delivering thread and the donation intake's
// thread. Nothing is counted from them in this version; the handlers are
// registered while the plugin runs, so counting needs no change of Start.
#include "services/achievements/service.h"

namespace qelm::achievements {

void Service::onChat(const chat::Incoming&) {}

void Service::onEvent(const chat::OverlayEvent&) {}

void Service::onDonation(const donations::Donation&) {}

}  // namespace qelm::achievements
