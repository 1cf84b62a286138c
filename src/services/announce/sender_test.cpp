// The senders against the local Telegram, Discord, VK, web-hook and preview
// peers: what each service receives, and the errors the streamer reads.
#include "services/announce/sender.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base64.h"
#include "core/chat/bus.h"
#include "core/chat/gateway_test_support.h"
#include "services/announce/peers_test_support.h"
#include "services/announce/service.h"
#include "testing/plugin_fakes.h"

namespace qelm::announce {
namespace {

using namespace std::chrono_literals;
using test::Peer;

// The token the Telegram peer is started with and the fixture's targets carry; its "tg-secret"
// part is what error texts are checked not to contain.
constexpr std::string_view kToken = "123:tg-secret";

// Repeats "ж", a two-byte UTF-8 character, so cyrillic(1024) is 2048 bytes but 1024 code points;
// the caption and Discord tests use it to tell characters from bytes.
std::string cyrillic(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "ж";
  return s;
}

// Helpers that build a sender, a Telegram target and a start post; each test starts its own peer
// and points the sender's endpoints at it.
class SenderTest : public ::testing::Test {
 protected:
  Sender Make(Endpoints ep = {}, std::shared_ptr<const social::Client> social = nullptr) {
    // The clock is fixed at 1700000000 s, which is where "?t=1700000000" in the preview test comes
    // from. No social client is given unless passed, so only direct delivery runs.
    return Sender(std::move(ep), std::move(social), net::HTTPClient(), [] { return Time(std::chrono::seconds(1700000000)); });
  }
  Target Telegram(bool button = true) {
    // Button defaults to on, so start posts are expected to carry the watch button.
    return {.ID = "tg", .Kind = "telegram", .Enabled = true, .ChatID = "-1001", .Token = std::string(kToken),
            .Button = button};
  }
  Post Start(std::string text) {
    // The link is what the Telegram button, the Discord embed and the VK attachment are checked to
    // carry.
    return {.Kind = "start", .Text = std::move(text), .Link = "https://twitch.tv/chan", .Channel = "chan"};
  }
  // One 20 s deadline shared by every send of a test, so a peer that never answers fails the test
  // instead of hanging it.
  Context ctx_ = Context::Background().WithTimeout(20s);
};

TEST_F(SenderTest, TelegramCaptionsCountCodePointsAndLongTextsFollowThePhoto) {
  Peer tg;
  ASSERT_TRUE(tg.Start("telegram_bot_api.js", {"--token", std::string(kToken)})) << tg.Output();
  // The endpoint ends in "/" here and not in the next test, yet both give "/bot<token>/..." paths.
  Sender s = Make({.Telegram = tg.URL() + "/"});
  struct Case {
    std::string text;
    std::string kind;
    bool captioned;  // the text travels as the photo's caption
    bool button;     // and the watch button with it
  };
  // 1024 ASCII and 1024 two-byte characters both fit a caption, 1025 ASCII does not, so the limit
  // counts code points, not bytes.
  const Case cases[] = {
      {std::string(1024, 'a'), "start", true, true},
      {cyrillic(1024), "start", true, true},  // 2048 bytes, 1024 characters
      {std::string(1025, 'a'), "start", false, true},
      {"Стрим окончен", "end", true, false},  // an end post never has the button
  };
  // The peer's log grows across cases; seen is its length before this case, so each case checks
  // only its own requests.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    Post p = Start(c.text);
    p.Kind = c.kind;
    // An 8-byte PNG signature as the picture, hence the size 8 and "image.png" checked below.
    p.ImageData = std::string("\x89PNG\r\n\x1a\n", 8);
    ASSERT_TRUE(s.send(ctx_, Telegram(), p)) << tg.Output();
    auto got = tg.Received();
    std::vector<json> mine(got.begin() + static_cast<long>(seen), got.end());
    seen = got.size();
    // A fitting text gives one sendPhoto. A longer one gives sendPhoto with an empty caption, then
    // sendMessage with the text.
    ASSERT_EQ(mine.size(), c.captioned ? 1u : 2u);
    const json& photo = mine[0];
    EXPECT_EQ(photo["path"], "/bot" + std::string(kToken) + "/sendPhoto");
    EXPECT_EQ(photo["contentType"], "multipart/form-data");
    EXPECT_EQ(photo["files"]["photo"]["filename"], "image.png");
    EXPECT_EQ(photo["files"]["photo"]["size"], 8);
    EXPECT_EQ(photo["fields"]["chat_id"], "-1001");
    EXPECT_EQ(photo["fields"]["disable_notification"], "false");
    EXPECT_EQ(photo["fields"]["caption"], c.captioned ? c.text : "");
    // The button rides on the photo only when the text is its caption and the post is a start
    // post.
    EXPECT_EQ(photo["fields"].contains("reply_markup"), c.captioned && c.button);
    if (!c.captioned) {
      const json& text = mine[1];
      EXPECT_EQ(text["path"], "/bot" + std::string(kToken) + "/sendMessage");
      EXPECT_EQ(text["json"]["text"], c.text);
      // When the text follows separately, the button goes with the message instead.
      EXPECT_EQ(text["json"]["reply_markup"]["inline_keyboard"][0][0],
                (json{{"text", "Смотреть стрим"}, {"url", "https://twitch.tv/chan"}}));
    }
  }
}

TEST_F(SenderTest, TelegramPreviewAddressesNeverCostTheText) {
  Peer tg;
  ASSERT_TRUE(tg.Start("telegram_bot_api.js", {"--token", std::string(kToken)}));
  Sender s = Make({.Telegram = tg.URL()});
  // Telegram cannot fetch the preview: the text still goes, and counts.
  Post broken = Start("Стрим!");
  // Nothing answers on port 1. The peer reports the photo by address as failed, the sender then
  // sends the text alone, and the send still succeeds with two requests.
  broken.Image = "http://127.0.0.1:1/broken.jpg";
  ASSERT_TRUE(s.send(ctx_, Telegram(), broken));
  auto got = tg.Received();
  ASSERT_EQ(got.size(), 2u);
  // With an address and no bytes, the photo goes as JSON with the address, not as multipart.
  EXPECT_EQ(got[0]["json"]["photo"], broken.Image);
  EXPECT_EQ(got[0]["json"]["caption"], "Стрим!");
  EXPECT_EQ(got[1]["json"]["text"], "Стрим!");
  // A text too long for a caption ignores the preview.
  Post longer = Start(std::string(1500, 'x'));
  longer.Image = "http://127.0.0.1:1/ok.jpg";
  ASSERT_TRUE(s.send(ctx_, Telegram(), longer));
  auto after = tg.Received();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2]["path"], "/bot" + std::string(kToken) + "/sendMessage");
}

