/*
 * Checks that KeptAlerts holds alerts only when their data carries a non-empty string id, drops
 * them once a page reports them handled or once they are older than kKeepFor, and keeps no more
 * than the kMax newest. Pending lists them oldest first, each as an object with "event" and
 * "data".
 */
#include "services/donate/kept_alerts.h"

#include <gtest/gtest.h>

namespace qelm::donate {
namespace {

using namespace std::chrono_literals;

// Flattens each pending entry to "event id" so that both order and content are checked in one
// comparison.
std::vector<std::string> ids(const json& pending) {
  std::vector<std::string> out;
  for (const json& e : pending) out.push_back(e["event"].get<std::string>() + " " + e["data"]["id"].get<std::string>());
  return out;
}

TEST(KeptAlerts, KeptUntilAPageHandlesThemOrTheyAreOld) {
  KeptAlerts k;
  auto t0 = KeptAlerts::Clock::now();
  k.Add("donate:alert", json{{"id", "donatex:1"}, {"user", "Оля"}}, t0);
  k.Add("donate:alert", json{{"id", "donatex:2"}}, t0 + 1min);
  k.Add("donate:alert", json{{"id", ""}}, t0 + 1min);  // nothing to tell a repeat by: not kept
  k.Add("donate:alert", json{{"user", "без id"}}, t0 + 1min);
  k.Add("donate:alert", json("text"), t0 + 1min);
  json pending = k.Pending(t0 + 2min);
  EXPECT_EQ(ids(pending), (std::vector<std::string>{"donate:alert donatex:1", "donate:alert donatex:2"}));
  EXPECT_EQ(pending[0]["data"]["user"], "Оля");

  k.Handled("donatex:1");
  // An id that was never kept is ignored: the next check still finds donatex:2.
  k.Handled("unknown");
  EXPECT_EQ(ids(k.Pending(t0 + 2min)), (std::vector<std::string>{"donate:alert donatex:2"}));
  // Older than the keeping time: gone.
  EXPECT_TRUE(k.Pending(t0 + 1min + KeptAlerts::kKeepFor + 1s).empty());
}

TEST(KeptAlerts, BoundedToTheNewest) {
  KeptAlerts k;
  auto t0 = KeptAlerts::Clock::now();
  // Adds kMax + 5 alerts at the same moment, so only the count limit can drop any of them.
  for (size_t n = 1; n <= KeptAlerts::kMax + 5; ++n) k.Add("donate:alert", json{{"id", "x:" + std::to_string(n)}}, t0);
  json pending = k.Pending(t0);
  ASSERT_EQ(pending.size(), KeptAlerts::kMax);
  // The five oldest were dropped, so the first one left is x:6, which shows that the oldest go
  // first.
  EXPECT_EQ(pending[0]["data"]["id"], "x:6");
}

}  // namespace
}  // namespace qelm::donate
