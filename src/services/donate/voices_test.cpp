// Spoken alerts: which donation speaks, the spoken text, and the clip store
// over a real loopback server.
#include "services/donate/voices.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "donations/peer_control_test.h"
#include "server/server.h"
#include "testing/curl.h"

namespace qelm::donate {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr std::string_view kDPLink = "https://widget.donatepay.ru/alert-box/widget/dp-widget";
constexpr std::string_view kDALink = "https://www.donationalerts.com/widget/alerts?group_id=1&token=da-widget";

TEST(Voices, SpokenText) {
  struct Case {
    std::string user, message;
    bool readName;
    std::string want;
  };
  std::vector<Case> cases = {
      {"Лиса", "  привет  ", false, "привет"},
      {"Лиса", "привет", true, "Лиса. привет"},
      {"  ", "привет", true, "привет"},
      {"Лиса", "[media_message]", true, ""},
      {"Лиса", "[Media]", false, "[Media]"},
      {"Лиса", "   ", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(voiceText(c.user, c.message, c.readName), c.want) << c.message;
  std::string longText;
  for (int i = 0; i < 310; ++i) longText += "ж";
  EXPECT_EQ(voiceText("", longText, false), std::string(longText.begin(), longText.begin() + 600));
}

TEST(Voices, WhichDonationSpeaks) {
  donations::Donation d;
  d.ID = "donatepay:42";
  d.Provider = "donatepay";
  d.User = "Лиса";
  d.Message = "привет";
  d.Amount = 10;
  d.AmountMain = 900;
  VoiceSettings v;
  EXPECT_FALSE(voiceFor(d, v));  // voice off
  v.Enabled = true;
  v.Engine = "piper";
  auto r = voiceFor(d, v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->RawID, "42");
  EXPECT_EQ(r->Amount, 900);
  v.MinAmount = 1000;
  EXPECT_FALSE(voiceFor(d, v));  // compared in roubles
  v.MinAmount = 0;
  v.Engine = "yandex";
  EXPECT_FALSE(voiceFor(d, v));  // no key
  v.YandexKey = "k";
  EXPECT_TRUE(voiceFor(d, v));
  d.Message = "";
  EXPECT_FALSE(voiceFor(d, v));
}

// The "service" engine asks the donation's own service, which needs the
// widget link of that service (DonateX needs only the donation's id).
TEST(Voices, WhichServiceSpeaks) {
  struct Case {
    std::string provider, id, message;
    bool dpLink, daLink;
    std::optional<std::pair<std::string, std::string>> want;  // provider, rawID
  };
  using P = std::pair<std::string, std::string>;
  std::vector<Case> cases = {
      {"donatepay", "donatepay:7", "привет", true, false, P{"donatepay", "7"}},
      {"donatepay", "donatepay:7", "привет", false, true, std::nullopt},
      {"donatepay", "donatepay:7", "[media]", true, true, std::nullopt},
      {"donationalerts", "donationalerts:9", "привет", false, true, P{"donationalerts", "9"}},
      {"donationalerts", "donationalerts:9", "привет", true, false, std::nullopt},
      {"donatex", "donatex:x-1", "", false, false, P{"donatex", "x-1"}},
      {"donatex", "donatex:", "привет", false, false, std::nullopt},
      {"test", "test:1", "привет", true, true, P{"donatepay", "1"}},
      {"test", "test:1", "привет", false, true, P{"donationalerts", ""}},
      {"test", "test:1", "", false, true, std::nullopt},
      {"test", "test:1", "привет", false, false, std::nullopt},
      {"twitch", "twitch:1", "привет", true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    donations::Donation d{.ID = c.id, .Provider = c.provider, .User = "Лиса", .Message = c.message, .Amount = 100};
    VoiceSettings v;
    v.Enabled = true;
    v.Engine = "service";
    if (c.dpLink) v.DonatePayWidgetURL = kDPLink;
    if (c.daLink) v.DonationAlertsWidgetURL = kDALink;
    auto r = voiceFor(d, v);
    std::string what = c.provider + " " + c.message;
    ASSERT_EQ(r.has_value(), c.want.has_value()) << what;
    if (r) {
      EXPECT_EQ(P(r->Provider, r->RawID), *c.want) << what;
    }
  }
}

TEST(Voices, ClipStoreKeepsTheNewestAndSaysWhenAClipFailed) {
  VoiceStore store(VoiceOptions{.deadline = 2s});
  server::Server srv(0, "");
  srv.Mount("/overlay/donate/", [&](server::Request& req, server::ResponseWriter& w) {
    store.serve(req, w, req.path.substr(kVoicePath.size()));
  });
  srv.Start();
  std::string base = "http://127.0.0.1:" + std::to_string(srv.Port());
  VoiceRequest req;
  req.Text = "привет";
  req.Settings.Enabled = true;
  req.Settings.Engine = "piper";  // no engines were given: the clip fails
  std::vector<std::string> paths;
  for (size_t i = 0; i <= VoiceStore::kClips; ++i) paths.push_back(store.start(req));
  ASSERT_TRUE(paths[0].starts_with("/overlay/donate/alerts/voice/"));
  EXPECT_EQ(paths[0].size(), std::string("/overlay/donate/alerts/voice/").size() + 32);
  auto gone = qelm::testing::Curl({base + paths[0]});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "404 page not found\n");
  auto failed = qelm::testing::Curl({base + paths[1]});
  EXPECT_EQ(failed.status, 404);
  EXPECT_EQ(failed.body, "нет озвучки\n");
  store.Close();
  (void)srv.Shutdown(Context::Background().WithTimeout(2s));
}

// The services' own voices, each against its local peer.
class ServiceVoices : public ::testing::Test {
 protected:
  static VoiceRequest request(std::string provider, std::string rawID, std::string text, double amount = 100) {
    VoiceRequest r{.Provider = std::move(provider), .RawID = std::move(rawID), .Text = std::move(text), .Amount = amount};
    r.Settings.Enabled = true;
    r.Settings.DonatePayWidgetURL = kDPLink;
    r.Settings.DonationAlertsWidgetURL = kDALink;
    return r;
  }
  static std::string failure(const Result<VoiceStore::Fetched>& got) { return got ? "" : got.error().Message(); }
};

TEST_F(ServiceVoices, DonatePayNotificationAndAnswerType) {
  donations::testpeer::Peer dp;
  ASSERT_TRUE(dp.Start("donatepay_widget.js"));
  // Pairs, so the answer lists its keys in this order.
  dp.control("config", {{"notifications",
                         json::array({json::array({"#30", {{"a_m.min_sum", 500}}}),
                                      json::array({"#20", {{"a_m.min_sum", " 100 "}}}),
                                      json::array({"#10", {{"a_m.min_sum", "0"}}}),
                                      json::array({"#15", {{"a_m.min_sum", 100.0}, {"a_s.speed", "fast"}}})})}});
  struct Case {
    double amount;
    std::string widget, rate;
  };
  // The greatest minimum within the amount; of equal ones the smaller id.
  for (const Case& c : std::vector<Case>{{300, "15", "fast"}, {100, "15", "fast"}, {50, "10", "medium"}, {900, "30", "medium"}}) {
    VoiceStore store(VoiceOptions{.hosts = {.donatePay = dp.base()}});
    auto got = store.fetch(Context::Background(), request("donatepay", "1", "привет", c.amount));
    ASSERT_TRUE(got) << failure(got);
    EXPECT_EQ(got->type, "audio/mpeg");
    json log = dp.log()["requests"];
    std::string last = log.back();
    EXPECT_THAT(last, ::testing::EndsWith("rate=" + c.rate + "&text=%25D0%25BF%25D1%2580%25D0%25B8%25D0%25B2%25D0%25B5%25D1%2582&widget_id=" + c.widget)) << c.amount;
  }
  // No minimum fits: the first notification of the answer speaks.
  {
    VoiceStore store(VoiceOptions{.hosts = {.donatePay = dp.base()}});
    ASSERT_TRUE(store.fetch(Context::Background(), request("donatepay", "1", "a", -1)));
    std::string last = dp.log()["requests"].back();
    EXPECT_THAT(last, ::testing::EndsWith("widget_id=30"));
  }
  // The list is read once for a burst of donations.
  VoiceStore store(VoiceOptions{.hosts = {.donatePay = dp.base()}});
  size_t before = dp.log()["requests"].size();
  dp.control("config", {{"voiceType", ""}});
  auto untyped = store.fetch(Context::Background(), request("donatepay", "1", "a"));
  ASSERT_TRUE(untyped) << failure(untyped);
  EXPECT_EQ(untyped->type, "audio/mpeg");
  dp.control("config", {{"voiceType", "application/json"}});
  EXPECT_EQ(failure(store.fetch(Context::Background(), request("donatepay", "1", "a"))), "сервис не вернул озвучку");
  dp.control("config", {{"voiceType", "text/html"}});
  EXPECT_EQ(failure(store.fetch(Context::Background(), request("donatepay", "1", "a"))), "вместо звука пришёл text/html");
  EXPECT_EQ(dp.log()["requests"].size(), before + 4);  // one list, three voices
  // A widget the host does not know.
  VoiceStore other(VoiceOptions{.hosts = {.donatePay = dp.base()}});
  auto req = request("donatepay", "1", "a");
  req.Settings.DonatePayWidgetURL = "https://widget.donatepay.ru/alert-box/widget/nobody";
  EXPECT_EQ(failure(other.fetch(Context::Background(), req)), "DonatePay: настройки виджета не загрузились: ответ 404");
}

// DonateX's file is looked for in both folders on every pass until it
// appears; one that never does fails after the first pass past the limit.
TEST_F(ServiceVoices, DonateXFileThatAppearsLater) {
  donations::testpeer::Peer media;
  ASSERT_TRUE(media.Start("donatex_media.js"));
  // The file appears after two passes over both folders, counted in asks
  // rather than in time, so a slow pass changes nothing; the search is
  // given far more time than those passes take.
  media.control("config", {{"appearAfterAsks", 4}, {"missing", {"never"}}});
  VoiceOptions opt{.hosts = {.donateXMedia = media.base()}, .donateXFor = 800ms, .donateXEvery = 150ms};
  VoiceOptions patient = opt;
  patient.donateXFor = 60s;
  VoiceStore waiting(patient);
  auto start = std::chrono::steady_clock::now();
  auto got = waiting.fetch(Context::Background(), request("donatex", "x 1/2", ""));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << failure(got);
  EXPECT_EQ(got->type, "audio/mpeg");
  EXPECT_GE(took, 2 * opt.donateXEvery) << "a pause after each pass";
  std::vector<std::string> paths;
  json requests = media.log()["requests"];
  for (const json& r : requests) paths.push_back(r["path"]);
  const std::string first = "/donation-voices/x 1/2.mp3", second = "/default-donation-voices/x 1/2.mp3";
  EXPECT_EQ(paths, (std::vector<std::string>{first, second, first, second, first}));
  EXPECT_EQ(requests.back()["userAgent"], "");


  // The second folder serves too, untyped answers are MP3.
  VoiceStore store(opt);
  media.control("config",
                {{"folder", "default-donation-voices"}, {"appearAfterAsks", 0}, {"appearAfterMs", 0}, {"type", ""}});
  got = store.fetch(Context::Background(), request("donatex", "x-2", ""));
  ASSERT_TRUE(got) << failure(got);
  EXPECT_EQ(got->type, "audio/mpeg");

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(store.fetch(Context::Background(), request("donatex", "never", ""))), "DonateX: озвучки этого доната нет");
  took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, opt.donateXFor);
  EXPECT_LT(took, opt.donateXFor + opt.donateXEvery + 1s);
  // The clip's own deadline ends the waits.
  EXPECT_EQ(failure(store.fetch(Context::Background().WithTimeout(200ms), request("donatex", "never", ""))),
            "context deadline exceeded");
}

// The widget token is exchanged for a bearer token once; after a revoked
// one the next clip asks anew once and tries once more.
TEST_F(ServiceVoices, DonationAlertsSynthesis) {
  donations::testpeer::Peer da;
  ASSERT_TRUE(da.Start("donationalerts_speech.js"));
  VoiceStore store(VoiceOptions{.hosts = {.donationAlerts = da.base()}});
  auto count = [&](const std::string& path) { return da.requests(path).size(); };
  auto got = store.fetch(Context::Background(), request("donationalerts", "42", "Лиса. привет"));
  ASSERT_TRUE(got) << failure(got);
  EXPECT_EQ(got->type, "audio/mpeg");
  ASSERT_TRUE(store.fetch(Context::Background(), request("donationalerts", "43", "ещё")));
  EXPECT_EQ(count("/api/v1/token/widget"), 1u);
  auto speech = da.requests("/api/v1/speechsynthesis");
  ASSERT_EQ(speech.size(), 2u);
  EXPECT_EQ(speech[0]["query"], json({{"alert_id", "42"}, {"alert_type", "1"}, {"text", "Лиса. привет"}}));
  EXPECT_EQ(speech[0]["auth"], "Bearer bearer-1");
  EXPECT_EQ(speech[0]["acceptLanguage"], "ru");
  EXPECT_EQ(speech[0]["userAgent"], "");

  da.control("revoke");
  ASSERT_TRUE(store.fetch(Context::Background(), request("donationalerts", "44", "снова")));
  EXPECT_EQ(count("/api/v1/token/widget"), 2u);
  speech = da.requests("/api/v1/speechsynthesis");
  ASSERT_EQ(speech.size(), 4u);
  EXPECT_EQ(speech[2]["auth"], "Bearer bearer-1");
  EXPECT_EQ(speech[3]["auth"], "Bearer bearer-2");

  // The synthesis may answer with a link to the sound.
  for (std::string form : {"speechUrl", "dataSpeechUrl", "dataUrl"}) {
    da.control("config", {{"answer", form}});
    got = store.fetch(Context::Background(), request("donationalerts", "45", "ссылка"));
    ASSERT_TRUE(got) << form << " " << failure(got);
    EXPECT_EQ(got->body.size(), 4096u) << form;
  }
  da.control("config", {{"answer", "none"}});
  EXPECT_EQ(failure(store.fetch(Context::Background(), request("donationalerts", "46", "x"))), "DonationAlerts: сервис не вернул озвучку");

  // Refused twice: one new token between, then the streamer must renew the link.
  da.control("config", {{"refuseAll", true}});
  size_t tokens = count("/api/v1/token/widget");
  EXPECT_EQ(failure(store.fetch(Context::Background(), request("donationalerts", "47", "x"))),
            "DonationAlerts: виджет отклонил токен, обновите ссылку виджета");
  EXPECT_EQ(count("/api/v1/token/widget"), tokens + 1);

  auto req = request("donationalerts", "48", "x");
  req.Settings.DonationAlertsWidgetURL = "https://www.donationalerts.com/widget/alerts?token=nobody";
  EXPECT_EQ(failure(store.fetch(Context::Background(), req)), "DonationAlerts: ссылка виджета не принята: ответ 404");
}

// A service that stalls holds up its own clip only.
TEST_F(ServiceVoices, StalledServiceDelaysOnlyItsClip) {
  donations::testpeer::Peer da, media;
  ASSERT_TRUE(da.Start("donationalerts_speech.js"));
  ASSERT_TRUE(media.Start("donatex_media.js"));
  media.control("config", {{"appearAfterMs", 0}});
  da.control("config", {{"answer", "stall"}});
  VoiceStore store(VoiceOptions{.hosts = {.donateXMedia = media.base(), .donationAlerts = da.base()}});
  server::Server srv(0, "");
  srv.Mount("/overlay/donate/", [&](server::Request& req, server::ResponseWriter& w) {
    store.serve(req, w, req.path.substr(kVoicePath.size()));
  });
  srv.Start();
  std::string base = "http://127.0.0.1:" + std::to_string(srv.Port());
  std::string stalled = store.start(request("donationalerts", "1", "долго"));
  std::string quick = store.start(request("donatex", "x-9", ""));
  auto start = std::chrono::steady_clock::now();
  auto clip = qelm::testing::Curl({base + quick});
  EXPECT_EQ(clip.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(stalled.empty());
  store.Close();  // cancels the stalled fetch instead of waiting out the peer
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  (void)srv.Shutdown(Context::Background().WithTimeout(2s));
}

}  // namespace
}  // namespace qelm::donate
