// The operations of App for self-update. One update service, built at its
// step of start-up, answers them; until it exists the status says the
// application is still starting.
#include <algorithm>

#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "buildinfo/buildinfo.h"
#include "config/paths.h"
#include "core/hub.h"
#include "core/manager.h"
#include "desktop/window.h"
#include "platform/platform.h"
#include "updates/service.h"

namespace qelm::app {

// Lets an UpdateStatus returned by an operation be encoded with StatusJSON, the same form the hub
// broadcast below sends as "app:update", so both carry one shape.
template <>
struct JSONCodec<updates::UpdateStatus> {
  static ordered_json Encode(const updates::UpdateStatus& v) { return updates::StatusJSON(v); }
};

namespace {

// Every field keeps its default except Error. The test shows this encoded with an empty
// currentVersion, supported false and the still-starting message.
updates::UpdateStatus stillStarting() {
  updates::UpdateStatus s;
  s.Error = updates::kStillStarting;
  return s;
}

// Step 28, with the background context. The hooks read the window's
// facilities at the moment they are used, so the service sees the window
// context startup stored.
Status startUpdates(Startup& w) {
  App* app = &w.app;
  auto build = buildinfo::GetBuildInfo();
  updates::ServiceOptions so{.version = build.version, .development = build.development};
  auto paths = app->paths();
  // Without paths there is nowhere to keep downloads. The step then succeeds without putting a
  // service, and the operations keep answering as if start-up were still running.
  if (!paths) return {};
  so.updatesDir = platform::Join(paths->DataDir, "updates");
  Context background = app->background();
  // The hook runs after the build values and the updates folder are set, so it can override any of
  // them, as the test does with version, development and origin.
  if (w.options.setupUpdates) w.options.setupUpdates(so);

  updates::ServiceHooks hooks{
      .requireReady = [app] { return app->requireReady(); },
      .broadcast =
          [app](const updates::UpdateStatus& s) {
            // Until the hub exists a status change is simply not broadcast; the service is not
            // told of any failure.
            if (auto h = app->hub()) h->Broadcast("app:update", json(updates::StatusJSON(s)));
          },
      .askQuestion = [app](const std::string& title, const std::string& message,
                           const std::vector<std::string>& buttons, const std::string& defaultButton,
                           const std::string& cancelButton) -> Result<std::string> {
        // Copied from the window each time the hook runs, so a dialog that startup installs later
        // is the one used. With none, the question fails instead of answering.
        MessageDialogFn dialog = app->window().messageDialog;
        if (!dialog) return Fail("update dialog is not available");
        return dialog({.kind = desktop::DialogKind::Question,
                       .title = title,
                       .message = message,
                       .buttons = buttons,
                       .defaultButton = defaultButton,
                       .cancelButton = cancelButton});
      },
      .anyServiceRunning =
          [app] {
            // No manager means nothing can be running, so the hook answers false.
            auto manager = app->manager();
            if (!manager) return false;
            auto all = manager->GetServices();
            return std::any_of(all.begin(), all.end(), [](const core::ServiceStatus& s) { return s.Running; });
          },
      .unsavedChanges = [app] { return app->unsavedChanges(); },
      .confirmUpdate = [app] { app->confirmUpdate(); },
      .quit =
          [app] {
            // Read from the window at call time, like the dialog; a missing quit is skipped
            // silently.
            std::function<void()> quit = app->window().quit;
            if (quit) quit();
          },
      .windowContext = [app] { return app->window().ctx; },
  };
  auto svc = std::make_shared<updates::Service>(std::move(so), std::move(hooks));
  // Started before it is put, so anyone who finds the service through app.service finds one whose
  // background work has already begun.
  svc->StartUpdates(background);
  w.Put(svc);
  return {};
}
// Registers startUpdates as the "updates" step at order 28 of start-up.
const StartupRegistration kUpdateStep({28}, "updates", startUpdates);

updates::UpdateStatus GetUpdateStatus(App& app) {
  auto svc = app.service<updates::Service>();
  // This operation never fails: until the service exists it answers the still-starting status as a
  // value.
  return svc ? svc->GetUpdateStatus() : stillStarting();
}

std::pair<updates::UpdateStatus, Status> CheckForUpdates(App& app) {
  auto svc = app.service<updates::Service>();
  if (svc) return svc->CheckForUpdates();
  // Readiness is checked first, so a not-yet-started or shut-down app reports its own error. Only
  // a ready app that has no service gets kStillStarting, both as the status and as the error.
  if (auto st = app.requireReady(); !st) return {updates::UpdateStatus{}, st};
  return {stillStarting(), Fail(std::string(updates::kStillStarting))};
}

// The downloaded file's path; empty when the streamer declined.
Result<std::string> InstallUpdate(App& app) {
  auto svc = app.service<updates::Service>();
  if (svc) return svc->InstallUpdate();
  // Same order as in CheckForUpdates: a readiness error wins over the still-starting message.
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return Fail(std::string(updates::kStillStarting));
}

const OpsRegistration kUpdateOps([](Ops& ops) {
  // The names under which the front end invokes these functions through Ops::Table.
  ops.Add("GetUpdateStatus", &GetUpdateStatus);
  ops.Add("CheckForUpdates", &CheckForUpdates);
  ops.Add("InstallUpdate", &InstallUpdate);
});

}  // namespace

}  // namespace qelm::app
