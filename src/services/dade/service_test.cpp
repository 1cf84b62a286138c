// The dade service against a real database, the AI services peer and the
// rates feed over real sockets: the settings it keeps, the requests it
// refuses and why, what a generated request becomes, the spending view and
// the provider test.
#include "services/dade/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/localtime.h"
#include "platform/platform.h"
#include "services/dade/service_test_support.h"
#include "storage/db.h"

namespace qelm::dade {
namespace {

using namespace std::chrono_literals;
using storage::DadeRequestRow;
using test::Answer;

// The fixture adds nothing to DadeBench, so each test starts with a fresh temp dir, database and
// Service, and with the suite's AI peer reset.
class DadeService : public test::DadeBench {};

TEST_F(DadeService, SettingsKeepKeysAndRefuseBadSaves) {
  ASSERT_TRUE(svc_->SetKey("openai", "  sk-1  "));
  EXPECT_EQ(svc_->SetKey("openai", "sk 1").error().Message(), "в ключе не должно быть пробелов");
  // As a key name "sd" is unknown, though Routing below accepts it as an image provider that needs
  // no key.
  EXPECT_EQ(svc_->SetKey("sd", "x").error().Message(), "неизвестная нейросеть \"sd\"");

  auto view = svc_->GetConfig();
  ASSERT_TRUE(view);
  // The config view never carries key values: Keys compares equal to an empty Keys. Presence shows
  // only in HasKey, where entry 1 is the openai pair.
  EXPECT_EQ(view->Config.Keys, Keys{});
  EXPECT_EQ(view->HasKey[1], (std::pair<std::string, bool>{"openai", true}));

  // A save from the screen carries blank (or other) keys: the stored stay.
  FileConfig next = view->Config;
  next.Keys.OpenAI = "from-the-screen";
  // Commands are normalised on save: the leading "!" is dropped and the text lower-cased, giving
  // "рисуй".
  next.Features.Draw.Command = "!Рисуй";
  ASSERT_TRUE(svc_->SaveConfig(next));
  auto stored = loadConfig(dir_ / "dade.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Keys.OpenAI, "sk-1");
  EXPECT_EQ(stored->Features.Draw.Command, "рисуй");
  EXPECT_EQ(hub_->Of("dade:config").size(), 2u);

  // A refused save changes neither the file nor the answer, and says nothing.
  auto before = platform::ReadFile(dir_ / "dade.json");
  // The ask command now equals draw's normalised command, so the save trips the duplicate check.
  next.Features.Ask.Command = "рисуй";
  EXPECT_EQ(svc_->SaveConfig(next).error().Message(), "команда !рисуй указана дважды");
  // The raw file bytes are compared, so even a rewrite with equal content would show up.
  EXPECT_EQ(*platform::ReadFile(dir_ / "dade.json"), *before);
  EXPECT_EQ(svc_->GetConfig()->Config.Features.Ask.Command, "спроси");
  EXPECT_EQ(hub_->Of("dade:config").size(), 2u);

  // An empty key clears the stored one, and HasKey for openai turns false.
  ASSERT_TRUE(svc_->SetKey("openai", ""));
  EXPECT_EQ(svc_->GetConfig()->HasKey[1].second, false);
}

TEST_F(DadeService, ADamagedFileFailsUntilRepaired) {
  // maxQueue holds 2.5, which the loader rejects. Every call that needs the config fails with the
  // same "dade.json: " message until the file is fixed.
  ASSERT_TRUE(platform::WriteFile(dir_ / "dade.json", R"({"safety": {"maxQueue": 2.5}})", 0600));
  auto c = svc_->config();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("dade.json: ")) << c.error().Message();
  // Start fails and records the load error as its LastError.
  EXPECT_FALSE(svc_->Start());
  EXPECT_EQ(svc_->Status().LastError, c.error().Message());
  // With no config, Submit returns an error and no denied row.
  EXPECT_FALSE(svc_->Submit(Viewer("ask", "вопрос")));
  EXPECT_FALSE(svc_->SaveConfig(DefaultConfig()));
  EXPECT_EQ(*platform::ReadFile(dir_ / "dade.json"), R"({"safety": {"maxQueue": 2.5}})");
  // With the file gone, defaults load and Start succeeds.
  ASSERT_TRUE(platform::Remove(dir_ / "dade.json"));
  EXPECT_TRUE(svc_->Start());
  // The fake bus counts one user while the service runs and none after Stop.
  EXPECT_EQ(bus_->users, 1);
  EXPECT_EQ(svc_->Start().error().Message(), "dade is already running");
  EXPECT_TRUE(svc_->Stop());
  EXPECT_EQ(bus_->users, 0);
  // No overlay is listed until pages are served. After that one page is listed, and every overlay
  // name reports the same 1280×720 size.
  EXPECT_TRUE(svc_->Manifest().Overlays.empty());
  svc_->SetPagesServed(true);
  EXPECT_EQ(svc_->Manifest().Overlays.at(0), (core::OverlayPage{"dade", "Duva", "/overlay/dade", 1280, 720}));
  EXPECT_EQ(svc_->OverlaySize("anything"), (core::Size{1280, 720}));
}

TEST_F(DadeService, PanelPictureWaitsWithItsFileAndRealCost) {
  Configure([](FileConfig& c) { c.Features.Draw.NoApproval = true; });  // the panel waits all the same
  // Whitespace in the prompt is trimmed and collapsed: "  кот \n на   луне " is stored as "кот на
  // луне".
  auto row = svc_->Submit({.Feature = "draw", .Source = "panel", .User = "Стример", .Prompt = "  кот \n на   луне "});
  ASSERT_TRUE(row) << row.error().Message();
  // Submit returns at once with "generating". The picture is made in the background, and Wait
  // blocks until that work ends.
  EXPECT_EQ(row->Status, "generating");
  EXPECT_EQ(row->Prompt, "кот на луне");
  svc_->Wait();
  DadeRequestRow done = Row(row->ID);
  EXPECT_EQ(done.Status, "pending") << done.Error;
  // The stored file name begins with the row ID and a dash and ends in ".png".
  EXPECT_TRUE(done.Image.starts_with(std::to_string(row->ID) + "-")) << done.Image;
  EXPECT_TRUE(done.Image.ends_with(".png"));
  EXPECT_TRUE(validImageName(done.Image));
  // 0.002 dollars reported by the service at the feed's 90 roubles.
  EXPECT_TRUE(done.CostReal);
  // 0.002 × 90 = 0.18. CostReal marks a cost the service reported, not a configured price.
  EXPECT_DOUBLE_EQ(done.Cost, 0.18);
  auto bytes = platform::ReadFile(dir_ / ("overlays/dade/" + done.Image));
  ASSERT_TRUE(bytes);
  // Bytes 1–3 of a PNG signature spell "PNG", so the saved file is a real image.
  EXPECT_EQ(bytes->substr(1, 3), "PNG");
  ASSERT_FALSE(hub_->Of("dade-panel:queue").empty());
  // The queue event carries the current pending count, here the one new row.
  EXPECT_EQ(hub_->Of("dade-panel:queue").back()["pending"], 1);
  EXPECT_EQ(hub_->Of("dade-panel:log").back()["status"], "pending");
  EXPECT_EQ(svc_->pendingCount(), 1);
}

TEST_F(DadeService, ChatRequestsRefusedWithTheirReasons) {
  Configure([](FileConfig& c) {
    c.Safety.MaxQueue = 3;
    // A single banned word is enough to test matching across case, inside words and across spaces.
    c.Safety.BannedWords = {"кот"};
  });
  // A banned word, inside a word and spaced out.
  for (std::string prompt : {"Котлета", "нарисуй к о т а"}) {
    // "кот" is found case-insensitively inside "Котлета" and across the spaces in "к о т а". Both
    // are refused with the same reason.
    auto r = svc_->Submit(Viewer("ask", prompt));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "denied");
    EXPECT_EQ(r->Error, "запрещённое слово");
  }
  // The first passes and stamps the viewer; the second cools down.
  ASSERT_EQ(svc_->Submit(Viewer("draw", "пёс"))->Status, "generating");
  // The same login within the cooldown is refused, although the prompt differs.
  auto second = svc_->Submit(Viewer("draw", "пёс ещё"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Status, "denied");
  EXPECT_EQ(second->Error, "кулдаун");
  // The refusal is also stored as a row with its reason, not only returned.
  EXPECT_EQ(Row(second->ID).Error, "кулдаун");
  ASSERT_FALSE(bus_->sent.empty());
  EXPECT_EQ(bus_->sent.back().Text, "@Зритель запрос не принят: кулдаун.");
  // The chat refusal replies to the original message "msg-1" from Viewer's ReplyTo and names the
  // display name, not the login.
  EXPECT_EQ(bus_->sent.back().ReplyToID, "msg-1");
  EXPECT_EQ(bus_->sent.back().ReplyToUser, "Зритель");
  // The owner never cools down.
  Request owner = Viewer("draw", "пёс");
  owner.IsOwner = true;
  // Only the cooldown reason is ruled out for the owner; the request may still pass or fail on
  // other grounds.
  EXPECT_NE(svc_->Submit(owner)->Error, "кулдаун");
  svc_->Wait();
}

TEST_F(DadeService, AFullQueueRefuses) {
  Configure([](FileConfig& c) { c.Safety.MaxQueue = 3; });
  // One pending row, two requests held by the service.
  ASSERT_TRUE(db_->InsertDadeRequest({.Feature = "ask", .Source = "panel", .Status = "pending"}));
  // Two answers stall 1.5 s, so both panel requests are still in flight when the third arrives.
  // Together with the inserted pending row that makes 1 + 2 = 3, which is MaxQueue.
  Script({{{"path", "/openrouter/api/v1/chat/completions"}, {"stallMs", 1500}, {"times", 2}, {"body", Answer("да")}}});
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(svc_->Submit({.Feature = "ask", .Source = "panel", .Prompt = "вопрос " + std::to_string(i)})->Status,
              "generating");
  // Pending rows plus in-flight requests have reached 3, so a chat request is refused as "очередь
  // полна" and told so in chat.
  auto full = svc_->Submit(Viewer("ask", "ещё вопрос"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Status, "denied");
  EXPECT_EQ(full->Error, "очередь полна");
  EXPECT_EQ(bus_->sent.back().Text, "@Зритель запрос не принят: очередь полна.");
}

TEST_F(DadeService, TwentyAtOnceNeverOverfillTheQueue) {
  Configure([](FileConfig& c) { c.Safety.MaxQueue = 3; });
  // Twenty stalled answers keep every accepted request in flight while the others race in.
  Script({{{"path", "/openrouter/api/v1/chat/completions"}, {"stallMs", 1000}, {"times", 20}, {"body", Answer("да")}}});
  std::atomic<int> accepted{0}, full{0};
  std::vector<std::jthread> threads;
  // The go flag holds every thread until all twenty exist, so the Submit calls overlap as much as
  // possible.
  std::atomic<bool> go{false};
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto r = svc_->Submit({.Feature = "ask", .Source = "panel", .Prompt = "вопрос " + std::to_string(i)});
      // An ASSERT inside the lambda only returns from that thread's function, not from the test.
      ASSERT_TRUE(r);
      if (r->Status == "generating") ++accepted;
      if (r->Error == "очередь полна") ++full;
    });
  }
  go = true;
  // Clearing the vector joins every jthread, so the counters are final when read.
  threads.clear();
  // Exactly 3 accepted and 17 refused: counting the queue and admitting a request act as one step
  // under concurrency, so the limit is never overshot.
  EXPECT_EQ(accepted.load(), 3);
  EXPECT_EQ(full.load(), 17);
  svc_->Wait();
  // Panel requests wait for approval, so the three finished ones are all pending. On their own
  // they fill the queue for the next request.
  EXPECT_EQ(svc_->pendingCount(), 3);
  // Three pending now fill the queue on their own.
  EXPECT_EQ(svc_->Submit({.Feature = "ask", .Source = "panel", .Prompt = "ещё"})->Error, "очередь полна");
}

