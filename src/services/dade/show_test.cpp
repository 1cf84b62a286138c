// What showing a request does per feature (card, chat, speech, redemption),
// and the approval queue: approve, reject, show again, skip and the list,
// including two decisions on one row at one moment.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base64.h"
#include "platform/platform.h"
#include "services/dade/service_test_support.h"
#include "testing/support.h"

namespace qelm::dade {
namespace {

using namespace std::chrono_literals;
using storage::DadeRequestRow;
using test::Answer;

// Fixture over the shared bench that adds pending rows and the paths of their picture files; db_,
// dir_, svc_, hub_ and bus_ come from the bench.
class DadeShow : public test::DadeBench {
 protected:
  // A pending row as the pipeline leaves it, with its picture file when it
  // names one.
  DadeRequestRow Pending(DadeRequestRow row) {
    // Whatever status the caller passed is replaced, so every row made here can still be approved
    // or rejected.
    row.Status = "pending";
    // A blank user gets a default, so chat text built from the row always has a name to address.
    if (row.User.empty()) row.User = "viewer";
    // The returned row, not the argument, carries the ID the database assigned, and callers decide
    // on that ID.
    auto stored = db_->InsertDadeRequest(row);
    EXPECT_TRUE(stored);
    // Only rows that name a picture get a file, written into the folder a rejection deletes from.
    if (!row.Image.empty()) {
      EXPECT_TRUE(platform::MkdirAll(dir_ / "overlays/dade"));
      EXPECT_TRUE(platform::WriteFile(dir_ / ("overlays/dade/" + row.Image), kPNG, 0644));
    }
    // On a failed insert the EXPECT above reports it and an empty row comes back, so the test goes
    // on instead of crashing.
    return stored ? *stored : DadeRequestRow{};
  }
  // Same folder and naming as Pending, so tests can check whether a decision kept or removed the
  // file.
  std::string ImagePath(const std::string& name) { return dir_ / ("overlays/dade/" + name); }

