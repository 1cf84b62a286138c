// The "schedule" plugin's announcement service in start-up: built at step
// 23 over announce.json and its state file, with the channel login read
// from the main settings, the channel's live state from the chat bus and
// the open stream from the donation statistics, each at every use. The
// gateway's bots are reached through the social-link client, which the
// screen's social operations share.
#include <algorithm>
#include <chrono>

#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "core/chat/bus.h"
#include "core/chat/plugin_bus.h"
#include "core/hub.h"
#include "donstats/service.h"
#include "core/text.h"
#include "desktop/file_dialog.h"
#include "core/base64.h"
#include "schedule/design.h"
#include "schedule/image.h"
#include "schedule/page.h"
#include "schedule/render.h"
#include "schedule/twitch.h"
#include "server/files.h"
#include "server/http.h"
#include "server/server.h"
#include "services/announce/sender.h"
#include "services/announce/service.h"
#include "services/dade/service.h"
#include "social/social.h"
#include "storage/donations_store.h"

namespace qelm::app {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDesignsRoute = "/overlay/schedule/designs/";
constexpr std::string_view kBackgroundRoute = "/overlay/schedule/background/";

// The files the schedule picture's pages load from the local server: the
// imported designs (a page with a base address here fetches its own CSS,
// scripts and pictures, from any origin) and the background pictures of
// the assets folder, one bare picture name at a time so that nothing else
// of the overlays folder is reachable.
void mountScheduleRoutes(Startup& w) {
  const std::string assets = w.paths->OverlayDir.empty() ? std::string() : w.paths->OverlayDir + "/schedule";
  auto designs = assets.empty() ? nullptr : server::FolderRoot(assets + "/designs");
  auto pictures = assets.empty() ? nullptr : server::FolderRoot(assets);
  auto readOnly = [](const server::Request& q) { return q.method == "GET" || q.method == "HEAD"; };
  w.server->Mount(std::string(kDesignsRoute), [designs, readOnly](server::Request& q, server::ResponseWriter& rw) {
    if (!designs || !readOnly(q) || !std::string_view(q.path).starts_with(kDesignsRoute))
      return server::WriteError(rw, 404, server::kNotFound);
    rw.Header().Set("Access-Control-Allow-Origin", "*");
    rw.Header().Set("Cache-Control", "no-cache");
    server::ServeFiles(q, rw, *designs, std::string_view(q.path).substr(kDesignsRoute.size()));
  });
  w.server->Mount(std::string(kBackgroundRoute), [pictures, readOnly](server::Request& q, server::ResponseWriter& rw) {
    std::string_view name = std::string_view(q.path).substr(std::min(q.path.size(), kBackgroundRoute.size()));
    if (!pictures || !readOnly(q) || !schedule::BackgroundName(name))
      return server::WriteError(rw, 404, server::kNotFound);
    rw.Header().Set("Cache-Control", "no-cache");
    server::ServeFiles(q, rw, *pictures, name);
  });
}

// The Dade service as the announcements' drawer; it is held weakly, so a
// drawer kept past shut-down only answers that Dade is gone.
class DadeDrawer : public announce::Drawer {
 public:
  explicit DadeDrawer(const std::shared_ptr<dade::Service>& dade) : dade_(dade) {}
  Result<std::pair<std::string, std::string>> DrawImage(const Context& ctx, const std::string& prompt,
                                                        const std::string& aspect) override {
    auto dade = dade_.lock();
    if (!dade) return Fail("«Duva» недоступна");
    return dade->DrawImage(ctx, prompt, aspect);
  }

