// The dade plugin's place in start-up: built at step 20 over the hub, the
// chat bus, the database, dade.json and its pictures folder, with the
// donation intake, a rates reader of its own over the daily feed, the open
// stream of the donation statistics and the chat plugin's speech. The
// registry stops it at shut-down with every plugin, and a gateway sign-in
// restarts it with the other plugins that hold the bus. Its overlay page and
// pictures are served under "/overlay/dade"; the approval queue and the
// panel's requests are its bound operations.
#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "config/paths.h"
#include "donations/service.h"
#include "donstats/rates.h"
#include "donstats/service.h"
#include "net/endpoints.h"
#include "server/server.h"
#include "services/chat/service.h"
#include "services/dade/service.h"
#include "storage/json_forms.h"

namespace qelm::app {

namespace {

// Step 20.
Status createDade(Startup& w) {
  auto svc = dade::Service::New(core::SinkOf(w.hub), chat::PluginBusOf(w.bus), w.db, w.paths->DadeJSON,
                                w.paths->DadeDir);
  if (auto intake = w.Find<donations::Service>()) svc->SetDonations(intake);
  // Its own reader of the same daily feed as the statistics.
  svc->SetRates(dade::RatesOf(std::make_shared<donstats::Rates>(net::Endpoint("RATES"))));
  std::weak_ptr<donstats::Service> stats = w.Find<donstats::Service>();
  svc->SetStreamStart([stats]() -> Time {
    auto s = stats.lock();
    if (!s) return {};
    auto [row, open] = s->CurrentStream();
    return open ? row.StartedAt : Time{};
  });
  std::weak_ptr<chatsvc::Service> chat = w.Find<chatsvc::Service>();
  svc->SetSpeaker([chat](const std::string& user, const std::string& text) -> Status {
    auto c = chat.lock();
    if (!c) return {};
    return c->Say(user, text);
  });
  // Its page takes only the "dade:" events; the panel's never reach pages.
  w.server->AddPageKind("dade", {.events = {"dade:"}});
  // The page: that path, and its files, settings and pictures below it.
  w.server->Mount("/overlay/dade", svc->Handler());
  w.server->Mount("/overlay/dade/", svc->Handler());
  svc->SetPagesServed(true);
  w.Put(svc);
  w.AddPlugin(svc);
  return {};
}
const StartupRegistration kDadeStep({20}, "dade", createDade);
// It holds the chat bus while it runs, so a new gateway link restarts it.
const BusPluginRegistration kDadeHoldsTheBus({.name = "dade"});

Result<std::vector<dade::QueueItem>> GetDadeQueue(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<dade::Service>()->Queue();
}

Status ApproveDade(App& app, int64_t id) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<dade::Service>()->Approve(id);
}

Status RejectDade(App& app, int64_t id) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<dade::Service>()->Reject(id);
}

Status ShowDadeAgain(App& app, int64_t id) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<dade::Service>()->ShowAgain(id);
}

Status SkipDade(App& app) {
  if (auto st = app.requireReady(); !st) return st;
  app.service<dade::Service>()->Skip();
  return {};
}

Result<std::vector<storage::DadeRequestRow>> GetDadeLog(App& app, int64_t limit) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<dade::Service>()->Log(limit < 1 || limit > 1000 ? 200 : static_cast<int>(limit));
}

Result<dade::Money> GetDadeMoney(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<dade::Service>()->GetMoney();
}

// A refused request is a row with its reason, not an error.
Result<storage::DadeRequestRow> DadePanelRequest(App& app, std::string feature, std::string prompt) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<dade::Service>()->PanelRequest(feature, prompt);
}

Result<std::string> DadeSummary(App& app, int64_t minutes) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<dade::Service>()->Summarize(minutes);
}

Result<std::string> DadeHelper(App& app, std::string task, std::string topic) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<dade::Service>()->Helper(task, topic);
}

Result<std::vector<dade::GalleryItem>> GetDadeGallery(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<dade::Service>()->Gallery();
}

const OpsRegistration kDadeOps([](Ops& ops) {
  ops.Add("GetDadeGallery", &GetDadeGallery);
  ops.Add("ApproveDade", &ApproveDade);
  ops.Add("DadeHelper", &DadeHelper);
  ops.Add("DadePanelRequest", &DadePanelRequest);
  ops.Add("DadeSummary", &DadeSummary);
  ops.Add("GetDadeLog", &GetDadeLog);
  ops.Add("GetDadeMoney", &GetDadeMoney);
  ops.Add("GetDadeQueue", &GetDadeQueue);
  ops.Add("RejectDade", &RejectDade);
  ops.Add("ShowDadeAgain", &ShowDadeAgain);
  ops.Add("SkipDade", &SkipDade);
});

}  // namespace

}  // namespace qelm::app
