// The screen's and the credits' read-only queries over a real database.
#include <gtest/gtest.h>

#include "services/achievements/page.h"
#include "services/achievements/service_test_support.h"

namespace qelm::achievements {
namespace {

using namespace std::chrono_literals;

Achievement Ach(std::string id, std::string metric, double threshold, bool enabled = true) {
  return {.ID = id, .Name = "Ачивка " + id, .Description = "Про " + id, .Icon = "🎯", .Metric = std::move(metric),
          .Threshold = threshold, .Tier = "bronze", .Enabled = enabled};
}

class Panel : public test::ServiceBench {
 protected:
  Service& With(std::vector<Achievement> list, Sources src = {}) {
    Service& s = Make(std::move(src));
    // The built-ins come back on every save; switched off, a profile
    // leaves them out.
    FileConfig c = DefaultConfig();
    for (auto& a : c.Achievements) a.Enabled = false;
    c.Achievements.insert(c.Achievements.begin(), list.begin(), list.end());
    EXPECT_TRUE(s.SaveConfig(c));
    return s;
  }
  void Touch(std::string id, std::string login, std::string name, Time seen = {}) {
    ASSERT_TRUE(db_->TouchAchViewer(id, login, name, IsZero(seen) ? Now() : seen, maxMetrics));
  }
  void Grant(std::string subject, std::string id, Time at, int64_t stream = 0, std::string name = "x") {
    ASSERT_TRUE(db_->GrantAch({subject, id, name, at, stream, true}).value()) << subject << " " << id;
  }
};

TEST_F(Panel, OverviewHoldersAndRarity) {
  auto pic = Ach("pic", "messages", 5);
  pic.Icon = "img:icon-3.png";
  Service& s = With({Ach("one", "messages", 10), Ach("two", "streams", 3, false), pic,
                     Ach("live", "s_streams", 1), Ach("notyet", "s_streams", 100)});
  for (const char* v : {"a", "b", "c"}) Touch(v, v, v);
  Grant("a", "one", Now());
  Grant("a", "two", Now());
  Grant("b", "two", Now());
  Grant("#streamer", "live", Now());
  Grant("#streamer", "one", Now());  // the streamer is no holder of a viewer achievement

  auto o = s.Overview();
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->Viewers, 3);
  EXPECT_FALSE(o->HistoryDone);
  EXPECT_FALSE(o->Recounting);
  struct Want {
    std::string id, kind;
    int64_t holders;
    double rarity;
    std::string iconUrl;
  } want[] = {
      {"one", "viewer", 1, 33.3, ""},
      {"two", "viewer", 2, 66.7, ""},  // disabled ones are listed too
      {"pic", "viewer", 0, 0, "/overlay/achievements/asset/icon-3.png"},
      {"live", "streamer", 1, 100, ""},
      {"notyet", "streamer", 0, 0, ""},
  };
  // Settings order, the switched-off built-ins after these.
  ASSERT_EQ(o->Items.size(), std::size(want) + Builtins().size());
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& it = o->Items[i];
    EXPECT_EQ(it.A.ID, want[i].id);
    EXPECT_EQ(it.For, want[i].kind) << it.A.ID;
    EXPECT_EQ(it.Holders, want[i].holders) << it.A.ID;
    EXPECT_DOUBLE_EQ(it.Rarity, want[i].rarity) << it.A.ID;
    EXPECT_EQ(it.IconURL, want[i].iconUrl) << it.A.ID;
  }
  // The JSON row: the achievement's own fields first, the stored icon kept.
  ordered_json row = ordered_json(o->Items[2]);
  EXPECT_EQ(row["icon"], "img:icon-3.png");
  EXPECT_EQ(row.begin().key(), "id");
  EXPECT_EQ(row["metricLabel"], metricByID("messages")->Label);
  EXPECT_EQ(row["unit"], metricByID("messages")->Unit);
  EXPECT_EQ(ordered_json(*o)["viewers"], 3);

  // Without a database: the settings with zeros.
  Service& bare = Make({}, {}, true);
  auto z = bare.Overview();
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Viewers, 0);
  for (const auto& it : z->Items) EXPECT_EQ(it.Holders, 0) << it.A.ID;
}

