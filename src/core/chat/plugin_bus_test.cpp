/*
 * Tests BusHold against FakePluginBus. Each test checks the fake's users count after taking,
 * moving, releasing and dropping holds. It also counts which delivered messages and events reach
 * the handlers.
 */
#include "core/chat/plugin_bus.h"

#include <gtest/gtest.h>

#include "testing/plugin_fakes.h"

namespace qelm::chat {
namespace {

TEST(BusHold, HoldsOneStartAndGivesItBackOnceAfterItsHandlersEnd) {
  auto bus = std::make_shared<qelm::testing::FakePluginBus>();
  int messages = 0, events = 0;
  {
    auto hold = BusHold::Take(bus, [&](Incoming) { ++messages; }, [&](OverlayEvent) { ++events; });
    ASSERT_TRUE(hold) << hold.error().Message();
    EXPECT_EQ(bus->users, 1);
    bus->Deliver({});
    bus->DeliverEvent({});
    // A moved hold is one hold: the bus is given back once.
    BusHold moved = std::move(*hold);
    EXPECT_FALSE(hold->Held());
    EXPECT_TRUE(moved.Held());
    EXPECT_TRUE(moved.Release());
    EXPECT_EQ(bus->users, 0);
    // These arrive after Release, so no handler sees them and both counts stay at 1.
    bus->Deliver({});
    bus->DeliverEvent({});
    EXPECT_TRUE(moved.Release()) << "a second release does nothing";
  }
  // Both the moved-from hold and the released hold run Release in their destructors, and find no
  // bus.
  EXPECT_EQ(bus->users, 0) << "the destructors of released holds stop nothing";
  EXPECT_EQ(messages, 1);
  EXPECT_EQ(events, 1);
}

TEST(BusHold, AFailedStartHoldsAndSubscribesNothing) {
  auto bus = std::make_shared<qelm::testing::FakePluginBus>();
  // The start error must come back from Take as it is, with no users counted and no handler
  // subscribed.
  bus->startError = "нет соединения";
  auto hold = BusHold::Take(bus, [](Incoming) { FAIL() << "subscribed after a failed start"; });
  ASSERT_FALSE(hold);
  EXPECT_EQ(hold.error().Message(), "нет соединения");
  EXPECT_EQ(bus->users, 0);
  bus->Deliver({});
  // A null bus fails before any start is tried.
  EXPECT_FALSE(BusHold::Take(nullptr, {}));
}

TEST(BusHold, DroppedWhileHeldGivesTheBusBack) {
  auto bus = std::make_shared<qelm::testing::FakePluginBus>();
  { auto hold = BusHold::Take(bus, [](Incoming) {}).value(); }
  EXPECT_EQ(bus->users, 0);
  // Dropping the hold ends its message subscription as well as its start.
  EXPECT_FALSE(bus->onMessage);
}

}  // namespace
}  // namespace qelm::chat
