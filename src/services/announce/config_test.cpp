/*
 * Exercises the announcement settings through Service, using a temporary directory for the
 * settings and state files. The tests cover defaults shown without writing a file, repairs on
 * read, a malformed file that blocks saves until it is fixed, secrets that stay in the file but
 * never reach the view, validation messages, Twitch sync requests on save, a failed write that
 * keeps the cached settings, and vkOwner's parsing of community references.
 */
#include "services/announce/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/platform.h"
#include "services/announce/service.h"
#include "testing/support.h"

namespace qelm::announce {
namespace {

// Turns an RFC 3339 timestamp into a Time; the text must parse.
Time At(const char* s) { return ParseRFC3339(s).value(); }

class AnnounceSettings : public ::testing::Test {
 protected:
  // The settings and the state file live side by side under config/ in the temporary directory.
  void SetUp() override { svc_ = Service::New(path_, dir_ / "config/announce-state.json", {}); }
  json File() { return ParseJSON(platform::ReadFile(path_).value()).value(); }
  // Creates config/ first because nothing else in the fixture does.
  void Write(std::string_view text) {
    ASSERT_TRUE(platform::MkdirAll(dir_ / "config"));
    ASSERT_TRUE(platform::WriteFile(path_, text));
  }
  // One enabled Telegram target with id "tg". An empty token imitates a screen that sends a target
  // back without its secret.
  FileConfig WithTelegram(std::string token) {
    FileConfig c = DefaultConfig();
    c.Targets.push_back({.ID = "tg", .Kind = "telegram", .Enabled = true, .ChatID = "@chan", .Token = std::move(token)});
    return c;
  }

  qelm::testing::TempDir dir_;
  std::string path_ = dir_ / "config/announce.json";
  std::shared_ptr<Service> svc_;
};

TEST_F(AnnounceSettings, WithoutAFileTheDefaultsShowAndNothingIsWritten) {
  auto view = svc_->GetConfig();
  ASSERT_TRUE(view) << view.error().Message();
  json j = ordered_json(*view);
  EXPECT_EQ(j["targets"], json::array());
  ASSERT_EQ(j["messages"].size(), 4u);
  std::vector<std::string> ids;
  for (const auto& m : j["messages"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"before-60", "start", "reminder-1", "end"}));
  // "start" keeps its "twitch" picture, and normalize derives Preview true from it; "before-60"
  // stays "none".
  EXPECT_EQ(j["messages"][1]["picture"], "twitch");
  EXPECT_EQ(j["messages"][1]["preview"], true);
  EXPECT_EQ(j["messages"][0]["picture"], "none");
  EXPECT_EQ(j["endDelayMin"], 5);
  EXPECT_EQ(j["lateStartMin"], 15);
  EXPECT_EQ(j["publish"], json::parse(R"({"enabled":false,"weekday":1,"time":"12:00","week":"current",
      "text":"Расписание стримов на {week} 📅\nВремя {tz}\n\n{schedule}\n\n{link}","dadeFresh":false,"targets":[]})"));
  EXPECT_EQ(j["schedule"], json::parse(R"({"timeZone":"","slots":[],"cancels":[]})"));
  EXPECT_EQ(j["image"]["design"], "night");
  EXPECT_EQ(j["image"]["width"], 1080);
  EXPECT_FALSE(std::filesystem::exists(path_)) << "the defaults live in memory until the first save";
}

TEST_F(AnnounceSettings, ReadingRepairsWhatItCan) {
  // Each member breaks one rule that normalize repairs: padded ids and tokens, an unknown Via,
  // empty or unknown pictures, negative minutes, zero lateStartMin, an out-of-range weekday,
  // "Next" and blank text.
  Write(R"({"targets":[{"id":" a ","kind":"vk","via":"abc","token":" t "},{"id":"b","kind":"telegram","via":"qelm"},
                       {"id":"c","kind":"vk","via":"qelm"}],
            "messages":[{"id":"s","kind":"start","picture":"","preview":true},
                        {"id":"e","kind":"end","picture":"","preview":true},
                        {"id":"b","kind":"before","picture":"","preview":true},
                        {"id":"d","kind":"start","picture":"selfie","dadePrompt":" кот ","preview":true},
                        {"id":"t","kind":"end","picture":"twitch","preview":true},
                        {"id":"n","kind":"reminder","afterMin":-4,"repeatMin":-1}],
            "lateStartMin":0,"endDelayMin":-3,"publish":{"weekday":8,"week":"Next","text":"  "}})");
  auto c = svc_->config();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Targets[0].ID, "a");
  EXPECT_EQ(c->Targets[0].Via, "");
  EXPECT_EQ(c->Targets[0].Token, "t");
  EXPECT_TRUE(c->Targets[1].ViaQELM());
  // Target "c" has Via "qelm" but is a "vk" target, and ViaQELM requires Telegram or Discord.
  EXPECT_FALSE(c->Targets[2].ViaQELM()) << "VK is always sent directly";
  // Expected results in file order: s becomes twitch from preview; e and b become none because end
  // and before have no live preview; d becomes dade from its prompt; t's twitch is dropped for
  // end; n has no preview, so it becomes none.
  struct Want {
    const char* picture;
    bool preview;
  } want[] = {{"twitch", true}, {"none", false}, {"none", false}, {"dade", false}, {"none", false}, {"none", false}};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(c->Messages[i].Picture, want[i].picture) << c->Messages[i].ID;
    EXPECT_EQ(c->Messages[i].Preview, want[i].preview) << c->Messages[i].ID;
  }
  EXPECT_EQ(c->Messages[5].AfterMin, 0);
  EXPECT_EQ(c->Messages[5].RepeatMin, 0);
  EXPECT_EQ(c->LateStartMin, 15);
  EXPECT_EQ(c->EndDelayMin, 0);
  EXPECT_EQ(c->Publish.Weekday, 1);
  EXPECT_EQ(c->Publish.Week, "current");
  EXPECT_EQ(c->Publish.Time, "12:00");
  EXPECT_EQ(c->Publish.Text, kDefaultPublishText);
}

