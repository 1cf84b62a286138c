// The card game's chat commands through the real bus's command dispatch:
// replies, cooldowns, dusting and crafting over the store, completions,
// failures that keep their details out of chat, and the argument rules.
#include "services/gacha/commands.h"

#include <gtest/gtest.h>

#include <mutex>

#include "config/defaults.h"
#include "core/chat/text.h"
#include "platform/platform.h"
#include "services/gacha/service.h"
#include "storage/db.h"
#include "storage/gacha_store.h"
#include "testing/support.h"

namespace qelm::gacha {
namespace {

// The shipped default settings, parsed and migrated as the service does it; .value() throws if
// either step fails.
FileConfig Seed() { return ParseConfig(config::ReadDefault("defaults/gacha.json").value()).value(); }

// Each test gets a temp dir holding the settings and a database, a real bus whose network start is
// skipped, and a service whose replies are captured instead of sent.
class GachaCommands : public ::testing::Test {
 protected:
  // The settings must exist before Make builds the service. The bus's app config supplies the
  // channel "#chan".
  void SetUp() override {
    configPath_ = dir_ / "gacha.json";
    Write(Seed());
    db_ = storage::DB::Open(dir_ / "qelm.db").value();
    bus_ = std::make_shared<chat::Bus>(
        nullptr, db_,
        [] {
          config::AppConfig c;
          c.TwitchChannel = "#chan";
          return c;
        },
        nullptr);
    bus_->SkipNetworkStart();
    Make();
  }
  // Every service built here captures sends into sent_ under mu_ and reports success. Callers pass
  // Options for anything else, such as the gateway time limit.
  void Make(Options opts = {}) {
    opts.send = [this](const Context&, const chat::SendRequest& r) {
      std::lock_guard lock(mu_);
      sent_.push_back(r);
      return Status{};
    };
    svc_ = Service::New(db_, nullptr, bus_, configPath_, dir_ / "media", dir_ / "overlays", opts);
  }
  // The result is ignored because some tests have already stopped the service.
  void TearDown() override { (void)svc_->Stop(); }

