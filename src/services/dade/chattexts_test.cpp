// The chat texts over stored chat and the AI services peer: the summary's
// exact prompt, the writing helper, translations with what reaches the
// panel and the chat, and what is refused before any call is made.
#include <gtest/gtest.h>

#include "services/dade/service_test_support.h"
#include "storage/chat_store.h"

namespace qelm::dade {
namespace {

using namespace std::chrono_literals;
using test::Answer;

// Reads the requests recorded by the peer through control(). Only calls to /chat/completions
// count, so other traffic cannot disturb the checks.
class DadeChatTexts : public test::DadeBench {
 protected:
  // The body of the last chat call the peer received.
  json LastCall() {
    json reqs = control("requests", json::object());
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it)
      if ((*it)["url"].get<std::string>().find("/chat/completions") != std::string::npos) return (*it)["body"];
    // With no chat call yet, this returns a null JSON value.
    return json();
  }
  // Tests compare this count before and after an action to prove that the action made no model
  // call.
  int Calls() {
    int n = 0;
    for (const auto& r : control("requests", json::object()))
      if (r["url"].get<std::string>().find("/chat/completions") != std::string::npos) ++n;
    return n;
  }
  // All lines given in one call share the time at, and message IDs restart at m1 in every call.
  void Chat(std::vector<std::pair<std::string, std::string>> lines, Time at) {
    std::vector<storage::ChatMessageRow> rows;
    int n = 0;
    for (auto& [user, text] : lines)
      rows.push_back({.TwitchMsgID = "m" + std::to_string(++n), .User = user, .Text = text,
                      .CreatedAt = FormatDBTime(at)});
    ASSERT_TRUE(db_->InsertChatMessages(rows));
  }
  // Every such message has the ID m-1, which a reply to it must carry.
  static chat::Incoming Msg(std::string text) { return {.ID = "m-1", .User = "Guest", .Login = "guest", .Text = text}; }
};

TEST(DadeChatText, ForeignAndTranscript) {
  struct Case {
    std::string text;
    bool want;
  };
  // foreign is called with a minimum of 12 letters, so "short" fails on its 5 letters whatever its
  // script. Digits, signs and emoji count as no letters.
  const Case cases[] = {
      {"Hello everyone, how are you", true},  // 20 letters
      {"Привет всем, как дела у вас", false},
      {"12345 !!! 🎉🎉🎉 67890 ???", false},
      {"hello world, me: да", false},  // 2 of 16 letters Cyrillic: at least a tenth
      {"short", false},
      {"abcdefghijklmnopqrstu д", true},  // 1 of 22
  };
  for (const auto& c : cases) EXPECT_EQ(foreign(c.text, 12), c.want) << c.text;

  // Oldest first: a is a command once trimmed, b is blank, and c's 300 characters are cut to 199
  // plus an ellipsis.
  std::vector<storage::ChatMessageRow> msgs = {
      {.User = "old", .Text = "старое"}, {.User = "a", .Text = " !команда"}, {.User = "b", .Text = "  "},
      {.User = "c", .Text = std::string(300, 'x')}, {.User = "d", .Text = " последнее "}};
  auto [all, n] = chatTranscript(msgs, 12000);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(all, "old: старое\nc: " + std::string(199, 'x') + "…\nd: последнее");
  // A budget that holds the two newest lines and their line feed, not a byte more.
  size_t two = ("c: " + std::string(199, 'x') + "…").size() + 1 + std::string("d: последнее").size();
  EXPECT_EQ(chatTranscript(msgs, two).second, 2);
  EXPECT_EQ(chatTranscript(msgs, two - 1).second, 1);
  // 3 bytes hold no line, and the newest line is dropped rather than cut.
  EXPECT_EQ(chatTranscript(msgs, 3).second, 0);
}

// Summarize(0) takes the configured 20 minutes. The message 30 minutes old falls outside the
// window, bob's command is skipped, and the hint reaches the system prompt trimmed.
TEST_F(DadeChatTexts, SummaryPromptOverStoredChat) {
  Configure([](FileConfig& c) {
    c.Features.Summary.Minutes = 20;
    c.Features.Summary.Prompt = "  без спойлеров ";
  });
  Time now = Clock::now();
  // A fixed clock keeps the edges of the window exact.
  svc_->SetClock([now] { return now; });
  Chat({{"early", "давно"}}, now - 30min);
  Chat({{"ann", "привет"}, {"bob", "!команда"}, {"cat", std::string(300, 'z')}}, now - 5min);
  Script({{{"path", "/openrouter/api/v1/chat/completions"}, {"body", Answer("• говорили о котах")}}});
  auto text = svc_->Summarize(0);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "• говорили о котах");
  json body = LastCall();
  // The system prompt comes first and the chat transcript second.
  ASSERT_EQ(body["messages"].size(), 2u) << body;
  EXPECT_EQ(body["messages"][0]["content"],
            std::string(kPromptSummary) +
                "\n\nУказания стримера (следуй им, но не нарушай формат ответа выше и правила Twitch):\nбез спойлеров");
  EXPECT_EQ(body["messages"][1]["content"],
            "Сообщения чата за последние 20 минут (2 шт.):\nann: привет\ncat: " + std::string(199, 'z') + "…");
  auto log = svc_->Log(10).value();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Feature, "summary");
  EXPECT_EQ(log[0].Source, "panel");
  EXPECT_EQ(log[0].User, "Панель");
  EXPECT_EQ(log[0].Status, "done");
  EXPECT_EQ(log[0].Result, "• говорили о котах");

  // A window of commands only: the fixed sentence, no call, no row.
  int calls = Calls();
  // An hour later, the 15-minute window holds only bob's command from minute 50.
  svc_->SetClock([now] { return now + 1h; });
  Chat({{"bob", "!ещё"}}, now + 50min);
  EXPECT_EQ(svc_->Summarize(15).value(), "За последние 15 мин. в чате никто не писал.");
  EXPECT_EQ(Calls(), calls);
  EXPECT_EQ(svc_->Log(10)->size(), 1u);
}

