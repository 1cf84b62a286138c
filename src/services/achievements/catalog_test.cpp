// The metric catalogue, the built-ins and the icons: the facts the settings
// file, the evaluation and the screen rely on.
#include "services/achievements/catalog.h"
#include "core/text.h"

#include <gtest/gtest.h>

#include <set>

#include "services/achievements/config.h"

namespace qelm::achievements {
namespace {

// The viewer rows must form one leading block: the loop counts the run of "viewer" rows from the
// front, and everything after that run must be "streamer", so a viewer metric placed among the
// streamer ones fails here.
TEST(AchievementCatalog, MetricsListViewersFirstAndKnowEveryMaximum) {
  ASSERT_EQ(Metrics.size(), 36u);
  size_t viewers = 0;
  while (viewers < Metrics.size() && Metrics[viewers].For == "viewer") ++viewers;
  EXPECT_EQ(viewers, 21u);
  for (size_t i = viewers; i < Metrics.size(); ++i) EXPECT_EQ(Metrics[i].For, "streamer") << Metrics[i].ID;
  EXPECT_EQ(metricByID("achievements")->For, "viewer");
  EXPECT_EQ(metricByID("s_donated")->Unit, "₽");

  // Each maximum-keeping metric must also be a catalogue row, so a misspelt id in maxMetrics is
  // caught.
  EXPECT_EQ(maxMetrics.size(), 7u);
  for (const auto& id : maxMetrics) EXPECT_TRUE(metricByID(id)) << id;
  // The goal's own counter is stored beside the metrics but is none.
  EXPECT_FALSE(metricByID("_goal_target"));
}

// The lookups probe case, a leading or trailing space and the empty string; a row that is found
// must carry exactly the id it was asked for.
TEST(AchievementCatalog, MetricLookupIsExact) {
  struct Case {
    const char* id;
    bool found;
  } cases[] = {{"messages", true}, {"s_chatters", true}, {"Messages", false}, {" messages", false},
               {"messages ", false}, {"", false}};
  for (const auto& c : cases) {
    auto m = metricByID(c.id);
    EXPECT_EQ(m.has_value(), c.found) << c.id;
    if (m) {
      EXPECT_EQ(m->ID, c.id);
    }
  }
  EXPECT_EQ(metricByID("messages")->Label, "Сообщений в чате");
}

// Built-ins 0 to 34 use viewer metrics and 35 to 55 use streamer metrics; the loop checks this for
// every index.
TEST(AchievementCatalog, BuiltinsInTheirOrder) {
  auto b = Builtins();
  ASSERT_EQ(b.size(), 56u);
  EXPECT_EQ(b[0].ID, "chat-100");
  EXPECT_EQ(b[34].ID, "ach-10");
  EXPECT_EQ(b[35].ID, "s-first-donation");
  EXPECT_EQ(b[55].ID, "s-chatters-50");

  std::set<std::string> ids;
  for (size_t i = 0; i < b.size(); ++i) {
    const auto& a = b[i];
    EXPECT_TRUE(ids.insert(a.ID).second) << "duplicate " << a.ID;
    EXPECT_TRUE(a.Enabled && a.Builtin) << a.ID;
    EXPECT_EQ(a.Reward, Reward{}) << a.ID;
    auto m = metricByID(a.Metric);
    ASSERT_TRUE(m) << a.ID;
    // 35 on viewer metrics, then 21 on the streamer's.
    EXPECT_EQ(m->For, i < 35 ? "viewer" : "streamer") << a.ID;
    // Only these two built-ins are secret, and a built-in goes without a tier exactly when it is
    // secret.
    const bool secret = a.ID == "night-1" || a.ID == "unlucky-100";
    EXPECT_EQ(a.Secret, secret) << a.ID;
    EXPECT_EQ(a.Tier.empty(), secret) << a.ID;
    if (!secret) {
      EXPECT_TRUE(validTier(a.Tier)) << a.ID;
    }
    // Thresholds must be whole numbers: a round trip through int64_t leaves 100.0 as it is but
    // would turn 2.5 into 2.0.
    EXPECT_EQ(a.Threshold, static_cast<double>(static_cast<int64_t>(a.Threshold))) << a.ID;
  }
  // Two achievements of one name, for different subjects.
  EXPECT_EQ(b[22].ID, "don-1");
  // The viewer's "don-1" and the streamer's built-in at index 35 share a name, so a name alone
  // does not identify an achievement.
  EXPECT_EQ(b[22].Name, b[35].Name);
  // The icon with a variation selector: 7 bytes, 2 characters.
  EXPECT_EQ(b[1].Icon, "\U0001F5E8\uFE0F");
  // Seven bytes, because U+1F5E8 takes four bytes in UTF-8 and U+FE0F takes three.
  EXPECT_EQ(b[1].Icon.size(), 7u);
  EXPECT_EQ(CountCodePoints(b[1].Icon), 2u);
  // A built-in passes its own checks.
  for (const auto& a : b) EXPECT_TRUE(validate({{a}, DefaultLook(), DefaultChat(), "", false})) << a.ID;
}

// Changing or shortening one returned list must not reach a later call or builtinByID.
TEST(AchievementCatalog, BuiltinsAreANewListEachTime) {
  auto first = Builtins();
  first[0].Name = "changed";
  first.pop_back();
  auto second = Builtins();
  EXPECT_EQ(second.size(), 56u);
  EXPECT_EQ(second[0].Name, "Разговорчивый");
  EXPECT_EQ(builtinByID("chat-100")->Name, "Разговорчивый");
  EXPECT_FALSE(builtinByID("chat-101"));
}

TEST(AchievementCatalog, IconsAreDistinctSingleEmoji) {
  ASSERT_EQ(BuiltinIcons.size(), 72u);
  EXPECT_EQ(BuiltinIcons.front(), "🏆");
  EXPECT_EQ(BuiltinIcons.back(), "🎈");
  std::set<std::string> seen(BuiltinIcons.begin(), BuiltinIcons.end());
  EXPECT_EQ(seen.size(), 72u);
  // At most two code points each: one emoji, plus an optional variation selector.
  for (const auto& icon : BuiltinIcons) EXPECT_LE(CountCodePoints(icon), 2u) << icon;
}

}  // namespace
}  // namespace qelm::achievements
