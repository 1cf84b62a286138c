// The credits' bound operations through the operation table on an App of
// its own, with the scripted file dialog: readiness and the kinds during
// start-up, the asset import dialog, the preview with excluded names, and
// the picture export with its decoding, save dialog and file name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/app.h"
#include "app/ops.h"
#include "app/ops_test_support.h"
#include "app/ui_test_support.h"
#include "config/paths.h"
#include "core/base64.h"
#include "core/error.h"
#include "desktop/file_dialog.h"
#include "platform/platform.h"
#include "storage/chat_store.h"
#include "storage/db.h"
#include "storage/donations_store.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

// SetUp only calls Prepare, so a test that needs the services calls Start itself. The first test
// calls neither, and ready() refuses every operation there. Saved reads credits.json with
// value_or(""), so a missing file compares as an empty string.
class AppCreditsOps : public test::OpsTest {
 protected:
  void SetUp() override { Prepare(); }
  std::string Saved() { return platform::ReadFile(paths_.CreditsJSON).value_or(""); }

};

TEST_F(AppCreditsOps, OnlyTheKindsAnswerBeforeStartUp) {
  auto kinds = Call("GetCreditsSectionKinds");
  ASSERT_TRUE(kinds) << kinds.error().Message();
  // GetCreditsSectionKinds never calls requireReady, so the fixed table answers before Start: 14
  // kinds, donors first and custom last.
  ASSERT_EQ(kinds->size(), 14u);
  EXPECT_EQ((*kinds)[0], (ordered_json{{"kind", "donors"}, {"title", "Донатеры"}, {"minLabel", "Донаты от суммы, ₽"}}))
      << *kinds;
  EXPECT_EQ((*kinds)[13]["kind"], "custom");

  struct Case {
    std::string op;
    json args;
  } cases[] = {
      {"GetCreditsConfig", json::array()},
      {"SaveCreditsConfig", json::array({json::object()})},
      {"GetCreditsPreview", json::array({0})},
      {"SetCreditsExcluded", json::array({"Вася", true})},
      {"PlayCredits", json::array({0})},
      {"StopCredits", json::array()},
      {"ImportCreditsAsset", json::array({"music"})},
      {"SaveImageFile", json::array({"титры.png", "data:image/png;base64,iVBORw0KGgo="})},
  };
  // Every other operation passes through ready() or requireReady first, so each gives the same
  // refusal. The two dialog operations fail before asking, which the empty Asked() below checks.
  for (const auto& c : cases) {
    auto r = Call(c.op, c.args);
    ASSERT_FALSE(r) << c.op;
    EXPECT_EQ(r.error().Message(), "app is not initialized") << c.op;
  }
  EXPECT_TRUE(dialog_.Asked().empty());
}

