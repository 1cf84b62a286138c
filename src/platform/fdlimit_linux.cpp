/*
 * Lifts the process's soft RLIMIT_NOFILE to its hard limit and returns the resulting soft value.
 */
#include "platform/fdlimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace qelm::platform {

Result<unsigned long> RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Failf("getrlimit: {}", std::strerror(errno));
  // When the two are already equal, say 4096 and 4096, nothing is set and 4096 is returned.
  if (lim.rlim_cur == lim.rlim_max) return static_cast<unsigned long>(lim.rlim_cur);
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return Failf("setrlimit: {}", std::strerror(errno));
  return static_cast<unsigned long>(raised.rlim_cur);
}

}  // namespace qelm::platform
