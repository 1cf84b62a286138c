// The operations of App that belong to the window: the unsaved-changes flag
// of the front end and the question before quitting.
#include <mutex>

#include "app/app.h"
#include "app/ops.h"

namespace qelm::app {

namespace {
const OpsRegistration kWindowOps([](Ops& ops) { ops.Add("SetUnsavedChanges", &App::SetUnsavedChanges); });
}  // namespace

void App::SetUnsavedChanges(bool on) {
  std::unique_lock lock(mu_);
  unsavedChanges_ = on;
}

bool App::beforeClose(const std::function<bool()>& askKeepOpen) {
  {
    std::shared_lock lock(mu_);
    if (updateConfirmed_ || !unsavedChanges_) return false;
  }
  return askKeepOpen ? askKeepOpen() : false;
}

}  // namespace qelm::app