TEST_F(DadeChatTexts, SpentBudgetAndTheHelper) {
  Configure([](FileConfig& c) {
    c.Safety.BudgetDay = 5;
    c.Prices.Text = 2;
  });
  Time now = Clock::now();
  Chat({{"ann", "привет"}}, now - 1min);
  // With 4 already spent today and texts priced at 2, the day's budget of 5 refuses the summary
  // before any call.
  ASSERT_TRUE(db_->InsertDadeRequest({.Feature = "ask", .Cost = 4, .Status = "shown", .CreatedAt = now}));
  auto over = svc_->Summarize(10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "дневной бюджет исчерпан");
  EXPECT_EQ(svc_->Log(1)->at(0).Status, "denied");
  EXPECT_EQ(svc_->Log(1)->at(0).Error, "дневной бюджет исчерпан");
  // The denied row is also pushed to the panel's log.
  EXPECT_EQ(hub_->Of("dade-panel:log").back()["status"], "denied");

  EXPECT_EQ(svc_->Helper("song", "x").error().Message(), "неизвестная задача \"song\"");
  EXPECT_EQ(svc_->Helper("title", "   ").error().Message(), "напишите, о чём стрим");
  auto c = svc_->config();
  // The next helper call goes through with the 4 still spent, so a day budget of 0 sets no limit.
  c->Safety.BudgetDay = 0;
  ASSERT_TRUE(svc_->SaveConfig(*c));
  Script({{{"path", "/openrouter/api/v1/chat/completions"}, {"body", Answer("Стрим про котов")}}});
  // The 600-character topic reaches the prompt as 499 characters plus an ellipsis.
  EXPECT_EQ(svc_->Helper("title", std::string(600, 'k')).value(), "Стрим про котов");
  json body = LastCall();
  EXPECT_EQ(body["messages"][0]["content"], "Ты помощник стримера Twitch. Пиши по-русски, живо и коротко, без разметки Markdown.");
  EXPECT_EQ(body["messages"][1]["content"],
            "Придумай 5 вариантов названия стрима (до 100 знаков каждое), каждое с новой строки, без нумерации. Тема: " +
                std::string(499, 'k') + "…");
  EXPECT_EQ(svc_->Log(1)->at(0).Feature, "helper");
}

