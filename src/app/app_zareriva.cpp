// The quote book's place in start-up: built at step 21 over the database,
// the hub, the chat bus, zareriva.json in the configuration folder and the
// media folder, with the current Twitch channel read from the settings at
// each use. Its overlay pages talk back: their ready and report messages
// reach the service's playback hook, and a page that goes away gives up
// its show. The registry starts and stops it with the other plugins (it
// registers last), and a gateway sign-in restarts it.
#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "app/reward_uses.h"
#include "core/chat/text.h"
#include "dock/services.h"
#include "config/paths.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "desktop/file_dialog.h"
#include "server/server.h"
#include "services/zareriva/page.h"
#include "services/zareriva/service.h"

namespace qelm::app {

namespace {

// The page kind "zareriva": its pages receive only the stop of their show;
// the show itself and the acknowledgements are direct answers.
server::PageKind pageKind(std::weak_ptr<zareriva::Service> weak) {
  server::PageKind k;
  k.events = {"zareriva:stop"};
  k.onMessage = [weak](const std::string& key, const std::string& event,
                       const json& data) -> std::optional<server::PageAnswer> {
    if (event != "zareriva:ready" && event != "zareriva:played" && event != "zareriva:error") return std::nullopt;
    auto svc = weak.lock();
    if (!svc) return std::nullopt;
    JSONReader r(data);
    auto answer = svc->Playback(key, event, r.Member("id").AsText(), r.Member("attempt").AsText(),
                                r.Member("error").AsText());
    return server::PageAnswer{event == "zareriva:ready" ? "zareriva:show" : "zareriva:ack",
                              answer ? json(*answer) : json(nullptr)};
  };
  k.onClose = [weak](const std::string& key) {
    if (auto svc = weak.lock()) (void)svc->Playback(key, "disconnect", "", "", "");
  };
  return k;
}

// The quote book as the OBS dock's panels drive it.
class dockQuoteBook : public dock::QuoteBook {
 public:
  explicit dockQuoteBook(std::shared_ptr<zareriva::Service> svc) : svc_(std::move(svc)) {}
  core::ServiceStatus Status() override { return svc_->Status(); }
  dock::QuoteQueue Queue() override {
    dock::QuoteQueue out;
    auto q = svc_->Queue();
    if (!q) {
      out.ReadError = q.error();
      out.LastError = svc_->Status().LastError;
      return out;
    }
    out.Paused = q->Paused;
    out.LastError = q->Error;
    for (const auto& j : q->Jobs) {
      ordered_json look;
      to_json(look, j.Look);
      out.Jobs.push_back({.ID = j.ID,
                          .Text = j.Text,
                          .Author = j.Author,
                          .User = j.User,
                          .QuoteID = j.QuoteID,
                          .Look = json(look),
                          .Status = j.Status,
                          .Error = j.Error,
                          .CreatedAt = j.CreatedAt,
                          .RedemptionID = j.RedemptionID,
                          .Attempt = j.Attempt});
    }
    return out;
  }
  qelm::Status Pause(bool paused) override { return svc_->Pause(paused); }
  qelm::Status Skip(const std::string& id) override { return svc_->Skip(id); }
  qelm::Status Repeat(const std::string& id) override { return svc_->Repeat(id); }