// The schedule plugin's pictures: one "draw" row of the source
// "schedule" each, with its file; over the budget a refused row and the
// plugin's name in front of the reason.
TEST_F(DadeService, PicturesForTheSchedule) {
  Configure([](FileConfig& c) {
    c.Safety.BudgetStream = 10;
    // The budget of 10 and image price of 8 let one picture pass but not a second once more
    // spending is added.
    c.Prices.Image = 8;
  });
  EXPECT_EQ(svc_->DrawImage(Context(), "  ", "16:9").error().Message(), "пустой запрос для картинки");
  EXPECT_TRUE(svc_->Log(10)->empty());
  auto pic = svc_->DrawImage(Context(), " фон недели ", "9:16");
  ASSERT_TRUE(pic) << pic.error().Message();
  // DrawImage returns the image bytes paired with their content type.
  EXPECT_EQ(pic->second, "image/png");
  EXPECT_EQ(pic->first.substr(1, 3), "PNG");
  DadeRequestRow row = svc_->Log(1)->at(0);
  EXPECT_EQ(row.Feature, "draw");
  EXPECT_EQ(row.Source, "schedule");
  EXPECT_EQ(row.User, "Расписание");
  EXPECT_EQ(row.Prompt, "фон недели");
  // Schedule pictures skip the approval queue and go straight to "done".
  EXPECT_EQ(row.Status, "done");
  // The cost is the service-reported 0.18, not the configured price of 8.
  EXPECT_DOUBLE_EQ(row.Cost, 0.18);
  ASSERT_TRUE(validImageName(row.Image));
  EXPECT_EQ(*platform::ReadFile(svc_->ImagesDir() + "/" + row.Image), pic->first);
  // The peer's "requests" control returns the requests it received; the last body must mention the
  // aspect ratio.
  json sent = control("requests", json::object()).back()["body"];
  EXPECT_EQ(sent.dump().find("9:16") != std::string::npos, true) << sent;
  // Shown never: a schedule picture is not shown again on the page.
  EXPECT_EQ(svc_->ShowAgain(row.ID).error().Message(), "показать можно только одобренное");

  // 0.18 spent, a price of 8 still fits 10; a second 8 does not.
  ASSERT_TRUE(db_->InsertDadeRequest({.Feature = "ask", .Cost = 2, .Status = "shown", .CreatedAt = Clock::now()}));
  // With the inserted 2, the stream has spent 2.18, and 2.18 + 8 = 10.18 > 10, so this picture is
  // refused.
  auto over = svc_->DrawImage(Context(), "ещё фон", "");
  ASSERT_FALSE(over);
  // The returned error is prefixed with «Duva», while the stored row keeps the bare reason.
  EXPECT_EQ(over.error().Message(), "«Duva»: бюджет стрима исчерпан");
  DadeRequestRow denied = svc_->Log(1)->at(0);
  EXPECT_EQ(denied.Status, "denied");
  EXPECT_EQ(denied.Error, "бюджет стрима исчерпан");
  EXPECT_EQ(denied.Source, "schedule");
  EXPECT_EQ(hub_->Of("dade-panel:log").back()["status"], "denied");
}

