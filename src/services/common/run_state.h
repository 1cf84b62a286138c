#pragma once
// Whether a plugin runs and the last error it reports, as its status shows
// them. Not locked: the plugin guards it with its own lock.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/service.h"

namespace qelm::plugin {

struct RunState {
  bool Running = false;
  std::string LastError;  // empty when there is none

  // A run begun and the last error cleared; "<name> is already running"
  // while one is on.
  Status Begin(std::string_view name) {
    if (Running) return Failf("{} is already running", name);
    Running = true;
    LastError.clear();
    return {};
  }
  // A start that failed part-way: not running, the cause shown.
  void Abort(const Error& cause) {
    Running = false;
    LastError = cause.Message();
  }
  core::ServiceStatus Of(std::string name) const {
    return {.Name = std::move(name), .Running = Running, .LastError = LastError};
  }
};

}  // namespace qelm::plugin