  void Write(const FileConfig& c) {
    ASSERT_TRUE(platform::WriteFile(configPath_, EncodeJSONFile(ordered_json(c))));
  }
  // Crafting on, and no cooldown but the overview's.
  static FileConfig Crafting(FileConfig c) {
    // Seed's specs are already normalized with triggers set, so a zero cooldown stays zero instead
    // of turning back into the default. Info keeps its 15 s.
    c.Crafting.Enabled = true;
    for (auto* s : {&c.Commands.Stats, &c.Commands.DustBalance, &c.Commands.Dust, &c.Commands.Craft})
      s->CooldownSec = 0;
    return c;
  }
  // A chat line from a viewer; the replies it got.
  std::vector<chat::SendRequest> Say(const std::string& text, const std::string& userID = "42") {
    {
      // Earlier replies are cleared, so the result holds only what this line produced by the time
      // DispatchIncoming returns.
      std::lock_guard lock(mu_);
      sent_.clear();
    }
    chat::Incoming m;
    // Message ids count up as "msg-1", "msg-2"; the sender is always "Ann", with id "42" unless
    // another is given.
    m.ID = "msg-" + std::to_string(++n_);
    m.User = "Ann";
    m.Login = "ann";
    m.UserID = userID;
    m.Text = text;
    m.Channel = "chan";
    bus_->DispatchIncoming(m);
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> Texts(const std::string& text, const std::string& userID = "42") {
    std::vector<std::string> out;
    for (auto& r : Say(text, userID)) out.push_back(r.Text);
    return out;
  }
  void Own(const std::string& collection, const std::string& item, int copies) {
    // Each history row for viewer "42" counts as one copy of the card, with rarity "common".
    for (int i = 0; i < copies; ++i) ASSERT_TRUE(db_->InsertGachaHistory("42", "Ann", collection, item, item, "common"));
  }

  qelm::testing::TempDir dir_;
  std::string configPath_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<chat::Bus> bus_;
  std::shared_ptr<Service> svc_;
  std::mutex mu_;
  std::vector<chat::SendRequest> sent_;
  int n_ = 0;
};

using Replies = std::vector<std::string>;

TEST_F(GachaCommands, OverviewRepliesOnceAndCraftingCommandsNeedCrafting) {
  ASSERT_TRUE(svc_->Start());
  auto first = Say("!гача");
  // The overview runs with no crafting commands advertised and no catalog link, since no gateway
  // is set.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Text, "Гача: Пример. Крутите наградами канала. !коллекция — ваша статистика.");
  // The reply targets the triggering line and its sender, and As is "auto".
  EXPECT_EQ(first[0].ReplyToID, "msg-1");
  EXPECT_EQ(first[0].ReplyToUser, "Ann");
  EXPECT_EQ(first[0].As, "auto");
  // Within its 15 s the overview stays silent, for any viewer.
  EXPECT_EQ(Texts("!гача", "43"), Replies{});
  // Crafting off: these are not registered at all.
  EXPECT_EQ(Texts("!пыль"), Replies{});
  EXPECT_EQ(Texts("!распылить Кружка чая"), Replies{});
  EXPECT_EQ(Texts("!собрать Кружка чая"), Replies{});
  // With crafting off, the stats segment shows no dust.
  EXPECT_EQ(Texts("!коллекция"), Replies{"Ann: Пример 0/12."});
  // Stopped: nothing answers, and the cooldown survives a restart.
  ASSERT_TRUE(svc_->Stop());
  EXPECT_EQ(Texts("!коллекция"), Replies{});
  ASSERT_TRUE(svc_->Start());
  EXPECT_EQ(Texts("!гача"), Replies{});
}

TEST_F(GachaCommands, TriggersAreNormalisedAndASaveReinstalls) {
  FileConfig c = Seed();
  c.Commands.Info.Trigger = "!ГАЧА";
  // Enabled with a blank trigger counts as set, so it takes the default word "коллекция" and keeps
  // cooldown 0.
  c.Commands.Stats = {true, "  ", 0};  // blank trigger: the default word
  Write(c);
  ASSERT_TRUE(svc_->Start());
  // "!ГАЧА" as a trigger still answers the plain lowercase word.
  EXPECT_EQ(Texts("!гача").size(), 1u);
  EXPECT_EQ(Texts("!коллекция").size(), 1u);
  // A save while running changes the commands at once.
  c = Crafting(Seed());
  c.Commands.Stats = {true, "моё", 0};
  // SaveConfig reinstalls the commands, so the old stats word goes silent and the new one answers.
  // Crafting on adds the dust segment.
  ASSERT_TRUE(svc_->SaveConfig(c));
  EXPECT_EQ(Texts("!коллекция"), Replies{});
  EXPECT_EQ(Texts("!моё"), Replies{"Ann: Пример 0/12, пыль 0."});
  EXPECT_EQ(Texts("!пыль"), Replies{"Пыль: Пример — 0."});
}

TEST_F(GachaCommands, DustAndCraftOverTheStore) {
  FileConfig c = Crafting(Seed());
  Collection mini;
  mini.ID = "mini";
  mini.Name = "Мини";
  mini.RarityWeights = {{"common", 1}};
  mini.Items = {{"m1", "Первая", "common"}, {"m2", "Вторая", "common"}};
  c.Collections.push_back(mini);
  Write(c);
  ASSERT_TRUE(svc_->Start());
  // Two copies of the tea card, so exactly one is a duplicate.
  Own("stream_pack", "stream_tea", 2);

  // The first dust gives +5 and a balance of 5. The second would take the last copy, so the
  // exchange's "only duplicates" comes back in Russian.
  EXPECT_EQ(Texts("!распылить Кружка чая"), Replies{"Распылено Кружка чая. +5 пыли, баланс 5."});
  EXPECT_EQ(Texts("!распылить Кружка чая"), Replies{"распылить можно только дубликаты"});
  // "item is not owned" reaches chat unchanged because chatFailureReply lets that rule text
  // through.
  EXPECT_EQ(Texts("!распылить Рейд"), Replies{"item is not owned"});
  EXPECT_EQ(Texts("!собрать stream_pack stream_raid"), Replies{"не хватает пыли"});
  // Dust is kept per collection.
  EXPECT_EQ(Texts("!пыль"), Replies{"Пыль: Пример — 5; Мини — 0."});
  EXPECT_EQ(Texts("!коллекция"), Replies{"Ann: Пример 1/12, пыль 5 (Обычная 1); Мини 0/2, пыль 0."});
  EXPECT_EQ(Texts("!распылить"), Replies{"укажите предмет"});
  EXPECT_EQ(Texts("!распылить Нет такого"), Replies{"предмет не найден"});
  // An empty user id fails before any lookup.
  EXPECT_EQ(Texts("!коллекция", ""), Replies{"не удалось определить зрителя"});

  // The last missing card announces the completion once.
  ASSERT_TRUE(db_->ReplaceGachaInventory("42", "mini", {{"m1", 1}}, 45));
  // Crafting m2 at 45 dust completes the collection: the announcement arrives before the reply,
  // and 45 − 20 leaves 25.
  EXPECT_EQ(Texts("!собрать мини Вторая"),
            (Replies{"Поздравляем, Ann! Коллекция «Мини» собрана.", "Собрано Вторая. −20 пыли, баланс 25."}));
  // The unique card name resolves without a collection word. Crafting an owned card is allowed,
  // leaving 5 dust and a quantity of 2.
  EXPECT_EQ(Texts("!собрать Вторая"), Replies{"Собрано Вторая. −20 пыли, баланс 5."});
  EXPECT_EQ(db_->ListGachaInventory("42", "mini").value(), (std::map<std::string, int64_t>{{"m1", 1}, {"m2", 2}}));
  // 5 dust is below the cost of 20, and the balance stays 5.
  EXPECT_EQ(Texts("!собрать Вторая"), Replies{"не хватает пыли"});
  EXPECT_EQ(db_->GachaDustBalance("42", "mini").value(), 5);
}

TEST_F(GachaCommands, FailuresKeepPathsOutOfChat) {
  ASSERT_TRUE(svc_->Start());
  // Removing the settings makes the next load fail. Chat gets the generic text, while the status
  // keeps the full error naming the path.
  ASSERT_TRUE(platform::Remove(configPath_));
  auto replies = Texts("!коллекция");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], "гача сейчас недоступна, попробуйте позже");
  EXPECT_EQ(replies[0].find('/'), std::string::npos);
  std::string last = svc_->Status().LastError;
  EXPECT_EQ(last.rfind("read gacha config: ", 0), 0u) << last;
  EXPECT_NE(last.find(configPath_), std::string::npos) << last;
}

// Commands run on the bus's delivering thread: a gateway that never answers
// holds a chat line only for the gateway's time limit, the viewer still
// gets an answer (the view falls back to the local store, an exchange gets
// the short text), and the next line is handled.
TEST_F(GachaCommands, ASilentGatewayHoldsChatOnlyForItsLimit) {
  using namespace std::chrono_literals;
  qelm::testing::Process gw;
  int port = 0;
  // The gateway is told to hang on this viewer's collection view and on the dust call.
  json hang = json::array({json{{"method", "GET"}, {"path", "/v1/gacha/collection?viewerId=42&collectionId=stream_pack"},
                                {"hang", true}, {"times", 0}},
                           json{{"method", "POST"}, {"path", "/v1/gacha/dust"}, {"hang", true}, {"times", 0}}});
  ASSERT_TRUE(qelm::testing::StartNodePeer(gw, "gateway.js", {"--responses", hang.dump()}, port));
  (void)svc_->Stop();
  Options opts;
  // Each gateway call is cut off after 500 ms, well under the 3 s bound checked below.
  opts.gatewayLimit = 500ms;
  Make(opts);
  svc_->SetGateway([port] { return std::make_pair("http://127.0.0.1:" + std::to_string(port), std::string("gw-token")); });
  Write(Crafting(Seed()));
  ASSERT_TRUE(svc_->Start());
  Own("stream_pack", "stream_tea", 2);

  auto timed = [&](const std::string& line) {
    auto t0 = std::chrono::steady_clock::now();
    auto replies = Texts(line);
    return std::make_pair(replies, std::chrono::steady_clock::now() - t0);
  };
  auto [stats, statsTook] = timed("!коллекция");
  EXPECT_LT(statsTook, 3s);
  // The local store answers: two copies of one card show as "1/12" with "(Обычная 2)" and dust 0.
  EXPECT_EQ(stats, Replies{"Ann: Пример 1/12, пыль 0 (Обычная 2)."});
  auto [dust, dustTook] = timed("!распылить Кружка чая");
  EXPECT_LT(dustTook, 3s);
  // The dust attempt times out into the generic text and the local inventory keeps both copies,
  // even though the gateway received the POST.
  EXPECT_EQ(dust, Replies{"гача сейчас недоступна, попробуйте позже"});
  EXPECT_EQ(db_->ListGachaInventory("42", "stream_pack").value(), (std::map<std::string, int64_t>{{"stream_tea", 2}}));
  EXPECT_TRUE(gw.WaitForOutput("request POST /v1/gacha/dust", 2s));
  // The next line is still handled.
  EXPECT_EQ(Texts("!пыль"), Replies{"Пыль: Пример — 0."});
}

TEST(GachaCommandRules, ResolvesCardsByNameOrID) {
  FileConfig c = Seed();
  Collection other;
  other.ID = "other";
  other.Name = "Другая";
  other.Items = {{"tea2", "Кружка чая", "common"}, {"x", "Икс", "rare"}};
  c.Collections.push_back(other);
  struct Case {
    std::string args, collection, item, err;
  };
  // "Икс" exists only in other. The id pair and the mixed-case id with a name resolve through the
  // split. "Кружка чая" is in both collections. "другая нет" finds the collection but not the
  // card, then also fails as a whole name.
  for (const auto& tc : std::vector<Case>{
           {"Икс", "other", "x", ""},
           {"stream_pack stream_tea", "stream_pack", "stream_tea", ""},
           {"STREAM_PACK Кружка чая", "stream_pack", "stream_tea", ""},
           {"другая кружка ЧАЯ", "other", "tea2", ""},
           {"Кружка чая", "", "", "уточните коллекцию: !распылить коллекция предмет"},
           {"  ", "", "", "укажите предмет"},
           {"другая нет", "", "", "предмет не найден"},
       }) {
    auto t = resolveItemTarget(c.Collections, tc.args);
    if (tc.err.empty()) {
      ASSERT_TRUE(t) << tc.args << ": " << t.error().Message();
      EXPECT_EQ(t->Col.ID, tc.collection) << tc.args;
      EXPECT_EQ(t->Card.ID, tc.item) << tc.args;
    } else {
      ASSERT_FALSE(t) << tc.args;
      EXPECT_EQ(t.error().Message(), tc.err) << tc.args;
    }
  }
  // Rarities of the settings in order, then the others by key.
  EXPECT_EQ(compactRarityCounts({{"zeta", 1}, {"rare", 2}, {"common", 3}, {"alpha", 4}, {"epic", 0}}, c),
            "Обычная 3, Редкая 2, alpha 4, zeta 1");
  // The match is by substring, so the gateway prefix doesn't matter.
  EXPECT_EQ(chatMutationError(Error("gateway /v1/gacha/dust: not enough dust")).Message(), "не хватает пыли");
}

TEST(GachaCommandRules, ClipsLongRepliesAtCodePoints) {
  std::string word = "слово ";
  // The loop counts code points, not bytes; each Cyrillic letter takes two bytes in UTF-8.
  std::string longText;
  while (chat::CodePoints(longText).size() < 600) longText += word;
  std::string clipped = clipChat(longText);
  EXPECT_TRUE(clipped.ends_with("…"));
  // Long text comes back with an ellipsis and at most 490 code points. Short text is only trimmed.
  // Exactly 490 characters pass unchanged, and 491 come back as 490 code points.
  EXPECT_LE(chat::CodePoints(clipped).size(), 490u);
  EXPECT_EQ(clipChat("  коротко  "), "коротко");
  std::string exact(490, 'a');
  EXPECT_EQ(clipChat(exact), exact);
  EXPECT_EQ(chat::CodePoints(clipChat(std::string(491, 'a'))).size(), 490u);
}

}  // namespace
}  // namespace qelm::gacha
