// The schedule's backgrounds and weekly post in the running program, with
// the real Dade service as the drawer over the AI services peer, Debian's
// Chromium for the week picture and the web-hook peer as the receiver.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "config/paths.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "net/http.h"
#include "platform/platform.h"
#include "services/announce/peers_test_support.h"
#include "testing/support.h"

namespace qelm {
namespace {

using namespace std::chrono_literals;

// The program appends this suffix to the configured dadePrompt, and the check on the logged prompt
// needs the whole string to match exactly. A change to the suffix in the program must be made here
// too.
constexpr std::string_view kNoText = ". Без текста и букв: это фон, текст наложим сами.";

// Runs the real program against three local peers: an IRC peer, the AI services peer answering as
// OpenRouter, and a web-hook receiver. SetUp builds announce_, each test adjusts it, and then
// Launch writes it to disk once.
class SchedulePictures : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = config::PathsUnder(app_.DataDir());
    // The peers start before the program so that their ports are known when Launch builds the
    // endpoint variables.
    ASSERT_TRUE(qelm::testing::StartNodePeer(irc_, "twitch-irc-peer.js", {"--token", "tok"}, ircPort_));
    ASSERT_TRUE(qelm::testing::StartNodePeer(ai_, "ai_services.js", {}, aiPort_));
    ASSERT_TRUE(hook_.Start("webhook_receiver.js"));
    ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
    // Dade draws with a keyed OpenRouter and no budget of its own.
    json dade = {{"keys", {{"openrouter", "or-key"}}},
                 {"text", {{"provider", "openrouter"}, {"model", "openai/gpt-4.1-mini"}}},
                 {"image", {{"provider", "openrouter"}, {"model", "google/gemini-2.5-flash-image"}}}};
    ASSERT_TRUE(platform::WriteFile(paths_.DadeJSON, dade.dump(2), 0600));
    // There is one enabled web-hook target aimed at the receiver's /hook and an empty UTC
    // schedule. The 1920x1080 image size reduces to 16:9, which is the aspect ratio both tests
    // expect in the drawing request.
    announce_ = {{"targets", json::array({{{"id", "wh"}, {"kind", "webhook"}, {"enabled", true},
                                           {"url", hook_.URL() + "/hook"}}})},
                 {"schedule", {{"timeZone", "UTC"}, {"slots", json::array()}}},
                 {"image",
                  {{"design", "photo"}, {"dadePrompt", "закат над морем"}, {"width", 1920}, {"height", 1080}}}};
  }
  void TearDown() override {
    // A failed assertion in SetUp or Launch can leave the program unstarted, so it is stopped only
    // if it is running, and it must exit with 0.
    if (app_.Running()) {
      EXPECT_EQ(app_.Stop(), 0) << app_.Output();
    }
  }
  // Writes announce_ at this moment, so any change made to it after Launch never reaches the
  // program. The plugins given here become enabledPlugins.
  void Launch(json plugins) {
    ASSERT_TRUE(platform::WriteFile(paths_.AnnounceJSON, announce_.dump(2), 0600));
    json settings = {{"twitchChannel", "#Chan"}, {"twitchUser", "streamer"}, {"twitchOAuth", "oauth:tok"},
                     {"httpPort", qelm::testing::FreePort()}, {"enabledPlugins", std::move(plugins)}};
    ASSERT_TRUE(app_.WriteSettings(EncodeJSON(settings)));
    std::map<std::string, std::string> env = {
        {"QELM_ENDPOINT_IRC", "irc://127.0.0.1:" + std::to_string(ircPort_)},
        {"QELM_ENDPOINT_OPENROUTER", AI() + "/openrouter/api/v1"},
        {"QELM_BROWSER", "/usr/bin/chromium"}};
    ASSERT_TRUE(app_.Start({}, env));
    ASSERT_FALSE(app_.WaitForAddress().empty()) << app_.Output();
    // Polls for up to 20s until the program answers GetServices with ok, so no test call races the
    // start-up.
    ASSERT_TRUE(qelm::testing::Eventually([&] { return Call("GetServices")["ok"] == true; }, 20s)) << app_.Output();
  }
  // The long 120s timeout leaves room for drawing and browser renders made inside the call.
  json Call(const std::string& name, const json& args = json::array()) { return app_.Call(name, args, 120s); }
  std::string AI() const { return "http://127.0.0.1:" + std::to_string(aiPort_); }
  std::string Assets() const { return paths_.OverlayDir + "/schedule"; }
  // Dade's requests of the schedule, newest first.
  json ScheduleRows() {
    json out = json::array();
    // Reads up to 1000 log rows and keeps only those whose source is "schedule". Rows from other
    // features are dropped.
    const json log = Call("GetDadeLog", {1000})["result"];
    for (const auto& r : log)
      if (r.value("source", "") == "schedule") out.push_back(r);
    return out;
  }
  // The picture requests the provider peer received, oldest first.
  std::vector<json> Drawings() {
    // If the control request fails, an empty list comes back, so the size assertions fail instead
    // of the test crashing.
    auto r = net::HTTPClient().Do(Context::Background(), {.method = "POST", .url = AI() + "/control/requests"});
    std::vector<json> out;
    if (!r) return out;
    for (const auto& q : json::parse(r->body, nullptr, false))
      if (q.value("url", "").find("/chat/completions") != std::string::npos && q["body"].contains("image_config"))
        out.push_back(q["body"]);
    return out;
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload gives an empty list for a missing folder instead of throwing. The
    // sort makes the comparisons independent of directory order.
    for (const auto& e : std::filesystem::directory_iterator(Assets(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  config::Paths paths_;
  qelm::testing::Program app_;
  qelm::testing::Process irc_, ai_;
  announce::test::Peer hook_;
  int ircPort_ = 0, aiPort_ = 0;
  json announce_;
};

TEST_F(SchedulePictures, DadeDrawsTheBackgroundAndOlderDrawnOnesGo) {
  announce_["image"]["background"] = "dade-5.png";
  ASSERT_TRUE(platform::MkdirAll(Assets()));
  // Of these seeds only dade-1.png is expected to vanish. dade-5.png is the configured background,
  // and the other two stay as well.
  for (const char* f : {"dade-1.png", "dade-5.png", "dade-background.png", "background-2.png"})
    ASSERT_TRUE(platform::WriteFile(Assets() + "/" + f, f));
  Launch({"dade"});

  json made = Call("GenerateScheduleBackground");
  ASSERT_EQ(made["ok"], true) << made << app_.Output();
  const std::string name = made["result"];
  // The new name must be "dade-" followed by exactly 13 digits.
  EXPECT_TRUE(std::regex_match(name, std::regex("dade-[0-9]{13}\\.png"))) << name;
  // Digits sort before letters.
  EXPECT_EQ(Files(), (std::vector<std::string>{"background-2.png", name, "dade-5.png", "dade-background.png"}));
  auto png = platform::ReadFile(Assets() + "/" + name);
  ASSERT_TRUE(png);
  // Bytes 1 to 3 of the PNG signature spell "PNG".
  EXPECT_EQ(png->substr(1, 3), "PNG");

  json rows = ScheduleRows();
  ASSERT_EQ(rows.size(), 1u) << Call("GetDadeLog", {1000});
  EXPECT_EQ(rows[0]["feature"], "draw");
  EXPECT_EQ(rows[0]["status"], "done");
  EXPECT_EQ(rows[0]["prompt"], "закат над морем" + std::string(kNoText));
  auto drawings = Drawings();
  ASSERT_EQ(drawings.size(), 1u);
  EXPECT_EQ(drawings[0]["image_config"]["aspect_ratio"], "16:9");

  // The provider fails: the error comes back and no file goes.
  auto r = net::HTTPClient().Do(
      Context::Background(),
      {.method = "POST", .url = AI() + "/control/script",
       .body = EncodeJSON(json{{"answers", {{{"path", "/openrouter/api/v1/chat/completions"}, {"status", 500},
                                            {"body", {{"error", {{"message", "упало"}}}}}, {"times", 5}}}}})});
  ASSERT_TRUE(r);
  json failed = Call("GenerateScheduleBackground");
  EXPECT_EQ(failed["ok"], false) << failed;
  EXPECT_FALSE(failed.value("error", "").empty());
  // A failed draw neither adds a file nor removes the older ones.
  EXPECT_EQ(Files(), (std::vector<std::string>{"background-2.png", name, "dade-5.png", "dade-background.png"}));
  rows = ScheduleRows();
  ASSERT_EQ(rows.size(), 2u);
  // The failure is logged as well, and the log is newest first, so it is rows[0].
  EXPECT_EQ(rows[0]["status"], "failed");
}

// The weekly moment is this minute, so the plugin's first pass makes the
// post: a fresh background from Dade, the week picture from Chromium.
TEST_F(SchedulePictures, TheWeeklyPostWithAFreshBackgroundReachesTheWebHook) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
  const Time now = Clock::now();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t day = secs / 86400, minuteOfDay = (secs % 86400) / 60;
  // Day 0 gives (0+3)%7+1 = 4 for Thursday, so Monday is 1 and Sunday is 7. For example, day 4
  // gives (4+3)%7+1 = 1.
  const int64_t weekday = (day + 3) % 7 + 1;  // 1 January 1970 was a Thursday
  // Too close to the end of the week: the moment would belong to the next one.
  if (weekday == 7 && minuteOfDay >= 23 * 60 + 55) GTEST_SKIP() << "the week ends within minutes";
  // Puts the moment 30 minutes back, clamped at midnight. At 10:15, minuteOfDay 615 gives 585,
  // which formats as "9:45"; at 00:10 it gives "0:00". The hour is not zero-padded.
  const int64_t at = std::max<int64_t>(0, minuteOfDay - 30);
  announce_["publish"] = {{"enabled", true},
                          {"weekday", weekday},
                          {"time", fmt::format("{}:{:02}", at / 60, at % 60)},
                          {"week", "current"},
                          {"text", "Неделя {week}, {channel}"},
                          {"dadeFresh", true},
                          {"targets", json::array()}};
  Launch({"dade", "schedule"});

  // The 90s wait covers a fresh drawing and a Chromium render before the post.
  ASSERT_TRUE(qelm::testing::Eventually([&] { return !hook_.To("/hook").empty(); }, 90s))
      << hook_.Output() << app_.Output();
  json body = hook_.To("/hook")[0]["json"];
  EXPECT_EQ(body["event"], "schedule");
  // The configured "#Chan" reaches the receiver as "chan".
  EXPECT_EQ(body["channel"], "chan");
  EXPECT_TRUE(body["text"].get<std::string>().starts_with("Неделя ")) << body["text"];
  auto picture = Base64Decode(body.value("image", ""));
  ASSERT_TRUE(picture);
  ASSERT_GT(picture->size(), 24u);
  EXPECT_EQ(picture->substr(1, 3), "PNG");
  EXPECT_TRUE(std::filesystem::exists(Assets() + "/dade-background.png"));
  json rows = ScheduleRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["feature"], "draw");
  EXPECT_EQ(Drawings().at(0)["image_config"]["aspect_ratio"], "16:9");
  // The entry follows the web hook's answer.
  json log;
  // The log entry is written only after the web hook answers, so it is polled instead of read
  // once.
  ASSERT_TRUE(qelm::testing::Eventually([&] {
    log = Call("GetAnnounceLog")["result"];
    return !log.empty();
  }, 10s));
  EXPECT_EQ(log[0]["message"], "Расписание на неделю");
  EXPECT_EQ(log[0]["target"], "Вебхук");

  // By hand: at once, drawn anew.
  json now2 = Call("PublishScheduleNow");
  // PublishScheduleNow completes before it returns. Once it answers ok, the second post and the
  // second draw row must already exist.
  ASSERT_EQ(now2["ok"], true) << now2 << app_.Output();
  EXPECT_EQ(hook_.To("/hook").size(), 2u);
  EXPECT_EQ(ScheduleRows().size(), 2u);
}

}  // namespace
}  // namespace qelm
