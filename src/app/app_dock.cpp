// The dock panels' share of the shell: the dock key in app.json, the panel
// list and adding panels to OBS's dock list, and the "/dock" handler with
// App as its backend. The AI pictures, the quote book and the counters are
// reached through their dock interfaces in the typed slots; each may be
// missing, and the panels say so section by section.
#include <openssl/rand.h>

#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "app/options.h"
#include "config/app_config.h"
#include "dock/dock.h"
#include "obs/settings.h"
#include "server/server.h"

namespace qelm::app {
namespace {

// The dock key, created (or, with fresh, replaced) and saved when needed:
// 36 lower-case hex digits from 18 random bytes.
Result<std::string> ensureDockKey(App& app, bool fresh) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  if (!fresh) {
    if (auto stored = app.currentConfig().DockKey; !stored.empty()) return stored;
  }
  unsigned char raw[18];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("secure random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string made;
  for (unsigned char b : raw) {
    made += kHex[b >> 4];
    made += kHex[b & 15];
  }
  std::string key;
  auto saved = app.updateConfig([&](config::AppConfig& c) -> Status {
    // Another caller may have made one meanwhile: keep theirs.
    key = !fresh && !c.DockKey.empty() ? c.DockKey : made;
    c.DockKey = key;
    return {};
  });
  if (!saved) return Fail(saved.error());
  return key;
}

Result<bool> obsRunning(App& app) {
  if (app.options().obsRunning) return app.options().obsRunning();
  return obs::Running();
}

dock::DockPanels buildPanels(App& app, const std::string& key) {
  dock::DockPanels out;
  std::string base = app.httpBaseURL();
  for (const auto& p : dock::kPanels)
    out.Panels.push_back({std::string(p.id), std::string(p.title), std::string(p.hint), dock::PanelURL(base, p.id, key)});
  return out;
}

Result<dock::DockPanels> GetDockPanels(App& app) {
  auto key = ensureDockKey(app, false);
  if (!key) return Fail(key.error());
  auto out = buildPanels(app, *key);
  if (auto docks = obs::ListDocks()) {
    out.OBSFound = true;
    for (auto& p : out.Panels)
      for (const auto& d : *docks)
        // A dock that still carries an old key is the same page, not this
        // panel: only the exact address counts.
        if (obs::SameDockAddress(d.URL, p.URL) && d.URL == p.URL) p.InOBS = true;
  }
  auto running = obsRunning(app);
  out.OBSRunning = running && *running;
  return out;
}

Result<std::string> AddDocksToOBS(App& app, std::vector<std::string> ids) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  if (ids.empty()) return Fail("Выберите хотя бы одну панель.");
  auto running = obsRunning(app);
  if (!running) return Fail(Error::WithCause("Не удалось проверить, запущен ли OBS: " + running.error().Message(), running.error()));
  if (*running)
    return Fail(
        "Сначала закройте OBS: панели он сохраняет при выходе и перезапишет изменения. Или добавьте ссылку вручную: "
        "OBS → Док-панели → Пользовательские док-панели браузера.");
  auto key = ensureDockKey(app, false);
  if (!key) return Fail(key.error());
  std::vector<obs::Dock> docks;
  for (const auto& p : buildPanels(app, *key).Panels)
    for (const auto& id : ids)
      if (id == p.ID) docks.push_back({p.Title, p.URL, ""});
  auto added = obs::AddDocks(docks);
  if (!added) {
    if (added.error().Is(obs::kind::kSettingsFolderNotFound))
      return Fail("OBS на этом компьютере не найден. Установите OBS Studio и запустите его хотя бы раз.");
    return Fail(Error::WithCause("Не удалось записать панели в настройки OBS: " + added.error().Message(), added.error()));
  }
  if (added->Added > 0 || added->Updated > 0)
    return std::string("Готово. Запустите OBS: панели появятся в меню «Док-панели», их можно перетащить куда удобно.");
  return std::string("Эти панели уже есть в OBS.");
}

Status ResetDockKey(App& app) {
  auto key = ensureDockKey(app, true);
  if (!key) return Fail(key.error());
  return {};
}

const OpsRegistration kDockOps([](Ops& ops) {
  ops.Add("GetDockPanels", &GetDockPanels);
  ops.Add("AddDocksToOBS", &AddDocksToOBS);
  ops.Add("ResetDockKey", &ResetDockKey);
});

// The services the panels reach, as they are now (any may be missing).
dock::Services dockServices(const App& app) {
  return {app.service<dock::Dade>(), app.service<dock::QuoteBook>(), app.service<dock::Counters>()};
}

// App as the panels' backend.
class dockBackend : public dock::Backend {
 public:
  explicit dockBackend(App& app) : app_(app) {}
  Status DockAction(const dock::Action& a) override { return dockAction(a); }
  Result<std::string> DockDadeImage(int64_t id) override { return dockDadeImage(id); }
  Result<ordered_json> DockState() override { return dockState(); }

 private:
  Status dockAction(const dock::Action& a) {
    if (auto st = app_.requireReady(); !st) return st;
    return dock::Dispatch(dockServices(app_), a);
  }
  Result<std::string> dockDadeImage(int64_t id) {
    if (auto st = app_.requireReady(); !st) return Fail(st.error());
    return dock::DadeImage(dockServices(app_), id);
  }
  Result<ordered_json> dockState() {
    if (auto st = app_.requireReady(); !st) return Fail(st.error());
    return dock::BuildState(dockServices(app_), std::chrono::system_clock::now());
  }
  App& app_;
};

Status mountDock(Startup& w) {
  App* app = &w.app;
  auto handler = dock::NewHandler([app] { return app->currentConfig().DockKey; }, std::make_shared<dockBackend>(*app));
  w.server->Mount("/dock", handler);
  w.server->Mount("/dock/", handler);
  return {};
}
const StartupRegistration kDockStep({22}, "dock", mountDock);

}  // namespace
}  // namespace qelm::app
