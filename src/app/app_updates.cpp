// The operations of App for self-update. One update service, built at its
// step of start-up, answers them; until it exists the status says the
// application is still starting.
#include <algorithm>

#include "app/app.h"
#include "app/ops.h"
#include "buildinfo/buildinfo.h"
#include "platform/platform.h"
#include "updates/service.h"

namespace qelm::app {

template <>
struct JSONCodec<updates::UpdateStatus> {
  static ordered_json Encode(const updates::UpdateStatus& v) { return updates::StatusJSON(v); }
};

namespace {
const OpsRegistration kUpdateOps([](Ops& ops) {
  ops.Add("GetUpdateStatus", &App::GetUpdateStatus);
  ops.Add("CheckForUpdates", &App::CheckForUpdates);
  ops.Add("InstallUpdate", &App::InstallUpdate);
});

updates::UpdateStatus stillStarting() {
  updates::UpdateStatus s;
  s.Error = updates::kStillStarting;
  return s;
}
}  // namespace

// The hooks read the window's facilities at the moment they are used, so
// the service sees the window context startup stored.
void App::startUpdates() {
  auto build = buildinfo::GetBuildInfo();
  updates::ServiceOptions so{.version = build.version, .development = build.development};
  Context background;
  {
    std::shared_lock lock(mu_);
    if (!paths_) return;
    so.updatesDir = platform::Join(paths_->DataDir, "updates");
    background = background_;
  }
  if (opts_.setupUpdates) opts_.setupUpdates(so);

  updates::ServiceHooks hooks{
      .requireReady = [this] { return requireReady(); },
      .broadcast =
          [this](const updates::UpdateStatus& s) {
            if (auto h = hub()) h->Broadcast("app:update", json(updates::StatusJSON(s)));
          },
      .askQuestion = [this](const std::string& title, const std::string& message,
                            const std::vector<std::string>& buttons, const std::string& defaultButton,
                            const std::string& cancelButton) -> Result<std::string> {
        MessageDialogFn dialog;
        {
          std::shared_lock lock(mu_);
          dialog = ctx_.messageDialog;
        }
        if (!dialog) return Fail("update dialog is not available");
        return dialog({.kind = desktop::DialogKind::Question,
                       .title = title,
                       .message = message,
                       .buttons = buttons,
                       .defaultButton = defaultButton,
                       .cancelButton = cancelButton});
      },
      .anyServiceRunning =
          [this] {
            std::shared_ptr<core::Manager> manager;
            {
              std::shared_lock lock(mu_);
              manager = manager_;
            }
            if (!manager) return false;
            auto all = manager->GetServices();
            return std::any_of(all.begin(), all.end(), [](const core::ServiceStatus& s) { return s.Running; });
          },
      .unsavedChanges =
          [this] {
            std::shared_lock lock(mu_);
            return unsavedChanges_;
          },
      .confirmUpdate =
          [this] {
            std::unique_lock lock(mu_);
            updateConfirmed_ = true;
          },
      .quit =
          [this] {
            std::function<void()> quit;
            {
              std::shared_lock lock(mu_);
              quit = ctx_.quit;
            }
            if (quit) quit();
          },
      .windowContext =
          [this] {
            std::shared_lock lock(mu_);
            return ctx_.ctx;
          },
  };
  auto svc = std::make_shared<updates::Service>(std::move(so), std::move(hooks));
  svc->StartUpdates(background);
  std::unique_lock lock(mu_);
  updates_ = std::move(svc);
}

std::shared_ptr<updates::Service> App::updateService() const {
  std::shared_lock lock(mu_);
  return updates_;
}

updates::UpdateStatus App::GetUpdateStatus() {
  auto svc = updateService();
  return svc ? svc->GetUpdateStatus() : stillStarting();
}

std::pair<updates::UpdateStatus, Status> App::CheckForUpdates() {
  auto svc = updateService();
  if (svc) return svc->CheckForUpdates();
  if (auto st = requireReady(); !st) return {updates::UpdateStatus{}, st};
  return {stillStarting(), Fail(std::string(updates::kStillStarting))};
}

Result<std::string> App::InstallUpdate() {
  auto svc = updateService();
  if (svc) return svc->InstallUpdate();
  if (auto st = requireReady(); !st) return Fail(st.error());
  return Fail(std::string(updates::kStillStarting));
}

}  // namespace qelm::app
