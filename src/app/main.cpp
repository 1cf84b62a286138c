#include <string>

#include "applog/log.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "config/seed.h"

namespace {

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// First-run preparation of the data folder, in the order start-up needs it:
// folders, default gacha settings and pictures, chat settings, then app.json.
qelm::Result<qelm::config::AppConfig> PrepareDataFolder() {
  namespace config = qelm::config;
  auto paths = config::Resolve();
  if (!paths) return qelm::FailWrap("resolve data folder", paths.error());
  if (auto s = paths->EnsureLayout(); !s) return qelm::FailWrap("create data folder", s.error());
  if (auto s = config::SeedGachaConfig(paths->GachaJSON, paths->MediaDir); !s)
    return qelm::FailWrap("seed gacha settings", s.error());
  if (auto s = config::SeedChatConfig(paths->ChatJSON); !s) return qelm::FailWrap("seed chat settings", s.error());
  qelm::applog::Info("data folder ready", {{"root", paths->Root}});
  auto cfg = config::LoadAppConfig(paths->AppJSON);
  if (!cfg) return qelm::FailWrap("load settings", cfg.error());
  return cfg;
}

}  // namespace

int main(int, char**) {
  qelm::applog::Info("QELM запущен");
  auto cfg = PrepareDataFolder();
  if (!cfg) {
    qelm::applog::Error("start-up failed", {{"error", cfg.error()}});
    return 1;
  }
  qelm::applog::Info("settings loaded", {{"httpPort", cfg->HTTPPort},
                                         {"gatewayConfigured", cfg->GatewayConfigured()},
                                         {"enabledPlugins", JoinNames(cfg->EnabledPlugins)}});
  qelm::applog::Info("QELM завершает работу");
  return 0;
}
