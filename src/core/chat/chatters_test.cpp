#include "core/chat/chatters.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <iostream>

#include "core/chat/bus.h"

namespace qelm::chat {
namespace {

TEST(ChatterList, KeepsFirstSeenOrderAndTakesTheNewestFields) {
  struct Step {
    const char* id;
    const char* login;
    const char* name;
    bool bot;
    bool changed;
  };
  ChatterList list;
  const Step steps[] = {
      {"1", "ann", "Ann", false, true},
      {"2", "bob", "Bob", false, true},
      {"1", "ann", "Ann", false, false},          // seen again: nothing changes
      {"2", "bob", "Bob", true, true},            // only the flag
      {"2", "bob", "BOB", true, true},            // same lengths: rewritten in place
      {"1", "annabel", "Аннабель", false, true},  // longer: the texts move
      {"3", "", "", false, true},                 // empty fields are fields
      {"1", "a", "A", false, true},               // shorter again
      {"1", "a", "A", false, false},
  };
  for (const auto& s : steps) EXPECT_EQ(list.Upsert(s.id, s.login, s.name, s.bot), s.changed) << s.id << s.name;
  EXPECT_EQ(list.ToVector(), (std::vector<Chatter>{{"1", "a", "A", false}, {"2", "bob", "BOB", true}, {"3", "", "", false}}));
  EXPECT_EQ(list.Size(), 3u);
}

TEST(ChatterList, ManyRenamesKeepEveryoneAndTheBufferSmall) {
  ChatterList list;
  for (int i = 0; i < 1000; ++i) list.Upsert(std::to_string(i), "login" + std::to_string(i), "Name", false);
  // Names that grow and shrink leave old texts behind until the buffer is packed.
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 1000; i += 3)
      list.Upsert(std::to_string(i), "login" + std::to_string(i), std::string(round % 2 ? 3 : 12, 'x'), false);
  }
  auto all = list.ToVector();
  ASSERT_EQ(all.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(all[i].ID, std::to_string(i));
    EXPECT_EQ(all[i].Login, "login" + std::to_string(i));
    EXPECT_EQ(all[i].DisplayName, i % 3 ? "Name" : "xxx");
  }
  EXPECT_LT(list.HeapBytes(), 64u * 1024) << "old texts are not kept";
}

TEST(ChatterList, AssignReplacesAndKeepsTheFirstOfAnId) {
  ChatterList list;
  list.Upsert("9", "old", "Old", false);
  list.Assign({{"1", "a", "A", false}, {"2", "b", "B", true}, {"1", "dup", "Dup", true}});
  EXPECT_EQ(list.ToVector(), (std::vector<Chatter>{{"1", "a", "A", false}, {"2", "b", "B", true}}));
  list.Upsert("2", "b", "Bee", false);
  EXPECT_EQ(list.ToVector()[1], (Chatter{"2", "b", "Bee", false}));
  list.Clear();
  EXPECT_EQ(list.Size(), 0u);
  EXPECT_EQ(list.HeapBytes(), 0u);
  list.Upsert("1", "a", "A", false);
  EXPECT_EQ(list.Size(), 1u);
}

size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// What a chatter costs the bus: the chat's whole path for 5 000 chatters,
// each with a login and name of a usual length, as a stream's soak sends
// them. The bus keeps nothing else per chatter.
TEST(ChatterList, FiveThousandChattersCostTheBusWellUnderAMebibyte) {
  Bus bus(
      nullptr, nullptr,
      [] {
        config::AppConfig c;
        c.TwitchChannel = "chan";
        return c;
      },
      nullptr);
  bus.SkipNetworkStart();
  ASSERT_TRUE(bus.Start());
  auto message = [](int n, int chatter) {
    return Incoming{.ID = "m" + std::to_string(n), .User = "Chatter" + std::to_string(chatter),
                    .UserID = std::to_string(100000 + chatter), .Login = "chatter" + std::to_string(chatter),
                    .Text = "сообщение " + std::to_string(n)};
  };
  // The bounded set of seen message ids fills first; it costs the same
  // whoever sends.
  for (int n = 0; n < 1000; ++n) bus.DispatchIncoming(message(n, 0));
  const size_t before = HeapInUse();
  for (int c = 1; c <= 5000; ++c) bus.DispatchIncoming(message(1000 + c, c));
  const size_t after = HeapInUse();
  ASSERT_EQ(bus.Snapshot().ChatterCount, 5001);
  const double perChatter = static_cast<double>(after - before) / 5000;
  std::cout << "a chatter costs the bus " << perChatter << " bytes; 5000 cost " << (after - before) / 1024
            << " KiB\n";
  EXPECT_LT(after - before, 512u * 1024);
  (void)bus.Stop();
}

}  // namespace
}  // namespace qelm::chat