 private:
  std::shared_ptr<zareriva::Service> svc_;
};

// Step 21.
Status createZareriva(Startup& w) {
  App* app = &w.app;
  auto svc = zareriva::Service::New(w.db, core::SinkOf(w.hub), chat::PluginBusOf(w.bus),
                                    w.paths->ConfigDir + "/zareriva.json", w.paths->MediaDir,
                                    [app] { return app->currentConfig().TwitchChannel; });
  w.server->Mount("/overlay/zareriva", zareriva::Handler());
  w.server->Mount("/overlay/zareriva/", zareriva::Handler());
  w.server->AddPageKind("zareriva", pageKind(svc));
  w.Put(svc);
  w.Put<dock::QuoteBook>(std::make_shared<dockQuoteBook>(svc));
  w.AddPlugin(svc);
  return {};
}
const StartupRegistration kZarerivaStep({21}, "zareriva", createZareriva);
// Its command and rewards come through the bus, so a new gateway link
// restarts it.
const BusPluginRegistration kZarerivaHoldsTheBus({.name = "zareriva"});

// The rewards the current channel binds, for the front end's reward picker.
const RewardUsesRegistration kZarerivaRewards(20, [](App& app) {
  std::vector<TwitchRewardUse> out;
  auto svc = app.service<zareriva::Service>();
  if (!svc) return out;
  auto cfg = svc->GetConfig();
  if (!cfg) return out;
  for (const auto& b : cfg->Rewards) {
    std::string id = chat::Trim(b.RewardID);
    if (!id.empty()) out.push_back({id, "zareriva", "Dedidaza"});
  }
  return out;
});

// The bound operations: each waits for start-up, then asks the service.
Result<std::shared_ptr<zareriva::Service>> quoteBook(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto svc = app.service<zareriva::Service>();
  if (!svc) return Fail("app is not initialized");
  return svc;
}

Result<zareriva::ChannelConfig> GetZarerivaConfig(App& app) {
  auto svc = quoteBook(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->GetConfig();
}
Status SaveZarerivaConfig(App& app, zareriva::ChannelConfig cfg) {
  auto svc = quoteBook(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->SaveConfig(cfg);
}
Result<std::vector<zareriva::Quote>> GetZarerivaQuotes(App& app) {
  auto svc = quoteBook(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->Quotes();
}
Result<zareriva::Quote> SaveZarerivaQuote(App& app, zareriva::Quote q) {
  auto svc = quoteBook(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->SaveQuote(std::move(q));
}
Status DeleteZarerivaQuote(App& app, std::string id) {
  auto svc = quoteBook(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->DeleteQuote(id);
}
Result<zareriva::QueueState> GetZarerivaQueue(App& app) {
  auto svc = quoteBook(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->Queue();
}
Status PauseZarerivaQueue(App& app, bool paused) {
  auto svc = quoteBook(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->Pause(paused);
}
Status SkipZarerivaJob(App& app, std::string id) {
  auto svc = quoteBook(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->Skip(id);
}
Status RepeatZarerivaJob(App& app, std::string id) {
  auto svc = quoteBook(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->Repeat(id);
}
Result<zareriva::PlaybackJob> SampleZareriva(App& app, zareriva::RewardBinding binding, std::string text) {
  auto svc = quoteBook(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->Sample(binding, text);
}

// The file dialog offers only the slot's own kinds; a cancelled dialog is
// an empty address.
Result<std::string> ImportZarerivaMedia(App& app, std::string slot) {
  auto svc = quoteBook(app);
  if (!svc) return Fail(svc.error());
  desktop::OpenFileFn open = app.window().openFile;
  if (!open) return Fail("file dialogs are not available");
  std::string pattern = slot == "audio" ? "*.mp3;*.wav;*.ogg" : "*.png;*.jpg;*.jpeg;*.webp;*.gif;*.mp4;*.webm";
  auto path = open({.title = "Выберите медиа для Zudizuzu", .filters = {{"Медиа", pattern}}});
  if (!path) return Fail(path.error());
  if (TrimSpace(*path).empty()) return std::string();
  return (*svc)->ImportMedia(*path, slot);
}
Result<std::vector<zareriva::MediaAsset>> GetZarerivaMedia(App& app) {
  auto svc = quoteBook(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->Media();
}

const OpsRegistration kZarerivaOps([](Ops& ops) {
  ops.Add("GetZarerivaConfig", &GetZarerivaConfig);
  ops.Add("SaveZarerivaConfig", &SaveZarerivaConfig);
  ops.Add("GetZarerivaQuotes", &GetZarerivaQuotes);
  ops.Add("SaveZarerivaQuote", &SaveZarerivaQuote);
  ops.Add("DeleteZarerivaQuote", &DeleteZarerivaQuote);
  ops.Add("GetZarerivaQueue", &GetZarerivaQueue);
  ops.Add("PauseZarerivaQueue", &PauseZarerivaQueue);
  ops.Add("SkipZarerivaJob", &SkipZarerivaJob);
  ops.Add("RepeatZarerivaJob", &RepeatZarerivaJob);
  ops.Add("SampleZareriva", &SampleZareriva);
  ops.Add("ImportZarerivaMedia", &ImportZarerivaMedia);
  ops.Add("GetZarerivaMedia", &GetZarerivaMedia);
});

}  // namespace

}  // namespace qelm::app