TEST_F(DadeService, StreamBudget) {
  Configure([](FileConfig& c) {
    c.Safety.BudgetStream = 300;
    // 290 + 10.01 = 300.01 exceeds 300, so the request is refused. At 10 the total is exactly 300
    // and passes, so spending may reach the budget but not pass it.
    c.Prices.Text = 10.01;
  });
  ASSERT_TRUE(db_->InsertDadeRequest({.Feature = "ask", .Cost = 290, .Status = "shown", .CreatedAt = Clock::now()}));
  auto over = svc_->Submit(Viewer("ask", "вопрос"));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->Error, "бюджет стрима исчерпан");
  EXPECT_EQ(bus_->sent.back().Text, "@Зритель запрос не принят: бюджет стрима исчерпан.");
  auto c = svc_->config();
  c->Prices.Text = 10;
  ASSERT_TRUE(svc_->SaveConfig(*c));
  Request other = Viewer("ask", "вопрос");
  // A fresh login keeps the viewer cooldown out of this check.
  other.Login = "other";
  EXPECT_EQ(svc_->Submit(other)->Status, "generating");
  svc_->Wait();
}

TEST_F(DadeService, AnswersAndTheirFailures) {
  Configure([](FileConfig& c) {
    c.Safety.BannedWords = {"плохое слово"};
    c.Features.Ask.NoApproval = true;
  });
  struct Case {
    std::string content, wantStatus, wantReply;
  };
  // The first case hides the banned phrase in other case and with a hyphen in the answer. The
  // second is a 500-character answer that is shown because ask needs no approval.
  const Case cases[] = {
      {"Это ПЛОХОЕ-слово, увы", "failed", "@Зритель нейросеть отказалась это делать."},
      {std::string(500, 'a'), "shown", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    Script({{{"path", "/openrouter/api/v1/chat/completions"}, {"body", Answer(c.content)}}});
    bus_->sent.clear();
    Request req = Viewer("ask", "вопрос");
    // Each case uses its own login so the cooldown never interferes.
    req.Login = "v" + std::to_string(n++);
    auto r = svc_->Submit(req);
    ASSERT_TRUE(r);
    svc_->Wait();
    DadeRequestRow done = Row(r->ID);
    EXPECT_EQ(done.Status, c.wantStatus) << done.Error;
    if (c.wantStatus == "failed") {
      EXPECT_EQ(done.Error, "нейросеть отказалась (модерация): в ответе запрещённое слово");
      EXPECT_FALSE(done.CostReal);  // the answer's price is kept
      EXPECT_DOUBLE_EQ(done.Cost, 1);
      ASSERT_EQ(bus_->sent.size(), 1u);
      EXPECT_EQ(bus_->sent[0].Text, c.wantReply);
    } else {
      // Long answers are cut to 449 characters plus "…", 450 in all.
      EXPECT_EQ(done.Result, std::string(449, 'a') + "…");
      ASSERT_EQ(bus_->sent.size(), 1u);
      // A shown answer reaches chat as "@user text (мнение нейросети)", replying to the viewer's
      // message.
      EXPECT_EQ(bus_->sent[0].Text, "@Зритель " + done.Result + " (мнение нейросети)");
      EXPECT_EQ(bus_->sent[0].ReplyToID, "msg-1");
    }
  }

  // A provider failure: "не получилось".
  Script({{{"path", "/openrouter/api/v1/chat/completions"}, {"status", 500}, {"body", {{"error", "down"}}}}});
  bus_->sent.clear();
  // A fact request against a peer scripted to answer with HTTP 500 and the error "down".
  Request req = Viewer("fact", "небо синее");
  auto r = svc_->Submit(req);
  svc_->Wait();
  EXPECT_EQ(Row(r->ID).Status, "failed");
  // The stored error keeps the provider's message after a fixed prefix.
  EXPECT_EQ(Row(r->ID).Error, "ошибка сервиса: down");
  // Chat gets only a generic "не получилось", without the provider's detail.
  EXPECT_EQ(bus_->sent.at(0).Text, "@Зритель не получилось.");
}

TEST_F(DadeService, MoneyByTheLocalDay) {
  // Far east of UTC: local midnight is the previous day's 10:00 UTC.
  qelm::testing::ScopedEnv tz("TZ", "Pacific/Kiritimati");
  // 12:00 at +14:00 is the local date March 10, so local midnight is 2026-03-10T00:00+14:00, which
  // is 10:00 UTC on March 9.
  Time now = ParseRFC3339("2026-03-10T12:00:00+14:00").value();
  svc_->SetClock([now] { return now; });
  Time midnight = core::LocalMidnight(core::LocalDate(now));
  ASSERT_EQ(FormatDBTime(midnight), "2026-03-09T10:00:00Z");
  // One row a second after local midnight and one a second before. Only the 5 falls in today's
  // spending.
  ASSERT_TRUE(db_->InsertDadeRequest({.Feature = "ask", .Cost = 5, .Status = "shown", .CreatedAt = midnight + 1s}));
  ASSERT_TRUE(db_->InsertDadeRequest({.Feature = "ask", .Cost = 7, .Status = "shown", .CreatedAt = midnight - 1s}));
  auto m = svc_->GetMoney();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_DOUBLE_EQ(m->SpentDay, 5);
  // No stream start is set, so the view is not live.
  EXPECT_FALSE(m->Live);
  EXPECT_EQ(m->BudgetDay, 500);

  // The stream began an hour before midnight, so both rows count toward it: 5 + 7 = 12.
  Time streamAt = midnight - 1h;
  svc_->SetStreamStart([streamAt] { return streamAt; });
  auto live = svc_->GetMoney();
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->Live);
  EXPECT_EQ(live->StreamFrom, streamAt);
  EXPECT_DOUBLE_EQ(live->SpentStream, 12);
}