  static inline const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-a-picture";
};

// cardOf turns a row into the overlay card, and the kind follows the feature: draw gives image
// with an imageUrl under /overlay/dade/img/, fact gives fact with a verdict label, comment gives
// comment with no label, and ask and helper both give answer. Row 3 has no Verdict, so its card
// has no verdict key and takes the Спорно label.
TEST(DadeCard, EachFeatureItsKind) {
  FileConfig c = DefaultConfig();
  // Every card copies this duration, which is why each expected card ends in durationSec 9.
  c.Look.DurationSec = 9;
  struct Case {
    DadeRequestRow row;
    ordered_json want;
  };
  const Case cases[] = {
      {{.ID = 1, .Feature = "draw", .User = "u", .Prompt = "кот", .Image = "1-5.png"},
       {{"id", 1}, {"kind", "image"}, {"user", "u"}, {"prompt", "кот"}, {"text", ""},
        {"imageUrl", "/overlay/dade/img/1-5.png"}, {"durationSec", 9}}},
      {{.ID = 2, .Feature = "fact", .User = "u", .Prompt = "p", .Result = "r", .Verdict = "false"},
       {{"id", 2}, {"kind", "fact"}, {"user", "u"}, {"prompt", "p"}, {"text", "r"}, {"verdict", "false"},
        {"verdictLabel", "Неверно"}, {"label", "мнение нейросети"}, {"durationSec", 9}}},
      {{.ID = 3, .Feature = "fact", .Result = "r"},
       {{"id", 3}, {"kind", "fact"}, {"user", ""}, {"prompt", ""}, {"text", "r"}, {"verdictLabel", "Спорно"},
        {"label", "мнение нейросети"}, {"durationSec", 9}}},
      {{.ID = 4, .Feature = "comment", .User = "d", .Result = "ура"},
       {{"id", 4}, {"kind", "comment"}, {"user", "d"}, {"prompt", ""}, {"text", "ура"}, {"durationSec", 9}}},
      {{.ID = 5, .Feature = "ask", .Result = "да"},
       {{"id", 5}, {"kind", "answer"}, {"user", ""}, {"prompt", ""}, {"text", "да"}, {"label", "мнение нейросети"},
        {"durationSec", 9}}},
      {{.ID = 6, .Feature = "helper"},
       {{"id", 6}, {"kind", "answer"}, {"user", ""}, {"prompt", ""}, {"text", ""}, {"label", "мнение нейросети"},
        {"durationSec", 9}}},
  };
  // Dumping ordered_json compares key order as well as values; the streamed ID names the failing
  // case.
  for (const auto& c2 : cases) EXPECT_EQ(ordered_json(cardOf(c, c2.row)).dump(), c2.want.dump()) << c2.row.ID;
  // With case 2 ("false") and case 3 (empty) this covers each verdict the cards use; "disputed"
  // and an empty verdict give the same label.
  EXPECT_EQ(verdictLabel("true"), "Верно");
  EXPECT_EQ(verdictLabel("disputed"), "Спорно");
}

TEST_F(DadeShow, ApprovalShowsByFeature) {
  // Records each call the service makes to the speaker as a user and text pair.
  std::vector<std::pair<std::string, std::string>> spoken;
  svc_->SetSpeaker([&](const std::string& user, const std::string& text) {
    spoken.emplace_back(user, text);
    // A failing speaker must not fail the approval: the ASSERT on Approve below still expects
    // success.
    return Fail("нечего озвучивать");  // ignored
  });
  // Ask goes to screen and voice, draw has chat and voice turned on and its case still expects
  // neither, and comment goes only to chat.
  Configure([](FileConfig& c) {
    c.Features.Ask.ToScreen = true;
    c.Features.Ask.Voice = true;
    c.Features.Draw.ToChat = true;  // a picture goes to chat all the same never
    c.Features.Draw.Voice = true;
    c.Features.Comment.ToScreen = false;
    c.Features.Comment.ToChat = true;
  });
  struct Case {
    DadeRequestRow row;
    bool card;
    std::string chat;  // empty: nothing sent
    bool voice;
  };
  // Each case says whether approval puts up a card, which chat text it sends and whether it
  // speaks; fact and ask texts carry the "мнение нейросети" label, the comment text goes out bare.
  const Case cases[] = {
      {{.Feature = "fact", .User = "viewer", .Prompt = "Марс меньше", .Result = "Марс больше.", .Verdict = "false"},
       true, "@viewer Неверно (мнение нейросети): Марс больше.", false},
      {{.Feature = "ask", .User = "Аня", .Prompt = "как дела", .Result = "Хорошо."},
       true, "@Аня Хорошо. (мнение нейросети)", true},
      {{.Feature = "draw", .User = "Петя", .Prompt = "кот", .Image = "7-1.png"}, true, "", false},
      {{.Feature = "comment", .User = "Даритель", .Prompt = "Донат от Даритель на 5 RUB.", .Result = "Щедро!"},
       false, "Щедро!", false},
  };
  for (const auto& c : cases) {
    // Hub, bus and speaker log collect across cases, so each case starts them empty to count only
    // its own output.
    hub_->Clear();
    bus_->sent.clear();
    spoken.clear();
    DadeRequestRow row = Pending(c.row);
    // Approval itself must succeed for every feature, whatever its outputs do.
    ASSERT_TRUE(svc_->Approve(row.ID)) << c.row.Feature;
    EXPECT_EQ(Row(row.ID).Status, "shown");
    auto shows = hub_->Of("dade:show");
    // The comment case, turned off screen, must produce no dade:show event at all.
    ASSERT_EQ(shows.size(), c.card ? 1u : 0u) << c.row.Feature;
    if (c.card) EXPECT_EQ(shows[0]["id"], row.ID);
    ASSERT_EQ(bus_->sent.size(), c.chat.empty() ? 0u : 1u) << c.row.Feature;
    if (!c.chat.empty()) {
      EXPECT_EQ(bus_->sent[0].Text, c.chat);
      EXPECT_EQ(bus_->sent[0].ReplyToID, "");  // no waiting entry: nobody's message to answer
    }
    EXPECT_EQ(spoken.size(), c.voice ? 1u : 0u) << c.row.Feature;
    // Speech gets the row's user and its result, not the prompt.
    if (c.voice) EXPECT_EQ(spoken[0], std::make_pair(c.row.User, c.row.Result));
    // The comment event comes before the card and the chat message, always.
    if (c.row.Feature == "comment") {
      auto comments = hub_->Of("dade:comment");
      ASSERT_EQ(comments.size(), 1u);
      // The row sets no amount or currency, so the event carries 0.0 and an empty string for them.
      EXPECT_EQ(comments[0], json({{"id", row.ID}, {"user", "Даритель"}, {"amount", 0.0}, {"currency", ""},
                                   {"text", "Щедро!"}}));
    } else {
      EXPECT_TRUE(hub_->Of("dade:comment").empty());
    }
    // Each approval rebroadcasts the queue; with the only pending row decided, the count is 0.
    EXPECT_EQ(hub_->Of("dade-panel:queue").back()["pending"], 0);
  }
  // None of these rows came from a redemption, so no approval fulfils anything.
  EXPECT_TRUE(bus_->fulfilled.empty());
}

// With screen and chat off, approval still marks the ask shown and settles its redemption; it only
// produces no card and no chat message.
TEST_F(DadeShow, AnAskWithEveryOutputOffIsStillShownAndFulfilled) {
  Configure([](FileConfig& c) {
    c.Features.Ask.Enabled = true;
    c.Features.Ask.RewardEnabled = true;
    c.Features.Ask.RewardID = "rw-ask";
    c.Features.Ask.ToScreen = false;
    c.Features.Ask.ToChat = false;
  });
  // The fake HTTP endpoint answers the chat-completions call with "Да.", giving the pipeline a
  // result to queue.
  Script({{{"path", "/openrouter/api/v1/chat/completions"}, {"body", Answer("Да.")}}});
  ASSERT_TRUE(svc_->Start());
  // The RewardID matches the configured one, so this redemption starts an ask with UserInput as
  // its prompt.
  bus_->DeliverRedemption({.ID = "red-1", .UserLogin = "ann", .UserName = "Ann", .UserInput = "вопрос",
                           .RewardID = "rw-ask", .RewardTitle = "Спросить"});
  // The pipeline runs apart from this thread; Wait lets it queue the row before Queue is read.
  svc_->Wait();
  auto queue = svc_->Queue();
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_TRUE(bus_->fulfilled.empty()) << "nothing settled before the streamer decides";
  ASSERT_TRUE(svc_->Approve(queue->at(0).Request.ID));
  // Each entry is the reward ID and the redemption ID, fulfilled once, on approval.
  EXPECT_EQ(bus_->fulfilled, (std::vector<std::pair<std::string, std::string>>{{"rw-ask", "red-1"}}));
  EXPECT_TRUE(hub_->Of("dade:show").empty());
  EXPECT_TRUE(bus_->sent.empty());
  EXPECT_EQ(Row(queue->at(0).Request.ID).Status, "shown");
  EXPECT_TRUE(svc_->Stop());
}

// The configuration names the reward by title and each redemption has its own reward ID, yet both
// are queued: "  нарисовать " is taken for "Нарисовать" despite the spaces and the case.
TEST_F(DadeShow, ARedemptionIsFulfilledOnceOnApprovalAndLeftOpenOnReject) {
  Configure([](FileConfig& c) {
    c.Features.Draw.Enabled = true;
    c.Features.Draw.RewardEnabled = true;
    c.Features.Draw.RewardTitle = "Нарисовать";
    // Zero cooldown lets the same user's second redemption in right after the first.
    c.Features.Draw.CooldownSec = 0;
  });
  ASSERT_TRUE(svc_->Start());
  for (std::string id : {"red-a", "red-b"})
    bus_->DeliverRedemption({.ID = id, .UserLogin = "ann", .UserName = " ", .UserInput = "кот " + id,
                             .RewardID = "rw-" + id, .RewardTitle = "  нарисовать "});
  svc_->Wait();
  auto queue = svc_->Queue();
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 2u);
  // Copies, since the decisions below change what the queue would return.
  const DadeRequestRow a = queue->at(0).Request, b = queue->at(1).Request;
  EXPECT_EQ(a.Source, "reward");
  EXPECT_EQ(a.User, "ann");  // a blank display name: the login
  EXPECT_EQ(a.Prompt, "кот red-a");
  // The stored picture name must pass validImageName, since the file paths checked below are built
  // from it.
  ASSERT_TRUE(validImageName(a.Image));
  // The queue embeds the picture as a PNG data URL for the panel; on failure the message prints
  // its start.
  EXPECT_TRUE(queue->at(0).Preview.starts_with("data:image/png;base64,")) << queue->at(0).Preview.substr(0, 40);

