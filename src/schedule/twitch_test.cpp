// The Twitch schedule sync against the gateway peer, which keeps the
// channel's segments as Twitch would.
#include "schedule/twitch.h"

#include <gtest/gtest.h>

#include "core/chat/bus.h"
#include "core/chat/gateway_test_support.h"
#include "net/http.h"

namespace qelm::schedule {
namespace {

using namespace std::chrono_literals;

const Time kNow = ParseRFC3339("2026-12-14T12:00:00+03:00").value();  // a Monday, noon in Moscow

class TwitchSyncTest : public chat::test::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    ASSERT_TRUE(gw_.Start(R"([{"method":"GET","path":"/v1/twitch/categories?query=Nope","status":403,
                              "body":{"message":"Not allowed"}},
                             {"method":"GET","path":"/v1/twitch/categories?query=Empty","status":502}])"))
        << gw_.Out();
    bus_ = MakeBus();
    SetSettings([&](config::AppConfig& s) {
      s.GatewayURL = gw_.URL();
      s.GatewayToken = "gw-token";
    });
    tw_ = GatewayTwitch([b = bus_.get()](const Context& ctx, std::string_view m, std::string_view p,
                                         const std::optional<json>& body) { return b->GatewayCall(ctx, m, p, body); });
    plan_.TimeZone = "Europe/Moscow";
  }
  Slot Weekly(std::vector<int> days, std::string title = "Вечер", std::string game = "Minecraft") {
    return {.ID = "s1", .Enabled = true, .Title = std::move(title), .Game = std::move(game), .Weekdays = std::move(days),
            .Start = "19:00", .DurationMin = 180};
  }
  // One sync at now; its error must be none unless asked.
  void Run(Time now = kNow, bool ok = true) {
    auto [next, err] = Sync(ctx_, tw_, plan_, state_, now);
    EXPECT_EQ(err.has_value(), ok) << (err ? "" : err.error().Message());
    state_ = next;
  }
  json Segments() {
    net::HTTPRequest req{.method = "GET", .url = gw_.URL() + "/_ctl/twitch"};
    auto resp = net::HTTPClient::Default().Do(Context::Background(), req);
    return resp ? json::parse(resp->body)["segments"] : json();
  }
  bool Control(const json& body) {
    net::HTTPRequest req{.method = "POST", .url = gw_.URL() + "/_ctl/twitch", .body = body.dump()};
    auto resp = net::HTTPClient::Default().Do(Context::Background(), req);
    return resp && resp->statusCode == 200;
  }
  std::string ID(const std::string& key) { return state_.Segments.contains(key) ? state_.Segments[key].ID : ""; }

  chat::test::GatewayPeer gw_;
  std::unique_ptr<chat::Bus> bus_;
  GatewayTwitch tw_;
  Config plan_;
  SyncState state_;
  Context ctx_ = Context::Background().WithTimeout(20s);
};

TEST_F(TwitchSyncTest, WeeklySlotsBecomeRecurringSegmentsEditedInPlace) {
  // A segment the streamer made on Twitch by hand.
  ASSERT_TRUE(Control({{"add", {{{"id", "hand-1"}, {"start_time", "2026-12-19T15:00:00Z"}, {"title", "Мой"}}}}}));
  plan_.Slots = {Weekly({1, 4})};
  Run();
  json segs = Segments();
  ASSERT_EQ(segs.size(), 3u) << segs;
  EXPECT_EQ(segs[1]["start_time"], "2026-12-14T16:00:00Z");  // Monday 19:00 in Moscow, still ahead today
  EXPECT_EQ(segs[2]["start_time"], "2026-12-17T16:00:00Z");
  for (int i : {1, 2}) {
    EXPECT_TRUE(segs[i]["is_recurring"].get<bool>());
    EXPECT_EQ(segs[i]["category_id"], "27471");
    EXPECT_EQ(segs[i]["time_zone"], "Europe/Moscow");
    EXPECT_EQ(segs[i]["duration"], 180);
  }
  const std::string mon = ID("s1/1"), thu = ID("s1/4");
  ASSERT_FALSE(mon.empty());
  ASSERT_FALSE(thu.empty());

  // Nothing changed: no call at all.
  const size_t calls = gw_.Count("request ");
  Run();
  EXPECT_EQ(gw_.Count("request "), calls);

  // A new title edits both in place.
  plan_.Slots = {Weekly({1, 4}, "Новый вечер")};
  Run();
  EXPECT_EQ(ID("s1/1"), mon);
  EXPECT_EQ(ID("s1/4"), thu);
  EXPECT_EQ(Segments()[1]["title"], "Новый вечер");

  // Monday and Thursday become Monday and Friday.
  plan_.Slots = {Weekly({1, 5}, "Новый вечер")};
  Run();
  EXPECT_EQ(ID("s1/1"), mon);
  EXPECT_FALSE(state_.Segments.contains("s1/4"));
  ASSERT_FALSE(ID("s1/5").empty());
  segs = Segments();
  ASSERT_EQ(segs.size(), 3u) << segs;
  EXPECT_EQ(segs[0]["id"], "hand-1");  // never touched
  EXPECT_EQ(segs[2]["start_time"], "2026-12-18T16:00:00Z");

  // A game Twitch has no category for: made anew, not edited.
  plan_.Slots = {Weekly({1, 5}, "Новый вечер", "Игра без категории")};
  Run();
  EXPECT_NE(ID("s1/1"), mon);
  EXPECT_EQ(Segments().size(), 3u);
  EXPECT_EQ(Segments()[1].value("category_id", "x"), "");

  // Long titles and durations are held to what Twitch takes; the hash
  // keeps what was written.
  Slot odd = Weekly({2}, std::string(150, 't'), "");
  odd.ID = "s2";
  odd.DurationMin = 1500;
  plan_.Slots.push_back(odd);
  Run();
  json last = Segments().back();
  EXPECT_EQ(last["title"], std::string(140, 't'));
  EXPECT_EQ(last["duration"], 1380);
  EXPECT_NE(state_.Segments["s2/2"].Hash.find("|1500|"), std::string::npos);
}

