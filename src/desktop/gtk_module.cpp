// RunGTK: the GTK/WebKit window and the tray's toolkit side live in a
// shared module (libqelm_gtk.so) that the program carries inside itself and
// loads only when the window runs, so a run without a display maps none of
// the toolkit's libraries. Carried inside, the module always matches the
// executable it came with, also after an update swaps the executable. It
// uses the program's own functions (the program exports its symbols), so
// logging, the bridge and the tray are the program's, not copies.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "applog/log.h"
#include "core/json.h"
#include "core/task_group.h"
#include "desktop/bridge.h"
#include "desktop/shell.h"
#include "desktop/tray.h"
#include "desktop/window.h"
#include "platform/open.h"
#include "platform/platform.h"

extern "C" {
extern const char qelm_gtk_module[];
extern const char qelm_gtk_module_end[];
}

namespace qelm::desktop {

namespace {

using Entry = void (*)(Options*, Status*);

// What the module calls in the program, named here so that every program
// able to run the window links it in (a static library gives a program only
// the parts it names). A missing one fails the load with its name.
[[gnu::used]] const auto kModuleNeeds = std::make_tuple(
    &handleCall, &eventJSON, &findAsset, &frameworkLogger::Error, &Tray::detach, &Tray::writeIcon,
    &platform::OpenURL, &platform::UserRuntimeDir, &core::RunThreadStartHook,
    static_cast<void (*)(applog::Level, std::string_view, std::span<const applog::Attr>)>(&applog::Log),
    static_cast<std::string (*)(const json&, EncodeOptions)>(&EncodeJSON), &Context::WithCancel);

Result<Entry> Load() {
  const size_t size = static_cast<size_t>(qelm_gtk_module_end - qelm_gtk_module);
  int fd = ::memfd_create("libqelm_gtk.so", MFD_CLOEXEC);
  if (fd < 0) return Failf("gtk: cannot load the window module: memfd: {}", std::strerror(errno));
  for (size_t off = 0; off < size;) {
    ssize_t n = ::write(fd, qelm_gtk_module + off, size - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return Failf("gtk: cannot load the window module: write: {}", std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  // Every symbol is bound now: a module that does not fit the program fails
  // here with the name, not later in the middle of the window.
  void* h = ::dlopen(fmt::format("/proc/self/fd/{}", fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!h) return Failf("gtk: cannot load the window module: {}", ::dlerror());
  auto* entry = reinterpret_cast<Entry>(::dlsym(h, "qelm_desktop_run_gtk"));
  if (!entry) return Fail("gtk: the window module has no entry point");
  return entry;
}

}  // namespace

Status RunGTK(Options opts) {
  // Loaded once and kept: the toolkit does not survive being unloaded.
  static std::once_flag once;
  static Result<Entry> entry = Fail("gtk: the window module is not loaded");
  std::call_once(once, [] { entry = Load(); });
  if (!entry) return Fail(entry.error());
  Status result;
  (*entry)(&opts, &result);
  return result;
}

}  // namespace qelm::desktop
