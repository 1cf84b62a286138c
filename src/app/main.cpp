// Process entry. Started by the updater with one of its modes, the process
// runs that step and exits. Otherwise it sets up the log, starts the
// application and serves the loopback server until SIGINT or SIGTERM, then
// shuts down in order. (The window takes the place of the signal wait once
// the desktop layer is built.)
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <string_view>

#include "app/app.h"
#include "applog/log.h"
#include "applog/logops.h"
#include "buildinfo/buildinfo.h"
#include "config/paths.h"
#include "updates/install.h"
#include "updates/service.h"

namespace {

// The window framework's log stands in for the window until there is one.
void LogShellError(std::string_view message) { qelm::applog::Error(message, {{"src", "shell"}}); }

}  // namespace

int main(int argc, char** argv) {
  using namespace qelm;
  auto build = buildinfo::GetBuildInfo();
  updates::LoadDevelopmentKeys(build.development);
  if (auto code = updates::RunUpdaterMode(argc, argv, build.version)) return *code;

  auto paths = config::Resolve();
  auto closeLog = applog::SetupLogging(paths ? paths->Root : "");

  // Every thread started from here on inherits the blocked signals, so
  // only the wait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  app::Options opts;
  if (argc == 3 && std::string_view(argv[1]) == "--qelm-update-ready") opts.updateReadyMarker = argv[2];
  app::App application(std::move(opts));
  Context window = Context::Background().WithCancel();
  application.startup({.events = nullptr, .logError = LogShellError, .ctx = window});

  int sig = 0;
  sigwait(&stopSignals, &sig);
  applog::Info("stop signal received", {{"signal", sigabbrev_np(sig) ? sigabbrev_np(sig) : "?"}});
  application.shutdown();
  window.Cancel();
  closeLog();
  return 0;
}
