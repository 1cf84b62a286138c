// The operation of App that belongs to the window: the unsaved-changes flag
// of the front end, which the question before quitting reads.
#include "app/app.h"
#include "app/ops.h"

namespace qelm::app {

namespace {

void SetUnsavedChanges(App& app, bool on) { app.setUnsavedChanges(on); }

const OpsRegistration kWindowOps([](Ops& ops) { ops.Add("SetUnsavedChanges", &SetUnsavedChanges); });

}  // namespace

}  // namespace qelm::app