TEST_F(TwitchSyncTest, OneOffsAheadOnlyAndARefusalLeavesANotice) {
  plan_.Slots = {{.ID = "o1", .Enabled = true, .Title = "Разовый", .Date = "2026-12-16", .Start = "18:00",
                  .DurationMin = 120}};
  Run();
  ASSERT_FALSE(ID("o1").empty());
  EXPECT_FALSE(Segments()[0]["is_recurring"].get<bool>());
  // After the stream its segment goes.
  Run(kNow + 72h);
  EXPECT_TRUE(state_.Segments.empty());
  EXPECT_TRUE(Segments().empty());

  // A channel that may not create single segments: the first is tried,
  // the second is not, weekly ones still go, and the streamer is told.
  ASSERT_TRUE(Control({{"denySingle", true}}));
  plan_.Slots = {{.ID = "o1", .Enabled = true, .Title = "A", .Date = "2026-12-20", .Start = "18:00", .DurationMin = 60},
                 {.ID = "o2", .Enabled = true, .Title = "B", .Date = "2026-12-21", .Start = "18:00", .DurationMin = 60},
                 Weekly({3})};
  Run();
  EXPECT_EQ(gw_.Count("request POST /v1/twitch/schedule/segments "), 3u) << gw_.Out();  // 1 earlier, o1, the weekly
  EXPECT_EQ(state_.Notice, kOneOffNotice);
  EXPECT_EQ(state_.LastError, "");
  EXPECT_FALSE(ID("s1/3").empty());
  EXPECT_EQ(state_.LastSync, kNow);
}

TEST_F(TwitchSyncTest, CancelsOfTheNextFourWeeksAreMarkedOnceAndCleared) {
  plan_.Slots = {Weekly({4})};
  plan_.Cancels = {{.SlotID = "s1", .Date = "2026-12-24"}};  // a Thursday 10 days ahead
  Run();
  ASSERT_EQ(state_.Cancelled.size(), 1u);
  EXPECT_EQ(state_.Cancelled.begin()->first, "s1@2026-12-24T19:00:00+03:00");
  // The recurring segment's week of the 24th, as Twitch lists it.
  EXPECT_EQ(state_.Cancelled.begin()->second, ID("s1/4"));
  EXPECT_EQ(gw_.Count("request PATCH /v1/twitch/schedule/segments/"), 1u) << gw_.Out();
  Run();
  EXPECT_EQ(gw_.Count("request PATCH /v1/twitch/schedule/segments/"), 1u);  // once
  plan_.Cancels.clear();
  Run();
  EXPECT_TRUE(state_.Cancelled.empty());
  EXPECT_EQ(gw_.Count(R"("canceled":false)"), 1u) << gw_.Out();
}

TEST_F(TwitchSyncTest, GatewayErrorsReadForTheStreamer) {
  auto refused = tw_.Categories(ctx_, "Nope");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Twitch: Not allowed");
  auto bare = tw_.Categories(ctx_, "Empty");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "502 Bad Gateway");
  auto missing = tw_.Delete(ctx_, "no/such id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Twitch: segment not found");
  EXPECT_EQ(gw_.Count("request DELETE /v1/twitch/schedule/segments/no%2Fsuch%20id"), 1u) << gw_.Out();
  auto none = GatewayTwitch().List(ctx_, kNow);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), kTwitchNotConnected);
  EXPECT_TRUE(GatewayTwitch().Categories(ctx_, "Mine").value().empty());
  SetSettings([](config::AppConfig& s) { s.GatewayToken.clear(); });
  EXPECT_EQ(tw_.List(ctx_, kNow).error().Message(), kTwitchNotConnected);
}

TEST(PickCategory, ExactBeforePrefixInTheGatewaysOrder) {
  const std::vector<Category> cats = {{"1", "Minecraft Dungeons"}, {"2", "Minecraft"}, {"3", "Mine Blocks"}};
  EXPECT_EQ(pickCategory(cats, " minecraft "), "2");
  EXPECT_EQ(pickCategory(cats, "Mine"), "1");
  EXPECT_EQ(pickCategory(cats, "Tetris"), "");
  EXPECT_TRUE(oneOffDenied(Fail("Twitch: Single Segment Creation Not Authorized")));
  EXPECT_FALSE(oneOffDenied(Fail("Twitch: Not allowed")));
  EXPECT_FALSE(oneOffDenied({}));
}

}  // namespace
}  // namespace qelm::schedule
