// The dade plugin's place in start-up: built at step 20 over the hub, the
// chat bus, the database, dade.json and its pictures folder, with the
// donation intake, a rates reader of its own over the daily feed, the open
// stream of the donation statistics and the chat plugin's speech. The
// registry stops it at shut-down with every plugin, and a gateway sign-in
// restarts it with the other plugins that hold the bus.
#include "app/app.h"
#include "app/feature.h"
#include "config/paths.h"
#include "donations/service.h"
#include "donstats/rates.h"
#include "donstats/service.h"
#include "net/endpoints.h"
#include "services/chat/service.h"
#include "services/dade/service.h"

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
  w.Put(svc);
  w.AddPlugin(svc);
  return {};
}
const StartupRegistration kDadeStep({20}, "dade", createDade);
// It holds the chat bus while it runs, so a new gateway link restarts it.
const BusPluginRegistration kDadeHoldsTheBus({.name = "dade"});

}  // namespace

}  // namespace qelm::app
