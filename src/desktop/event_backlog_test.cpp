#include "desktop/event_backlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qelm::desktop {
namespace {

std::vector<std::string> Drain(EventBacklog<std::string>& b) {
  std::vector<std::string> out;
  b.Deliver([&](std::string e) { out.push_back(std::move(e)); });
  return out;
}

// A failed start-up's error comes first and a busy start-up sends plenty
// after it: the error must still reach the first page, in its place.
TEST(EventBacklogTest, AnErrorOutlivesLaterEventsOfOtherKinds) {
  EventBacklog<std::string> b(3);
  b.Keep("status 1");
  b.Keep("error A", true);
  for (int i = 2; i <= 5; ++i) b.Keep("status " + std::to_string(i));
  EXPECT_EQ(Drain(b), (std::vector<std::string>{"error A", "status 4", "status 5"}));
  EXPECT_TRUE(Drain(b).empty());
}

TEST(EventBacklogTest, ErrorsGiveWayOnlyToNewerErrors) {
  EventBacklog<std::string> b(2);
  b.Keep("error A", true);
  b.Keep("error B", true);
  b.Keep("status 1");
  EXPECT_EQ(Drain(b), (std::vector<std::string>{"error B", "status 1"}));
}

}  // namespace
}  // namespace qelm::desktop
