/*
 * Tests LoadThirdParty and MediaCache against a Node peer, emote_services.js. The peer answers the
 * paths of a JSON map given as --lists and prints a line for each request, so tests count requests
 * in its output. The fixture points both service origins at the peer. The tests check which list
 * wins for a shared code, which entries are dropped, how the broadcaster id is escaped, and that
 * the cache loads once in the background and matches only whole words.
 */
#include <gtest/gtest.h>

#include "core/chat/bus_test_support.h"
#include "core/chat/media.h"
#include "testing/support.h"

namespace qelm::chat {
namespace {

using namespace std::chrono_literals;
using test::CountLines;

class EmoteServices : public ::testing::Test {
 protected:
  // The BTTV origin gets a trailing slash and the 7TV one does not, so both cases of trimming the
  // origin before "/3/cached" and "/v3" are used. A non-empty huge path goes to the peer as
  // --huge.
  void Start(const json& lists, const std::string& huge = "") {
    std::vector<std::string> args = {"--lists", lists.dump()};
    if (!huge.empty()) args.insert(args.end(), {"--huge", huge});
    // StartNodePeer fills port_ with the peer's port, which the two origins below use.
    ASSERT_TRUE(qelm::testing::StartNodePeer(peer_, "emote_services.js", args, port_));
    ep_.BTTV = "http://127.0.0.1:" + std::to_string(port_) + "/";
    ep_.SevenTV = "http://127.0.0.1:" + std::to_string(port_);
  }
  // Builds an entry in 7TV's shape, where the image base is read from data.host.url.
  static json seven(const std::string& id, const std::string& name, const std::string& host) {
    return {{"id", id}, {"name", name}, {"data", {{"host", {{"url", host}}}}}};
  }
  qelm::testing::Process peer_;
  int port_ = 0;
  EmoteEndpoints ep_;
};

// "Shared" is in all six lists: FFZ f1, BTTV b1, b3 and b4, then 7TV s1 and s2. Only the last one,
// the 7TV channel entry, may stay.
TEST_F(EmoteServices, LaterListsWin) {
  auto ffz = [](const std::string& id, const std::string& code, json images) {
    return json{{"id", id}, {"code", code}, {"images", std::move(images)}};
  };
  auto bttv = [](const std::string& id, const std::string& code) { return json{{"id", id}, {"code", code}}; };
  Start({
      {"/3/cached/frankerfacez/emotes/global",
       {ffz("f1", "Shared", {{"1x", "https://ffz/1"}}), ffz("f2", "OnlyFFZ", {{"1x", "https://ffz/small"},
                                                                                {"2x", "https://ffz/big"}}),
        ffz("f3", "Plain", {{"1x", "http://ffz/insecure"}})}},
      {"/3/cached/frankerfacez/users/twitch/99", json::array()},
      {"/3/cached/emotes/global", {bttv("b1", "Shared"), bttv("b2", "OnlyBTTV")}},
      {"/3/cached/users/twitch/99", {{"sharedEmotes", {bttv("b3", "Shared")}}, {"channelEmotes", {bttv("b4", "Shared")}}}},
      {"/v3/emote-sets/global", {{"emotes", {seven("s1", "Shared", "//cdn.7tv.app/emote/s1/")}}}},
      {"/v3/users/twitch/99", {{"emote_set", {{"emotes", {seven("s2", "Shared", "https://cdn.7tv.app/emote/s2"),
                                                           seven("s3", "NoHost", "")}}}}}},
  });
  auto table = LoadThirdParty(Context::Background(), ep_, "99");
  // Three codes are left: Shared, OnlyFFZ and OnlyBTTV. "Plain" is dropped because its only image
  // is http, and "NoHost" is dropped because its url is empty.
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table["Shared"].Provider, "7tv");
  // s2's base has no trailing slash, so "/2x.webp" is added directly. s1's "//" base would have
  // been given "https:" first, but s2 replaced it.
  EXPECT_EQ(table["Shared"].URL, "https://cdn.7tv.app/emote/s2/2x.webp");
  EXPECT_EQ(table["OnlyFFZ"].URL, "https://ffz/big");
  EXPECT_EQ(table["OnlyBTTV"].URL, "https://cdn.betterttv.net/emote/b2/2x");
  EXPECT_EQ(table["OnlyBTTV"].Name, "OnlyBTTV");
  // There are seven lists but six requests, because one BTTV channel answer is read for both
  // sharedEmotes and channelEmotes.
  EXPECT_EQ(CountLines(peer_.Output(), "request "), 6u);
}

// The FFZ global path goes to the peer as --huge. The 7TV global answer is a string with no
// "emotes" array, and paths the peer was not given fail. Only BTTV global adds anything.
TEST_F(EmoteServices, OversizedOrFailedListsAddNothing) {
  Start({{"/3/cached/emotes/global", {{{"id", "b1"}, {"code", "Kept"}}}},
         {"/v3/emote-sets/global", "not an object"}},
        "/3/cached/frankerfacez/emotes/global");
  ep_.MaxAnswer = 1 << 20;
  // Unescaped, this id would climb out of the channel path and add a query.
  auto table = LoadThirdParty(Context::Background(), ep_, "../../emotes/global?x=1");
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin()->first, "Kept");
  // A room id is escaped into one path segment.
  EXPECT_EQ(CountLines(peer_.Output(), "request /3/cached/users/twitch/..%2F..%2Femotes%2Fglobal%3Fx%3D1"), 1u)
      << peer_.Output();
}

// "99" with spaces and "99" must start one load between them, since the global list is asked for
// once.
TEST_F(EmoteServices, CacheLoadsInTheBackgroundAndMatchesWholeWords) {
  Start({{"/3/cached/emotes/global", {{{"id", "b1"}, {"code", "catJAM"}}, {{"id", "b2"}, {"code", "Kappa"}}}}});
  MediaCache cache;
  EmoteEndpoints ep = ep_;
  cache.SetEmoteLoader([ep](const Context& ctx, const std::string& id) { return LoadThirdParty(ctx, ep, id); });
  cache.UseChannel(" 99 ");
  cache.UseChannel("99");  // a load is running or fresh: no second one
  // The load runs on its own thread, so the test waits until the installed table knows "catJAM".
  ASSERT_TRUE(test::Eventually([&] { return !cache.AddThirdParty("catJAM", {}).empty(); }));
  EXPECT_EQ(CountLines(peer_.Output(), "/3/cached/emotes/global"), 1u);

  // "catJAM," is not a word of the table; a Twitch emote at a place keeps it.
  const std::string text = "catJAM, catJAM Kappa";
  // 15 and 19 bound "Kappa" in the text below, counting characters 15 through 19 of "catJAM,
  // catJAM Kappa".
  std::vector<MessageEmote> twitch = {{"", "25", "", 15, 19, "https://t/25", "twitch"}};
  auto got = SortEmotes(text, cache.AddThirdParty(text, twitch));
  // The table's "Kappa" at 15 overlaps the Twitch emote. Only the Twitch one stays, and the
  // comma-joined "catJAM," at 0 never matches.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Provider, "bttv");
  // The second "catJAM" starts after "catJAM, ", which is 8 characters.
  EXPECT_EQ(got[0].Start, 8);
  EXPECT_EQ(got[1].Provider, "twitch");
  EXPECT_EQ(got[1].Name, "Kappa");
}

}  // namespace
}  // namespace qelm::chat
