#pragma once
// The process's limit on open descriptors. Every overlay page, media file
// and outside connection holds one; the session's usual soft limit (1024)
// is far below what the system lets the process open.
#include "core/error.h"

namespace qelm::platform {

// Raises the soft limit to the hard one; returns the limit now in force.
Result<unsigned long> RaiseDescriptorLimit();

}  // namespace qelm::platform
