// The chat page's operations through the operation table, in process: the
// stored history and its export with the window's dialog scripted, the
// design imports' dialogs, and the reward uses of the chat speech.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/app.h"
#include "app/ops.h"
#include "app/ui_test_support.h"
#include "config/defaults.h"
#include "config/paths.h"
#include "desktop/file_dialog.h"
#include "platform/platform.h"
#include "storage/chat_store.h"
#include "storage/db.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

class AppChatOpsTest : public ::testing::Test {
 protected:
  // Each test gets its own config home, and app.json sets only a free HTTP port so concurrent runs
  // do not collide; everything else keeps its defaults.
  void SetUp() override {
    home_.SetConfigHome();
    paths_ = config::PathsUnder(home_ / "Korvalis");
    ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
    ASSERT_TRUE(platform::WriteFile(paths_.AppJSON, json{{"httpPort", qelm::testing::FreePort()}}.dump()));
  }
  void TearDown() override {
    if (app_) app_->shutdown();
  }
  void Start() {
    app_ = std::make_unique<App>();
    // The scripted dialog becomes the window's openFile: each dialog call takes the next queued
    // Answer in order and records its options in Asked().
    app_->startup({.events = events_, .logError = {}, .ctx = {}, .openFile = dialog_.Fn()});
    ASSERT_TRUE(app_->requireReady());
  }
  // Arguments go positionally in a JSON array, so the table's argument decoding runs as it does in
  // real calls.
  Result<ordered_json> Call(std::string_view op, json args = json::array()) {
    return Ops::Table().Invoke(*app_, op, args);
  }

  qelm::testing::TempDir home_;
  config::Paths paths_;
  std::shared_ptr<test::UIRecorder> events_ = std::make_shared<test::UIRecorder>();
  desktop::ScriptedFileDialog dialog_;
  std::unique_ptr<App> app_;
};

TEST_F(AppChatOpsTest, BeforeStartUpOnlyKindsAndHistoryAnswer) {
  // The app is built but never started, so every readiness check fails.
  app_ = std::make_unique<App>();
  auto kinds = Call("GetChatEventKinds");
  ASSERT_TRUE(kinds);
  // Sixteen kinds come from the fixed table, with online first and donation last.
  ASSERT_EQ(kinds->size(), 16u);
  EXPECT_EQ((*kinds)[0], (ordered_json{{"id", "online"}, {"label", "стрим запущен"}}));
  EXPECT_EQ((*kinds)[15]["id"], "donation");

  // This query skips the readiness check and fails only at the missing database.
  auto history = Call("QueryChatHistory", json::array({json::object()}));
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().Message(), "history is not available");

  for (std::string op : {"GetChatConfig", "SaveChatConfig", "GetChatOverlayStyles", "ImportChatOverlay",
                         "ImportChatOverlayFolder", "RemoveChatOverlay", "GetChatHistory", "GetChatEventHistory",
                         "ExportChatHistory", "BanChatUser", "UnbanChatUser", "DeleteChatMessage",
                         "UpdateChatSettings", "GetTwitchRewards", "CreateTwitchReward", "UpdateTwitchReward",
                         "DeleteTwitchReward"}) {
    // Arguments of the right types: the missing ones are refused first.
    json args = json::array();
    if (op == "SaveChatConfig" || op == "UpdateChatSettings" || op == "CreateTwitchReward" || op == "UpdateTwitchReward")
      args.push_back(json::object());
    else if (op == "GetChatHistory" || op == "GetChatEventHistory")
      args.push_back(10);
    else if (op == "BanChatUser")
      args = json::array({"viewer", 0, ""});
    else if (op == "RemoveChatOverlay" || op == "UnbanChatUser" || op == "DeleteChatMessage" || op == "DeleteTwitchReward")
      args.push_back("x");
    // With arguments that decode, the refusal comes from readiness, with the same message for
    // every operation.
    auto r = Call(op, args);
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().Message(), "app is not initialized") << op;
  }
  // The reward uses never fail: an unready source gives nothing.
  auto uses = Call("GetTwitchRewardUses");
  ASSERT_TRUE(uses);
  EXPECT_EQ(*uses, ordered_json::array());
  // No dialog was opened: both imports and the export fail before asking.
  EXPECT_TRUE(dialog_.Asked().empty());
}