TEST_F(Panel, GrantsOfAStream) {
  auto pic = Ach("pic", "messages", 5);
  pic.Icon = "img:icon-3.png";
  Service& s = With({Ach("a", "messages", 1), pic, Ach("st", "s_streams", 1)});
  const Time from = Now(), to = Now() + 2h;
  Grant("1", "a", from, 7, "Первый");              // exactly at from: inside
  Grant("2", "a", from + 1h, -1, "История");        // written as history
  Grant("3", "pic", from + 1h, 7, "Второй");
  Grant("4", "a", from + 1h, 0, "Третий");          // no stream open, still live
  Grant("#streamer", "st", from + 1h, 7, "Chan");  // the streamer's
  Grant("5", "a", from + 1h, 7, "  ");             // no name to show
  Grant("6", "gone", from + 1h, 7, "Удалённое");   // no longer in the settings
  Grant("7", "a", to, 7, "Поздно");                // exactly at to: outside
  Grant("8", "a", from - 1s, 7, "Рано");
  EXPECT_EQ(s.GrantedBetween(from, to),
            (std::vector<StreamLine>{{"Первый", "Ачивка a", "🎯"}, {"Второй", "Ачивка pic", ""},
                                     {"Третий", "Ачивка a", "🎯"}}));
  Service& bare = Make({}, {}, true);
  EXPECT_TRUE(bare.GrantedBetween(from, to).empty());
}

TEST_F(Panel, AViewersProfile) {
  Service& s = With({Ach("m5", "messages", 10), Ach("m9", "messages", 10), Ach("held-old", "messages", 1),
                     Ach("off-held", "streams", 50, false), Ach("off", "streams", 1, false),
                     Ach("held-new", "messages", 2), Ach("two", "achievements", 2), Ach("st", "s_streams", 1),
                     Ach("m5b", "night", 10)});
  const Time first = ParseRFC3339("2026-02-01T10:00:00Z").value();
  Touch("42", "ann", "Ann", first);
  ASSERT_TRUE(db_->AddAchCounter("42", "messages", 5));
  ASSERT_TRUE(db_->AddAchCounter("42", "night", 5));
  Grant("42", "held-old", Now() - 1h, -1);
  Grant("42", "held-new", Now(), 3);
  Grant("42", "off-held", Now() - 2h, 3);
  Grant("42", "m9", Now() - 3h, 3);  // held although not reached
  Grant("#streamer", "st", Now());
  for (const char* v : {"b", "c", "d"}) Touch(v, v, v);

  auto p = s.Profile(" 42 ");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Subject, "42");
  EXPECT_EQ(p->Name, "Ann");
  EXPECT_EQ(p->Login, "ann");
  EXPECT_FALSE(p->Streamer);
  EXPECT_EQ(p->FirstSeen, "2026-02-01T10:00:00Z");
  std::vector<std::string> ids;
  for (const auto& it : p->Items) ids.push_back(it.ID);
  // Held, latest first; then by progress (two: 4 held of threshold 2 is
  // done; m5 and m5b at a half keep their settings order); the disabled
  // one nobody holds and the streamer's are left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"held-new", "held-old", "off-held", "m9", "two", "m5", "m5b"}));
  EXPECT_EQ(p->Total, 7);
  EXPECT_EQ(p->Granted, 4);
  const auto& newest = p->Items[0];
  EXPECT_TRUE(newest.Granted);
  EXPECT_EQ(newest.GrantedAt, "2026-03-01T12:00:00Z");
  EXPECT_FALSE(newest.FromHistory);
  EXPECT_TRUE(p->Items[1].FromHistory);
  EXPECT_DOUBLE_EQ(newest.Rarity, 25);  // 1 of 4 viewers
  const auto& two = p->Items[4];
  EXPECT_DOUBLE_EQ(two.Value, 4);  // held achievements still in the settings, itself aside
  EXPECT_FALSE(two.Granted);
  EXPECT_EQ(two.GrantedAt, "");
  EXPECT_DOUBLE_EQ(p->Items[5].Value, 5);
  EXPECT_EQ(p->Items[5].Unit, metricByID("messages")->Unit);

  auto unknown = s.Profile("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "такого зрителя QELM ещё не видел");
  Service& bare = Make({}, {}, true);
  auto none = bare.Profile("42");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "база данных недоступна");
}