TEST_F(SenderTest, TelegramErrorsNeverShowTheToken) {
  Peer tg;
  // The peer accepts another token, so the fixture's token is refused and the peer's description
  // is quoted after "Telegram: ", with no token in it.
  ASSERT_TRUE(tg.Start("telegram_bot_api.js", {"--token", "999:other"}));
  Sender s = Make({.Telegram = tg.URL()});
  auto refused = s.send(ctx_, Telegram(), Start("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Telegram: Unauthorized");

  // After Fail(502) the peer answers 502 even to the right token, and the message carries only the
  // status.
  ASSERT_TRUE(tg.Fail(502));
  Target right = Telegram();
  right.Token = "999:other";
  auto bare = s.send(ctx_, right, Start("x"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "Telegram ответил 502");

  // Nothing listens there: the client's error names the address, the
  // streamer's text must not.
  int closed = qelm::testing::FreePort();
  Sender offline = Make({.Telegram = "http://127.0.0.1:" + std::to_string(closed)});
  auto down = offline.send(ctx_, Telegram(), Start("x"));
  ASSERT_FALSE(down);
  // The connection error keeps a fixed prefix, and the checks below make sure neither the token
  // nor the "/bot" path of the request address leaks into it.
  EXPECT_TRUE(down.error().Message().starts_with("нет связи с сервисом: ")) << down.error().Message();
  EXPECT_EQ(down.error().Message().find("tg-secret"), std::string::npos) << down.error().Message();
  EXPECT_EQ(down.error().Message().find("/bot"), std::string::npos) << down.error().Message();

  Target blank = Telegram();
  blank.ChatID.clear();
  // An empty chat id is refused before any request, with the same text as a missing token.
  EXPECT_EQ(s.send(ctx_, blank, Start("x")).error().Message(), "укажите токен бота и канал");
  Target sms{.Kind = "sms"};
  // An unknown kind is named, quoted, in the error.
  EXPECT_EQ(s.send(ctx_, sms, Start("x")).error().Message(), "неизвестный тип получателя \"sms\"");
}

TEST_F(SenderTest, DiscordCutsToTwoThousandAndUploadsInPlaceOfTheEmbed) {
  Peer ds;
  ASSERT_TRUE(ds.Start("discord_webhook.js", {"--id", "7", "--token", "hook"}));
  Sender s = Make();
  // Id 7 and token "hook" match the peer's. Button is set to show that Discord posts get no button
  // anyway.
  Target hook{.ID = "ds", .Kind = "discord", .Enabled = true, .URL = ds.URL() + "/api/webhooks/7/hook", .Button = true};

  // 2001 two-byte characters are cut to 2000 characters, not to 2000 bytes.
  Post big = Start(cyrillic(2001));
  ASSERT_TRUE(s.send(ctx_, hook, big)) << ds.Output();
  Post preview = Start("с превью");
  preview.Image = "https://static/live.jpg";
  ASSERT_TRUE(s.send(ctx_, hook, preview));
  // With both an address and bytes, the bytes win: they are uploaded as files[0] and no embed is
  // sent.
  Post both = preview;
  both.ImageData = "PNGDATA";
  ASSERT_TRUE(s.send(ctx_, hook, both));

  auto got = ds.Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["json"]["content"], cyrillic(2000));
  // Mentions of everyone, roles and users are allowed explicitly, so the post can notify them.
  EXPECT_EQ(got[0]["json"]["allowed_mentions"]["parse"], json::array({"everyone", "roles", "users"}));
  EXPECT_FALSE(got[0]["json"].contains("embeds"));
  EXPECT_FALSE(got[0]["json"].contains("components"));  // no button on Discord
  // With only a preview address, an embed linked to the stream shows it.
  EXPECT_EQ(got[1]["json"]["embeds"][0], (json{{"url", "https://twitch.tv/chan"}, {"image", {{"url", preview.Image}}}}));
  EXPECT_EQ(got[2]["contentType"], "multipart/form-data");
  EXPECT_EQ(got[2]["files"]["files[0]"]["filename"], "image.png");
  // In the multipart form the message's JSON travels in the payload_json field.
  json payload = json::parse(got[2]["fields"]["payload_json"].get<std::string>());
  EXPECT_EQ(payload["content"], "с превью");
  EXPECT_FALSE(payload.contains("embeds"));

  Target unknown = hook;
  unknown.URL = ds.URL() + "/api/webhooks/7/wrong";
  // An unknown webhook path gets the peer's description quoted after "Discord: ".
  EXPECT_EQ(s.send(ctx_, unknown, big).error().Message(), "Discord: Unknown Webhook");
  ASSERT_TRUE(ds.Fail(500));
  EXPECT_EQ(s.send(ctx_, hook, big).error().Message(), "Discord ответил 500");
  // A target without an address is refused before any request.
  EXPECT_EQ(s.send(ctx_, Target{.Kind = "discord"}, big).error().Message(), "укажите адрес вебхука Discord");
}

// Each VK test starts an API peer for token "vk-secret" and group 77. Wall builds a target whose
// community is given by address, screen name or number.
class VKTest : public SenderTest {
 protected:
  void SetUp() override { ASSERT_TRUE(vk_.Start("vk_api.js", {"--token", "vk-secret", "--group", "77"})); }
  Target Wall(std::string community) {
    return {.ID = "vk", .Kind = "vk", .Enabled = true, .ChatID = std::move(community), .Token = "vk-secret"};
  }
  Peer vk_;
};

TEST_F(VKTest, APictureAndTheLinkGoOnTheCommunityWall) {
  Sender s = Make({.VK = vk_.URL() + "/method"});
  Post p = Start("Стрим начался");
  p.ImageData = "JPEGDATA";
  ASSERT_TRUE(s.send(ctx_, Wall("https://vk.com/mygroup"), p)) << vk_.Output();
  auto calls = vk_.Received();
  std::vector<std::string> paths;
  for (const auto& c : calls) paths.push_back(c["path"]);
  // An address is first resolved to a community, then the picture goes through the upload server
  // and is saved before the post: five calls, in this order.
  EXPECT_EQ(paths, (std::vector<std::string>{"/method/utils.resolveScreenName", "/method/photos.getWallUploadServer",
                                             "/upload", "/method/photos.saveWallPhoto", "/method/wall.post"}));
  // Every API method carries version 5.199; the upload to the server's address is no API call and
  // has none.
  for (const auto& c : calls) {
    if (c["path"] != "/upload") {
      EXPECT_EQ(c["fields"]["v"], "5.199") << c.dump();
    }
  }
  EXPECT_EQ(calls[2]["files"]["photo"]["size"], 8);
  const json& post = calls[4]["fields"];
  // owner_id is the group id negated, and from_group "1" posts as the community.
  EXPECT_EQ(post["owner_id"], "-77");
  EXPECT_EQ(post["from_group"], "1");
  EXPECT_EQ(post["message"], "Стрим начался");
  // The saved photo and the stream link are joined by a comma.
  EXPECT_EQ(post["attachments"], "photo-77_500,https://twitch.tv/chan");

  // A numeric community needs no lookup; without a picture only the link.
  ASSERT_TRUE(s.send(ctx_, Wall("77"), Start("без картинки")));
  auto last = vk_.Received().back();
  EXPECT_EQ(last["path"], "/method/wall.post");
  EXPECT_EQ(last["fields"]["attachments"], "https://twitch.tv/chan");
}

TEST_F(VKTest, RefusalsReadAsVKSaysThem) {
  Sender s = Make({.VK = vk_.URL() + "/method"});
  Post pic = Start("x");
  pic.ImageData = "JPEG";
  // A screen name that resolves to no community is reported by name.
  EXPECT_EQ(s.send(ctx_, Wall("someuser"), pic).error().Message(), "сообщество «someuser» не найдено");
  Target wrong = Wall("77");
  wrong.Token = "stale";
  // VK's own error text is quoted with its code appended in parentheses.
  EXPECT_EQ(s.send(ctx_, wrong, pic).error().Message(),
            "ВКонтакте: User authorization failed: invalid access_token (4). (код 5)");
  // An upload answer with an empty photo list is refused, and the message names the upload's
  // status.
  ASSERT_TRUE(vk_.Control("config", {{"uploadAnswer", {{"server", 1}, {"photo", "[]"}, {"hash", ""}}}}));
  EXPECT_EQ(s.send(ctx_, Wall("77"), pic).error().Message(), "ВКонтакте не принял картинку (200)");
  ASSERT_TRUE(vk_.Fail(502, "<html>bad gateway</html>"));
  // The HTML body of a failed answer is not quoted; only the status is.
  EXPECT_EQ(s.send(ctx_, Wall("77"), Start("x")).error().Message(), "ВКонтакте ответил 502");
  // A target without a token is refused before any request.
  EXPECT_EQ(s.send(ctx_, Target{.Kind = "vk", .ChatID = "77"}, pic).error().Message(), "укажите токен и сообщество");
}

TEST_F(VKTest, AnUploadAddressOtherThanTheWebIsRefused) {
  qelm::testing::TempDir dir;
  const std::string victim = (dir / "upload-target");
  ASSERT_TRUE(vk_.Control("config", {{"uploadURL", "file://" + victim}}));
  Sender s = Make({.VK = vk_.URL() + "/method"});
  Post pic = Start("x");
  pic.ImageData = "JPEG";
  auto st = s.send(ctx_, Wall("77"), pic);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "адрес должен начинаться с http:// или https://");
  EXPECT_FALSE(std::filesystem::exists(victim));
}

