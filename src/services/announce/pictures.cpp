#include "services/announce/service.h"

namespace qelm::announce {

void Service::attachPicture(const Context&, const std::optional<schedule::Occurrence>&, const FileConfig&,
                            const Message&, Post&) {}

}  // namespace qelm::announce
