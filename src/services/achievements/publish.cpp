// Publishing to the gateway's site. This version publishes nothing: the
// marks of changed subjects and of a full sync have no reader yet.
#include "services/achievements/service.h"

namespace qelm::achievements {

void Service::markCloudDirty(const std::string&) {}

void Service::markCloudFull() {}

}  // namespace qelm::achievements