  ASSERT_TRUE(svc_->Approve(a.ID));
  // A second decision on a decided row is refused, even when it repeats the first.
  EXPECT_EQ(svc_->Approve(a.ID).error().Message(), "запрос уже разобран");
  ASSERT_TRUE(svc_->Reject(b.ID));
  // Only the approved redemption is fulfilled; the rejected one stays open and has no entry.
  EXPECT_EQ(bus_->fulfilled, (std::vector<std::pair<std::string, std::string>>{{"rw-red-a", "red-a"}}));
  // Approval keeps the picture file and rejection deletes it.
  EXPECT_TRUE(platform::Exists(ImagePath(a.Image)).value());
  EXPECT_FALSE(platform::Exists(ImagePath(b.Image)).value());
  EXPECT_EQ(Row(b.ID).Status, "rejected");
  EXPECT_TRUE(bus_->sent.empty()) << "a picture never goes to chat; a rejection says nothing";
  EXPECT_TRUE(svc_->Stop());
}

TEST_F(DadeShow, DecisionsRefusedWithTheirReasons) {
  Configure([](FileConfig&) {});
  DadeRequestRow pic = Pending({.Feature = "draw", .Prompt = "кот", .Image = "42-1000.png"});
  // A row naming a file outside the pictures' names deletes nothing.
  ASSERT_TRUE(platform::WriteFile(dir_ / "dade.keep", "x"));
  DadeRequestRow odd = Pending({.Feature = "draw", .Prompt = "x", .Image = "../dade.keep"});

  // A missing ID is refused with the ID in the message, for approval and rejection alike.
  EXPECT_EQ(svc_->Approve(999).error().Message(), "запрос 999 не найден");
  EXPECT_EQ(svc_->Reject(999).error().Message(), "запрос 999 не найден");
  ASSERT_TRUE(svc_->Reject(pic.ID));
  EXPECT_FALSE(platform::Exists(ImagePath(pic.Image)).value());
  // The rejection rebroadcast the queue; odd is still pending, so the count is 1.
  EXPECT_EQ(hub_->Of("dade-panel:queue").back()["pending"], 1);
  EXPECT_EQ(svc_->Reject(pic.ID).error().Message(), "запрос уже разобран");
  EXPECT_EQ(svc_->Approve(pic.ID).error().Message(), "запрос уже разобран");
  // Rejecting odd succeeds, yet the file its name points to stays, as the next check shows.
  ASSERT_TRUE(svc_->Reject(odd.ID));
  EXPECT_TRUE(platform::Exists(dir_ / "dade.keep").value());
  // Previews: only a picture's name inside the folder, only a file that is there.
  EXPECT_EQ(svc_->dataURL("../dade.keep"), "");
  // A valid name whose file does not exist also gives an empty preview.
  EXPECT_EQ(svc_->dataURL("1-1.png"), "");

  // Only what was shown is shown again, and only on screen.
  const std::string onlyShown = "показать можно только одобренное";
  DadeRequestRow ask = Pending({.Feature = "ask", .Prompt = "q", .Result = "a"});
  // A pending row, a rejected one and a missing ID all get the same refusal.
  EXPECT_EQ(svc_->ShowAgain(ask.ID).error().Message(), onlyShown);
  EXPECT_EQ(svc_->ShowAgain(pic.ID).error().Message(), onlyShown);
  EXPECT_EQ(svc_->ShowAgain(999).error().Message(), onlyShown);
  // Inserted straight into the database as shown, with source schedule.
  auto sched = db_->InsertDadeRequest({.Feature = "draw", .Source = "schedule", .Status = "shown"});
  // Even when shown, a scheduled row cannot be shown again.
  EXPECT_EQ(svc_->ShowAgain(sched->ID).error().Message(), onlyShown);
  auto c = svc_->config();
  // With the ask screen output off, approval puts up no card, while ShowAgain below still does.
  c->Features.Ask.ToScreen = false;
  ASSERT_TRUE(svc_->SaveConfig(*c));
  ASSERT_TRUE(svc_->Approve(ask.ID));
  EXPECT_TRUE(hub_->Of("dade:show").empty());
  bus_->sent.clear();
  // Each of the two calls emits its own card; neither sends chat nor changes the status.
  ASSERT_TRUE(svc_->ShowAgain(ask.ID));
  ASSERT_TRUE(svc_->ShowAgain(ask.ID));
  EXPECT_EQ(hub_->Of("dade:show").size(), 2u);
  EXPECT_TRUE(bus_->sent.empty());
  EXPECT_EQ(Row(ask.ID).Status, "shown");

  // Skip sends one dade:skip event whose only field is skip set to true.
  svc_->Skip();
  EXPECT_EQ(hub_->Of("dade:skip"), std::vector<json>{json({{"skip", true}})});

  // Built with nullptr in the third place, the service has no database: decisions fail with "база
  // недоступна", while Queue succeeds with an empty list.
  auto bare = Service::New(hub_, bus_, nullptr, dir_ / "dade.json", dir_ / "overlays/dade");
  EXPECT_EQ(bare->Approve(1).error().Message(), "база недоступна");
  EXPECT_EQ(bare->ShowAgain(1).error().Message(), "база недоступна");
  EXPECT_TRUE(bare->Queue()->empty());
}

TEST_F(DadeShow, TheQueueListsThe200NewestOldestFirst) {
  // 205 pending rows alternate ask (even i) and fact (odd i); all carry Verdict true, but only
  // facts get a label from it.
  for (int i = 0; i < 205; ++i)
    ASSERT_TRUE(db_->InsertDadeRequest({.Feature = i % 2 ? "fact" : "ask", .Prompt = std::to_string(i),
                                        .Verdict = "true", .Status = "pending"}));
  // A shown row, which the queue leaves out.
  ASSERT_TRUE(db_->InsertDadeRequest({.Feature = "ask", .Prompt = "done", .Status = "shown"}));
  auto q = svc_->Queue();
  ASSERT_TRUE(q);
  // The list holds the 200 newest pending rows, oldest first: prompts 5 through 204, so prompts 0
  // to 4 drop off.
  ASSERT_EQ(q->size(), 200u);
  EXPECT_EQ(q->front().Request.Prompt, "5");
  EXPECT_EQ(q->back().Request.Prompt, "204");
  EXPECT_EQ(q->front().VerdictLabel, "Верно");  // 5 is a fact
  // at(1) is prompt 6, an ask, so it has no verdict label although its Verdict is set.
  EXPECT_EQ(q->at(1).VerdictLabel, "");
  // None of these rows names a picture, so none has a preview.
  EXPECT_EQ(q->front().Preview, "");
  // Serialised, each item nests the row under "request"; prompt 5 was the sixth insert, hence ID
  // 6.
  EXPECT_EQ(ordered_json(q->front()).dump().substr(0, 20), R"({"request":{"id":6,")");
}

// Two decisions on one pending row at one moment: the second waits for
// nothing and is refused, whichever of them came first.
TEST_F(DadeShow, OneDecisionPerRowAtOnce) {
  Configure([](FileConfig&) {});
  // Forty rows repeat the race, giving a rare overlap of the two calls more chances to show.
  constexpr int kRows = 40;
  std::vector<DadeRequestRow> rows;
  for (int i = 0; i < kRows; ++i)
    rows.push_back(Pending({.Feature = "draw", .Prompt = "кот", .Image = std::to_string(100 + i) + "-1.png"}));
  std::atomic<int> approved{0}, rejected{0}, doubled{0};
  for (const auto& row : rows) {
    // Both threads spin on this flag, so their calls start as close together as the scheduler
    // allows.
    std::atomic<bool> go{false};
    std::atomic<int> wins{0};
    // Written by whichever call is refused; the mutex covers the case where both are.
    std::string loser;
    std::mutex loserMu;
    auto decide = [&](bool approve) {
      while (!go) std::this_thread::yield();
      auto st = approve ? svc_->Approve(row.ID) : svc_->Reject(row.ID);
      if (st) {
        ++wins;
        ++(approve ? approved : rejected);
      } else {
        std::lock_guard lock(loserMu);
        loser = st.error().Message();
      }
    };
    {
      // Each jthread joins at the end of this block, so both decisions are done before the checks
      // below.
      std::jthread a(decide, true), b(decide, false);
      // Set only after both threads exist, so neither starts while the other is still being
      // created.
      go = true;
    }
    // Zero wins and two wins both break the rule of one decision per row.
    if (wins != 1) ++doubled;
    // The refused call gets the already-decided message instead of waiting.
    EXPECT_EQ(loser, "запрос уже разобран") << row.ID;
    DadeRequestRow after = Row(row.ID);
    // A shown picture keeps its file; a rejected one loses it.
    EXPECT_EQ(platform::Exists(ImagePath(row.Image)).value(), after.Status == "shown") << after.Status;
  }
  EXPECT_EQ(doubled.load(), 0);
  EXPECT_EQ(approved + rejected, kRows);
  // Only approvals put up a card, so the show events equal the approved count.
  EXPECT_EQ(static_cast<int>(hub_->Of("dade:show").size()), approved.load());
}

// exportName builds "date hour-minute user — prompt.ext" in local time and drops parts that clean
// to nothing. In case two the blank user and "..<>.." leave only the time and ".jpg"; in case
// three no image means no extension, and the tab in " a\tb " becomes one space.
TEST(DadeLibrary, ExportNames) {
  struct Case {
    std::string zone, at, user, prompt, image, want;
  };
  const Case cases[] = {
      {"Europe/Moscow", "2025-03-07T21:05:00+03:00", "ViewerOne", "кот: в шляпе?", "1-2.png",
       "2025-03-07 21-05 ViewerOne — кот в шляпе.png"},
      // A zone half an hour off: the minutes are the local ones.
      {"Asia/Kolkata", "2025-03-07T21:35:00+05:30", "", "..<>..", "1-2.jpg", "2025-03-07 21-35.jpg"},
      {"UTC", "2025-01-01T00:00:00Z", " a\tb ", "", "", "2025-01-01 00-00 a b"},
  };
  for (const auto& c : cases) {
    // Sets TZ for this iteration only; the printed time is local to it, so Kolkata's half-hour
    // offset still prints 21-35.
    qelm::testing::ScopedEnv tz("TZ", c.zone);
    DadeRequestRow row{.User = c.user, .Prompt = c.prompt, .Image = c.image,
                       .CreatedAt = ParseRFC3339(c.at).value()};
    EXPECT_EQ(exportName(row), c.want) << c.zone;
  }
  // Characters such as < > | * become spaces, runs of spaces collapse, and dots and spaces are
  // trimmed from both ends.
  EXPECT_EQ(cleanName("  ..a<b>c|d*e..  ", 80), "a b c d e");
  // The limit counts letters, not bytes: five Cyrillic letters take ten bytes, and three letters
  // are kept.
  EXPECT_EQ(cleanName("абвгд", 3), "абв");
  // The control bytes 0x01 and 0x7f side by side turn into one space.
  EXPECT_EQ(cleanName(std::string("x\x01\x7fy", 4), 10), "x y");
}

TEST_F(DadeShow, TheLibraryAndTheGallery) {
  Time start = ParseRFC3339("2026-05-01T20:00:00Z").value();
  // The gallery window is measured from this stream start.
  svc_->SetStreamStart([start] { return start; });
  // Inserts a draw row the given number of hours before the stream start and returns its ID, or 0
  // on failure.
  auto at = [&](std::chrono::hours before, std::string status, std::string source = "chat") {
    auto r = db_->InsertDadeRequest({.Feature = "draw", .Source = source, .User = "u", .Prompt = "p",
                                     .Image = "9-1.png", .Status = status, .CreatedAt = start - before});
    return r ? r->ID : 0;
  };
  // in lies 11 hours before the start, out 13 hours before, and sched 1 hour before with status
  // done.
  int64_t in = at(11h, "shown"), out = at(13h, "shown"), sched = at(1h, "done", "schedule");
  (void)at(2h, "pending");
  (void)out;
  auto g = svc_->Gallery();
  ASSERT_TRUE(g);
  // Only sched and in appear, newest first; the pending row and the row 13 hours back do not.
  ASSERT_EQ(g->size(), 2u);
  EXPECT_EQ(g->at(0).ID, sched);
  // A scheduled picture is listed but cannot be shown again, matching ShowAgain's refusal for that
  // source.
  EXPECT_FALSE(g->at(0).CanShow);
  EXPECT_EQ(g->at(1).ID, in);
  EXPECT_TRUE(g->at(1).CanShow);
  // "at" is the row time, 11 hours before 20:00 UTC, which is 09:00 UTC.
  EXPECT_EQ(ordered_json(g->at(1)).dump(),
            ordered_json({{"id", in}, {"user", "u"}, {"prompt", "p"}, {"url", "/overlay/dade/img/9-1.png"},
                          {"at", "2026-05-01T09:00:00Z"}, {"canShow", true}})
                .dump());

  // ImagePath only builds the path from the row; ImageFile also needs the file, and row in has
  // none on disk.
  EXPECT_EQ(svc_->ImagePath(in).value(), ImagePath("9-1.png"));
  EXPECT_EQ(svc_->ImageFile(in).error().Message(), "файл картинки не найден: 9-1.png");
  DadeRequestRow pic = Pending({.Feature = "draw", .User = "Ann", .Prompt = "кот", .Image = "10-5.png"});
  auto file = svc_->ImageFile(pic.ID);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->first, ImagePath("10-5.png"));
  // The second member is the export name, ending in the user and the prompt.
  EXPECT_TRUE(file->second.ends_with(" Ann — кот.png")) << file->second;
  // A name leading out of the folder counts as no picture at all.
  auto bad = db_->InsertDadeRequest({.Feature = "draw", .Image = "../dade.json", .Status = "shown"});
  auto none = db_->InsertDadeRequest({.Feature = "ask", .Status = "shown"});
  // ImagePath and ImageFile word this refusal differently.
  EXPECT_EQ(svc_->ImagePath(bad->ID).error().Message(), "у запроса нет картинки");
  EXPECT_EQ(svc_->ImageFile(bad->ID).error().Message(), "у этого запроса нет картинки");
  EXPECT_EQ(svc_->ImageFile(none->ID).error().Message(), "у этого запроса нет картинки");
  EXPECT_FALSE(svc_->ImagePath(999));
  auto bare = Service::New(hub_, bus_, nullptr, dir_ / "dade.json", dir_ / "overlays/dade");
  EXPECT_EQ(bare->ImagePath(1).error().Message(), "база недоступна");
  // With no database the gallery is an empty success.
  EXPECT_TRUE(bare->Gallery()->empty());
}

}  // namespace
}  // namespace qelm::dade

