// The background loop of a run and the stream-wide records. This version
// runs no loop: subjects marked due stay due.
#include "services/achievements/service.h"

namespace qelm::achievements {

void Service::startLoop() {}

void Service::streamRecords(bool, const storage::StreamRow&) {}

void Service::flush() {}

}  // namespace qelm::achievements
