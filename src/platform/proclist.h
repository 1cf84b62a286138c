#pragma once
// A snapshot of the processes running on this computer, for telling whether
// another program (OBS) is open.
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace qelm::platform {

struct ProcessEntry {
  pid_t Pid = 0;
  // The executable's file name ("obs"), without its folder. Taken from the
  // executable's path where this process may read it, else from the name the
  // kernel keeps for the process (at most 15 characters).
  std::string Name;
  // Where the process's programs keep their settings: its $XDG_CONFIG_HOME,
  // else $HOME/.config, as its environment had them when it started. Empty
  // where that environment cannot be read (another user's process) or names
  // neither.
  std::string ConfigDir;
};

// Every process visible to this one. Processes that have ended (also those
// whose parent has not collected them yet) or end while the list is taken
// are left out; a list that cannot be read at all is an error.
Result<std::vector<ProcessEntry>> ListProcesses();

}  // namespace qelm::platform
