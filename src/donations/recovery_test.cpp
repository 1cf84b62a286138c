// The intake across stops, over each service's local peer: a burst of live
// donations, a quit or a crash at a random point of it, an outage during
// which 30 more donations are made (one in the second of the last one
// delivered, one dated far ahead), and the next start. Whatever the point,
// each donation is handed out once and the sums add up.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "donations/donatepay.h"
#include "donations/donatex.h"
#include "donations/donationalerts.h"
#include "donations/peer_control_test.h"
#include "donations/service.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::donations {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// "YYYY-MM-DD HH:MM:SS", as DonationAlerts and DonatePay write times.
std::string plainTime(Time t) {
  auto s = FormatDBTime(t);
  s[10] = ' ';
  return s.substr(0, 19);
}

// One donation of the run; its sum tells it apart from every other.
struct Made {
  int n;
  double sum;
  Time at;
};

// How one service's peer is told about donations.
struct ServicePeer {
  const char* provider;
  const char* script;
  std::vector<std::string> args;
  // Makes the donation known live (a push) where the service pushes.
  std::function<void(testpeer::Peer&, const Made&)> push;
  // Lists every donation made so far, newest first.
  std::function<void(testpeer::Peer&, const std::vector<Made>&)> list;
  std::function<void(Service&, testpeer::Peer&)> connect;
  config::DonationsConfig settings;
};

ServicePeer donationAlerts() {
  ServicePeer p{"donationalerts", "donationalerts.js", {"--token", "da-run-token"}};
  auto entry = [](const Made& m) {
    return json{{"id", 5000 + m.n}, {"username", "Зритель"}, {"message", ""}, {"amount", m.sum}, {"currency", "RUB"},
                {"created_at", plainTime(m.at)}};
  };
  p.push = [entry](testpeer::Peer& peer, const Made& m) { peer.control("push", {{"data", entry(m)}}); };
  p.list = [entry](testpeer::Peer& peer, const std::vector<Made>& all) {
    // Pages of 20, as the service gives them.
    json pages = json::array();
    for (size_t i = 0; i < all.size(); i += 20) {
      json page = json::array();
      for (size_t j = i; j < std::min(all.size(), i + 20); ++j) page.push_back(entry(all[all.size() - 1 - j]));
      pages.push_back(page);
    }
    peer.control("config", {{"historyPages", pages}});
  };
  p.connect = [](Service& svc, testpeer::Peer& peer) {
    svc.SetEndpoints({.DonationAlertsAPI = peer.base(), .DonationAlertsSocket = peer.socket("/connection/websocket")});
  };
  p.settings.DonationAlerts.Enabled = true;
  p.settings.DonationAlerts.AccessToken = "da-run-token";
  return p;
}

ServicePeer donatePay() {
  ServicePeer p{"donatepay", "donatepay.js", {"--token", "dp-run-key"}};
  p.push = [](testpeer::Peer& peer, const Made& m) {
    peer.control("push", {{"notification",
                           {{"id", 900 + m.n},
                            {"type", "donation"},
                            {"vars", {{"name", "Зритель"}, {"comment", ""}, {"sum", m.sum}, {"currency", "RUB"}}}}}});
  };
  p.list = [](testpeer::Peer& peer, const std::vector<Made>& all) {
    json list = json::array();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      list.push_back({{"id", 7000 + it->n}, {"what", "Зритель"}, {"sum", it->sum}, {"currency", "RUB"}, {"comment", ""},
                      {"type", "donation"}, {"status", "success"}, {"created_at", plainTime(it->at)},
                      {"vars", {{"name", "Зритель"}, {"comment", ""}}}});
    }
    peer.control("config", {{"transactions", list}});
  };
  p.connect = [](Service& svc, testpeer::Peer& peer) {
    svc.SetEndpoints({.DonatePayAPI = peer.base(), .DonatePaySocket = peer.socket("/connection/websocket")});
    svc.SetConnector("donatepay", [](const std::string& token) {
      return std::make_shared<DonatePayConnector>(token, DonatePayTimings{.listSpacing = 100ms});
    });
  };
  p.settings.DonatePay.Enabled = true;
  p.settings.DonatePay.Token = "dp-run-key";
  return p;
}

ServicePeer donateX() {
  ServicePeer p{"donatex", "donatex.js", {"--token", "dx-run-token"}};
  auto entry = [](const Made& m) {
    return json{{"id", "dx-" + std::to_string(m.n)}, {"username", "Зритель"}, {"message", ""}, {"currency", "RUB"},
                {"amount", m.sum}, {"amountInRub", m.sum}, {"timestamp", FormatJSONTime(m.at)}};
  };
  p.push = [entry](testpeer::Peer& peer, const Made& m) { peer.control("push", {{"donations", {entry(m)}}}); };
  p.list = [entry](testpeer::Peer& peer, const std::vector<Made>& all) {
    json list = json::array();
    for (auto it = all.rbegin(); it != all.rend(); ++it) list.push_back(entry(*it));
    peer.control("config", {{"donations", list}});
  };
  p.connect = [](Service& svc, testpeer::Peer& peer) {
    svc.SetEndpoints({.DonateXAPI = peer.base() + "/api"});
    svc.SetConnector("donatex", [](const std::string& token) {
      return std::make_shared<DonateXConnector>(token, DonateXTimings{.catchUpEvery = 100ms});
    });
  };
  p.settings.DonateX.Enabled = true;
  p.settings.DonateX.Token = "dx-run-token";
  return p;
}