namespace qelm::dade {
namespace {

using namespace std::chrono_literals;
using storage::DadeRequestRow;
using storage::StreamRow;

// Parses a fixed time string; value() throws on a bad string and so ends the test.
Time At(const char* s) { return ParseRFC3339(s).value(); }

// Streams latest start first, as the database lists them: one live and never
// seen, one without an end last seen more than a day ago, and two whose
// windows overlap.
TEST(DadeArchive, GroupsByTheStreamWhoseWindowHoldsEachPicture) {
  // Day keys and day starts are computed in local time, so UTC keeps them equal to the UTC dates.
  qelm::testing::ScopedEnv tz("TZ", "UTC");
  Time now = At("2026-05-04T12:00:00Z");
  std::vector<StreamRow> streams = {
      {.ID = 3, .StartedAt = At("2026-05-03T10:00:00Z"), .Title = "live"},
      {.ID = 2, .StartedAt = At("2026-05-02T08:00:00Z"), .LastSeenAt = At("2026-05-03T09:00:00Z"), .Title = "lost"},
      {.ID = 4, .StartedAt = At("2026-05-01T20:00:00Z"), .EndedAt = At("2026-05-01T22:00:00Z"), .Title = "inner"},
      {.ID = 1, .StartedAt = At("2026-05-01T18:00:00Z"), .EndedAt = At("2026-05-01T23:00:00Z"), .Title = "outer"},
  };
  // No end and no sighting: the end is now and the stream counts as live.
  EXPECT_EQ(streamEnd(streams[0], now), std::make_pair(now, true));
  EXPECT_EQ(streamEnd(streams[1], now), std::make_pair(At("2026-05-03T09:00:00Z"), false)) << "seen 27 h ago";
  EXPECT_EQ(streamEnd(streams[2], now), std::make_pair(At("2026-05-01T22:00:00Z"), false));
  StreamRow recent{.ID = 5, .StartedAt = At("2026-05-04T00:00:00Z"), .LastSeenAt = At("2026-05-03T13:00:00Z")};
  // Between these two cases lies the limit: 23 hours since the last sighting is still live, 27 is
  // not.
  EXPECT_EQ(streamEnd(recent, now), std::make_pair(now, true)) << "seen 23 h ago still runs";

  // Each picture with the group it must land in: "s" plus a stream ID, or "d" plus a date when no
  // window holds it.
  struct Case {
    int64_t id;
    const char* at;
    const char* group;
  };
  const std::vector<Case> cases = {
      {10, "2026-05-04T11:00:00Z", "s3"},
      {9, "2026-05-03T09:30:00Z", "d2026-05-03"},  // after the lost stream's last sighting
      {8, "2026-05-03T09:00:00Z", "s2"},           // the bound itself is inside
      {7, "2026-05-02T12:00:00Z", "s2"},
      {6, "2026-05-01T22:30:00Z", "s1"},
      {5, "2026-05-01T21:00:00Z", "s4"},  // both windows: the later start wins
      {4, "2026-05-01T18:00:00Z", "s1"},
      {3, "2026-04-30T10:00:00Z", "d2026-04-30"},
  };
  std::vector<DadeRequestRow> rows;
  for (const auto& c : cases)
    rows.push_back({.ID = c.id, .Source = "chat", .User = "u", .Image = std::to_string(c.id) + "-1.png",
                    .Status = "shown", .CreatedAt = At(c.at)});
  // Rows go in newest first, as the database returns them.
  auto groups = groupByStream(rows, streams, now);

  std::vector<std::string> order;
  std::map<int64_t, std::string> placed;
  for (const auto& g : groups) {
    order.push_back(g.Key);
    for (const auto& item : g.Images) placed[item.ID] = g.Key;
  }
  // Groups follow the order of their newest picture: s1, whose newest is 22:30, comes before s4,
  // whose only one is 21:00, though s4 started later.
  EXPECT_EQ(order, (std::vector<std::string>{"s3", "d2026-05-03", "s2", "s1", "s4", "d2026-04-30"}));
  for (const auto& c : cases) EXPECT_EQ(placed[c.id], c.group) << c.at;
  // groups[2] is s2, holding pictures 8 and 7.
  EXPECT_EQ(groups[2].Images.size(), 2u);
  EXPECT_EQ(groups[2].Images[0].ID, 8) << "newest first within a group";

  // A day group has no stream: ID 0, an empty title, the day's midnight as start and the zero time
  // as end.
  EXPECT_EQ(ordered_json(groups[1]).dump(),
            ordered_json({{"key", "d2026-05-03"},
                          {"streamId", 0},
                          {"title", ""},
                          {"startedAt", "2026-05-03T00:00:00Z"},
                          {"endedAt", "0001-01-01T00:00:00Z"},
                          {"live", false},
                          {"images", ordered_json::array({ordered_json(groups[1].Images[0])})}})
                .dump());
  // The live stream has no end time, so its group also serialises the zero time.
  EXPECT_TRUE(groups[0].Live);
  EXPECT_EQ(ordered_json(groups[0])["endedAt"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(groups[2].Live);
  // Picture 6 at 22:30 lies only in outer, whose stored end is kept.
  EXPECT_EQ(groups[3].Title, "outer");
  EXPECT_EQ(groups[3].EndedAt, At("2026-05-01T23:00:00Z"));
}

// The day of a picture outside every stream is the local one.
TEST(DadeArchive, DayGroupsFollowTheLocalDate) {
  // Moscow is three hours ahead of UTC: 22:30 UTC is 01:30 of the next local day, so the key takes
  // that day and StartedAt is its local midnight, 21:00 UTC.
  qelm::testing::ScopedEnv tz("TZ", "Europe/Moscow");
  auto groups = groupByStream({{.ID = 1, .Image = "1-1.png", .Status = "done", .CreatedAt = At("2026-05-01T22:30:00Z")}},
                              {}, At("2026-05-04T12:00:00Z"));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].Key, "d2026-05-02");
  EXPECT_EQ(groups[0].StartedAt, At("2026-05-01T21:00:00Z"));
}

// Fixture for the archive and copy tests: Pic writes a picture file, Row inserts a shown draw row
// naming it.
class DadePictures : public test::DadeBench {
 protected:
  std::string Pic(const std::string& name, const std::string& bytes = "picture-bytes") {
    EXPECT_TRUE(platform::MkdirAll(dir_ / "overlays/dade"));
    std::string p = dir_ / ("overlays/dade/" + name);
    EXPECT_TRUE(platform::WriteFile(p, bytes, 0644));
    return p;
  }
  // The default time is the zero Time, for tests where only the name matters.
  int64_t Row(const std::string& image, const std::string& user = "Ann", Time at = Time{}) {
    auto r = db_->InsertDadeRequest({.Feature = "draw", .Source = "chat", .User = user, .Prompt = "кот",
                                     .Image = image, .Status = "shown", .CreatedAt = at});
    EXPECT_TRUE(r);
    return r ? r->ID : 0;
  }
};

TEST_F(DadePictures, ArchiveOverTheStoredStreams) {
  qelm::testing::ScopedEnv tz("TZ", "UTC");
  // Streams come from the database here, not from a list.
  auto stream = db_->StartStream(At("2026-05-01T18:00:00Z"), "twitch", "Вечер");
  ASSERT_TRUE(stream);
  // The stream window runs from 18:00 to 23:00 UTC.
  ASSERT_TRUE(db_->EndStream(stream->ID, At("2026-05-01T23:00:00Z")));
  int64_t in = Row("1-1.png", "Ann", At("2026-05-01T20:00:00Z"));
  int64_t out = Row("2-1.png", "Bob", At("2026-05-02T10:00:00Z"));
  (void)db_->InsertDadeRequest({.Feature = "draw", .Image = "3-1.png", .Status = "pending",
                                .CreatedAt = At("2026-05-01T21:00:00Z")});
  auto a = svc_->Archive();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ(a->size(), 2u);
  // Bob's picture the next morning lies outside the window, so it gets a day group, which is newer
  // and comes first.
  EXPECT_EQ(a->at(0).Key, "d2026-05-02");
  ASSERT_EQ(a->at(0).Images.size(), 1u);
  EXPECT_EQ(a->at(0).Images[0].ID, out);
  EXPECT_EQ(a->at(1).Key, "s" + std::to_string(stream->ID));
  EXPECT_EQ(a->at(1).Title, "Вечер");
  ASSERT_EQ(a->at(1).Images.size(), 1u) << "a waiting picture is not in the archive";
  EXPECT_EQ(a->at(1).Images[0].ID, in);
  auto bare = Service::New(hub_, bus_, nullptr, dir_ / "dade.json", dir_ / "overlays/dade");
  EXPECT_TRUE(bare->Archive()->empty());
}

// All three rows share user, prompt and time, so they share one export name; the first copy takes
// it plain and the rest are numbered from (2).
TEST_F(DadePictures, CopiesUnderFreeNamesAndNeverOverwrites) {
  std::vector<int64_t> ids;
  Time at = At("2026-05-01T20:00:00Z");
  for (int i = 1; i <= 3; ++i) {
    Pic(std::to_string(i) + "-1.png", "bytes-" + std::to_string(i));
    ids.push_back(Row(std::to_string(i) + "-1.png", "Ann", at));
  }
  std::string name = svc_->ImageFile(ids[0])->second;
  ASSERT_TRUE(name.ends_with(".png")) << name;
  // Drops the four characters of ".png" to build the numbered names.
  std::string base = name.substr(0, name.size() - 4);
  std::string target = dir_ / "export/new";
  // Returns how many files were copied together with the status of the run.
  auto [copied, st] = svc_->CopyImages(ids, target);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(copied, 3);
  EXPECT_EQ(platform::ReadFile(platform::Join(target, name)).value_or(""), "bytes-1");
  EXPECT_EQ(platform::ReadFile(platform::Join(target, base + " (2).png")).value_or(""), "bytes-2");
  EXPECT_EQ(platform::ReadFile(platform::Join(target, base + " (3).png")).value_or(""), "bytes-3");
  // Copies are written with mode 0644.
  EXPECT_EQ(platform::FileMode(platform::Join(target, name)).value_or(0), 0644u);

  // Again into the same folder: the earlier copies stay as they were.
  auto again = svc_->CopyImages({ids[2]}, target);
  // The plain name, (2) and (3) are taken, so the new copy goes to (4) and the earlier files keep
  // their bytes.
  EXPECT_EQ(again.first, 1);
  EXPECT_EQ(platform::ReadFile(platform::Join(target, name)).value_or(""), "bytes-1");
  EXPECT_EQ(platform::ReadFile(platform::Join(target, base + " (4).png")).value_or(""), "bytes-3");
}

TEST_F(DadePictures, ACopyErrorStopsTheRunAndLeavesNoPartialFile) {
  Time at = At("2026-05-01T20:00:00Z");
  Pic("1-1.png");
  int64_t good = Row("1-1.png", "Ann", at);
  // A folder where the picture should be: it opens, but reading it fails.
  ASSERT_TRUE(platform::MkdirAll(dir_ / "overlays/dade/2-1.png"));
  int64_t broken = Row("2-1.png", "Bob", at);
  Pic("3-1.png");
  int64_t after = Row("3-1.png", "Cat", at);
  std::string target = dir_ / "export";
  // Order matters: good is copied, broken stops the run, and after is never tried.
  auto [copied, st] = svc_->CopyImages({good, broken, after}, target);
  EXPECT_FALSE(st);
  EXPECT_EQ(copied, 1);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(target)) left.push_back(e.path().filename().string());
  // Only good's copy remains; nothing is left behind for the failed one.
  ASSERT_EQ(left.size(), 1u) << "the half-written copy was kept";
  EXPECT_TRUE(left[0].find("Ann") != std::string::npos) << left[0];