 private:
  std::weak_ptr<dade::Service> dade_;
};

// Step 23.
Status createAnnounce(Startup& w) {
  App* app = &w.app;
  // Schedule pictures start a browser: it must stay unseen and on its own,
  // set before anything can take a screenshot.
  schedule::SetPrepareBrowser(schedule::HideBrowser);
  std::weak_ptr<chat::Bus> bus = w.bus;
  auto social = std::make_shared<social::Client>(
      [bus](const Context& ctx, std::string_view method, std::string_view path,
            const std::optional<json>& body) -> Result<std::string> {
        auto b = bus.lock();
        if (!b) return Fail("gateway is not configured");
        return b->GatewayCall(ctx, method, path, body);
      });
  auto sender = std::make_shared<announce::Sender>(announce::DefaultEndpoints(), social);

  announce::Sources src;
  src.Channel = [app] { return app->currentConfig().TwitchChannel; };
  src.Stream = [bus]() -> chat::StreamState {
    auto b = bus.lock();
    return b ? b->Stream() : chat::StreamState{};
  };
  src.PreviewURL = [sender](const Context& ctx, const std::string& login) { return sender->previewURL(ctx, login); };
  if (auto stats = w.Find<donstats::Service>()) {
    std::weak_ptr<donstats::Service> weak = stats;
    src.Current = [weak]() -> announce::Sources::OpenStream {
      auto s = weak.lock();
      if (!s) return {};
      auto [row, open] = s->CurrentStream();
      return {.ID = row.ID, .StartedAt = row.StartedAt, .OK = open};
    };
  }
  auto svc = announce::Service::New(w.paths->AnnounceJSON, w.paths->AnnounceState, std::move(src));
  svc->SetHub(core::SinkOf(w.hub));
  svc->SetBus(chat::PluginBusOf(w.bus));
  svc->SetSender(sender);
  // The Twitch schedule through the same gateway link.
  svc->SetTwitch(std::make_shared<schedule::GatewayTwitch>(
      [bus](const Context& ctx, std::string_view method, std::string_view path,
            const std::optional<json>& body) -> Result<std::string> {
        auto b = bus.lock();
        if (!b) return Fail("gateway is not configured");
        return b->GatewayCall(ctx, method, path, body);
      }));
  if (!w.paths->OverlayDir.empty()) svc->SetAssetsDir(w.paths->OverlayDir + "/schedule");
  if (std::string addr = w.server->Addr(); !addr.empty()) svc->SetAssetsURL("http://" + addr);
  // Posts' pictures and the week's backgrounds are Dade requests like a
  // viewer's, counted against the same budgets.
  if (auto dade = w.Find<dade::Service>()) svc->SetDrawer(std::make_shared<DadeDrawer>(dade));
  w.Put(svc);
  w.Put(social);
  w.AddPlugin(svc);
  mountScheduleRoutes(w);
  return {};
}
const StartupRegistration kAnnounceStep({23}, "schedule", createAnnounce);
// It reads the channel's live state from the chat bus.
const BusPluginRegistration kAnnounceHoldsTheBus({.name = "schedule"});

// A sync armed by a save must not fire once the database and the server
// are closed: disarmed before the plugins stop.
void closeAnnounce(App& app) {
  if (auto svc = app.service<announce::Service>()) svc->Close();
}
const ShutdownRegistration kAnnounceClose({kShutdownBeforePlugins, 3}, "schedule", closeAnnounce);

Result<announce::View> GetAnnounceConfig(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<announce::Service>()->GetConfig();
}

Status SaveAnnounceConfig(App& app, announce::FileConfig cfg) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<announce::Service>()->SaveConfig(std::move(cfg));
}

Status ClearAnnounceSecret(App& app, std::string targetID) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<announce::Service>()->ClearSecret(targetID);
}

Status TestAnnounceTarget(App& app, std::string targetID) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<announce::Service>()->Test(Context::Background().WithTimeout(30s), targetID);
}

Status SendAnnounceNow(App& app, std::string messageID) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<announce::Service>()->SendNow(Context::Background().WithTimeout(90s), messageID);
}

Result<std::vector<announce::LogEntry>> GetAnnounceLog(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<announce::Service>()->Log();
}

Result<schedule::SyncState> SyncScheduleTwitch(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto [state, err] = app.service<announce::Service>()->SyncTwitch(Context::Background().WithTimeout(90s));
  if (!err) return Fail(err.error());
  return state;
}