// What the statistics and the alerts see: every delivered donation, and
// every announced one.
struct Seen {
  std::mutex mu;
  std::vector<double> stored;
  std::vector<double> announced;
  double goal = 0;
};

TEST(IntakeRecovery, EveryDonationOnceAcrossStopsAndAnOutage) {
  struct Row {
    ServicePeer (*service)();
    bool crash;
  };
  std::random_device rd;
  unsigned seed = rd();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (Row row : {Row{donationAlerts, false}, Row{donationAlerts, true}, Row{donatePay, false}, Row{donatePay, true},
                  Row{donateX, false}, Row{donateX, true}}) {
    ServicePeer sp = row.service();
    int stopAt = std::uniform_int_distribution<int>(1, 10)(rng);
    SCOPED_TRACE(std::string(sp.provider) + (row.crash ? " killed" : " quit") + " after " + std::to_string(stopAt));
    testpeer::Peer peer;
    ASSERT_TRUE(peer.Start(sp.script, sp.args));
    testing::TempDir dir;
    std::string path = StatePath(dir.Path());
    Seen seen;
    std::vector<Made> made;
    double next = 100;
    Time base = Clock::now();
    auto make = [&](Time at) {
      made.push_back({static_cast<int>(made.size()) + 1, next, at});
      next += 1;
      return made.back();
    };
    auto intake = [&](const std::string& file, testpeer::Events& ev, std::function<bool()> alive) {
      auto svc = Service::New(ev.fn(), file);
      sp.connect(*svc, peer);
      svc->SetTimings({.reconnectBase = 20ms, .reconnectMax = 100ms});
      return std::pair{svc, svc->Subscribe([&seen, alive](const Donation& d) {
                         if (!alive()) return;
                         std::lock_guard lk(seen.mu);
                         seen.stored.push_back(d.Amount);
                         seen.goal += d.AmountMain;
                       })};
    };

    // The first run: connected with an empty list, then the burst.
    std::string snapshot;
    std::atomic<int> handed{0};
    std::atomic<bool> dead{false};
    testpeer::Events firstEv;
    {
      auto [svc, sub] = intake(path, firstEv, [&] { return !dead.load(); });
      // A crash right after the stopAt-th hand-out: the state file as it was
      // then is all the next start finds; nothing after it happened.
      auto crash = svc->Subscribe([&](const Donation&) {
        if (++handed == stopAt && row.crash) {
          snapshot = platform::ReadFile(path).value_or("");
          dead = true;
        }
      });
      svc->Apply(sp.settings);
      ASSERT_TRUE(testing::Eventually([&] { return !svc->cursor(sp.provider).empty(); }, 10s));
      ASSERT_TRUE(testing::Eventually(
          [&] {
            for (const auto& s : svc->Statuses())
              if (s.Provider == sp.provider) return s.State == "connected";
            return false;
          },
          10s));
      for (int i = 1; i <= 10; ++i) {
        Made m = make(Clock::now());
        sp.list(peer, made);
        sp.push(peer, m);
        // A quit comes after the stopAt-th donation was handed out.
        if (!row.crash && i == stopAt) ASSERT_TRUE(testing::Eventually([&] { return handed.load() >= stopAt; }, 10s));
        if (!row.crash && i == stopAt) break;
      }
      if (row.crash) ASSERT_TRUE(testing::Eventually([&] { return dead.load(); }, 10s));
      svc->Stop();
    }
    if (!row.crash) snapshot = platform::ReadFile(path).value_or("");
    // The rest of the burst is made while the program is off.
    Time stopped = Clock::now();
    while (made.size() < 10) make(stopped);

    // The outage: 30 more, one in the second of the cursor, one far ahead.
    testing::TempDir second;
    std::string next_path = StatePath(second.Path());
    ASSERT_TRUE(platform::WriteFileAtomic(next_path, snapshot, 0600));
    Cursor c = Service::New({}, next_path)->cursor(sp.provider);
    make(IsZero(c.LastAt) ? base : floor<seconds>(c.LastAt) + 100ms);
    for (int i = 1; i <= 29; ++i) make(i == 14 ? Time(sys_days{2099y / January / 1}) : stopped + milliseconds(i));
    sp.list(peer, made);

    testpeer::Events ev;
    {
      auto [svc, sub] = intake(next_path, ev, [] { return true; });
      svc->Apply(sp.settings);
      ASSERT_TRUE(testing::Eventually([&] {
        std::lock_guard lk(seen.mu);
        return seen.stored.size() >= made.size();
      }, 20s)) << seen.stored.size() << " of " << made.size() << "\n" << ev.all();
      std::this_thread::sleep_for(300ms);
      svc->Stop();
    }

    std::multiset<double> want, stored, announced;
    double sum = 0;
    for (const Made& m : made) {
      want.insert(m.sum);
      sum += m.sum;
    }
    std::lock_guard lk(seen.mu);
    stored.insert(seen.stored.begin(), seen.stored.end());
    // A crashed run announced nothing after its crash point.
    auto before = firstEv.named("donation:new");
    if (row.crash) before.resize(std::min(before.size(), static_cast<size_t>(stopAt)));
    for (const json& d : before) announced.insert(d["amount"].get<double>());
    for (const json& d : ev.named("donation:new")) announced.insert(d["amount"].get<double>());
    EXPECT_EQ(stored, want);
    EXPECT_EQ(announced, want);
    EXPECT_DOUBLE_EQ(seen.goal, sum);
  }
}

}  // namespace
}  // namespace qelm::donations