TEST_F(DadeService, ProviderTestAndModelLists) {
  // An own server that reports no price: the configured text price counts.
  auto c = svc_->config();
  c->Text.Provider = "custom";
  c->Text.Model = "local";
  c->Custom.BaseURL = Origin() + "/custom/v1";
  c->Prices.Text = 2.5;
  // With the image model cleared, the image test below can report a missing model.
  c->Image.Model = "";
  ASSERT_TRUE(svc_->SaveConfig(*c));
  TestResult text = svc_->TestProvider("text");
  EXPECT_TRUE(text.OK) << text.Message;
  // The peer's custom server answers "работает". It reports no price, so the configured 2.5 is
  // charged.
  EXPECT_EQ(text.Message, "Ответ: работает");
  EXPECT_DOUBLE_EQ(text.Cost, 2.5);
  EXPECT_TRUE(svc_->TestProvider("").OK);  // any kind but "image" tests texts

  // Pictures: the list proves the line even without a key or a model.
  TestResult pic = svc_->TestProvider("image");
  EXPECT_FALSE(pic.OK);
  // The model list is fetched first, proving the connection. Only then is the missing key
  // reported, with OK still false.
  EXPECT_EQ(pic.Message, "связь есть, но нет ключа для OpenRouter — добавьте его на вкладке «Нейросети»");
  ASSERT_TRUE(svc_->SetKey("openrouter", "k"));
  pic = svc_->TestProvider("image");
  // With a key present, the next missing piece reported is the image model.
  EXPECT_EQ(pic.Message, "связь есть, но не выбрана модель для картинок — выберите её на вкладке «Нейросети»");
  c = svc_->config();
  c->Image.Model = "google/gemini-2.5-flash-image";
  ASSERT_TRUE(svc_->SaveConfig(*c));
  pic = svc_->TestProvider("image");
  EXPECT_TRUE(pic.OK);
  // The count of drawing models comes from the peer's list, here 1.
  EXPECT_EQ(pic.Message, "Связь есть, рисующих моделей: 1. Пробную картинку можно заказать кнопкой «Нарисовать» — она платная.");

  // With the key removed, the OpenRouter model list still loads, while OpenAI's requires a key.
  ASSERT_TRUE(svc_->SetKey("openrouter", ""));
  auto models = svc_->ListModels("openrouter", "text");
  ASSERT_TRUE(models) << models.error().Message();
  EXPECT_EQ(models->size(), 2u);
  EXPECT_EQ(svc_->ListModels("openai", "text").error().Message(),
            "нет ключа для OpenAI — добавьте его на вкладке «Нейросети»");
  EXPECT_EQ(svc_->ListModels("mystery", "text").error().Message(), "неизвестная нейросеть \"mystery\"");
  c = svc_->config();
  c->Custom.BaseURL = "";
  ASSERT_TRUE(svc_->SaveConfig(*c));
  // A custom provider with a blank base URL asks for the server address before anything is
  // fetched.
  EXPECT_EQ(svc_->ListModels("custom", "text").error().Message(), "укажите адрес своего сервера");
}

