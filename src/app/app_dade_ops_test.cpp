// The dade plugin's settings, library and folder operations through the
// operations table, with the file dialogs scripted and the file manager
// replaced by a stand-in on PATH: keys that never reach the page, a copy
// under the export name, a multiple save into a chosen folder, and cancels
// that give empty answers and no error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "app/app.h"
#include "app/ops.h"
#include "app/ops_test_support.h"
#include "app/ui_test_support.h"
#include "config/paths.h"
#include "core/base64.h"
#include "desktop/file_dialog.h"
#include "platform/platform.h"
#include "storage/dade_store.h"
#include "storage/db.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

using namespace std::chrono_literals;

class DadeOps : public test::OpsTest {
 protected:
  // Start runs only when Prepare raised no fatal failure, because a failed ASSERT inside a helper
  // returns from that helper and not from SetUp. The settings name a channel and the 0600 mode is
  // handed to Prepare with them.
  void SetUp() override {
    Prepare({{"twitchChannel", "#Chan"}}, 0600);
    if (!HasFatalFailure()) Start();
  }
  // A shown picture of a request, with its file in the pictures folder.
  int64_t Picture(const std::string& name, const std::string& bytes, const std::string& user) {
    // Lays down the picture file and a row already marked "shown" with prompt "кот", the prompt
    // the export-name checks below expect. On a failed insert the failure is recorded and 0 is
    // returned, so the calling test goes on with that id.
    EXPECT_TRUE(platform::MkdirAll(paths_.DadeDir));
    EXPECT_TRUE(platform::WriteFile(platform::Join(paths_.DadeDir, name), bytes, 0644));
    auto row = app_->db()->InsertDadeRequest({.Feature = "draw", .Source = "chat", .User = user, .Prompt = "кот",
                                              .Image = name, .Status = "shown"});
    EXPECT_TRUE(row);
    return row ? row->ID : 0;
  }
};

TEST_F(DadeOps, SettingsAndKeys) {
  auto view = Call("GetDadeConfig");
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ((*view)["hasKey"]["openrouter"], false);
  // The page's copy of the config is edited and sent back whole, including a key typed into the
  // record, to show which parts SaveDadeConfig keeps.
  ordered_json cfg = (*view)["config"];
  cfg["safety"]["maxQueue"] = 7;
  cfg["keys"]["openrouter"] = "sent-by-the-page";
  ASSERT_TRUE(Call("SaveDadeConfig", json::array({json(cfg)})));
  ASSERT_TRUE(Call("SetDadeKey", {"openrouter", "  or-secret  "}));

  // The file is read from disk, not through an operation, so these checks see what was actually
  // persisted. SetDadeKey trimmed the surrounding spaces, so "  or-secret  " was stored as
  // "or-secret".
  json file = ParseJSON(platform::ReadFile(paths_.DadeJSON).value()).value();
  EXPECT_EQ(file["safety"]["maxQueue"], 7);
  EXPECT_EQ(file["keys"]["openrouter"], "or-secret") << "the page's key text is never taken";
  EXPECT_EQ(platform::FileMode(paths_.DadeJSON).value_or(0), 0600u);

  view = Call("GetDadeConfig");
  EXPECT_EQ((*view)["hasKey"]["openrouter"], true);
  EXPECT_EQ((*view)["config"]["keys"]["openrouter"], "") << "a key never goes back to the page";
  // After the key is cleared, hasKey turns false again, so an empty key is a delete and not a
  // stored empty string.
  ASSERT_TRUE(Call("SetDadeKey", {"openrouter", ""}));
  EXPECT_EQ((*Call("GetDadeConfig"))["hasKey"]["openrouter"], false) << "an empty key deletes it";

  // A bare string in place of the settings object, and a provider name outside the known set, are
  // both call errors.
  EXPECT_FALSE(Call("SaveDadeConfig", json::array({"text"}))) << "not a settings record";
  EXPECT_FALSE(Call("SetDadeKey", {"nobody", "k"}));
  // TestDadeProvider succeeds as a call even when the test itself fails. The outcome is in the
  // answer's ok field and a non-empty message.
  auto test = Call("TestDadeProvider", {"text"});
  ASSERT_TRUE(test) << "its failures come inside the answer";
  EXPECT_EQ((*test)["ok"], false);
  EXPECT_FALSE((*test)["message"].get<std::string>().empty());
}

