// The OBS operations: the connection card, "Добавить в OBS" of every overlay
// page, the scene list, switching OBS's WebSocket server on, and the scene
// switch the counters and credits are handed.
#include "app/app_obs.h"

#include <algorithm>

#include "app/app.h"
#include "app/ops.h"
#include "app/overlay_urls.h"
#include "config/app_config.h"
#include "obs/link.h"

namespace qelm::app {

// Chat commands and timers at zero wait on this switch: an OBS that does
// not answer costs them a few seconds, not the full default limits.
Status switchOBSScene(App& app, const std::string& scene) {
  using namespace std::chrono_literals;
  obs::LinkOptions opt{.timings = {.request = 3000ms, .handshake = 3000ms}, .dialLimit = 3000ms};
  return obs::SwitchScene(app.currentConfig().OBS, scene, opt);
}

namespace {

Result<obs::OBSSettings> GetOBSSettings(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return obs::SettingsView(app.currentConfig().OBS);
}

Status SaveOBSSettings(App& app, const obs::OBSSettings& in) {
  if (auto st = app.requireReady(); !st) return st;
  auto conn = obs::SettingsToStore(in);
  if (!conn) return Fail(conn.error());
  return app.updateConfig([&](config::AppConfig& c) -> Status {
    c.OBS = *conn;
    return {};
  });
}

// A connection the streamer has just seen work is the one every later
// operation uses («Добавить в OBS» dials the stored values), so a proof
// stores it; a failed one changes nothing.
Result<std::string> TestOBSConnection(App& app, const obs::OBSSettings& form) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto conn = obs::SettingsToStore(form);
  if (!conn) return Fail(conn.error());
  auto text = obs::TestConnection(form);
  if (!text) return Fail(text.error());
  if (auto st = app.updateConfig([&](config::AppConfig& c) -> Status {
        c.OBS = *conn;
        return {};
      });
      !st) {
    return Fail(st.error());
  }
  return text;
}

Result<obs::OBSAddResult> AddOverlayToOBS(App& app, const std::string& id) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto urls = overlayURLs(app);
  if (!urls) return Fail(urls.error());
  auto page = std::find_if(urls->Pages.begin(), urls->Pages.end(), [&](const OverlayPageURL& p) { return p.ID == id; });
  if (page == urls->Pages.end()) return Failf("оверлей {} не найден", Quote(id));
  return obs::AddOverlay(app.currentConfig().OBS, {page->Label, page->URL, page->Width, page->Height});
}

Result<std::vector<std::string>> ListOBSScenes(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return obs::ListScenes(app.currentConfig().OBS);
}

Result<std::string> EnableOBSWebSocket(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  if (app.options().obsRunning) return obs::EnableWebSocket(app.options().obsRunning);
  return obs::EnableWebSocket();
}

const OpsRegistration kOBSOps([](Ops& ops) {
  ops.Add("GetOBSSettings", &GetOBSSettings);
  ops.Add("SaveOBSSettings", &SaveOBSSettings);
  ops.Add("TestOBSConnection", &TestOBSConnection);
  ops.Add("AddOverlayToOBS", &AddOverlayToOBS);
  ops.Add("ListOBSScenes", &ListOBSScenes);
  ops.Add("EnableOBSWebSocket", &EnableOBSWebSocket);
});

}  // namespace

}  // namespace qelm::app