TEST_F(AnnounceSettings, AFileThatDoesNotReadStopsEverythingUntilRepaired) {
  // The text is valid JSON with the wrong type for targets, so the reader rejects it, and the
  // error carries the "announce.json: " prefix.
  Write(R"({"targets":{}})");
  auto c = svc_->config();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("announce.json: ")) << c.error().Message();
  EXPECT_FALSE(svc_->SaveConfig(DefaultConfig())) << "a save cannot replace a file that does not load";
  EXPECT_EQ(platform::ReadFile(path_).value(), R"({"targets":{}})");
  Write(R"({"targets":[]})");
  // The failure is not cached; the next read goes back to the file.
  EXPECT_TRUE(svc_->config()) << "a failed read is tried again";
}

TEST_F(AnnounceSettings, SecretsStayInTheFileAndNeverReachTheScreen) {
  ASSERT_TRUE(svc_->SaveConfig(WithTelegram("123:secret")));
  auto mode = platform::FileMode(path_);
  ASSERT_TRUE(mode);
  // Only the permission bits are compared; 0600 comes from writeFile.
  EXPECT_EQ(*mode & 0777, 0600u);
  EXPECT_EQ(File()["targets"][0]["token"], "123:secret");
  EXPECT_FALSE(File()["targets"][0].contains("url"));

  auto view = svc_->GetConfig();
  ASSERT_TRUE(view);
  // The whole dumped view is searched, so the secret cannot appear anywhere, not only under
  // "token".
  std::string shown = ordered_json(*view).dump();
  EXPECT_EQ(shown.find("123:secret"), std::string::npos);
  json t = ordered_json(*view)["targets"][0];
  EXPECT_EQ(t["hasToken"], true);
  EXPECT_EQ(t["hasUrl"], false);
  EXPECT_FALSE(t.contains("token"));

  // The screen sends the target back without its token: the token stays.
  ASSERT_TRUE(svc_->SaveConfig(WithTelegram("")));
  EXPECT_EQ(File()["targets"][0]["token"], "123:secret");
  // Another kind under the same id does not inherit it.
  FileConfig vk = WithTelegram("");
  vk.Targets[0].Kind = "vk";
  ASSERT_TRUE(svc_->SaveConfig(vk));
  EXPECT_FALSE(File()["targets"][0].contains("token"));

  ASSERT_TRUE(svc_->SaveConfig(WithTelegram("456:other")));
  // Clearing an unknown id succeeds and changes nothing.
  ASSERT_TRUE(svc_->ClearSecret("nobody"));
  EXPECT_EQ(File()["targets"][0]["token"], "456:other");
  ASSERT_TRUE(svc_->ClearSecret("tg"));
  EXPECT_FALSE(File()["targets"][0].contains("token"));
  EXPECT_EQ(svc_->GetConfig().value().Targets[0].HasToken, false);
}