TEST_F(SenderTest, WebHooksGetThePostAsJSONAndOnlyWebAddresses) {
  Peer wh;
  ASSERT_TRUE(wh.Start("webhook_receiver.js"));
  Sender s = Make();
  // Via "qelm" means nothing to a web hook: it goes straight to its address.
  Target hook{.ID = "wh", .Kind = "webhook", .Enabled = true, .URL = wh.URL() + "/hook?key=s3cret", .Via = "qelm"};
  Post plain = Start("Стрим!");
  plain.Title = "Игра";
  plain.Viewers = 5;
  ASSERT_TRUE(s.send(ctx_, hook, plain)) << wh.Output();
  Post pic = plain;
  pic.ImageData = "PNG";
  pic.Image = "https://p/x.jpg";
  pic.Uptime = "5 минут";
  ASSERT_TRUE(s.send(ctx_, hook, pic));
  auto got = wh.Received();
  ASSERT_EQ(got.size(), 2u);
  // The body has fixed keys: game is empty when unset, and the image fields are absent without a
  // picture.
  EXPECT_EQ(got[0]["json"], (json{{"event", "start"}, {"text", "Стрим!"}, {"link", "https://twitch.tv/chan"},
                                  {"channel", "chan"}, {"title", "Игра"}, {"game", ""}, {"viewers", 5}}));
  // Picture bytes go base64-encoded in "image", next to the preview address and the uptime.
  EXPECT_EQ(got[1]["json"]["image"], Base64Encode("PNG"));
  EXPECT_EQ(got[1]["json"]["preview"], "https://p/x.jpg");
  EXPECT_EQ(got[1]["json"]["uptime"], "5 минут");

  ASSERT_TRUE(wh.Fail(503));
  EXPECT_EQ(s.send(ctx_, hook, plain).error().Message(), "вебхук ответил 503");
  EXPECT_EQ(s.send(ctx_, Target{.Kind = "webhook"}, plain).error().Message(), "укажите адрес вебхука");

  // A local file, named directly or through a redirect, is never read or
  // written, and the address (a secret) shows nowhere.
  qelm::testing::TempDir dir;
  const std::string victim = (dir / "hook-target");
  hook.URL = "file://" + victim;
  auto direct = s.send(ctx_, hook, plain);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(), "адрес должен начинаться с http:// или https://");
  ASSERT_TRUE(wh.Control("config", {{"location", "file://" + victim}}));
  hook.URL = wh.URL() + "/redirect/s3cret";
  auto redirected = s.send(ctx_, hook, plain);
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().Message().starts_with("нет связи с сервисом: ")) << redirected.error().Message();
  EXPECT_EQ(redirected.error().Message().find("s3cret"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(victim));
}