TEST_F(DadeService, Routing) {
  FileConfig c = DefaultConfig();
  // No key and no model: the key is named first.
  EXPECT_EQ(svc_->textProvider(c).error().Message(), "нет ключа для OpenRouter — добавьте его на вкладке «Нейросети»");
  c.Keys.OpenRouter = "k";
  EXPECT_EQ(svc_->textProvider(c).error().Message(), "не выбрана модель для текста — выберите её на вкладке «Нейросети»");
  c.Image.Provider = "sd";
  // An "sd" image provider is accepted with neither key nor model.
  EXPECT_TRUE(svc_->imageProvider(c));  // no key, no model
  c.Text.Provider = "custom";
  c.Text.Model = "m";
  c.Custom.BaseURL = "";
  // For a custom text provider, the address check comes after the model is set.
  EXPECT_EQ(svc_->textProvider(c).error().Message(), "укажите адрес своего сервера");
}

// parseFact reads a leading verdict word in Russian or English, in any case and even inside ** or
// « ». It maps the word to true/false/disputed, strips the following punctuation and joins the
// remaining lines with a space. An answer with no verdict word is "disputed" and keeps the whole
// answer as its explanation.
TEST(DadeText, FactsReferencesAndPrompts) {
  struct Case {
    std::string answer, verdict, explanation;
  };
  const Case cases[] = {
      {"ВЕРНО\nЛуна меньше Марса.", "true", "Луна меньше Марса."},
      {"Неверно — Марс больше.", "false", "Марс больше."},
      {"Не знаю", "disputed", "Не знаю"},
      {"СПОРНО", "disputed", ""},
      {"**Правда!** Да.\nИ ещё.", "true", "Да. И ещё."},
      {"«FALSE»: nope", "false", "nope"},
  };
  for (const auto& c : cases) {
    FactVerdict v = parseFact(c.answer);
    EXPECT_EQ(v.Verdict, c.verdict) << c.answer;
    EXPECT_EQ(v.Explanation, c.explanation) << c.answer;
  }

  // Each reference holds an ID, a display name, aliases, a note and picture files. "b" has no
  // pictures, and "c" has no display name.
  std::vector<Reference> refs = {{"a", "Вася", {"васек"}, "в очках", {"ref-1.png"}},
                                 {"b", "Без фото", {"безфото"}, "", {}},
                                 {"c", "", {"кот"}, "", {"ref-2.png", "ref-3.png"}}};
  auto names = [](const std::vector<Reference>& list) {
    std::string out;
    for (const auto& r : list) out += r.ID;
    return out;
  };
  // Words that start with a name or alias match, case ignored: "Васяна" matches "Вася" and
  // "котёнка" matches "кот".
  EXPECT_EQ(names(matchReferences("Нарисуй Васяна и котёнка", refs)), "ac");
  // A reference without pictures never matches, even on its exact alias.
  EXPECT_EQ(names(matchReferences("безфото", refs)), "");
  EXPECT_EQ(names(matchReferences("ВАСЕК_123", refs)), "a");

  // The style is trimmed and added after a blank line; with no references the prompt is unchanged.
  EXPECT_EQ(drawPrompt("кот на луне", " аниме ", {}), "кот на луне\n\nСтиль и правила: аниме");
  // Each reference is listed with its picture count and note. A reference with no display name
  // falls back to its alias, "кот".
  EXPECT_EQ(drawPrompt("сцена", "", {refs[0], refs[2]}),
            "На приложенных картинках: Вася (картинок: 1) — в очках; кот (картинок: 2). Нарисуй их узнаваемыми, "
            "сохрани внешность с этих картинок, но сцену, позу и фон бери из запроса.\n\nЗапрос: сцена");
}

}  // namespace
}  // namespace qelm::dade
