/*
 * Tests the social client end to end through a real chat bus against a fake gateway peer. The
 * fixture starts the peer with optional scripted answers (a JSON array matched by method and
 * path), points the settings' gateway address and token at it, and wraps the bus's GatewayCall as
 * the client's Caller. Links are made on the peer's side through its control address, and the
 * client then reads them back. The tests cover listing, linking, channels and unlinking; lenient
 * decoding of null or missing lists; how errors are worded; and the exact keys of the send body.
 */
#include "social/social.h"

#include <gtest/gtest.h>

#include "core/chat/bus.h"
#include "core/chat/gateway_test_support.h"
#include "net/http.h"

namespace qelm::social {
namespace {

using namespace std::chrono_literals;

class SocialTest : public chat::test::BusFixture {
 protected:
  // Must run before Over, because it creates the bus that Over captures; by default the peer gets
  // no scripted answers and serves its own defaults.
  void Start(const std::string& responses = "[]") {
    ASSERT_TRUE(gw_.Start(responses)) << gw_.Out();
    bus_ = MakeBus();
    SetSettings([&](config::AppConfig& s) {
      s.GatewayURL = gw_.URL();
      s.GatewayToken = "gw-token";
    });
  }
  // The lambda captures the raw bus pointer, so the returned Client is only usable while bus_
  // lives.
  Client Over() {
    chat::Bus* bus = bus_.get();
    return Client([bus](const Context& ctx, std::string_view method, std::string_view path,
                        const std::optional<json>& body) { return bus->GatewayCall(ctx, method, path, body); });
  }
  // A chat linked on the gateway's side, as the streamer's code does it.
  int64_t Linked(const json& link) {
    // Bypasses the client and talks straight to the peer's control path, the way a chat would be
    // linked from the bot's side.
    net::HTTPRequest req{.method = "POST", .url = gw_.URL() + "/_ctl/social/link", .body = link.dump()};
    auto resp = net::HTTPClient::Default().Do(Context::Background(), req);
    // A failed control call gives 0, which the tests treat as "no link", since Send refuses link
    // 0.
    if (!resp || resp->statusCode != 200) return 0;
    return json::parse(resp->body).value("id", int64_t{0});
  }
  chat::test::GatewayPeer gw_;
  std::unique_ptr<chat::Bus> bus_;
  Context ctx_ = Context::Background().WithTimeout(10s);
};

TEST_F(SocialTest, LinksChannelsAndUnlinkThroughTheGateway) {
  Start();
  Client c = Over();
  auto empty = c.Status(ctx_);
  ASSERT_TRUE(empty) << empty.error().Message();
  // An empty status still serialises "links" as an array, and the field order is fixed by
  // ordered_json.
  EXPECT_EQ(ordered_json(*empty).dump(),
            R"({"links":[],"telegramEnabled":true,"telegramBot":"qelm_test_bot","discordEnabled":true})");

  auto code = c.StartTelegram(ctx_);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(code->Bot, "qelm_test_bot");
  EXPECT_FALSE(code->Code.empty());
  auto invite = c.StartDiscord(ctx_);
  ASSERT_TRUE(invite) << invite.error().Message();
  EXPECT_TRUE(invite->starts_with("https://discord.com/")) << *invite;

  // The Telegram chat id goes over the wire as a number and the Discord one as a string; both must
  // read back as text.
  int64_t tg = Linked({{"kind", "telegram"}, {"chatId", -1001}, {"title", "Канал"}});
  int64_t ds = Linked({{"kind", "discord"}, {"chatId", "g1"}, {"title", "Сервер"},
                       {"channels", json::array({{{"id", "c1"}, {"name", "анонсы"}}})}});
  ASSERT_NE(tg, 0);
  auto linked = c.Status(ctx_);
  ASSERT_TRUE(linked);
  ASSERT_EQ(linked->Links.size(), 2u);
  EXPECT_EQ(linked->Links[0].ChatID, "-1001");  // a number on the wire reads as text
  EXPECT_EQ(linked->Links[1].Kind, "discord");

  auto [channels, st] = c.DiscordChannels(ctx_, ds);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].Name, "анонсы");
  // An unknown link id gives an error together with an empty list rather than no list.
  auto [none, missing] = c.DiscordChannels(ctx_, 999);
  EXPECT_FALSE(missing);
  EXPECT_TRUE(none.empty());

  ASSERT_TRUE(c.Unlink(ctx_, tg));
  auto after = c.Status(ctx_);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->Links.size(), 1u);
  // Removing the Telegram link leaves only the Discord one, which keeps its id.
  EXPECT_EQ(after->Links[0].ID, ds);
}

