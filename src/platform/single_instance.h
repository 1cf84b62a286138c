#pragma once
// One running copy per identity: a lock file plus a local socket in the
// user's runtime folder. A later launch finds the lock held, asks the
// running copy over the socket to show its window and steps aside.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qelm::platform {

// The error kind of a launch that finds the lock held by a copy that does
// not answer (stopped or hung): the launch must not run the application.
inline constexpr std::string_view kInstanceRunning = "platform.instance_running";

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Takes the lock for id. The first copy gets the lock (kept until it is
// destroyed) and runs onActivate on a thread of the lock's own each time a
// later copy knocks. A later copy gets a null lock once the running copy
// has been asked to show itself, or an error of kind kInstanceRunning when
// the running copy holds the lock but does not answer. The identity must be
// a plain file name.
// runtimeDir empty: UserRuntimeDir().
Result<std::unique_ptr<InstanceLock>> AcquireInstance(const std::string& id, std::function<void()> onActivate,
                                                      const std::string& runtimeDir = "");

}  // namespace qelm::platform