TEST_F(AnnounceSettings, ValidateRefusesAndWritesNothing) {
  auto with = [](auto edit) {
    FileConfig c = DefaultConfig();
    edit(c);
    return c;
  };
  struct Case {
    FileConfig cfg;
    std::string want;
  } cases[] = {
      {with([](FileConfig& c) { c.Publish.Time = "7:30"; }), ""},
      {with([](FileConfig& c) { c.Publish.Time = "07:5"; }), "время выкладки \"07:5\": нужно ЧЧ:ММ"},
      {with([](FileConfig& c) { c.Schedule.TimeZone = "Mars/Base"; }), "неизвестный часовой пояс \"Mars/Base\""},
      {with([](FileConfig& c) { c.Targets = {{.ID = "tg", .Kind = "telegram"}, {.ID = "tg", .Kind = "vk"}}; }),
       "получатель \"tg\" повторяется"},
      {with([](FileConfig& c) { c.Targets = {{.ID = "", .Kind = "telegram"}}; }), "у получателя нет id"},
      {with([](FileConfig& c) { c.Targets = {{.ID = "x", .Kind = "icq"}}; }), "неизвестный тип получателя \"icq\""},
      {with([](FileConfig& c) { c.Messages[1].ID = "before-60"; }), "сообщение \"before-60\" повторяется"},
      {with([](FileConfig& c) { c.Messages[0].Kind = "middle"; }), "неизвестный вид сообщения \"middle\""},
      {with([](FileConfig& c) { c.Messages[0].ID = ""; }), "у сообщения нет id"},
      {with([](FileConfig& c) {
         // Exactly 4000 two-byte code points, the limit itself, which must still pass.
         c.Messages[0].Text.clear();
         for (int i = 0; i < 4000; ++i) c.Messages[0].Text += "ж";
       }),
       ""},
      {with([](FileConfig& c) { c.Messages[0].Text = std::string(4001, 'a'); }), "текст сообщения длиннее 4000 символов"},
  };
  for (auto& c : cases) {
    auto st = svc_->SaveConfig(c.cfg);
    // An empty want means the save must succeed.
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
    // A refused save leaves the loaded settings, defaults included, in place.
    if (!c.want.empty()) EXPECT_NE(svc_->config().value().Messages.size(), 0u);
  }
}

TEST_F(AnnounceSettings, ASaveAsksForTheTwitchSyncOnlyWhenThePlanChangesUnderIt) {
  int asked = 0;
  svc_->SetSyncRequest([&] { ++asked; });
  FileConfig c = DefaultConfig();
  c.Schedule.Slots = {{.ID = "a", .Enabled = true, .Weekdays = {1}, .Start = "19:00"}};
  ASSERT_TRUE(svc_->SaveConfig(c));
  EXPECT_EQ(asked, 0) << "sync off";
  c.TwitchSync = true;
  ASSERT_TRUE(svc_->SaveConfig(c));
  EXPECT_EQ(asked, 1) << "switched on";
  ASSERT_TRUE(svc_->SaveConfig(c));
  EXPECT_EQ(asked, 1) << "the same plan";
  c.Schedule.Slots[0].Start = "20:00";
  ASSERT_TRUE(svc_->SaveConfig(c));
  EXPECT_EQ(asked, 2) << "the plan changed";
}

TEST_F(AnnounceSettings, AFailedWriteKeepsTheCache) {
  ASSERT_TRUE(svc_->SaveConfig(WithTelegram("t1")));
  // Something that is no file now stands where the settings go: the
  // rename over it fails, for root too.
  ASSERT_TRUE(platform::Remove(path_));
  // A directory now occupies the file's path, so the rename that writes the file fails.
  ASSERT_TRUE(platform::MkdirAll(path_ + "/held"));
  auto st = svc_->SaveConfig(WithTelegram("t2"));
  ASSERT_FALSE(st);
  EXPECT_EQ(svc_->config().value().Targets[0].Token, "t1");
  // Clearing a secret also has to write the file, so it fails the same way and the cache keeps
  // "t1".
  EXPECT_FALSE(svc_->ClearSecret("tg"));
  EXPECT_EQ(svc_->config().value().Targets[0].Token, "t1");
}

TEST(VKOwner, ReadsCommunityReferences) {
  struct Case {
    const char* in;
    int64_t id;
    const char* name;
  } cases[] = {
      {"https://vk.com/club123", 123, ""}, {"http://m.vk.ru/public77/", 77, ""}, {"-42", 42, ""},
      {"@mygroup/", 0, "mygroup"},        {"club0", 0, "club0"},             {"", 0, ""},
      {"  vk.com/event5 ", 5, ""},        {"https://vk.com/my_band", 0, "my_band"},
  };
  for (const auto& c : cases) {
    auto [id, name] = vkOwner(c.in);
    EXPECT_EQ(id, c.id) << c.in;
    EXPECT_EQ(name, c.name) << c.in;
  }
}

}  // namespace
}  // namespace qelm::announce
