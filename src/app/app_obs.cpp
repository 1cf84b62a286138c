// The OBS operations: the connection card, "Добавить в OBS" of every overlay
// page, the scene list, switching OBS's WebSocket server on, and the scene
// switch the counters and credits are handed.
#include <algorithm>

#include "app/app.h"
#include "app/ops.h"
#include "obs/link.h"

namespace qelm::app {

namespace {

const OpsRegistration kOBSOps([](Ops& ops) {
  ops.Add("GetOBSSettings", &App::GetOBSSettings);
  ops.Add("SaveOBSSettings", &App::SaveOBSSettings);
  ops.Add("TestOBSConnection", &App::TestOBSConnection);
  ops.Add("AddOverlayToOBS", &App::AddOverlayToOBS);
  ops.Add("ListOBSScenes", &App::ListOBSScenes);
  ops.Add("EnableOBSWebSocket", &App::EnableOBSWebSocket);
});

}  // namespace

Result<obs::OBSSettings> App::GetOBSSettings() {
  if (auto st = requireReady(); !st) return Fail(st.error());
  return obs::SettingsView(currentConfig().OBS);
}

Status App::SaveOBSSettings(const obs::OBSSettings& in) {
  if (auto st = requireReady(); !st) return st;
  auto conn = obs::SettingsToStore(in);
  if (!conn) return Fail(conn.error());
  std::unique_lock lock(mu_);
  cfg_->OBS = *conn;
  return saveLocked(lock);
}

Result<std::string> App::TestOBSConnection(const obs::OBSSettings& form) {
  if (auto st = requireReady(); !st) return Fail(st.error());
  return obs::TestConnection(form);
}

Result<obs::OBSAddResult> App::AddOverlayToOBS(const std::string& id) {
  if (auto st = requireReady(); !st) return Fail(st.error());
  auto urls = GetOverlayURLs();
  if (!urls) return Fail(urls.error());
  auto page = std::find_if(urls->Pages.begin(), urls->Pages.end(), [&](const OverlayPageURL& p) { return p.ID == id; });
  if (page == urls->Pages.end()) return Failf("оверлей {} не найден", Quote(id));
  return obs::AddOverlay(currentConfig().OBS, {page->Label, page->URL, page->Width, page->Height});
}

Result<std::vector<std::string>> App::ListOBSScenes() {
  if (auto st = requireReady(); !st) return Fail(st.error());
  return obs::ListScenes(currentConfig().OBS);
}

Result<std::string> App::EnableOBSWebSocket() {
  if (auto st = requireReady(); !st) return Fail(st.error());
  if (opts_.obsRunning) return obs::EnableWebSocket(opts_.obsRunning);
  return obs::EnableWebSocket();
}

Status App::switchOBSScene(const std::string& scene) { return obs::SwitchScene(currentConfig().OBS, scene); }

}  // namespace qelm::app