Result<schedule::SyncState> GetScheduleTwitchState(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<announce::Service>()->TwitchState();
}

// Typing in the game field: nothing is asked for under two characters,
// and a failed search only leaves the suggestions empty.
Result<std::vector<std::string>> SearchTwitchCategories(App& app, std::string text) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  if (CountCodePoints(TrimUnicodeSpace(text)) < 2) return std::vector<std::string>{};
  auto names = app.service<announce::Service>()->SearchCategories(Context::Background().WithTimeout(10s), text);
  return names ? std::move(*names) : std::vector<std::string>{};
}

// The social operations: each one gateway request within 30 s.
Context socialLimit() { return Context::Background().WithTimeout(30s); }

Result<social::Status> GetSocialStatus(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<social::Client>()->Status(socialLimit());
}

Result<social::TelegramCode> StartTelegramLink(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<social::Client>()->StartTelegram(socialLimit());
}

Result<std::string> StartDiscordLink(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<social::Client>()->StartDiscord(socialLimit());
}

Result<std::vector<social::Channel>> GetDiscordChannels(App& app, int64_t linkID) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto [channels, st] = app.service<social::Client>()->DiscordChannels(socialLimit(), linkID);
  if (!st) return Fail(st.error());
  return channels;
}

Status RemoveSocialLink(App& app, int64_t linkID) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<social::Client>()->Unlink(socialLimit(), linkID);
}

int weekOffset(int64_t offset) { return static_cast<int>(std::clamp<int64_t>(offset, -520, 520)); }

Result<std::vector<schedule::DesignInfo>> GetScheduleDesigns(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return schedule::ListDesigns(app.service<announce::Service>()->designsDir());
}

Status RemoveScheduleDesign(App& app, std::string id) {
  if (auto st = app.requireReady(); !st) return st;
  if (auto st = schedule::RemoveDesign(app.service<announce::Service>()->designsDir(), id); !st) return st;
  auto svc = app.service<announce::Service>();
  auto cfg = svc->config();
  if (!cfg) return Fail(cfg.error());
  // The picture falls back to the default look, not to a missing design.
  if (cfg->Image.Design != AsciiLower(TrimSpace(id))) return {};
  cfg->Image.Design = "night";
  return svc->SaveConfig(std::move(*cfg));
}

// A design package chosen by the streamer: a zip, or a folder for any
// other kind. The picture then uses it, at the package's own size when it
// names one. A cancelled dialog is an empty record.
Result<schedule::DesignInfo> ImportScheduleDesign(App& app, std::string kind) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  desktop::OpenFileFn open = app.window().openFile;
  if (!open) return Fail("file dialogs are not available");
  desktop::OpenFileOptions o;
  if (kind == "zip") {
    o.title = "Выберите zip с дизайном расписания";
    o.filters = {{"Дизайн (zip)", "*.zip"}};
  } else {
    o.title = "Выберите папку с дизайном расписания";
    o.mode = desktop::FileDialogMode::Folder;
  }
  auto path = open(o);
  if (!path) return Fail(path.error());
  if (TrimSpace(*path).empty()) return schedule::DesignInfo{};
  auto info = schedule::ImportDesign(app.service<announce::Service>()->designsDir(), *path);
  if (!info) return info;
  auto svc = app.service<announce::Service>();
  auto cfg = svc->config();
  if (!cfg) return Fail(cfg.error());
  cfg->Image.Design = info->ID;
  if (info->Width > 0 && info->Height > 0) {
    cfg->Image.Width = info->Width;
    cfg->Image.Height = info->Height;
  }
  if (auto st = svc->SaveConfig(std::move(*cfg)); !st) return Fail(st.error());
  return info;
}

// A picture file chosen by the streamer, copied into the assets folder
// under a new name (prefix "post" or "background"); a cancelled dialog
// gives "".
Result<std::string> importPicture(App& app, std::string title, std::string_view prefix) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  desktop::OpenFileFn open = app.window().openFile;
  if (!open) return Fail("file dialogs are not available");
  desktop::OpenFileOptions o;
  o.title = std::move(title);
  o.filters = {{"Картинки", "*.png;*.jpg;*.jpeg;*.webp;*.gif"}};
  auto path = open(o);
  if (!path) return Fail(path.error());
  if (TrimSpace(*path).empty()) return std::string();
  return app.service<announce::Service>()->importImage(*path, prefix);
}

