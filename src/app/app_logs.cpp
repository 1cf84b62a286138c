// The operations of App for support: which build runs, and the process log
// for a support request. They need no service, so they answer before
// start-up has finished (and after a failed one).
#include "app/app.h"
#include "app/ops.h"
#include "applog/logops.h"
#include "buildinfo/buildinfo.h"

namespace qelm::app {

template <>
struct JSONCodec<buildinfo::BuildInfo> {
  static ordered_json Encode(const buildinfo::BuildInfo& v) { return buildinfo::ToJSON(v); }
};

namespace {
const OpsRegistration kLogOps([](Ops& ops) {
  ops.Add("GetBuildInfo", &App::GetBuildInfo);
  ops.Add("CopyLogs", &App::CopyLogs);
  ops.Add("OpenLogsFolder", &App::OpenLogsFolder);
});
}  // namespace

buildinfo::BuildInfo App::GetBuildInfo() { return buildinfo::GetBuildInfo(); }

Result<std::string> App::dataRoot() const {
  {
    std::shared_lock lock(mu_);
    if (paths_) return paths_->Root;
  }
  auto paths = config::Resolve();
  if (!paths) return Fail(paths.error());
  return paths->Root;
}

Status App::OpenLogsFolder() {
  auto root = dataRoot();
  if (!root) return Fail(root.error());
  return applog::OpenLogsFolder(*root);
}

Result<std::string> App::CopyLogs() {
  auto root = dataRoot();
  if (!root) return Fail(root.error());
  bool window;
  {
    std::shared_lock lock(mu_);
    window = ctx_.events != nullptr;
  }
  return applog::CopyLogs(*root, applog::SystemClipboard(window));
}

}  // namespace qelm::app
