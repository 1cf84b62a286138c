// Imported icon pictures. This version imports none, so a save has none
// to sweep.
#include "services/achievements/service.h"

namespace qelm::achievements {

void Service::removeOrphanAssets(const FileConfig&) {}

}  // namespace qelm::achievements