TEST_F(AppChatOpsTest, HistoryPagesWithoutOverlapAndMatchesLiterally) {
  Start();
  auto db = app_->db();
  // 101 messages come from one author and two from another, each of the latter containing "100".
  for (int i = 1; i <= 101; i++)
    ASSERT_TRUE(db->InsertChatMessage("m" + std::to_string(i), "Ann", "42", "привет " + std::to_string(i), "", "[]"));
  ASSERT_TRUE(db->InsertChatMessage("p1", "Bob", "43", "скидка 100%", "", "[]"));
  ASSERT_TRUE(db->InsertChatMessage("p2", "Bob", "43", "скидка 100 рублей", "", "[]"));

  // "ann" matches the author "Ann" despite case. With 100 rows a page, newest first, the first
  // page runs from 101 down to 2, and nextCursor is the id of its last row.
  auto first = Call("QueryChatHistory", json::array({json{{"author", "ann"}}}));
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ((*first)["messages"].size(), 100u);
  EXPECT_EQ((*first)["hasMore"], true);
  EXPECT_EQ((*first)["messages"][0]["text"], "привет 101");
  int64_t cursor = (*first)["nextCursor"];
  EXPECT_EQ(cursor, (*first)["messages"][99]["id"]);

  // beforeId continues strictly below the cursor: one row is left, hasMore is false, and there are
  // no events because none were stored.
  auto second = Call("QueryChatHistory", json::array({json{{"author", "ann"}, {"beforeId", cursor}}}));
  ASSERT_TRUE(second);
  ASSERT_EQ((*second)["messages"].size(), 1u);
  EXPECT_EQ((*second)["messages"][0]["text"], "привет 1");
  EXPECT_EQ((*second)["hasMore"], false);
  EXPECT_EQ((*second)["events"], ordered_json::array());

  // "%" matches literally, not as a wildcard, so only the message ending in "100%" is found.
  auto percent = Call("QueryChatHistory", json::array({json{{"search", "%"}}}));
  ASSERT_TRUE(percent);
  ASSERT_EQ((*percent)["messages"].size(), 1u);
  EXPECT_EQ((*percent)["messages"][0]["text"], "скидка 100%");

  auto badDate = Call("QueryChatHistory", json::array({json{{"from", "вчера"}}}));
  ASSERT_FALSE(badDate);
  EXPECT_THAT(badDate.error().Message(), ::testing::StartsWith("invalid history date: "));
}

TEST_F(AppChatOpsTest, ExportWritesEventsBeforeMessagesAndCancelWritesNothing) {
  Start();
  std::string out = home_ / "export.json";
  // A file the streamer kept private is replaced by a readable export.
  ASSERT_TRUE(platform::WriteFile(out, "old", 0600));
  // A reader holding the old file keeps it whole: the export comes under
  // the name only once written.
  std::string held = home_ / "held.json";
  // held is a hard link to the same file, so it shows what a reader with the old file open would
  // see: still "old" after the export.
  ASSERT_EQ(::link(out.c_str(), held.c_str()), 0);
  dialog_.Answer(out);
  auto empty = Call("ExportChatHistory");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, out);
  EXPECT_EQ(platform::ReadFile(held).value(), "old");
  // An empty database still writes both arrays, events first, indented by two spaces with a
  // trailing newline.
  EXPECT_EQ(platform::ReadFile(out).value(), "{\n  \"events\": [],\n  \"messages\": []\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto all = dialog_.Asked();
  ASSERT_EQ(all.size(), 1u);
  const auto& asked = all[0];
  EXPECT_EQ(asked.title, "Сохранить историю чата");
  EXPECT_EQ(asked.mode, desktop::FileDialogMode::Save);
  EXPECT_EQ(asked.defaultName, "chat-history.json");
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].displayName, "JSON");
  EXPECT_EQ(asked.filters[0].pattern, "*.json");

  auto db = app_->db();
  // Two messages and one event are stored; the second export must show the later message first and
  // keep the event payload as a string.
  ASSERT_TRUE(db->InsertChatMessage("m1", "Ann", "42", "первое", "#ff0000", "[]"));
  ASSERT_TRUE(db->InsertChatMessage("m2", "Ann", "42", "второе", "", "[]"));
  ASSERT_TRUE(db->InsertChatEvent("follow", R"({"kind":"follow","user":"Bob"})"));
  dialog_.Answer(out);
  ASSERT_TRUE(Call("ExportChatHistory"));
  auto text = platform::ReadFile(out).value();
  auto file = ParseOrderedJSON(text).value();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file.begin().key(), "events");
  EXPECT_EQ(file["events"][0]["kind"], "follow");
  EXPECT_EQ(file["events"][0]["payload"], R"({"kind":"follow","user":"Bob"})");
  ASSERT_EQ(file["messages"].size(), 2u);
  EXPECT_EQ(file["messages"][0]["text"], "второе") << "newest first";

  // A cancel, a blank answer and a failing dialog write nothing.
  std::string other = home_ / "other.json";
  // Answers are used in order: the two blank ones make the first two exports return "", and the
  // third export gets the dialog's own error.
  dialog_.Answer(std::string(""));
  dialog_.Answer(std::string("  "));
  dialog_.Answer(Result<std::string>(Fail("dialog broke")));
  for (int i = 0; i < 2; i++) {
    auto cancelled = Call("ExportChatHistory");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, "");
  }
  auto broke = Call("ExportChatHistory");
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().Message(), "dialog broke");
  // other.json never appears, and the file keeps the second export's text.
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_EQ(platform::ReadFile(out).value(), text);
}

