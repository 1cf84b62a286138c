// The shell's own bound operations: plugins, the main settings, the
// addresses of the overlay pages and their size overrides.
#include <fmt/format.h>

#include <algorithm>

#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "app/overlay_sizes.h"
#include "app/overlay_urls.h"
#include "config/app_config.h"
#include "core/hub.h"
#include "core/manager.h"
#include "core/service.h"

namespace qelm::app {

namespace {

Result<OverlayURLs> GetOverlayURLs(App& app) { return overlayURLs(app); }
// Declared here so kShellOps can register it; its body is at the end of the file.
Status SetOverlaySize(App& app, const std::string& id, int width, int height);

// The named addresses the shell serves itself (the server's own pages);
// a feature adds its own beside them by rank (chat 10 and gacha 20 live in
// their features' files).
const OverlayAddressRegistration kViewersAddress({30, "viewers", [](const App&, const std::string& base) {
                                                    return base + "/overlay/viewers";
                                                  }});
const OverlayAddressRegistration kMediaAddress({40, "media", [](const App&, const std::string& base) {
                                                  return base + "/media";
                                                }});
const OverlayAddressRegistration kWSAddress({50, "ws", [](const App&, const std::string& base) {
                                               std::string ws = base;
                                               if (auto at = ws.find("http://"); at != std::string::npos)
                                                 ws.replace(at, 7, "ws://");
                                               return ws + "/ws";
                                             }});
const OverlayAddressRegistration kOAuthAddress({60, "oauth", [](const App& app, const std::string&) {
                                                  // This ignores the base and reports the redirect
                                                  // address the sign-ins use, the same one
                                                  // StartTwitchOAuth sends to Twitch.
                                                  return app.oauthRedirectURI();
                                                }});

const OpsRegistration kShellOps([](Ops& ops) {
  // These bind App members and this file's functions to the names the front end calls.
  ops.Add("GetServices", &App::GetServices);
  ops.Add("StartService", &App::StartService);
  ops.Add("StopService", &App::StopService);
  ops.Add("GetAppConfig", &App::GetAppConfig);
  ops.Add("SaveAppConfig", &App::SaveAppConfig);
  ops.Add("GetOverlayURLs", &GetOverlayURLs);
  ops.Add("SetOverlaySize", &SetOverlaySize);
});

}  // namespace

void to_json(ordered_json& j, const OverlayPageURL& p) {
  j = ordered_json{{"id", p.ID},
                   {"plugin", p.Plugin},
                   {"label", p.Label},
                   {"url", p.URL},
                   {"width", p.Width},
                   {"height", p.Height},
                   {"recommendedWidth", p.RecommendedWidth},
                   {"recommendedHeight", p.RecommendedHeight},
                   {"customSize", p.CustomSize}};
}

void to_json(ordered_json& j, const OverlayURLs& u) {
  j = ordered_json::object();
  // Addresses become top-level keys beside "pages", in the order they were collected. serverError
  // appears only when there is one.
  for (const auto& [key, url] : u.Addresses) j[key] = url;
  j["pages"] = u.Pages;
  if (!u.ServerError.empty()) j["serverError"] = u.ServerError;
}

// ---- plugins ----

Result<std::vector<core::ServiceStatus>> App::GetServices() {
  if (auto st = requireReady(); !st) return Fail(st.error());
  auto manager = this->manager();
  return manager->GetServices();
}

Status App::StartService(const std::string& name) {
  if (auto st = requireReady(); !st) return st;
  auto manager = this->manager();
  // The enabled flag is stored only after the manager starts the plugin, so a failed start leaves
  // the config as it was.
  if (auto st = manager->Start(name); !st) return st;
  return persistPluginEnabled(name, true);
}

Status App::StopService(const std::string& name) {
  if (auto st = requireReady(); !st) return st;
  auto manager = this->manager();
  // Likewise, a failed stop stores nothing.
  if (auto st = manager->Stop(name); !st) return st;
  return persistPluginEnabled(name, false);
}

// ---- main settings ----

Result<config::AppConfig> App::GetAppConfig() {
  if (auto st = requireReady(); !st) return Fail(st.error());
  return currentConfig();
}

// Copies what the settings form edits into the stored settings; everything
// with operations of its own (plugins, site flags, donation services, OBS,
// dock key) keeps its stored value. Saving restarts nothing: each setting
// takes effect where it is next read.
Status App::SaveAppConfig(const config::AppConfig& in) {
  if (auto st = requireReady(); !st) return st;
  config::AppConfig given = in;
  // An out-of-range port such as 0 or 70000 is replaced by config::kDefaultHTTPPort rather than
  // rejected. A blank gateway address gets the default one.
  if (given.HTTPPort < 1 || given.HTTPPort > 65535) given.HTTPPort = config::kDefaultHTTPPort;
  if (detail::IsBlank(given.GatewayURL)) given.GatewayURL = std::string(config::DefaultGatewayURL());

  // The lock is held from the first copy through saveLocked, so the token comparison and the write
  // see the same stored settings.
  std::unique_lock lock(mu_);
  config::AppConfig& c = *cfg_;
  c.TwitchChannel = given.TwitchChannel;
  c.TwitchClientID = given.TwitchClientID;
  for (bool bot : {false, true}) {
    // A page loaded before persistTokens refreshed or replaced this
    // account's tokens still holds the old set; writing it back would lose
    // the sign-in, so the stored set stays.
    TokenSet incoming = tokenFields(given, bot).get();
    auto stored = tokenFields(c, bot);
    // Equal sets need no write. A differing set is written only when replacedLocked does not
    // report this account.
    if (incoming != stored.get() && !replacedLocked(bot, incoming)) stored.set(incoming);
  }
  c.GatewayURL = given.GatewayURL;
  c.GatewayToken = keepExistingSecret(c.GatewayToken, given.GatewayToken);
  c.HTTPPort = given.HTTPPort;
  c.Autostart = given.Autostart;
  c.StartMinimized = given.StartMinimized;
  // Read while the lock is still held, for the autostart sync after saving.
  bool autostart = c.Autostart;
  if (auto st = saveLocked(lock); !st) return st;

  // The autostart sync runs after the settings are saved. If it fails, the error is wrapped as
  // "autostart", but the saved settings stay.
  if (opts_.syncAutostart)
    if (auto st = opts_.syncAutostart(autostart); !st) return FailWrap("autostart", st.error());
  return {};
}

// ---- overlay addresses and sizes ----

std::vector<OverlayPageURL> overlayPagesFrom(std::string_view baseURL, OverlaySizes* sizes,
                                             const std::vector<std::shared_ptr<core::OverlayPlugin>>& plugins) {
  std::vector<OverlayPageURL> out;
  for (const auto& plugin : plugins) {
    // Null plugins are skipped.
    if (!plugin) continue;
    auto manifest = plugin->Manifest();
    for (const auto& page : manifest.Overlays) {
      core::Size size = plugin->OverlaySize(page.ID);
      // If the plugin reports a side under 1, the manifest size is used. For example, 0 × 0 with a
      // manifest of 400 × 600 gives 400 × 600, which also becomes the recommended size.
      if (size.Width < 1 || size.Height < 1) size = {page.Width, page.Height};
      OverlayPageURL e{page.ID, manifest.Name, page.Label, std::string(baseURL) + page.Path,
                       size.Width, size.Height, size.Width, size.Height, false};
      // A stored override replaces only the shown size. An 800 × 450 override on that page shows
      // 800 × 450, keeps the recommended 400 × 600 and sets customSize.
      if (auto custom = sizes ? sizes->get(page.ID) : std::nullopt) {
        e.Width = custom->Width;
        e.Height = custom->Height;
        e.CustomSize = true;
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

Result<OverlayURLs> overlayURLs(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  std::string base = app.httpBaseURL();
  auto plugins = app.overlayPlugins();
  auto sizes = app.overlaySizes();
  OverlayURLs u;
  // Addresses follow the order of OverlayAddresses(), and each gets the same base as the pages.
  for (const auto& a : OverlayAddresses()) u.Addresses.emplace_back(a.key, a.url(app, base));
  u.ServerError = app.overlayServerError();
  u.Pages = overlayPagesFrom(base, sizes.get(), plugins);
  return u;
}

namespace {

Status SetOverlaySize(App& app, const std::string& id, int width, int height) {
  if (auto st = app.requireReady(); !st) return st;
  auto urls = overlayURLs(app);
  if (!urls) return Fail(urls.error());
  // Only ids among the current overlay pages can be sized.
  bool known = std::any_of(urls->Pages.begin(), urls->Pages.end(), [&](const auto& p) { return p.ID == id; });
  if (!known) return Failf("оверлей {} не найден", Quote(id));
  // 0 × 0 goes back to the page's recommended size.
  auto inRange = [](int v) { return v >= kMinOverlaySide && v <= kMaxOverlaySide; };
  // Both sides must be in range, or both must be zero. A single zero side, such as 0 × 300, is
  // rejected.
  if (!(width == 0 && height == 0) && !(inRange(width) && inRange(height)))
    return Failf("размер должен быть от {} до {} точек по каждой стороне", kMinOverlaySide, kMaxOverlaySide);
  if (auto st = app.overlaySizes()->set(id, {width, height}); !st) return st;
  // The broadcast follows a successful store and carries the values as given, so 0 × 0 announces
  // the reset.
  app.hub()->Broadcast("overlay:size", json{{"id", id}, {"width", width}, {"height", height}});
  return {};
}

}  // namespace

}  // namespace qelm::app