Result<std::string> ImportAnnouncePicture(App& app) {
  return importPicture(app, "Выберите картинку для поста", "post");
}

Result<std::string> ImportScheduleBackground(App& app) {
  return importPicture(app, "Выберите фон для расписания", "background");
}

// What a message being edited would look like now; nothing is sent.
Result<announce::MessagePreview> PreviewAnnounceMessage(App& app, announce::Message m) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<announce::Service>()->Preview(Context::Background().WithTimeout(60s), std::move(m));
}

// One paid sample picture for a "dade" message, then its preview.
Result<announce::MessagePreview> DrawAnnounceSample(App& app, announce::Message m) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<announce::Service>()->DrawSample(Context::Background().WithTimeout(180s), std::move(m));
}

Result<std::string> GetScheduleWeekHTML(App& app, int64_t offset) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<announce::Service>()->WeekHTML(weekOffset(offset));
}

Result<std::string> RenderScheduleWeek(App& app, int64_t offset) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto png = app.service<announce::Service>()->RenderWeek(Context::Background().WithTimeout(60s), weekOffset(offset));
  if (!png) return png;
  return Base64Encode(*png);
}

// The weekly schedule post at once, whatever its settings' moment.
Status PublishScheduleNow(App& app) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<announce::Service>()->PublishWeek(Context::Background().WithTimeout(180s));
}

// A new background painted by Dade: its file name in the assets folder,
// which the screen then selects.
Result<std::string> GenerateScheduleBackground(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<announce::Service>()->GenerateBackground(Context::Background().WithTimeout(180s));
}

const OpsRegistration kPublishOps([](Ops& ops) {
  ops.Add("PublishScheduleNow", &PublishScheduleNow);
  ops.Add("GenerateScheduleBackground", &GenerateScheduleBackground);
});

const OpsRegistration kAnnounceOps([](Ops& ops) {
  ops.Add("GetScheduleDesigns", &GetScheduleDesigns);
  ops.Add("ImportScheduleDesign", &ImportScheduleDesign);
  ops.Add("RemoveScheduleDesign", &RemoveScheduleDesign);
  ops.Add("GetScheduleWeekHTML", &GetScheduleWeekHTML);
  ops.Add("RenderScheduleWeek", &RenderScheduleWeek);
  ops.Add("ImportScheduleBackground", &ImportScheduleBackground);
  ops.Add("ImportAnnouncePicture", &ImportAnnouncePicture);
  ops.Add("PreviewAnnounceMessage", &PreviewAnnounceMessage);
  ops.Add("DrawAnnounceSample", &DrawAnnounceSample);
  ops.Add("GetAnnounceConfig", &GetAnnounceConfig);
  ops.Add("SaveAnnounceConfig", &SaveAnnounceConfig);
  ops.Add("ClearAnnounceSecret", &ClearAnnounceSecret);
  ops.Add("TestAnnounceTarget", &TestAnnounceTarget);
  ops.Add("SendAnnounceNow", &SendAnnounceNow);
  ops.Add("GetAnnounceLog", &GetAnnounceLog);
  ops.Add("SyncScheduleTwitch", &SyncScheduleTwitch);
  ops.Add("GetScheduleTwitchState", &GetScheduleTwitchState);
  ops.Add("SearchTwitchCategories", &SearchTwitchCategories);
  ops.Add("GetSocialStatus", &GetSocialStatus);
  ops.Add("StartTelegramLink", &StartTelegramLink);
  ops.Add("StartDiscordLink", &StartDiscordLink);
  ops.Add("GetDiscordChannels", &GetDiscordChannels);
  ops.Add("RemoveSocialLink", &RemoveSocialLink);
});

}  // namespace

}  // namespace qelm::app
