#include "services/announce/service.h"

namespace qelm::announce {

bool Service::publishDue(Time, const FileConfig&) { return false; }

std::pair<std::vector<LogEntry>, qelm::Status> Service::publish(const Context&, const FileConfig&) {
  return {{}, Fail("нет выкладки расписания")};
}

}  // namespace qelm::announce