TEST_F(Panel, TheStreamersProfile) {
  for (std::string channel : {"#Chan", ""}) {
    Service& s = With({Ach("m", "messages", 1), Ach("st", "s_streams", 1), Ach("st-off", "s_streams", 1, false),
                       Ach("cards", "s_cards", 10)},
                      {.Channel = [channel] { return channel; }});
    ASSERT_TRUE(db_->GrantAch({"#streamer", "st", "", Now(), 0, true}));
    auto p = s.Profile("#streamer");
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_TRUE(p->Streamer);
    EXPECT_EQ(p->Name, channel.empty() ? "Стример" : "Chan");
    EXPECT_EQ(p->FirstSeen, "");
    std::vector<std::string> ids;
    for (const auto& it : p->Items) ids.push_back(it.ID);
    EXPECT_EQ(ids, (std::vector<std::string>{"st", "cards"}));
    for (const auto& it : p->Items) EXPECT_EQ(it.Rarity, 0) << it.ID;
  }
}

TEST_F(Panel, SearchingViewers) {
  Service& s = Make();
  Touch("1", "ежик", "Ежик");
  Touch("2", "pct", "100% чат");
  Touch("3", "under_score", "Under Score");
  Touch("4", "underxscore", "Underxscore");
  Touch("5", "other", "Other");
  Grant("5", "a", Now());
  struct Case {
    std::string text;
    std::vector<std::string> subjects;  // in answer order
  } cases[] = {
      {"ЁЖ", {"1"}},               // capitals and "ё"
      {"@Ёжик", {"1"}},            // one leading "@"
      {"%", {"2"}},                // a percent sign is itself
      {"r_s", {"3"}},              // so is an underscore
      {"nobody", {}},
  };
  for (const auto& c : cases) {
    auto found = s.SearchViewers(c.text);
    ASSERT_TRUE(found) << c.text;
    std::vector<std::string> got;
    for (const auto& v : *found) got.push_back(v.Subject);
    EXPECT_EQ(got, c.subjects) << c.text;
  }
  // Empty: everybody, the most grants first.
  auto all = s.SearchViewers("  ");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ(all->front().Subject, "5");
  EXPECT_EQ(all->front().Granted, 1);
  for (int i = 0; i < 60; ++i) Touch("x" + std::to_string(i), "many" + std::to_string(i), "Many");
  EXPECT_EQ(s.SearchViewers("many")->size(), 50u);

  Service& bare = Make({}, {}, true);
  auto none = bare.SearchViewers("a");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Panel, CollectionsInByteOrderOfTheirNames) {
  auto names = [] {
    return std::map<std::string, std::string>{
        {"c1", "Яблоки"}, {"c2", "apple"}, {"c3", "Zebra"}, {"c4", " "}, {"c5", "Ёлки"}, {"b0", "Арбуз"}};
  };
  auto spins = [](const std::string&, const std::string&, int64_t) -> qelm::Status { return {}; };
  Service& s = Make({.CollectionNames = names, .GrantSpins = spins});
  // Bytes: ASCII capitals, then small letters, then Cyrillic ("Ё" is
  // U+0401, before "А" U+0410); a blank name is listed under its id.
  EXPECT_EQ(s.Collections(), (std::vector<Collection>{{"c3", "Zebra"}, {"c2", "apple"}, {"c4", "c4"},
                                                      {"c5", "Ёлки"}, {"b0", "Арбуз"}, {"c1", "Яблоки"}}));
  // Without the pulls to hand out, nothing can be a reward.
  Service& noSpins = Make({.CollectionNames = names});
  EXPECT_TRUE(noSpins.Collections().empty());
  Service& noNames = Make({.GrantSpins = spins});
  EXPECT_TRUE(noNames.Collections().empty());
}

}  // namespace
}  // namespace qelm::achievements