  // A missing row stops the run at once with nothing copied.
  auto missing = svc_->CopyImages({999}, target);
  EXPECT_EQ(missing.first, 0);
  EXPECT_EQ(missing.second.error().Message(), "у этого запроса нет картинки");
}

TEST(DadeFreeName, NumbersTakenNamesAndGivesUpWhenProbesKeepFailing) {
  qelm::testing::TempDir dir;
  // A free name comes back unchanged, joined to the folder.
  EXPECT_EQ(freeName(dir.Path(), "a.png").value(), dir / "a.png");
  ASSERT_TRUE(platform::WriteFile(dir / "a.png", "x"));
  ASSERT_TRUE(platform::WriteFile(dir / "a (2).png", "x"));
  // With a.png and a (2).png taken, the first free probe is a (3).png, numbered before the
  // extension.
  EXPECT_EQ(freeName(dir.Path(), "a.png").value(), dir / "a (3).png");
  EXPECT_EQ(freeName(dir.Path(), "noext").value(), dir / "noext");
  // Every probe fails (the name is too long for the file system): it ends.
  auto r = freeName(dir.Path(), std::string(300, 'n') + ".png");
  EXPECT_FALSE(r);

  ASSERT_TRUE(platform::WriteFile(dir / "src", "new"));
  // copyFile refuses an existing destination, so a.png keeps "x".
  EXPECT_FALSE(copyFile(dir / "src", dir / "a.png")) << "an existing file is never replaced";
  EXPECT_EQ(platform::ReadFile(dir / "a.png").value_or(""), "x");
}

}  // namespace
}  // namespace qelm::dade