TEST_F(SenderTest, PreviewsAreProbedWithoutFollowingRedirects) {
  Peer host;
  ASSERT_TRUE(host.Start("webhook_receiver.js"));
  // The peer reports "chan" live, and its redirect path points to the image file.
  ASSERT_TRUE(host.Control("config", {{"live", {"chan"}}, {"location", host.URL() + "/live_user_chan-1280x720.jpg"}}));
  Sender s = Make({.Preview = host.URL() + "/previews-ttv/"});
  // The address is the base, "live_user_<channel>-1280x720.jpg", and the fixed clock's seconds as
  // t.
  EXPECT_EQ(s.previewURL(ctx_, "chan"), host.URL() + "/previews-ttv/live_user_chan-1280x720.jpg?t=1700000000");
  // An offline channel and an empty name both give an empty address.
  EXPECT_EQ(s.previewURL(ctx_, "offline"), "");
  EXPECT_EQ(s.previewURL(ctx_, ""), "");
  // The probe is a HEAD request, so no image body is fetched.
  EXPECT_EQ(host.Received().back()["method"], "HEAD");
  Sender moved = Make({.Preview = host.URL() + "/redirect"});
  // With the base on the redirecting path, the probe is not led to the image and gives "".
  EXPECT_EQ(moved.previewURL(ctx_, "chan"), "");
}

