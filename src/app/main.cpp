// Process entry. Started by the updater with one of its modes, the process
// runs that step and exits. Otherwise it sets up the log, the tray and the
// application, and runs the window until the application quits: the GTK
// window where there is a display, the browser back end where there is none.
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "app/ops.h"
#include "applog/log.h"
#include "applog/logops.h"
#include "buildinfo/buildinfo.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "core/task_group.h"
#include "desktop/shell.h"
#include "desktop/tray.h"
#include "desktop/window.h"
#include "desktop/window_state.h"
#include "embed_frontend.h"
#include "platform/allocator.h"
#include "platform/autostart.h"
#include "platform/datadir.h"
#include "platform/fdlimit.h"
#include "platform/datadir_lock.h"
#include "platform/platform.h"
#include "platform/single_instance.h"
#include "updates/install.h"
#include "updates/service.h"

namespace {

using namespace qelm;

// window.json in the configuration folder; empty when there is no data folder.
std::string windowStatePath(const Result<config::Paths>& paths) {
  return paths ? platform::Join(paths->ConfigDir, "window.json") : "";
}

// Any failure shows the window.
bool startMinimizedFromConfig(const Result<config::Paths>& paths) {
  if (!paths || !paths->EnsureLayout()) return false;
  auto cfg = config::LoadAppConfig(paths->AppJSON);
  return cfg && cfg->StartMinimized;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: a long stream must not grow the resident size.
  platform::TuneAllocator();
  // A page or peer that hangs up mid-write must cost that connection, not the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Every overlay page holds a socket: the session's soft descriptor limit
  // would lock pages out long before the system's limit.
  (void)platform::RaiseDescriptorLimit();
  // Archive entry names are read as UTF-8 whatever the session's locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  auto build = buildinfo::GetBuildInfo();
  updates::LoadDevelopmentKeys(build.development);
  if (auto code = updates::RunUpdaterMode(argc, argv, build.version)) return *code;

  auto paths = config::Resolve();
  auto closeLog = applog::SetupLogging(paths ? paths->Root : "");

  const char* smoke = std::getenv("QELM_NATIVE_SMOKE");
  std::string instanceID =
      desktop::singleInstanceID(smoke ? smoke : "", paths ? std::optional(paths->Root) : std::nullopt);
  desktop::Tray tray;
  // Checked before anything shows, so a second launch never flashes a tray icon.
  auto instance = platform::AcquireInstance(instanceID, [&tray] { tray.Show(); });
  if (instance && !*instance) {
    applog::Info("another instance is running; asked it to show its window");
    closeLog();
    return 0;
  }
  if (!instance && instance.error().Is(platform::kInstanceRunning)) {
    // The running copy holds the lock but does not answer (stopped, or hung):
    // a second full copy on the same settings and database would run two
    // chat bots and handle every donation twice.
    applog::Warn("another instance is running but does not answer; not starting", {{"err", instance.error()}});
    std::fprintf(stderr, "QELM is already running (it does not answer): %s\n", instance.error().Message().c_str());
    closeLog();
    return 1;
  }
  if (!instance) applog::Warn("single instance", {{"err", instance.error()}});
  // The runtime-folder lock above only guards one runtime folder; this one
  // guards the data itself, whatever the environment of the second start.
  // Without it nothing runs: a second copy on the same settings and
  // database would answer chat twice and handle every donation twice.
  std::unique_ptr<platform::DataDirLock> dataLock;
  if (paths) {
    auto locked = platform::LockDataDir(paths->Root);
    if (!locked) {
      bool inUse = locked.error().Is(platform::kDataDirInUse);
      applog::Error(inUse ? "the data folder is in use by another running copy; not starting"
                          : "the data folder cannot be locked; not starting",
                    {{"path", paths->Root}, {"err", locked.error()}});
      if (inUse)
        std::fprintf(stderr,
                     "QELM is already running on the data folder %s: this copy does not start. "
                     "Close the running QELM first.\n",
                     paths->Root.c_str());
      else
        std::fprintf(stderr, "QELM cannot lock its data folder and does not start: %s\n",
                     locked.error().Message().c_str());
      closeLog();
      return 1;
    }
    dataLock = std::move(*locked);
  }
  // Only this copy writes the data folder now: what an interrupted write
  // left there (whole copies of settings files, tokens included) can go.
  if (paths) {
    for (const auto& stale : platform::RemoveStaleTemps(paths->Root))
      applog::Info("removed a stale temporary file", {{"path", stale}});
  }
  tray.Start();

  app::Options opts;
  opts.syncAutostart = platform::SyncAutostart;
  if (argc == 3 && std::string_view(argv[1]) == "--qelm-update-ready") opts.updateReadyMarker = argv[2];
  app::App application(std::move(opts));

  std::string statePath = windowStatePath(paths);
  desktop::WindowState state = desktop::loadWindowState(statePath);
  std::jthread tracker;

  desktop::Options w;
  w.width = state.width;
  w.height = state.height;
  w.maximised = state.maximised;
  w.startHidden = startMinimizedFromConfig(paths);
  w.assets = &embed::frontend();
  w.tray = &tray;
  w.call = [&application](const std::string& name, const json& args) -> Result<ordered_json> {
    return app::Ops::Table().Invoke(application, name, args);
  };
  w.onStartup = [&](desktop::Window& win) {
    tray.SetContext(&win);
    application.startup({.events = win.Events(),
                         // The application's own failures, labelled as its own
                         // whichever window back end runs.
                         .logError = [](std::string_view m) { applog::Error(m, {{"src", "app"}}); },
                         .ctx = win.Done(),
                         .openFile = [&win](const desktop::OpenFileOptions& o) { return win.OpenFileDialog(o); },
                         .messageDialog = [&win](const desktop::DialogOptions& o) { return win.MessageDialog(o); },
                         .quit = [&win] { win.Quit(); },
                         .copyText = [&win](std::string_view text) { return win.SetClipboardText(text); }});
    // The size is recorded only once start-up is through.
    tracker = core::StartThread([&win, statePath, state] { desktop::trackWindow(win, statePath, state); });
  };
  w.onBeforeClose = [&application](desktop::Window& win) {
    return application.beforeClose([&win] { return desktop::askKeepOpen(win); });
  };
  w.onShutdown = [&] {
    application.shutdown();
    tray.Stop();
  };

  auto run = desktop::Run(desktop::ChooseBackend(), std::move(w));
  if (tracker.joinable()) tracker.join();
  if (!run) {
    applog::Error("window framework failed to run", {{"err", run.error()}});
    std::fprintf(stderr, "Error: %s\n", run.error().Message().c_str());
    closeLog();
    return 1;
  }
  closeLog();
  return 0;
}
