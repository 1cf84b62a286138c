// Spoken alerts: which donation speaks, the spoken text, and the clip store
// over a real loopback server.
#include "services/donate/voices.h"

#include <gtest/gtest.h>

#include "server/server.h"
#include "testing/curl.h"

namespace qelm::donate {
namespace {

using namespace std::chrono_literals;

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

TEST(Voices, ClipStoreKeepsTheNewestAndSaysWhenAClipFailed) {
  VoiceStore store(2s);
  server::Server srv(0, "", server::Server::TestOptions{.anyPort = true});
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

}  // namespace
}  // namespace qelm::donate