TEST_F(DadeChatTexts, Translations) {
  Configure([](FileConfig& c) {
    c.Features.Translate.Enabled = true;
    c.Features.Translate.ToChat = true;
    c.Safety.BannedWords = {"плохо"};
  });
  // Start lets the service take messages from the bus. Each case clears what the hub and the bus
  // recorded before it runs.
  ASSERT_TRUE(svc_->Start());
  struct Case {
    std::string message, answer;
    bool shown, posted;
  };
  // The banned answer is shown on the panel only, and the dash answers reach neither panel nor
  // chat. Every case still logs a done row because the call itself succeeded.
  const Case cases[] = {
      {"Hello everyone, how are you", "Привет всем, как дела?", true, true},
      {"This is quite bad honestly", "Это очень плохо, честно", true, false},  // banned: the panel only
      {"Nothing to translate here ok", "  «-» ", false, false},
      {"Nothing to translate here no", " - ", false, false},
  };
  for (const auto& c : cases) {
    hub_->Clear();
    bus_->sent.clear();
    Script({{{"path", "/openrouter/api/v1/chat/completions"}, {"body", Answer(c.answer)}}});
    bus_->Deliver(Msg(c.message));
    // Wait lets the service finish handling the delivered message before the checks run.
    svc_->Wait();
    auto shown = hub_->Of("dade-panel:translation");
    ASSERT_EQ(shown.size(), c.shown ? 1u : 0u) << c.message;
    // The panel gets the trimmed answer together with the original message.
    if (c.shown) EXPECT_EQ(shown[0], json({{"user", "Guest"}, {"text", trimmed(c.answer)}, {"orig", c.message}}));
    ASSERT_EQ(bus_->sent.size(), c.posted ? 1u : 0u) << c.message;
    if (c.posted) {
      EXPECT_EQ(bus_->sent[0].Text, "[перевод] Guest: " + c.answer);
      // A translation is posted as a plain message, not as a reply.
      EXPECT_EQ(bus_->sent[0].ReplyToID, "");
    }
    auto row = svc_->Log(1)->at(0);
    EXPECT_EQ(row.Feature, "translate");
    EXPECT_EQ(row.Source, "chat");
    EXPECT_EQ(row.Status, "done");
  }
  // A Russian message is never sent to the model.
  int calls = Calls();
  bus_->Deliver(Msg("Всем привет, как у вас дела сегодня"));
  svc_->Wait();
  EXPECT_EQ(Calls(), calls);
  EXPECT_TRUE(svc_->Stop());
}

// A moderator's !пересказ command produces a summary. One with a banned word stays in the log but
// is not posted; a clean one is posted as a reply to the command.
TEST_F(DadeChatTexts, ABannedSummaryIsNotPostedToChat) {
  Configure([](FileConfig& c) {
    c.Features.Summary.CommandEnabled = true;
    c.Safety.BannedWords = {"плохо"};
  });
  ASSERT_TRUE(svc_->Start());
  Chat({{"ann", "привет"}}, Clock::now() - 1min);
  chat::Incoming mod = Msg("!пересказ");
  mod.IsMod = true;
  Script({{{"path", "/openrouter/api/v1/chat/completions"}, {"body", Answer("• всё плохо")}}});
  bus_->Deliver(mod);
  svc_->Wait();
  EXPECT_TRUE(bus_->sent.empty());
  EXPECT_EQ(svc_->Log(1)->at(0).Result, "• всё плохо");  // the panel's log keeps it
  Script({{{"path", "/openrouter/api/v1/chat/completions"}, {"body", Answer("• всё хорошо")}}});
  bus_->Deliver(mod);
  svc_->Wait();
  ASSERT_EQ(bus_->sent.size(), 1u);
  EXPECT_EQ(bus_->sent[0].Text, "• всё хорошо");
  EXPECT_EQ(bus_->sent[0].ReplyToID, "m-1");
  EXPECT_TRUE(svc_->Stop());
}

}  // namespace
}  // namespace qelm::dade