TEST_F(AppCreditsOps, ImportAsksByKindAndCancelGivesAnEmptyAsset) {
  Start();
  std::string mp4 = home_ / "intro.MP4";
  ASSERT_TRUE(platform::WriteFile(mp4, "video"));

  // A blank answer such as " \t" trims to empty, so ImportCreditsAsset returns an empty Asset,
  // encoded as file "" and video false, without reaching the service.
  dialog_.Answer(std::string(" \t"));
  auto cancelled = Call("ImportCreditsAsset", {"music"});
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(*cancelled, (ordered_json{{"file", ""}, {"video", false}}));

  // The upper-case .MP4 still comes back as a video. The stored name is relative to CreditsDir,
  // hence the joined path in the check.
  dialog_.Answer(mp4);
  auto video = Call("ImportCreditsAsset", {"background"});
  ASSERT_TRUE(video) << video.error().Message();
  EXPECT_EQ((*video)["video"], true);
  std::string stored = (*video)["file"];
  EXPECT_TRUE(platform::Exists(paths_.CreditsDir + "/" + stored).value()) << stored;

  // The dialog's failure, and the service's refusals, come back as they are.
  dialog_.Answer(Fail("нет окна"));
  auto failed = Call("ImportCreditsAsset", {"music"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "нет окна");
  // "cover" is not "music", so the background title and filter are asked. The service refuses the
  // kind only after a path is chosen, so this refusal still adds a fourth dialog entry.
  dialog_.Answer(mp4);
  auto odd = Call("ImportCreditsAsset", {"cover"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "неизвестный тип файла \"cover\"");

  struct Asked {
    std::string title, filter, pattern;
  } want[] = {
      {"Выберите музыку для титров", "Музыка (mp3, ogg, wav, m4a)", "*.mp3;*.ogg;*.wav;*.m4a"},
      {"Выберите фон титров", "Картинка или видео (png, jpg, gif, webp, mp4, webm)",
       "*.png;*.jpg;*.jpeg;*.gif;*.webp;*.mp4;*.webm"},
      {"Выберите музыку для титров", "Музыка (mp3, ogg, wav, m4a)", "*.mp3;*.ogg;*.wav;*.m4a"},
      {"Выберите фон титров", "Картинка или видео (png, jpg, gif, webp, mp4, webm)",
       "*.png;*.jpg;*.jpeg;*.gif;*.webp;*.mp4;*.webm"},
  };
  // The four asks are the cancelled music, the background video, the failed music and the cover.
  // Each is in Open mode because ImportCreditsAsset sets no mode.
  auto asked = dialog_.Asked();
  ASSERT_EQ(asked.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(asked[i].title, want[i].title) << i;
    ASSERT_EQ(asked[i].filters.size(), 1u);
    EXPECT_EQ(asked[i].filters[0].displayName, want[i].filter) << i;
    EXPECT_EQ(asked[i].filters[0].pattern, want[i].pattern) << i;
    EXPECT_EQ(asked[i].mode, desktop::FileDialogMode::Open);
  }
}

TEST_F(AppCreditsOps, SettingsPreviewExclusionAndStop) {
  Start();
  auto db = app_->db();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->StartStream(Clock::now() - std::chrono::hours(1), "twitch", "Стрим"));
  ASSERT_TRUE(db->InsertChatMessage("", "Вася", "", "привет", "", ""));
  ASSERT_TRUE(db->InsertChatMessage("", "Петя", "", "привет", "", ""));

  auto cfg = Call("GetCreditsConfig").value();
  cfg["sections"] = json::array({json{{"id", "chatters"}, {"kind", "chatters"}, {"enabled", true}}});
  ASSERT_TRUE(Call("SaveCreditsConfig", json::array({json(cfg)})));

  // "  @ВАСЯ" is stored as "вася": trimmed, '@' dropped, lower-cased. The preview is built with
  // its hidden flag on, so Вася stays listed but hidden, while Петя shows.
  ASSERT_TRUE(Call("SetCreditsExcluded", {"  @ВАСЯ", true}));
  EXPECT_EQ(Call("GetCreditsConfig").value()["excluded"], json::array({"вася"}));
  EXPECT_NE(Saved().find("\"вася\""), std::string::npos) << Saved();

  auto preview = Call("GetCreditsPreview", {0});
  ASSERT_TRUE(preview) << preview.error().Message();
  ASSERT_EQ((*preview)["sections"].size(), 1u);
  std::map<std::string, bool> hidden;
  for (const auto& i : (*preview)["sections"][0]["items"]) hidden[i["name"]] = i.value("hidden", false);
  EXPECT_EQ(hidden, (std::map<std::string, bool>{{"Вася", true}, {"Петя", false}}));

  // A 31st section is refused and the file keeps the one above.
  const std::string before = Saved();
  // 31 custom sections is one over the cap of 30. The refusal must leave credits.json byte for
  // byte as it was.
  cfg["sections"] = json::array();
  for (int i = 0; i < 31; ++i)
    cfg["sections"].push_back({{"id", "custom-" + std::to_string(i + 1)}, {"kind", "custom"}, {"enabled", true}});
  auto many = Call("SaveCreditsConfig", json::array({json(cfg)}));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "разделов не больше 30");
  EXPECT_EQ(Saved(), before);

  // StopCredits reports success, and the UI receives exactly one "credits:stop" event carrying
  // {stop: true}.
  ASSERT_TRUE(Call("StopCredits"));
  auto stops = ui_->Of("credits:stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0], (json{{"stop", true}}));
}

// A small PNG's first bytes: what the screen's canvas gives is opaque here.
const std::string kPicture = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";

TEST_F(AppCreditsOps, SaveImageFileDecodesAsksAndNamesThePicture) {
  Start();
  // Plain base64 and a data URL decode to the same bytes. The ".png" check lowers the name first,
  // so "КВАДРАТ.PNG" is kept. "story.jpg" becomes "story.jpg.png", and a blank answer returns ""
  // with nothing written.
  const std::string encoded = Base64Encode(kPicture);
  struct Case {
    std::string name;
    std::string image;    // what the screen sends
    std::string chosen;   // what the dialog answers, "" for a cancel
    std::string written;  // the path returned and written, "" for none
  } cases[] = {
      {"a data URL, a name without an extension", "data:image/png;base64," + encoded, home_ / "пост", home_ / "пост.png"},
      {"plain base64, a name in capitals", encoded, home_ / "КВАДРАТ.PNG", home_ / "КВАДРАТ.PNG"},
      {"another extension gets one more", encoded, home_ / "story.jpg", home_ / "story.jpg.png"},
      {"a cancel writes nothing", encoded, "  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialog_.Answer(c.chosen);
    auto r = Call("SaveImageFile", {"титры-01-03-2026-пост.png", c.image});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.written);
    if (c.written.empty()) continue;
    EXPECT_EQ(platform::ReadFile(c.written).value_or(""), kPicture);
    struct stat st {};
    ASSERT_EQ(::stat(c.written.c_str(), &st), 0);
    // The mask 0777 drops the file-type bits, leaving only the permission bits that
    // WriteFileAtomic was given, 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  auto asked = dialog_.Asked();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].title, "Сохранить картинку");
  EXPECT_EQ(asked[0].mode, desktop::FileDialogMode::Save);
  EXPECT_EQ(asked[0].defaultName, "титры-01-03-2026-пост.png");
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].displayName, "Картинка PNG");
  EXPECT_EQ(asked[0].filters[0].pattern, "*.png");

  // An older picture of the chosen name is replaced whole.
  ASSERT_TRUE(platform::WriteFile(home_ / "пост.png", std::string(4096, 'x'), 0600));
  dialog_.Answer(home_ / "пост.png");
  ASSERT_TRUE(Call("SaveImageFile", {"x.png", encoded}));
  EXPECT_EQ(platform::ReadFile(home_ / "пост.png").value_or(""), kPicture);

  // Damaged data is refused before any dialog opens.
  const size_t askedBefore = dialog_.Asked().size();
  // The first two hold characters outside base64. "iVBORw0KGgo" is 11 characters with no padding.
  // The last has no comma, so no prefix is stripped and its ':' and ';' fail decoding. All four
  // are refused before any dialog opens.
  for (std::string bad : {"не base64", "data:image/png;base64,@@@@", "iVBORw0KGgo", "data:image/png;base64"}) {
    SCOPED_TRACE(bad);
    auto r = Call("SaveImageFile", {"x.png", bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "картинка повреждена: illegal base64 data");
  }
  EXPECT_EQ(dialog_.Asked().size(), askedBefore);

  // The dialog's own failure comes back unchanged.
  dialog_.Answer(Fail("dialog broke"));
  // The dialog's error is returned as it is, without the "картинка повреждена" prefix used for
  // decoding failures.
  auto broke = Call("SaveImageFile", {"x.png", encoded});
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().Message(), "dialog broke");
}

}  // namespace
}  // namespace qelm::app
