// Test driver: the gacha service with its store, the overlay server and a
// chat bus whose rewards go through the gateway at the given address, over
// a data folder. Commands on stdin, one a line:
//   redeem <redemption JSON>   the bus's redemption handler
//   donate <donation JSON>     the donation intake's subscriber
// It prints "ready <port>" once serving and "ok" after each command.
// QELM_GACHA_CRASH=<point>[:<pull>] ends the process with SIGKILL at that
// point of the queue; at "fulfil" it prints how many presentations of the
// job were played ("fulfil played=<n>/<spins>") before calling the gateway.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/chat/bus.h"
#include "core/json_reader.h"
#include "server/server.h"
#include "services/gacha/page.h"
#include "services/gacha/service.h"
#include "storage/db.h"
#include "storage/redemption_store.h"

using namespace qelm;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: gacha_queue_driver <data dir> <port> <gateway url>\n");
    return 2;
  }
  std::string dir = argv[1];
  int port = std::atoi(argv[2]);
  std::string gateway = argv[3];
  const char* crashEnv = std::getenv("QELM_GACHA_CRASH");
  std::string crash = crashEnv ? crashEnv : "";

  auto db = storage::DB::Open(dir + "/qelm.db");
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Message().c_str());
    return 1;
  }
  auto hub = std::make_shared<core::Hub>();
  auto server = std::make_shared<server::Server>(port, dir + "/media");
  server->Start([](const Error& e) { std::fprintf(stderr, "server: %s\n", e.Message().c_str()); });
  hub->SetBroadcaster(server);
  auto bus = std::make_shared<chat::Bus>(
      hub, *db,
      [gateway] {
        config::AppConfig c;
        c.TwitchChannel = "chan";
        c.GatewayURL = gateway;
        c.GatewayToken = "gw-token";
        return c;
      },
      nullptr);
  bus->SkipNetworkStart();

  std::shared_ptr<storage::DB> store = *db;
  gacha::Options opts;
  opts.tick = std::chrono::milliseconds(100);
  opts.reconcileEvery = std::chrono::hours(1);
  opts.checkpoint = [crash, store](std::string_view point, const storage::RedemptionJob* job, int64_t index) {
    if (point == "fulfil" && job) {
      // What the store holds when the queue fulfils.
      size_t played = 0;
      if (auto list = store->RedemptionPresentations(*job))
        for (const auto& p : *list) played += p.Played;
      std::printf("fulfil played=%zu/%lld\n", played, static_cast<long long>(job->Spins));
      std::fflush(stdout);
    }
    std::string here = std::string(point) + ":" + std::to_string(index);
    if (crash == here || crash == point) {
      std::printf("crash %s\n", here.c_str());
      std::fflush(stdout);
      std::raise(SIGKILL);
    }
  };
  auto svc = gacha::Service::New(store, hub, bus, dir + "/gacha.json", dir + "/media", dir + "/overlays", opts);
  std::weak_ptr<gacha::Service> weak = svc;
  server->AddPageKind("gacha", gacha::PageKind(gacha::PlaybackOf(weak)));
  if (auto st = svc->Start(); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("ready %d\n", server->Port());
  std::fflush(stdout);

  for (std::string line; std::getline(std::cin, line);) {
    auto space = line.find(' ');
    std::string cmd = line.substr(0, space);
    auto parsed = ParseJSON(space == std::string::npos ? "" : line.substr(space + 1));
    if (!parsed) {
      std::printf("bad %s\n", parsed.error().Message().c_str());
    } else if (cmd == "redeem") {
      twitch::Redemption r;
      JSONReader rd(*parsed);
      twitch::ReadJSON(rd, r);
      svc->enqueueRedemption(r);
      std::printf("ok\n");
    } else if (cmd == "donate") {
      JSONReader rd(*parsed);
      donations::Donation d;
      d.ID = rd.Str("id");
      d.User = rd.Str("user");
      d.Message = rd.Str("message");
      d.Amount = rd.Num("amount");
      d.Currency = rd.Str("currency", "RUB");
      d.AmountMain = rd.Num("amountMain");
      d.CreatedAt = Clock::now();
      svc->enqueueDonation(d);
      std::printf("ok\n");
    }
    std::fflush(stdout);
  }
  (void)svc->Stop();
  (void)server->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(2)));
  return 0;
}
