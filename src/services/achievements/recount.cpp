// The recount from history. This version has none: historyDone stays
// false, so the first start that can recount does it.
#include "services/achievements/service.h"

namespace qelm::achievements {

void Service::startRecount() {}

}  // namespace qelm::achievements
