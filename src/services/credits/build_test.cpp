// The credits build over a real app.db: streams, stream events, chat
// messages, gacha pulls and donations through the real statistics.
#include "services/credits/build.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "donstats/periods.h"
#include "donstats/service.h"
#include "platform/platform.h"
#include "services/credits/service.h"
#include "storage/db.h"
#include "storage/donations_store.h"
#include "storage/gacha_store.h"
#include "testing/support.h"

namespace qelm::credits {
namespace {

using namespace std::chrono_literals;

// The block ID equals the kind, which lets Block() find a section by its kind. ShowCount defaults
// to on.
Section S(std::string kind, int64_t limit = 0, bool showCount = true) {
  return {.ID = kind, .Kind = kind, .Enabled = true, .Limit = limit, .ShowCount = showCount};
}

// Hidden items get a suffix so one vector comparison checks both the names and which of them are
// hidden.
std::vector<std::string> names(const CreditBlock& b) {
  std::vector<std::string> out;
  for (const auto& i : b.Items) out.push_back(i.Hidden ? i.Name + " (скрыт)" : i.Name);
  return out;
}

std::vector<std::string> notes(const CreditBlock& b) {
  std::vector<std::string> out;
  for (const auto& i : b.Items) out.push_back(i.Note);
  return out;
}

// Adds the user into the payload object the caller passes.
json event(const std::string& user, json extra = json::object()) {
  extra["user"] = user;
  return extra;
}

class CreditsBuild : public ::testing::Test {
 protected:
  // Saves the caller's TZ and pins a UTC+3 zone so the local stream date is fixed. The DB and
  // statistics read the test clock, so rows get timestamps the test controls.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) oldTZ_ = tz, hadTZ_ = true;
    setenv("TZ", "Europe/Moscow", 1);
    now_ = ParseRFC3339("2026-03-01T20:00:00Z").value();
    db_ = storage::DB::Open(dir_ / "app.db").value();
    db_->SetClock([this] { return Now(); });
    stats_ = std::make_shared<donstats::Service>(
        db_, [](std::string_view, const json&) {}, dir_ / "config/donate-stats.json", nullptr, [this] { return Now(); });
  }
  // The services are released before TZ is restored so nothing still running sees the old zone.
  void TearDown() override {
    svc_.reset();
    stats_.reset();
    if (hadTZ_) setenv("TZ", oldTZ_.c_str(), 1);
    else unsetenv("TZ");
  }
  // The clock is read by the DB and the services, so it is guarded by mu_.
  Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void At(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // A credits service over sections (and the rest of the defaults).
  Service& Make(std::vector<Section> sections, std::vector<std::string> excluded = {}) {
    FileConfig c = DefaultConfig();
    c.Sections = std::move(sections);
    c.Excluded = std::move(excluded);
    c.normalize();
    EXPECT_TRUE(c.validate());
    EXPECT_TRUE(writeJSONFile(dir_ / "config/credits.json", ordered_json(c)));
    Sources src{.DB = db_,
                .Stats = stats_,
                .Rarity = [](std::string_view id) -> std::pair<std::string, int64_t> {
                  if (id == "legendary") return {"Легендарная", 3};
                  if (id == "rare") return {"", 1};
                  return {"Обычная", 0};
                },
                .Channel = [] { return std::string("#MyChannel"); }};
    svc_ = Service::New(nullptr, nullptr, dir_ / "config/credits.json", dir_ / "overlays/credits", std::move(src));
    svc_->SetClock([this] { return Now(); });
    return *svc_;
  }
  // A stream that started an hour before now and is still open.
  int64_t OpenStream() {
    Time start = Now() - 1h;
    return db_->StartStream(start, "twitch", "Стрим").value().ID;
  }
  // Moves the clock to at so the DB stamps the event with that time, then puts it back.
  void Event(const std::string& kind, const json& payload, Time at = {}) {
    Time keep = Now();
    if (!IsZero(at)) At(at);
    ASSERT_TRUE(db_->InsertChatEvent(kind, payload.dump()));
    At(keep);
  }
  void Message(const std::string& user, int n = 1, const std::string& badges = "{}") {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(db_->InsertChatMessage("", user, "", "привет", "", badges));
  }
  // Stamped ten minutes before now, inside a stream opened an hour earlier.
  void Donation(const std::string& id, const std::string& user, double rub) {
    storage::DonationRow r;
    r.ID = id;
    r.Provider = "donatepay";
    r.User = user;
    r.UserKey = donstats::NameKey(user);
    r.Amount = rub;
    r.Currency = "RUB";
    r.AmountMain = rub;
    r.CreatedAt = Now() - 10min;
    ASSERT_TRUE(db_->InsertDonation(r));
  }
  // A missing block fails the test and returns a shared empty block, so the caller's checks still
  // run.
  const CreditBlock& Block(const Credits& c, const std::string& id) {
    for (const auto& b : c.Sections)
      if (b.ID == id) return b;
    static const CreditBlock none;
    ADD_FAILURE() << "no block " << id;
    return none;
  }
  // Stream id 0 resolves to the stream just opened, as RangeEndsOneSecondAfterNow checks against
  // the returned ID.
  Credits Built(bool includeHidden = false) {
    auto [c, st] = svc_->Build(0, includeHidden);
    EXPECT_TRUE(st) << st.error().Message();
    return c;
  }

  qelm::testing::TempDir dir_;
  std::mutex mu_;
  Time now_{};
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<donstats::Service> stats_;
  std::shared_ptr<Service> svc_;
  std::string oldTZ_;
  bool hadTZ_ = false;
};

TEST_F(CreditsBuild, NoStreamYetFailsWithTheTitles) {
  Make({S("chatters")});
  auto [c, st] = svc_->Build(0, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "стримов ещё не было");
  EXPECT_EQ(c.StartTitle, "Спасибо за стрим!");
  EXPECT_EQ(c.EndTitle, "До встречи на следующем стриме!");
  EXPECT_EQ(c.StreamID, 0);
  EXPECT_TRUE(c.Sections.empty());
  EXPECT_EQ(ordered_json(c)["sections"], ordered_json::array());
  // A stream id with no stream is the statistics' error.
  auto [c2, st2] = svc_->Build(42, false);
  EXPECT_FALSE(st2);
  EXPECT_EQ(c2.StartTitle, "Спасибо за стрим!");
}

// Sources with a DB but no statistics stop before any stream lookup, so the build succeeds with
// titles only.
TEST_F(CreditsBuild, WithoutDatabaseOrStatisticsOnlyTheTitles) {
  ASSERT_TRUE(writeJSONFile(dir_ / "c.json", ordered_json(DefaultConfig())));
  auto svc = Service::New(nullptr, nullptr, dir_ / "c.json", dir_ / "a", Sources{.DB = db_});
  OpenStream();
  auto [c, st] = svc->Build(0, false);
  EXPECT_TRUE(st);
  EXPECT_EQ(c.StartTitle, "Спасибо за стрим!");
  EXPECT_TRUE(c.Sections.empty());
}

// Unparseable settings give an error prefixed with the file name, empty titles and null sections.
TEST_F(CreditsBuild, BrokenSettingsGiveAnEmptyRecordWithNullSections) {
  ASSERT_TRUE(platform::WriteFile(dir_ / "c.json", "{"));
  auto svc = Service::New(nullptr, nullptr, dir_ / "c.json", dir_ / "a", Sources{.DB = db_, .Stats = stats_});
  auto [c, st] = svc->Build(0, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("credits.json: "));
  EXPECT_EQ(c.StartTitle, "");
  EXPECT_TRUE(ordered_json(c)["sections"].is_null());
}

// An open stream is read up to one second past now, whatever margin the
// statistics add; so is a stream that ended inside its margin.
TEST_F(CreditsBuild, RangeEndsOneSecondAfterNow) {
  Make({S("follows")});
  const int64_t id = OpenStream();
  Event("follow", event("Раньше"), Now() - 30min);
  Event("follow", event("Сейчас"), Now() + 500ms);
  Event("follow", event("Потом"), Now() + 2s);
  Credits c = Built();
  EXPECT_EQ(c.StreamID, id);
  EXPECT_TRUE(c.Live);
  EXPECT_EQ(names(Block(c, "follows")), (std::vector<std::string>{"Раньше", "Сейчас"}));

  ASSERT_TRUE(db_->EndStream(id, Now() - 5min));
  c = Built();
  EXPECT_FALSE(c.Live);
  EXPECT_EQ(names(Block(c, "follows")), (std::vector<std::string>{"Раньше", "Сейчас"}));
}

// 22:30 UTC plus three hours is 01:30 on 2 March.
TEST_F(CreditsBuild, StreamDateIsTheLocalDay) {
  Make({S("custom")});
  // 22:30 UTC is already the next day in Moscow.
  ASSERT_TRUE(db_->StartStream(ParseRFC3339("2026-03-01T22:30:00Z").value(), "twitch", "x"));
  At(ParseRFC3339("2026-03-02T01:00:00Z").value());
  EXPECT_EQ(Built().StreamDate, "02.03.2026");
}

// The subs block expects "Ветеран" and "ветеран" to merge to 14 months, while "Новичок" shows with
// no note. The gifts block expects 5, 5, 3, 1 as traced in eventEntries, with "Щедрый" and
// "Старый" tied at 5 in first-seen order. In the raids block, 10 + 11 viewers merge under the
// first trimmed spelling. The follows block drops the repeated "первый".
TEST_F(CreditsBuild, StreamEventSections) {
  Make({S("subs"), S("gifts"), S("raids"), S("bits"), S("follows")});
  OpenStream();
  // Subscriptions: the largest months; a new subscriber counts 1, unnoted.
  Event("resub", event("Ветеран", {{"months", 14}}));
  Event("subscribe", event("Новичок", {{"months", 0}}));
  Event("subscribe", event("ветеран", {{"months", 0}}));
  // Gifts as the chat bus stores them now: a bundle of 5 and its five
  // gifts, and a lone gift of three months.
  Event("subgift", event("Щедрый", {{"amount", 5}, {"giftCount", 5}}));
  for (int i = 0; i < 5; ++i) Event("subgift", event("Щедрый", {{"amount", 1}, {"inGiftBatch", true}}));
  Event("subgift", event("Месячный", {{"amount", 3}, {"giftCount", 1}}));
  // And as older events stored them, without either key.
  Event("subgift", event("Старый", {{"amount", 5}}));
  for (int i = 0; i < 5; ++i) Event("subgift", event("Старый", {{"amount", 1}}));
  for (int i = 0; i < 3; ++i) Event("subgift", event("Одиночка", {{"amount", 1}}));
  // Raids of one channel in two spellings merge; the first form is shown.
  Event("raid", event(" Налётчик", {{"viewers", 10}}));
  Event("raid", event("@налётчик ", {{"viewers", 11}}));
  for (int bits : {1, 2, 5, 11}) Event("cheer", event("Биты" + std::to_string(bits), {{"amount", bits}}));
  // Payloads the build cannot read, or without a user, are skipped.
  Event("cheer", json{{"user", 5}, {"amount", 100}});
  Event("cheer", event("   ", {{"amount", 100}}));
  Event("follow", event("Первый"));
  Event("follow", event("Второй"));
  Event("follow", event("первый"));

  Credits c = Built();
  const CreditBlock& subs = Block(c, "subs");
  EXPECT_EQ(names(subs), (std::vector<std::string>{"Ветеран", "Новичок"}));
  EXPECT_EQ(notes(subs), (std::vector<std::string>{"14 месяцев", ""}));
  const CreditBlock& gifts = Block(c, "gifts");
  EXPECT_EQ(names(gifts), (std::vector<std::string>{"Щедрый", "Старый", "Одиночка", "Месячный"}));
  EXPECT_EQ(notes(gifts), (std::vector<std::string>{"5 подписок", "5 подписок", "3 подписки", "1 подписка"}));
  const CreditBlock& raids = Block(c, "raids");
  EXPECT_EQ(names(raids), (std::vector<std::string>{"Налётчик"}));
  EXPECT_EQ(notes(raids), (std::vector<std::string>{"21 зритель"}));
  EXPECT_EQ(notes(Block(c, "bits")), (std::vector<std::string>{"11 битов", "5 битов", "2 бита", "1 бит"}));
  // Follows keep the order of the events.
  EXPECT_EQ(names(Block(c, "follows")), (std::vector<std::string>{"Первый", "Второй"}));
  // Follows and new subscribers carry no note, so the JSON has none.
  EXPECT_FALSE(ordered_json(c)["sections"][0]["items"][1].contains("note"));
  EXPECT_FALSE(ordered_json(c)["sections"][0]["items"][1].contains("hidden"));
}

// The eight chatters have 20 down to 13 messages, so the chatter order is fixed. The lambda
// rebuilds the service for each exclusion list.
TEST_F(CreditsBuild, LimitMoreAndExcludedNames) {
  auto chatters = [&](std::vector<std::string> excluded) {
    Make({S("chatters", 5)}, std::move(excluded));
    return Built();
  };
  OpenStream();
  for (int i = 0; i < 8; ++i) Message("Зритель" + std::to_string(i), 20 - i);
  {
    Credits c = chatters({});
    const CreditBlock& b = Block(c, "chatters");
    EXPECT_EQ(b.Items.size(), 5u);
    EXPECT_EQ(b.More, 3);
    EXPECT_EQ(b.Items[0].Note, "20 сообщений");
    EXPECT_EQ(b.Items[0].Key, "зритель0");
  }
  {
    Credits c = chatters({"Зритель1", "@зритель3"});
    const CreditBlock& b = Block(c, "chatters");
    EXPECT_EQ(names(b), (std::vector<std::string>{"Зритель0", "Зритель2", "Зритель4", "Зритель5", "Зритель6"}));
    EXPECT_EQ(b.More, 1);
    auto [preview, st] = svc_->Build(0, true);
    ASSERT_TRUE(st);
    const CreditBlock& p = Block(preview, "chatters");
    EXPECT_EQ(names(p), (std::vector<std::string>{"Зритель0", "Зритель1 (скрыт)", "Зритель2", "Зритель3 (скрыт)",
                                                  "Зритель4", "Зритель5", "Зритель6"}));
    EXPECT_EQ(p.More, 1);
    EXPECT_EQ(ordered_json(p)["items"][1]["hidden"], true);
  }
}

// The donors block expects 499.99 below a Min of 500 to be dropped and exactly 500 to be kept,
// since only value < Min is skipped. The mods and first-chatter blocks set Min too but ignore it.
// "Ранний" writes ten minutes before "Модер", so it is the first chatter.
TEST_F(CreditsBuild, ThresholdsCountsAndNotes) {
  Section donors = S("donors");
  donors.Min = 500;
  Section mods = S("mods", 0, false);
  mods.Min = 500;
  Section first = S("first-chatter");
  first.Min = 500;
  Section quiet = S("chatters", 0, false);
  quiet.ID = "quiet";
  quiet.Title = "Болтуны";
  Make({donors, mods, first, quiet, S("gacha-spins")});
  OpenStream();
  Donation("d1", "Почти", 499.99);
  Donation("d2", "Ровно", 500);
  Donation("d3", "Много", 700);
  At(Now() - 10min);
  Message("Ранний");
  At(Now() + 10min);
  Message("Модер", 3, R"({"moderator":"1"})");
  Credits c = Built();
  const CreditBlock& d = Block(c, "donors");
  EXPECT_EQ(names(d), (std::vector<std::string>{"Много", "Ровно"}));
  // The amount and the currency sign are joined by a non-breaking space.
  EXPECT_EQ(d.Items[0].Note, "700\u00A0₽");
  EXPECT_EQ(names(Block(c, "mods")), (std::vector<std::string>{"Модер"}));
  EXPECT_EQ(Block(c, "mods").Items[0].Note, "");
  EXPECT_EQ(names(Block(c, "first-chatter")), (std::vector<std::string>{"Ранний"}));
  // A title of its own; without showCount no notes.
  EXPECT_EQ(Block(c, "quiet").Title, "Болтуны");
  EXPECT_EQ(notes(Block(c, "quiet")), (std::vector<std::string>{"", ""}));
  // No pulls at all: the section is left out.
  for (const auto& b : c.Sections) EXPECT_NE(b.ID, "gacha-spins");
  EXPECT_EQ(Block(c, "donors").Title, "Донатеры");
}

// For gacha-spins, Анна pulls four times and Борис twice. For gacha-new, each has two distinct
// cards. For gacha-rare, common drops rank 0 and are dropped; both of Анна's legendary drops stay,
// legendaries come before the rare, and the rare's note is the bare card name.
TEST_F(CreditsBuild, GachaSections) {
  Section rare = S("gacha-rare", 0, false);
  Make({S("gacha-spins"), S("gacha-new"), rare});
  OpenStream();
  auto pull = [&](const std::string& uid, const std::string& user, const std::string& item, const std::string& rarity) {
    ASSERT_TRUE(db_->InsertGachaHistory(uid, user, "cats", item, "Карта " + item, rarity));
  };
  pull("1", "Анна", "a", "common");
  pull("1", "Анна", "a", "common");
  pull("1", "Анна", "l1", "legendary");
  pull("2", "Борис", "l1", "legendary");
  pull("1", "Анна", "l1", "legendary");
  pull("2", "Борис", "r", "rare");
  Credits c = Built();
  EXPECT_EQ(names(Block(c, "gacha-spins")), (std::vector<std::string>{"Анна", "Борис"}));
  EXPECT_EQ(notes(Block(c, "gacha-spins")), (std::vector<std::string>{"4 крутки", "2 крутки"}));
  EXPECT_EQ(notes(Block(c, "gacha-new")), (std::vector<std::string>{"2 новые", "2 новые"}));
  // Order-0 drops never; the same viewer twice; the note carries the card.
  const CreditBlock& r = Block(c, "gacha-rare");
  EXPECT_EQ(names(r), (std::vector<std::string>{"Анна", "Борис", "Анна", "Борис"}));
  EXPECT_EQ(notes(r), (std::vector<std::string>{"Карта l1 (Легендарная)", "Карта l1 (Легендарная)",
                                                "Карта l1 (Легендарная)", "Карта r"}));
}

// The source is asked once, and the range it gets ends one second after now. The blank user and
// Оля's blank name are skipped; "вика" merges into "Вика", giving five grants.
TEST_F(CreditsBuild, AchievementsFromTheSource) {
  Make({S("achievements", 0, false)});
  OpenStream();
  std::vector<std::pair<Time, Time>> asked;
  svc_->SetAchievements([&](Time from, Time to) {
    asked.push_back({from, to});
    return std::vector<AchievementLine>{{"Вика", "А"}, {"Оля", "Б"}, {"вика", "В"}, {"Вика", "Г"},
                                        {"Вика", "Д"}, {"Вика", "Е"}, {" ", "Ж"},  {"Оля", "  "}};
  });
  Credits c = Built();
  const CreditBlock& b = Block(c, "achievements");
  EXPECT_EQ(names(b), (std::vector<std::string>{"Вика", "Оля"}));
  EXPECT_EQ(notes(b), (std::vector<std::string>{"А, В, Г, ещё 2", "Б"}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].second, Now() + 1s);
}

// The known bot and "mychannel" (matching "#MyChannel" by key) leave the chat sections. That
// leaves no moderator, so the mods block is absent. Both still show as raiders, ordered by
// viewers.
TEST_F(CreditsBuild, BotsAndTheChannelOnlyLeaveTheChatSections) {
  Make({S("chatters"), S("first-chatter"), S("mods"), S("raids")});
  OpenStream();
  Message("Nightbot", 9, R"({"moderator":"1"})");
  Message("mychannel", 8, R"({"moderator":"1"})");
  Message("Зритель", 1);
  Event("raid", event("MyChannel", {{"viewers", 3}}));
  Event("raid", event("Nightbot", {{"viewers", 2}}));
  Credits c = Built();
  EXPECT_EQ(names(Block(c, "chatters")), (std::vector<std::string>{"Зритель"}));
  EXPECT_EQ(names(Block(c, "first-chatter")), (std::vector<std::string>{"Зритель"}));
  for (const auto& b : c.Sections) EXPECT_NE(b.ID, "mods");
  EXPECT_EQ(names(Block(c, "raids")), (std::vector<std::string>{"MyChannel", "Nightbot"}));
}

// The earliest message wins first-chatter even though the other chatter wrote more, and leads in
// chatters.
TEST_F(CreditsBuild, FirstChatterIsTheEarliestNotTheMostActive) {
  Make({S("first-chatter"), S("chatters")});
  OpenStream();
  At(Now() - 30min);
  Message("Первый", 1);
  At(Now() + 10min);
  Message("Болтун", 5);
  At(Now() + 20min);
  Credits c = Built();
  EXPECT_EQ(names(Block(c, "chatters")), (std::vector<std::string>{"Болтун", "Первый"}));
  EXPECT_EQ(names(Block(c, "first-chatter")), (std::vector<std::string>{"Первый"}));
}

// The repeated line stays, and excluding "мама" does not hide custom lines.
TEST_F(CreditsBuild, CustomLinesRepeatAndAreNeverHidden) {
  Section custom = S("custom");
  custom.Lines = {"Мама", "Папа", "Мама"};
  Make({custom}, {"мама"});
  OpenStream();
  EXPECT_EQ(names(Block(Built(), "custom")), (std::vector<std::string>{"Мама", "Папа", "Мама"}));
}

// The cases cover 11–14 and 111 taking "many" through n mod 100, and 21 and 101 taking "one" by
// their last digit.
TEST(CreditsPlural, Forms) {
  struct Case {
    int64_t n;
    const char* want;
  };
  for (const Case& tc : std::vector<Case>{{0, "сообщений"},
                                          {1, "сообщение"},
                                          {3, "сообщения"},
                                          {5, "сообщений"},
                                          {11, "сообщений"},
                                          {12, "сообщений"},
                                          {14, "сообщений"},
                                          {21, "сообщение"},
                                          {22, "сообщения"},
                                          {25, "сообщений"},
                                          {111, "сообщений"},
                                          {101, "сообщение"}})
    EXPECT_EQ(plural(tc.n, "сообщение", "сообщения", "сообщений"), tc.want) << tc.n;
  EXPECT_EQ(countNote(21, "бит", "бита", "битов"), "21 бит");
}

}  // namespace
}  // namespace qelm::credits