namespace qelm::dade {
namespace {

// Reference photos live in dade-refs and come back as data URLs whose MIME type follows the
// extension.
TEST_F(DadePictures, ReferencePhotoAsDataURL) {
  std::string refs = dir_ / "dade-refs";
  ASSERT_TRUE(platform::MkdirAll(refs));
  ASSERT_TRUE(platform::WriteFile(refs + "/ref-17-2.png", "ab"));
  ASSERT_TRUE(platform::WriteFile(refs + "/ref-18.jpg", "abc"));
  // "ab" encodes to YWI= in standard base64; .jpg maps to image/jpeg.
  EXPECT_EQ(svc_->ReferenceDataURL("ref-17-2.png").value(), "data:image/png;base64,YWI=");
  EXPECT_EQ(svc_->ReferenceDataURL("ref-18.jpg").value(), "data:image/jpeg;base64,YWJj");
  // The file exists, so refusing "../dade.json" below is by its name, not by its absence.
  ASSERT_TRUE(platform::WriteFile(dir_ / "dade.json", "{}"));
  // Each is refused for its name: a path part, a wrong extension, a wrong prefix, nothing after
  // "ref-" or a trailing slash.
  for (const char* bad : {"../dade.json", "dade-refs/ref-18.jpg", "ref-18.gif", "pic-18.jpg", "ref-.jpg", "ref-18.jpg/"})
    EXPECT_EQ(svc_->ReferenceDataURL(bad).error().Message(), "неверное имя файла") << bad;
  // A valid name without a file fails with some other error.
  EXPECT_FALSE(svc_->ReferenceDataURL("ref-19.png")) << "a missing photo";
}

}  // namespace
}  // namespace qelm::dade
