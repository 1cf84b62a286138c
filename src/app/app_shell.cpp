// The shell's own bound operations: plugins, the main settings, the
// addresses of the overlay pages and their size overrides.
#include <fmt/format.h>

#include "app/app.h"
#include "app/ops.h"

namespace qelm::app {

namespace {

const OpsRegistration kShellOps([](Ops& ops) {
  ops.Add("GetServices", &App::GetServices);
  ops.Add("StartService", &App::StartService);
  ops.Add("StopService", &App::StopService);
  ops.Add("GetAppConfig", &App::GetAppConfig);
  ops.Add("SaveAppConfig", &App::SaveAppConfig);
  ops.Add("GetOverlayURLs", &App::GetOverlayURLs);
  ops.Add("SetOverlaySize", &App::SetOverlaySize);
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
  j = ordered_json{{"chat", u.Chat}, {"gacha", u.Gacha}, {"viewers", u.Viewers}, {"media", u.Media},
                   {"ws", u.WS},     {"oauth", u.OAuth}, {"pages", u.Pages}};
}

// ---- plugins ----

Result<std::vector<core::ServiceStatus>> App::GetServices() {
  if (auto st = requireReady(); !st) return Fail(st.error());
  std::shared_ptr<core::Manager> manager;
  {
    std::shared_lock lock(mu_);
    manager = manager_;
  }
  return manager->GetServices();
}

Status App::StartService(const std::string& name) {
  if (auto st = requireReady(); !st) return st;
  std::shared_ptr<core::Manager> manager;
  {
    std::shared_lock lock(mu_);
    manager = manager_;
  }
  if (auto st = manager->Start(name); !st) return st;
  return persistPluginEnabled(name, true);
}

Status App::StopService(const std::string& name) {
  if (auto st = requireReady(); !st) return st;
  std::shared_ptr<core::Manager> manager;
  {
    std::shared_lock lock(mu_);
    manager = manager_;
  }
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
  if (given.HTTPPort < 1 || given.HTTPPort > 65535) given.HTTPPort = config::kDefaultHTTPPort;
  if (detail::IsBlank(given.GatewayURL)) given.GatewayURL = std::string(config::DefaultGatewayURL());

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
    if (incoming != stored.get() && !replacedLocked(bot, incoming)) stored.set(incoming);
  }
  c.GatewayURL = given.GatewayURL;
  c.GatewayToken = keepExistingSecret(c.GatewayToken, given.GatewayToken);
  c.HTTPPort = given.HTTPPort;
  c.Autostart = given.Autostart;
  c.StartMinimized = given.StartMinimized;
  bool autostart = c.Autostart;
  if (auto st = saveLocked(lock); !st) return st;

  if (opts_.syncAutostart)
    if (auto st = opts_.syncAutostart(autostart); !st) return FailWrap("autostart", st.error());
  return {};
}

// ---- overlay addresses and sizes ----

std::vector<OverlayPageURL> overlayPagesFrom(std::string_view baseURL, OverlaySizes* sizes,
                                             const std::vector<std::shared_ptr<core::OverlayPlugin>>& plugins) {
  std::vector<OverlayPageURL> out;
  for (const auto& plugin : plugins) {
    if (!plugin) continue;
    auto manifest = plugin->Manifest();
    for (const auto& page : manifest.Overlays) {
      core::Size size = plugin->OverlaySize(page.ID);
      if (size.Width < 1 || size.Height < 1) size = {page.Width, page.Height};
      OverlayPageURL e{page.ID, manifest.Name, page.Label, std::string(baseURL) + page.Path,
                       size.Width, size.Height, size.Width, size.Height, false};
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

Result<OverlayURLs> App::GetOverlayURLs() {
  if (auto st = requireReady(); !st) return Fail(st.error());
  std::string base = httpBaseURL();
  std::vector<std::shared_ptr<core::OverlayPlugin>> plugins;
  std::shared_ptr<OverlaySizes> sizes;
  {
    std::shared_lock lock(mu_);
    plugins = overlayPluginsLocked();
    sizes = sizes_;
  }
  OverlayURLs u;
  u.Chat = base + "/overlay/chat";
  u.Gacha = base + "/overlay/gacha";
  u.Viewers = base + "/overlay/viewers";
  u.Media = base + "/media";
  std::string ws = base;
  if (auto at = ws.find("http://"); at != std::string::npos) ws.replace(at, 7, "ws://");
  u.WS = ws + "/ws";
  u.OAuth = oauthRedirectURI();
  u.Pages = overlayPagesFrom(base, sizes.get(), plugins);
  return u;
}

Status App::SetOverlaySize(const std::string& id, int width, int height) {
  if (auto st = requireReady(); !st) return st;
  auto urls = GetOverlayURLs();
  if (!urls) return Fail(urls.error());
  bool known = std::any_of(urls->Pages.begin(), urls->Pages.end(), [&](const auto& p) { return p.ID == id; });
  if (!known) return Failf("оверлей {} не найден", Quote(id));
  // 0 × 0 goes back to the page's recommended size.
  auto inRange = [](int v) { return v >= kMinOverlaySide && v <= kMaxOverlaySide; };
  if (!(width == 0 && height == 0) && !(inRange(width) && inRange(height)))
    return Failf("размер должен быть от {} до {} точек по каждой стороне", kMinOverlaySide, kMaxOverlaySide);
  std::shared_ptr<OverlaySizes> sizes;
  std::shared_ptr<core::Hub> hub;
  {
    std::shared_lock lock(mu_);
    sizes = sizes_;
    hub = hub_;
  }
  if (auto st = sizes->set(id, {width, height}); !st) return st;
  hub->Broadcast("overlay:size", json{{"id", id}, {"width", width}, {"height", height}});
  return {};
}

}  // namespace qelm::app
