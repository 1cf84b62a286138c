// The chat plugin's place in start-up: built right after the chat bus, with
// its overlay pages mounted on the server and its settings seeded. Then the
// operations of the chat page: its settings and designs, the stored
// history and its export, moderation through the bus, and the channel's
// rewards through the gateway or Helix.
#include <chrono>

#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "app/reward_uses.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "config/seed.h"
#include "core/chat/bus.h"
#include "core/text.h"
#include "desktop/file_dialog.h"
#include "platform/platform.h"
#include "server/server.h"
#include "services/chat/page.h"
#include "services/chat/service.h"
#include "storage/chat_store.h"
#include "storage/db.h"
#include "storage/json_forms.h"
#include "twitch/client.h"
#include "twitch/helix.h"

namespace qelm::app {

// The chat settings travel in their file form.
template <>
struct JSONCodec<chatsvc::FileConfig> {
  // Decode goes through FileConfigFromJSON, so a wrongly typed field comes back as a failed Result
  // that names it (the ops test sends "commands": "x"). Encode answers in the chat file's own
  // shape.
  static Result<chatsvc::FileConfig> Decode(const json& v) { return chatsvc::FileConfigFromJSON(v); }
  static ordered_json Encode(const chatsvc::FileConfig& v) { return chatsvc::ToJSON(v); }
};

// The chat modes the page switches.
struct ChatModeSettings {
  bool EmoteMode = false;
  bool FollowerMode = false;
  bool SlowMode = false;
  int SlowModeWait = 0;  // seconds; sent only when above 0
  bool SubscriberMode = false;
  bool UniqueChatMode = false;
};

// A key absent from the page's object reads as false or 0. The gateway test sends only slowMode
// and slowModeWait, and every other mode goes out false.
void ReadJSON(const JSONReader& r, ChatModeSettings& s) {
  s.EmoteMode = r.Bool("emoteMode");
  s.FollowerMode = r.Bool("followerMode");
  s.SlowMode = r.Bool("slowMode");
  s.SlowModeWait = static_cast<int>(r.Int("slowModeWait"));
  s.SubscriberMode = r.Bool("subscriberMode");
  s.UniqueChatMode = r.Bool("uniqueChatMode");
}

namespace {

// Step 12: the plugin, its overlay pages' routes and kinds on the server.
Status createChat(Startup& w) {
  // Seeding comes first so the service finds a chat file on a first run; a seeding failure ends
  // the step before anything is mounted.
  if (auto st = config::SeedChatConfig(w.paths->ChatJSON); !st) return FailWrap("seed chat config", st.error());
  auto svc = chatsvc::Service::New(w.hub, w.bus, w.paths->ChatJSON, w.paths->ChatOverlaysDir);
  // The overlay callbacks hold weak pointers, so the mounted routes keep neither the bus nor the
  // service alive; once one of them is gone, its route answers JSON null.
  std::weak_ptr<chat::Bus> bus = w.bus;
  std::weak_ptr<chatsvc::Service> weak = svc;
  chatsvc::OverlaySources pages{
      .state = [bus]() -> std::string {
        auto b = bus.lock();
        return b ? chat::EncodeStateJSON(b->Snapshot()) : "null";
      },
      .config = [weak]() -> json {
        auto c = weak.lock();
        return c ? c->OverlayPublic() : json(nullptr);
      },
      .overlaysDir = w.paths->ChatOverlaysDir};
  for (auto& r : chatsvc::OverlayRoutes(std::move(pages))) w.server->Mount(std::move(r));
  for (auto& [kind, k] : chatsvc::PageKinds()) w.server->AddPageKind(kind, std::move(k));
  w.Put(svc);
  w.AddPlugin(svc);
  return {};
}
const StartupRegistration kChatStep({12}, "chat", createChat);
// Chat is marked as the plugin holding the bus and is started when enabled; the program test
// enables it through enabledPlugins.
const BusPluginRegistration kChatHoldsTheBus({.name = "chat", .startWhenEnabled = true});

// The address is the server base with /overlay/chat appended; the App argument is not used.
const OverlayAddressRegistration kChatAddress({10, "chat", [](const App&, const std::string& base) {
                                                 return base + "/overlay/chat";
                                               }});

Result<chat::State> GetChatState(App& app) {
  if (auto st = app.requireReady(); !st) return std::unexpected(st.error());
  return app.bus()->Snapshot();
}

Status GrantBotModerator(App& app) {
  if (auto st = app.requireReady(); !st) return st;
  return app.bus()->GrantBotModerator(Context::Background().WithTimeout(std::chrono::seconds(10)));
}

// ---- chat speech ----
Result<chatsvc::TTSItem> TestChatTTS(App& app, const std::string& user, const std::string& text, bool send) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto svc = app.service<chatsvc::Service>();
  if (!svc) return Fail("chat is not configured");
  // Unlike the moderation calls, this context derives from app.background() and allows 40 s; user,
  // text and send reach the service unchanged.
  return svc->TestTTS(app.background().WithTimeout(std::chrono::seconds(40)), user, text, send);
}

Status SkipChatTTS(App& app) {
  if (auto st = app.requireReady(); !st) return st;
  // With no chat service loaded there is nothing to skip, so the call still succeeds once the app
  // is ready.
  if (auto svc = app.service<chatsvc::Service>()) svc->SkipTTS();
  return {};
}

const OpsRegistration kChatSpeechOps([](Ops& ops) {
  ops.Add("TestChatTTS", &TestChatTTS);
  ops.Add("SkipChatTTS", &SkipChatTTS);
});
// ---- end of chat speech ----

const OpsRegistration kChatStateOps([](Ops& ops) {
  ops.Add("GetChatState", &GetChatState);
  ops.Add("GrantBotModerator", &GrantBotModerator);
});

// ---- the chat page's operations ----

// A loaded chat service, or "app is not initialized".
Result<std::shared_ptr<chatsvc::Service>> chatService(App& app) {
  // Readiness comes before the lookup, so before start-up every page operation reports the
  // readiness error, as the ops test expects, never "chat is not available".
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto svc = app.service<chatsvc::Service>();
  if (!svc) return Fail("chat is not available");
  return svc;
}

Result<chatsvc::FileConfig> GetChatConfig(App& app) {
  auto svc = chatService(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->GetConfig();
}

Status SaveChatConfig(App& app, const chatsvc::FileConfig& cfg) {
  auto svc = chatService(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->SaveConfig(cfg);
}

// The fixed table; answers before start-up has finished too.
std::vector<chatsvc::EventKindSpec> GetChatEventKinds(App&) { return chatsvc::EventKinds(); }

Result<std::vector<chatsvc::OverlayStyle>> GetChatOverlayStyles(App& app) {
  auto svc = chatService(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->ListStyles();
}

// Asks for the package with the window's dialog; a cancel gives an empty style.
Result<chatsvc::OverlayStyle> importFromDialog(App& app, const desktop::OpenFileOptions& ask) {
  auto svc = chatService(app);
  if (!svc) return Fail(svc.error());
  // Without an openFile callback the import fails before any dialog or service call.
  desktop::OpenFileFn open = app.window().openFile;
  if (!open) return Fail("file dialogs are not available");
  auto path = open(ask);
  if (!path) return Fail(path.error());
  // A blank answer, empty or only spaces, counts as a cancel and returns a default style, whose id
  // the ops test sees as empty.
  if (detail::IsBlank(*path)) return chatsvc::OverlayStyle{};
  return (*svc)->ImportOverlay(*path);
}

Result<chatsvc::OverlayStyle> ImportChatOverlay(App& app) {
  return importFromDialog(app, {.title = "Выберите пакет оверлея", .filters = {{"Overlay zip", "*.zip"}}});
}

Result<chatsvc::OverlayStyle> ImportChatOverlayFolder(App& app) {
  // This one uses Folder mode; the zip import above leaves the mode unset, which the ops test sees
  // as Open.
  return importFromDialog(app, {.title = "Выберите папку оверлея", .mode = desktop::FileDialogMode::Folder});
}

Status RemoveChatOverlay(App& app, const std::string& id) {
  auto svc = chatService(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->RemoveOverlay(id);
}

// ---- stored history ----

Result<std::shared_ptr<storage::DB>> readyDB(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto db = app.db();
  if (!db) return Fail("history is not available");
  return db;
}

Result<std::vector<storage::ChatMessageRow>> GetChatHistory(App& app, int limit) {
  auto db = readyDB(app);
  if (!db) return Fail(db.error());
  return (*db)->ListChatMessages(limit);
}

Result<std::vector<storage::ChatEventRow>> GetChatEventHistory(App& app, int limit) {
  auto db = readyDB(app);
  if (!db) return Fail(db.error());
  return (*db)->ListChatEvents(limit);
}

// Needs only the database, so it answers while start-up still runs.
Result<storage::ChatHistoryPage> QueryChatHistory(App& app, const storage::ChatHistoryQuery& q) {
  auto db = app.db();
  if (!db) return Fail("history is not available");
  // Filters, paging by beforeId and errors such as an unparseable date all come from the store;
  // nothing is checked here.
  return db->QueryChatHistory(q);
}

// Cap per list: an export holds at most 10000 messages and 10000 events.
constexpr int kExportRows = 10000;

// Both lists, newest first; "events" before "messages" as readers of the
// file expect, also when both are empty.
Result<std::string> ExportChatHistory(App& app) {
  auto db = readyDB(app);
  if (!db) return Fail(db.error());
  // The database is checked before the dialog opens, and rows are read only after a non-blank path
  // comes back, so a cancel neither reads the store nor writes a file.
  desktop::OpenFileFn open = app.window().openFile;
  if (!open) return Fail("file dialogs are not available");
  auto path = open({.title = "Сохранить историю чата",
                    .filters = {{"JSON", "*.json"}},
                    .mode = desktop::FileDialogMode::Save,
                    .defaultName = "chat-history.json"});
  if (!path) return Fail(path.error());
  if (detail::IsBlank(*path)) return std::string();
  // If either read fails, the function returns before writing, so no partial export is produced.
  auto messages = (*db)->ListChatMessages(kExportRows);
  if (!messages) return Fail(messages.error());
  auto events = (*db)->ListChatEvents(kExportRows);
  if (!events) return Fail(events.error());
  // ordered_json keeps insertion order, which is what puts "events" ahead of "messages"; an
  // event's payload stays the string it was stored as.
  ordered_json out = ordered_json::object();
  out["events"] = ordered_json::array();
  for (const auto& e : *events) out["events"].push_back(e);
  out["messages"] = ordered_json::array();
  for (const auto& m : *messages) out["messages"].push_back(m);
  // Written whole under a temporary name and then renamed: a reader never
  // sees half an export, and a failed write leaves the old file.
  if (auto st = platform::WriteFileAtomic(*path, EncodeJSONFile(out), 0644); !st) return Fail(st.error());
  // The chosen path is returned so the page can show it. Mode 0644 replaces whatever mode an old
  // file had, such as 0600.
  return *path;
}

// ---- moderation ----

constexpr auto kModerationLimit = std::chrono::seconds(10);
// A Helix reward call may need one request for the broadcaster id and one for the operation, and
// both run under this single 20 s limit.
constexpr auto kRewardLimit = std::chrono::seconds(20);

// A fresh context per call starts the 10 s with the operation; the program test sees a ban that
// the gateway never answers fail after about 10 s.
Context moderationContext() { return Context::Background().WithTimeout(kModerationLimit); }

Result<std::shared_ptr<chat::Bus>> readyBus(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto bus = app.bus();
  if (!bus) return Fail("chat is not available");
  return bus;
}

Status BanChatUser(App& app, const std::string& login, int duration, const std::string& reason) {
  auto bus = readyBus(app);
  if (!bus) return Fail(bus.error());
  // Duration and reason pass through unchanged; the gateway test sees 600 and the reason in the
  // request body.
  return (*bus)->BanUser(moderationContext(), login, duration, reason);
}

Status UnbanChatUser(App& app, const std::string& login) {
  auto bus = readyBus(app);
  if (!bus) return Fail(bus.error());
  return (*bus)->UnbanUser(moderationContext(), login);
}

Status DeleteChatMessage(App& app, const std::string& messageID) {
  auto bus = readyBus(app);
  if (!bus) return Fail(bus.error());
  return (*bus)->DeleteMessage(moderationContext(), messageID);
}

Status UpdateChatSettings(App& app, const ChatModeSettings& in) {
  auto bus = readyBus(app);
  if (!bus) return Fail(bus.error());
  twitch::ChatSettings s;
  s.EmoteMode = in.EmoteMode;
  s.FollowerMode = in.FollowerMode;
  s.SlowMode = in.SlowMode;
  // For 0 or below, SlowModeWaitTime stays unset and slow_mode_wait_time is left out of the
  // request; a wait of 30 sends "slow_mode_wait_time":30.
  if (in.SlowModeWait > 0) s.SlowModeWaitTime = in.SlowModeWait;
  s.SubscriberMode = in.SubscriberMode;
  s.UniqueChatMode = in.UniqueChatMode;
  return (*bus)->UpdateChatSettings(moderationContext(), s);
}

// ---- channel-point rewards ----

// The Helix side of the reward operations: the client, the user's token and
// the broadcaster id.
struct Broadcaster {
  twitch::Client client;
  std::string token;
  std::string id;
};

Result<Broadcaster> twitchBroadcaster(const Context& ctx, const config::AppConfig& cfg) {
  // The token is trimmed and an "oauth:" prefix is dropped, e.g. " oauth:tok " becomes "tok". An
  // empty token is reported before a missing client id.
  std::string token(TrimSpace(cfg.TwitchOAuth));
  if (token.starts_with("oauth:")) token.erase(0, 6);
  if (token.empty()) return Fail("подключите канал через сервис в Настройках");
  if (detail::IsBlank(cfg.TwitchClientID)) return Fail("укажите Twitch Client ID");
  Broadcaster b{twitch::Client(cfg.TwitchClientID, "", ""), token, ""};
  // The channel is trimmed, lowercased and stripped of one leading '#': "#Streamer" becomes
  // "streamer" and so equals a TwitchUser of "streamer".
  std::string channel = AsciiLower(TrimSpace(cfg.TwitchChannel));
  if (channel.starts_with('#')) channel.erase(0, 1);
  // Another channel is looked up by login with one Helix users request (e.g. login=other). The
  // user's own channel, or none, takes the stored id with no request. With no stored id, the token
  // is validated and its user id is used.
  if (!channel.empty() && channel != AsciiLower(TrimSpace(cfg.TwitchUser))) {
    auto user = b.client.GetUsersByLogin(ctx, token, channel);
    if (!user) return Fail(user.error());
    b.id = user->ID;
  } else if (auto stored = TrimSpace(cfg.TwitchUserID); !stored.empty()) {
    b.id = stored;
  } else {
    auto v = b.client.Validate(ctx, token);
    if (!v) return Fail(v.error());
    b.id = v->UserID;
  }
  // Catches a lookup or validation that succeeds but returns an empty id.
  if (b.id.empty()) return Fail("не удалось определить id канала");
  return b;
}

// Runs one reward operation through the gateway when it is configured, else
// through Helix as the channel's owner, within 20 s of a fresh context.
template <class GatewayFn, class HelixFn>
auto rewardCall(App& app, GatewayFn&& viaGateway, HelixFn&& viaHelix) -> decltype(viaGateway(Context(), app)) {
  // Both lambdas must return the gateway lambda's Result type, which each Fail converts into.
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  Context ctx = Context::Background().WithTimeout(kRewardLimit);
  // The config is copied once, so the chosen branch and the Helix credentials come from the same
  // snapshot.
  auto cfg = app.currentConfig();
  // The gateway branch works through the bus, so a missing bus fails it; the Helix branch does not
  // use the bus.
  if (cfg.GatewayConfigured()) {
    if (!app.bus()) return Fail("chat is not available");
    return viaGateway(ctx, app);
  }
  auto b = twitchBroadcaster(ctx, cfg);
  if (!b) return Fail(b.error());
  return viaHelix(ctx, *b);
}

Result<std::vector<twitch::CustomReward>> GetTwitchRewards(App& app) {
  return rewardCall(
      app, [](const Context& ctx, App& a) { return a.bus()->GetCustomRewards(ctx); },
      [](const Context& ctx, Broadcaster& b) { return b.client.GetCustomRewards(ctx, b.token, b.id); });
}

Result<twitch::CustomReward> CreateTwitchReward(App& app, const twitch::CreateCustomRewardInput& in) {
  // in is captured by reference; rewardCall runs the lambda before returning, while the argument
  // still exists.
  return rewardCall(
      app, [&](const Context& ctx, App& a) { return a.bus()->CreateCustomReward(ctx, in); },
      [&](const Context& ctx, Broadcaster& b) { return b.client.CreateCustomReward(ctx, b.token, b.id, in); });
}

Result<twitch::CustomReward> UpdateTwitchReward(App& app, const twitch::UpdateCustomRewardInput& in) {
  return rewardCall(
      app, [&](const Context& ctx, App& a) { return a.bus()->UpdateCustomReward(ctx, in); },
      [&](const Context& ctx, Broadcaster& b) { return b.client.UpdateCustomReward(ctx, b.token, b.id, in); });
}

Status DeleteTwitchReward(App& app, const std::string& rewardID) {
  return rewardCall(
      app, [&](const Context& ctx, App& a) { return a.bus()->DeleteCustomReward(ctx, rewardID); },
      [&](const Context& ctx, Broadcaster& b) { return b.client.DeleteCustomReward(ctx, b.token, b.id, rewardID); });
}

// Returns a plain list rather than a Result, so this operation has no error path; the chat source
// below adds nothing when its config cannot be read.
std::vector<TwitchRewardUse> GetTwitchRewardUses(App& app) { return CollectRewardUses(app); }

// The chat speech's reward, while it is switched on.
const RewardUsesRegistration kChatSpeechReward(30, [](App& app) {
  std::vector<TwitchRewardUse> out;
  // Any GetChatConfig failure, such as an unready app or a damaged chat file, gives an empty list
  // rather than an error. A missing TTS section does the same.
  auto cfg = GetChatConfig(app);
  if (!cfg || !cfg->TTS) return out;
  auto section = ParseJSON(cfg->TTS->dump());
  if (!section) return out;
  JSONReader tts(*section);
  // rewardId is trimmed, so " r-1 " becomes "r-1"; the use is listed only when rewardEnabled is
  // true and that id is not empty.
  std::string id(TrimSpace(tts.Member("rewardId").AsStr()));
  if (tts.Member("rewardEnabled").AsBool() && !id.empty()) out.push_back({id, "chat", "Чат · озвучка"});
  return out;
});

const OpsRegistration kChatOps([](Ops& ops) {
  // Operations are looked up by these strings, so renaming a function does not rename its
  // operation.
  ops.Add("GetChatConfig", &GetChatConfig);
  ops.Add("SaveChatConfig", &SaveChatConfig);
  ops.Add("GetChatEventKinds", &GetChatEventKinds);
  ops.Add("GetChatOverlayStyles", &GetChatOverlayStyles);
  ops.Add("ImportChatOverlay", &ImportChatOverlay);
  ops.Add("ImportChatOverlayFolder", &ImportChatOverlayFolder);
  ops.Add("RemoveChatOverlay", &RemoveChatOverlay);
  ops.Add("GetChatHistory", &GetChatHistory);
  ops.Add("GetChatEventHistory", &GetChatEventHistory);
  ops.Add("QueryChatHistory", &QueryChatHistory);
  ops.Add("ExportChatHistory", &ExportChatHistory);
  ops.Add("BanChatUser", &BanChatUser);
  ops.Add("UnbanChatUser", &UnbanChatUser);
  ops.Add("DeleteChatMessage", &DeleteChatMessage);
  ops.Add("UpdateChatSettings", &UpdateChatSettings);
  ops.Add("GetTwitchRewards", &GetTwitchRewards);
  ops.Add("CreateTwitchReward", &CreateTwitchReward);
  ops.Add("UpdateTwitchReward", &UpdateTwitchReward);
  ops.Add("DeleteTwitchReward", &DeleteTwitchReward);
  ops.Add("GetTwitchRewardUses", &GetTwitchRewardUses);
});

}  // namespace

}  // namespace qelm::app