TEST_F(SocialTest, LooseAnswersGiveEmptyLists) {
  // The three answers are loose: null links, an object with no channels, and a non-JSON body for a
  // delete.
  Start(R"([
    {"method":"GET","path":"/v1/social/links","body":{"links":null}},
    {"method":"GET","path":"/v1/social/discord/channels?link=5","body":{}},
    {"method":"DELETE","path":"/v1/social/links/5","body":"not json at all"}
  ])");
  Client c = Over();
  auto s = c.Status(ctx_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(ordered_json(*s)["links"], ordered_json::array());
  auto [channels, st] = c.DiscordChannels(ctx_, 5);
  EXPECT_TRUE(st);
  EXPECT_TRUE(channels.empty());
  EXPECT_TRUE(c.Unlink(ctx_, 5));  // its answer is never read
}

TEST_F(SocialTest, ErrorsAreWordedForTheStreamer) {
  // 401 maps to the sign-in text; the 503 body is trimmed of spaces; a 500 with no body falls back
  // to the status line.
  Start(R"([
    {"method":"GET","path":"/v1/social/links","status":401,"body":"token expired, call support"},
    {"method":"POST","path":"/v1/social/telegram/link","status":503,"body":"  bot is resting  "},
    {"method":"POST","path":"/v1/social/discord/link","status":500}
  ])");
  Client c = Over();
  auto signin = c.Status(ctx_);
  ASSERT_FALSE(signin);
  EXPECT_EQ(signin.error().Message(), kSignIn);
  auto resting = c.StartTelegram(ctx_);
  ASSERT_FALSE(resting);
  EXPECT_EQ(resting.error().Message(), "bot is resting");
  auto bare = c.StartDiscord(ctx_);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "500 Internal Server Error");
  // The gateway's refusal of a message, in its own words.
  auto unknown = c.Send(ctx_, Message{.LinkID = 77, .Text = "привет"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "no such link");

  // Clearing the token, like a Client with no caller, gives the no-gateway text instead of any
  // request.
  SetSettings([](config::AppConfig& s) { s.GatewayToken.clear(); });
  auto off = c.Status(ctx_);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), kNoGateway);
  auto none = Client(nullptr).Status(ctx_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), kNoGateway);
  // Other failures pass as they are.
  EXPECT_EQ(friendly(Error("context canceled")).Message(), "context canceled");
}

TEST_F(SocialTest, SendCarriesTheMessageAndNothingElse) {
  Start();
  Client c = Over();
  int64_t link = Linked({{"kind", "telegram"}, {"chatId", "-5"}});
  auto id = c.Send(ctx_, Message{.LinkID = link, .Text = "Стрим!", .Image = std::string("\x89PNG\0\1", 6),
                                 .ImageName = "image.png", .Button = Button{"Смотреть стрим", "https://twitch.tv/x"}});
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "m-1");
  // The peer's log must show exactly one send, with this link, the text and 6 image bytes.
  EXPECT_EQ(gw_.Count(fmt::format("social send {} - \"Стрим!\" 6", link)), 1u) << gw_.Out();

  // Link 0 is refused before any request.
  auto noLink = c.Send(ctx_, Message{.Text = "x"});
  ASSERT_FALSE(noLink);
  EXPECT_EQ(noLink.error().Message(), kNoLink);
  // Still exactly one request, so the link-0 refusal never reached the gateway.
  EXPECT_EQ(gw_.Count("request POST /v1/social/send"), 1u);

  struct Case {
    Message m;
    std::vector<std::string> has, lacks;
  };
  const Case cases[] = {
      {{.LinkID = 1, .ImageURL = "https://p/x.jpg", .Image = "b", .ImageName = "n.png"}, {"image", "imageName"}, {"imageUrl"}},
      {{.LinkID = 1, .ImageURL = "https://p/x.jpg"}, {"imageUrl"}, {"image", "imageName", "button"}},
      {{.LinkID = 1}, {"linkId", "channelId", "text", "silent"}, {"image", "imageName", "imageUrl", "button"}},
  };
  for (const auto& k : cases) {
    json body = Client::SendBody(k.m);
    for (const auto& key : k.has) EXPECT_TRUE(body.contains(key)) << key << " in " << body.dump();
    for (const auto& key : k.lacks) EXPECT_FALSE(body.contains(key)) << key << " in " << body.dump();
  }
  // Image bytes go out as base64: "hi" (0x68 0x69) encodes to "aGk=".
  EXPECT_EQ(Client::SendBody({.LinkID = 1, .Image = "hi", .ImageName = "a.png"})["image"], "aGk=");
}

}  // namespace
}  // namespace qelm::social
