/*
 * Gives the Linux answers to the runtime questions: fixed paths and separator, and a key built
 * from uname.
 */
#include "platform/runtime.h"

#include <sys/utsname.h>

#include <cstring>

namespace qelm::platform {

std::string PlatformKey() {
  struct utsname u{};
  // A failed uname leaves arch empty and gives "linux/"; unlisted machines pass through, e.g.
  // "riscv64" gives "linux/riscv64".
  std::string arch = ::uname(&u) == 0 ? u.machine : "";
  if (arch == "x86_64") arch = "amd64";
  else if (arch == "aarch64") arch = "arm64";
  else if (arch == "i686" || arch == "i386") arch = "386";
  return "linux/" + arch;
}

char PathListSeparator() { return ':'; }

std::string_view PythonInRuntime() { return "python/bin/python3"; }

std::string_view PiperInEngine() { return "piper/piper"; }

void HideWindow(Command& cmd) { cmd.hideWindow = true; }

}  // namespace qelm::platform
