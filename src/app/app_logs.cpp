// The operations of App for support: which build runs, and the process log
// for a support request. They need no service, so they answer before
// start-up has finished (and after a failed one).
#include "app/app.h"
#include "app/ops.h"
#include "applog/logops.h"
#include "buildinfo/buildinfo.h"
#include "config/paths.h"

namespace qelm::app {

template <>
struct JSONCodec<buildinfo::BuildInfo> {
  static ordered_json Encode(const buildinfo::BuildInfo& v) { return buildinfo::ToJSON(v); }
};

namespace {

buildinfo::BuildInfo GetBuildInfo(App&) { return buildinfo::GetBuildInfo(); }

// The data folder's root: the published one, else resolved now.
Result<std::string> dataRoot(App& app) {
  if (auto published = app.paths()) return published->Root;
  auto paths = config::Resolve();
  if (!paths) return Fail(paths.error());
  return paths->Root;
}

Status OpenLogsFolder(App& app) {
  auto root = dataRoot(app);
  if (!root) return Fail(root.error());
  return applog::OpenLogsFolder(*root);
}

Result<std::string> CopyLogs(App& app) {
  auto root = dataRoot(app);
  if (!root) return Fail(root.error());
  auto window = app.window();
  return applog::CopyLogs(*root, applog::SystemClipboard(window.events != nullptr, window.copyText));
}

const OpsRegistration kLogOps([](Ops& ops) {
  ops.Add("GetBuildInfo", &GetBuildInfo);
  ops.Add("CopyLogs", &CopyLogs);
  ops.Add("OpenLogsFolder", &OpenLogsFolder);
});

}  // namespace

}  // namespace qelm::app