// telegraf and discord.js, pointed at our Telegram and Discord peers, get
// the answers the real services give.
TEST(AnnouncePeers, ReferenceClientsAgreeWithThePeers) {
  // A 60 s limit for the whole check; its output is shown on failure.
  auto check = qelm::testing::RunPeerCheck("announce_check.js", {}, 60s);
  EXPECT_TRUE(check.ok) << check.output;
}

class ViaQELMTest : public chat::test::BusFixture {};

TEST_F(ViaQELMTest, TheGatewayBotsGetTheTextPictureAndButton) {
  chat::test::GatewayPeer gw;
  ASSERT_TRUE(gw.Start());
  auto bus = MakeBus();
  SetSettings([&](config::AppConfig& s) {
    s.GatewayURL = gw.URL();
    s.GatewayToken = "gw-token";
  });
  auto client = std::make_shared<social::Client>(
      [b = bus.get()](const Context& ctx, std::string_view m, std::string_view p, const std::optional<json>& body) {
        return b->GatewayCall(ctx, m, p, body);
      });
  // Links a Discord server "g" with one channel "c1" on the gateway peer through its control path.
  net::HTTPRequest link{.method = "POST", .url = gw.URL() + "/_ctl/social/link",
                        .body = json{{"kind", "discord"}, {"chatId", "g"}, {"channels", {{{"id", "c1"}, {"name", "a"}}}}}.dump()};
  ASSERT_TRUE(net::HTTPClient::Default().Do(Context::Background(), link));
  Sender s(Endpoints{}, client);
  auto ctx = Context::Background().WithTimeout(10s);
  // A Discord target via QELM needs a channel as well as a link, so the first send is refused.
  Target t{.ID = "q", .Kind = "discord", .Enabled = true, .Button = true, .Via = "qelm", .LinkID = 1};
  Post p{.Kind = "start", .Text = "Стрим!", .Link = "https://twitch.tv/chan", .ImageData = "PNG"};
  EXPECT_EQ(s.send(ctx, t, p).error().Message(), "выберите канал на сервере Discord");
  t.ChannelID = "c1";
  ASSERT_TRUE(s.send(ctx, t, p)) << gw.Out();
  // Exactly one send for link 1 and channel c1 carrying this text reached the gateway.
  EXPECT_EQ(gw.Count("social send 1 c1 \"Стрим!\" 3"), 1u) << gw.Out();
  EXPECT_NE(gw.Out().find(R"("button":{"text":"Смотреть стрим","url":"https://twitch.tv/chan"})"), std::string::npos);
  // With no link chosen the send is refused before reaching the gateway.
  t.LinkID = 0;
  EXPECT_EQ(s.send(ctx, t, p).error().Message(), "выберите канал бота QELM");
}

// A refusal quoted as it came, bytes that are no UTF-8 included, reaches
// the log and its event worded, and nothing is thrown over it.
TEST_F(ViaQELMTest, AnAnswerThatIsNoUTF8IsLoggedNotThrown) {
  chat::test::GatewayPeer gw;
  // The gateway's social send answers 400 with a raw body given as base64.
  ASSERT_TRUE(gw.Start(R"([{"method":"POST","path":"/v1/social/send","status":400,"base64":"/94gYmFkIGNoYXQ="}])"));
  auto bus = MakeBus();
  SetSettings([&](config::AppConfig& s) {
    s.GatewayURL = gw.URL();
    s.GatewayToken = "gw-token";
  });
  auto client = std::make_shared<social::Client>(
      [b = bus.get()](const Context& ctx, std::string_view m, std::string_view p, const std::optional<json>& body) {
        return b->GatewayCall(ctx, m, p, body);
      });
  qelm::testing::TempDir dir;
  FileConfig c = DefaultConfig();
  // A Telegram target via QELM with link 3, written to a fresh announce.json in a temporary
  // folder.
  c.Targets = {{.ID = "q", .Kind = "telegram", .Enabled = true, .Via = "qelm", .LinkID = 3}};
  ASSERT_TRUE(writeFile(dir / "announce.json", ordered_json(c)));
  auto svc = Service::New(dir / "announce.json", dir / "announce-state.json", {});
  auto events = std::make_shared<qelm::testing::EventRecorder>();
  svc->SetHub(events);
  svc->SetSender(std::make_shared<Sender>(Endpoints{}, client));
  // The test text fails once. Exactly one log event and one log entry record it, the error quoting
  // the refusal's text.
  auto st = svc->Test(Context::Background().WithTimeout(10s), "q");
  ASSERT_FALSE(st);
  auto logged = events->Of("announce:log");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["ok"], false);
  EXPECT_NE(logged[0]["error"].get<std::string>().find("bad chat"), std::string::npos) << logged[0];
  ASSERT_EQ(svc->Log().size(), 1u);
}

}  // namespace
}  // namespace qelm::announce