TEST_F(DadeOps, SaveOnePictureUnderItsExportName) {
  int64_t id = Picture("5-1.png", "png-bytes", "Ann");
  std::string chosen = home_ / "saved.png";
  // Replacing a picture the streamer has open elsewhere: that copy stays
  // whole, the new one takes the name once written.
  ASSERT_TRUE(platform::WriteFile(chosen, "old"));
  std::string held = home_ / "held.png";
  // A hard link shares the inode with chosen. "held" keeps reading "old" only if the save writes a
  // new file and renames it over the name. Truncating and rewriting in place would change both
  // names.
  ASSERT_EQ(::link(chosen.c_str(), held.c_str()), 0);
  dialog_.Answer(chosen);
  auto r = Call("SaveDadeImage", {id});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, chosen);
  EXPECT_EQ(platform::ReadFile(chosen).value_or(""), "png-bytes");
  EXPECT_EQ(platform::ReadFile(held).value_or(""), "old");
  auto asked = dialog_.Asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Сохранить картинку");
  EXPECT_EQ(asked[0].mode, desktop::FileDialogMode::Save);
  // The suggested name ends in the row's user and prompt plus the stored file's extension. What
  // comes before " Ann" is not checked.
  EXPECT_TRUE(asked[0].defaultName.ends_with(" Ann — кот.png")) << asked[0].defaultName;
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].displayName, "Картинки");
  EXPECT_EQ(asked[0].filters[0].pattern, "*.png;*.jpg;*.jpeg;*.webp");

  // A path of only spaces counts as a cancel. A dialog failure passes its message through
  // unchanged.
  dialog_.Answer(std::string("   "));
  EXPECT_EQ(*Call("SaveDadeImage", {id}), "") << "a cancel is an empty path, not an error";
  dialog_.Answer(Fail("dialog broke"));
  EXPECT_EQ(Call("SaveDadeImage", {id}).error().Message(), "dialog broke");
  size_t before = dialog_.Asked().size();
  // The request id check happens before any dialog is shown, as the unchanged Asked() count
  // proves.
  EXPECT_EQ(Call("SaveDadeImage", {id + 100}).error().Message(), "у этого запроса нет картинки");
  EXPECT_EQ(dialog_.Asked().size(), before) << "no dialog for a request without a picture";
}

TEST_F(DadeOps, SaveManyIntoAChosenFolder) {
  int64_t a = Picture("1-1.png", "one", "Ann");
  int64_t b = Picture("2-1.jpg", "two", "Bob");
  // The nested export/Стрим folder does not exist beforehand. The directory_iterator below would
  // throw if SaveDadeImages had not created it.
  std::string folder = home_ / "export/Стрим";
  dialog_.Answer(folder);
  auto r = Call("SaveDadeImages", json::array({json::array({a, b})}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(dialog_.Asked().back().title, "Куда сохранить картинки");
  EXPECT_EQ(dialog_.Asked().back().mode, desktop::FileDialogMode::Folder);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    ++files;
    // Each copy keeps its own extension, so "2-1.jpg" comes out as a ".jpg" and not as ".png".
    EXPECT_TRUE(e.path().filename().string().ends_with(" — кот" + e.path().extension().string()))
        << e.path();
  }
  EXPECT_EQ(files, 2u);
  // No new answer is scripted for this call, and the result is a count of 0 rather than an error.
  EXPECT_EQ(*Call("SaveDadeImages", json::array({json::array({a})})), 0) << "a cancel copies nothing";
  // Any non-numeric id makes the whole call fail, rather than being skipped.
  EXPECT_FALSE(Call("SaveDadeImages", json::array({json::array({"x"})}))) << "ids are numbers";
}

TEST_F(DadeOps, AddAReferencePhotoThroughTheDialog) {
  std::string pic = home_ / "cat.png";
  // One opaque pixel.
  ASSERT_TRUE(platform::WriteFile(
      pic, Base64Decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")
               .value()));
  dialog_.Answer(pic);
  auto name = Call("AddDadeReferenceImage");
  ASSERT_TRUE(name) << name.error().Message();
  // The stored copy gets a generated "ref-" name, not the chosen file's name. The page reads it
  // back as a data URL.
  EXPECT_TRUE(name->get<std::string>().starts_with("ref-")) << *name;
  auto url = Call("GetDadeReferenceImage", {*name});
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_TRUE(url->get<std::string>().starts_with("data:image/")) << *url;
  EXPECT_TRUE(platform::Exists(platform::Join(paths_.ConfigDir, "dade-refs", name->get<std::string>())).value());
  auto asked = dialog_.Asked().back();
  EXPECT_EQ(asked.title, "Фото для референса");
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].displayName, "Картинки");
  // The reference filter also allows ".gif", which the picture-save filter does not.
  EXPECT_EQ(asked.filters[0].pattern, "*.png;*.jpg;*.jpeg;*.webp;*.gif");
  EXPECT_EQ(*Call("AddDadeReferenceImage"), "") << "a cancel adds nothing and is no error";
  // A name that climbs out of dade-refs toward the settings file is refused before anything is
  // read.
  EXPECT_EQ(Call("GetDadeReferenceImage", {"../dade.json"}).error().Message(), "неверное имя файла");
}

TEST_F(DadeOps, OpenTheFolderThroughTheFileManager) {
  qelm::testing::TempDir bin;
  std::string out = bin / "args";
  ASSERT_TRUE(platform::WriteFile(bin / "xdg-open",
                                  "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + out + ".part' && mv '" + out +
                                      ".part' '" + out + "'\n",
                                  0755));
  // Prepending the temp dir to PATH makes this xdg-open the one found first.
  qelm::testing::ScopedEnv path("PATH", bin.Path() + ":" + std::getenv("PATH"));
  ASSERT_FALSE(platform::Exists(paths_.DadeDir).value());
  ASSERT_TRUE(Call("OpenDadeFolder"));
  EXPECT_TRUE(platform::IsDir(paths_.DadeDir).value_or(false)) << "the folder is made first";
  // OpenDadeFolder can return before the file manager has run, so the test polls for up to 10s.
  ASSERT_TRUE(qelm::testing::Eventually([&] { return bool(platform::ReadFile(out)); }, 10s));
  // "1" followed by the path means exactly one argument, the folder's absolute path.
  EXPECT_EQ(platform::ReadFile(out).value_or(""),
            "1\n" + std::filesystem::absolute(paths_.DadeDir).string() + "\n");
}

}  // namespace
}  // namespace qelm::app