TEST_F(AppChatOpsTest, ImportDialogsAskForAZipOrAFolder) {
  Start();
  // A folder holding a design package.
  std::string pkg = home_ / "Неон";
  ASSERT_TRUE(platform::MkdirAll(pkg));
  ASSERT_TRUE(platform::WriteFile(pkg + "/widget.js", "neon()"));
  dialog_.Answer(std::string(""));
  dialog_.Answer(pkg);
  // The empty answer goes to the zip import and counts as a cancel; the folder path goes to the
  // folder import.
  auto cancelled = Call("ImportChatOverlay");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["id"], "");
  auto imported = Call("ImportChatOverlayFolder");
  ASSERT_TRUE(imported) << imported.error().Message();
  // The folder named "Неон" is listed under the lowercased id "неон" as a non-builtin style.
  EXPECT_EQ((*imported)["id"], "неон");
  EXPECT_EQ((*imported)["builtin"], false);

  auto asked = dialog_.Asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].title, "Выберите пакет оверлея");
  EXPECT_EQ(asked[0].mode, desktop::FileDialogMode::Open);
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].displayName, "Overlay zip");
  EXPECT_EQ(asked[0].filters[0].pattern, "*.zip");
  EXPECT_EQ(asked[1].title, "Выберите папку оверлея");
  EXPECT_EQ(asked[1].mode, desktop::FileDialogMode::Folder);

  auto styles = Call("GetChatOverlayStyles");
  ASSERT_TRUE(styles);
  // The import is listed last, after the two styles present before it; removing it brings the
  // count back to 2.
  ASSERT_EQ(styles->size(), 3u);
  EXPECT_EQ((*styles)[2]["id"], "неон");
  ASSERT_TRUE(Call("RemoveChatOverlay", json::array({"неон"})));
  EXPECT_EQ(Call("GetChatOverlayStyles")->size(), 2u);
  // Built-in designs cannot be removed; the error names the classic overlay.
  auto builtin = Call("RemoveChatOverlay", json::array({"classic"}));
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error().Message(), "cannot remove the built-in classic overlay");
}

TEST_F(AppChatOpsTest, SettingsRoundTripAndTheSpeechRewardIsUsedOnlyWhileOn) {
  Start();
  auto cfg = Call("GetChatConfig");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The seed's first command is the one this test edits and saves back.
  EXPECT_EQ((*cfg)["commands"][0]["trigger"], "!зрители");

  ordered_json next = *cfg;
  next["commands"][0]["text"] = "Новый ответ";
  // The reward id is padded with spaces to check trimming; while rewardEnabled is false, no use is
  // listed.
  next["tts"] = {{"rewardEnabled", false}, {"rewardId", " r-1 "}};
  // The ordered_json is dumped and parsed into plain json to fit Call's argument type.
  ASSERT_TRUE(Call("SaveChatConfig", json::array({json::parse(next.dump())})));
  auto stored = ParseJSON(platform::ReadFile(paths_.ChatJSON).value()).value();
  EXPECT_EQ(stored["commands"][0]["text"], "Новый ответ");
  EXPECT_EQ(*Call("GetTwitchRewardUses"), ordered_json::array());

  next["tts"]["rewardEnabled"] = true;
  ASSERT_TRUE(Call("SaveChatConfig", json::array({json::parse(next.dump())})));
  EXPECT_EQ(*Call("GetTwitchRewardUses"),
            (ordered_json::array({{{"rewardId", "r-1"}, {"plugin", "chat"}, {"place", "Чат · озвучка"}}})));

  // A wrongly typed commands field is refused, and the message names it.
  auto bad = Call("SaveChatConfig", json::array({json{{"commands", "x"}}}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::HasSubstr("commands"));

  // A damaged file is reported, and the uses then hold nothing.
  ASSERT_TRUE(platform::WriteFile(paths_.ChatJSON, "{"));
  // The parse error is prefixed with the chat file's name.
  auto damaged = Call("GetChatConfig");
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error().Message(), ::testing::StartsWith("parse chat.json: "));
  EXPECT_EQ(*Call("GetTwitchRewardUses"), ordered_json::array());
}

}  // namespace
}  // namespace qelm::app
