// Font operations through the operation table, with the window's file
// dialog scripted, and the media check of the running server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "app/ops.h"
#include "app/ui_test_support.h"
#include "config/paths.h"
#include "desktop/file_dialog.h"
#include "net/http.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

using ::testing::HasSubstr;

// A font file that this test machine provides.
const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Fixture: SetUp only writes the config, and Start builds and starts the App, so a test can also
// use an App that was never started.
class AppFontsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.SetConfigHome();
    paths_ = config::PathsUnder(home_ / "Korvalis");
    port_ = qelm::testing::FreePort();
    ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
    ASSERT_TRUE(platform::WriteFile(paths_.AppJSON, json{{"httpPort", port_}}.dump()));
  }
  // Start does not wait for readiness; each test checks requireReady itself where it needs the
  // services.
  void Start() {
    app_ = std::make_unique<App>();
    app_->startup({.events = events_, .logError = {}, .ctx = {}, .openFile = dialog_.Fn()});
  }
  Result<ordered_json> Call(std::string_view op, json args = json::array()) {
    return Ops::Table().Invoke(*app_, op, args);
  }
  // The server's address on the port written into app.json.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  qelm::testing::TempDir home_;
  config::Paths paths_;
  int port_ = 0;
  std::shared_ptr<test::UIRecorder> events_ = std::make_shared<test::UIRecorder>();
  desktop::ScriptedFileDialog dialog_;
  std::unique_ptr<App> app_;
};

// An App that was built but never started: every font operation fails with "app is not
// initialized".
TEST_F(AppFontsTest, FailBeforeStartUp) {
  app_ = std::make_unique<App>();
  for (std::string op : {"ListFonts", "ImportFont", "DeleteFont"}) {
    auto r = Call(op, json::array({"a-1.ttf"}));
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().Message(), "app is not initialized") << op;
  }
  // The media check needs no services.
  auto check = Call("CheckMedia", json::array({"ftp://x/y.png", "image"}));
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)["level"], "bad");
}

TEST_F(AppFontsTest, ImportListServeDelete) {
  Start();
  ASSERT_TRUE(app_->requireReady());

  // The dialog hands back the DejaVu path; the import returns the font family and the name of the
  // stored copy in the fonts folder.
  dialog_.Answer(kDejaVu);
  auto up = Call("ImportFont");
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ((*up)["family"], "DejaVu Sans");
  std::string file = (*up)["file"];
  EXPECT_TRUE(std::filesystem::exists(paths_.FontsDir + "/" + file));
  ASSERT_EQ(dialog_.Asked().size(), 1u);
  EXPECT_EQ(dialog_.Asked()[0].title, "Выберите файл шрифта");
  ASSERT_EQ(dialog_.Asked()[0].filters.size(), 1u);
  EXPECT_EQ(dialog_.Asked()[0].filters[0].displayName, "Шрифт (ttf, otf, woff, woff2)");
  EXPECT_EQ(dialog_.Asked()[0].filters[0].pattern, "*.ttf;*.otf;*.woff;*.woff2");
  // A successful import broadcasts one "overlay:fonts" event with changed set to true.
  EXPECT_EQ(events_->Of("overlay:fonts").size(), 1u);
  EXPECT_EQ(events_->Of("overlay:fonts")[0], (json{{"changed", true}}));

  auto list = Call("ListFonts");
  ASSERT_TRUE(list);
  // The uploaded list holds exactly the imported file, and the installed list includes the system
  // copy.
  EXPECT_EQ((*list)["uploaded"], (ordered_json::array({{{"file", file}, {"family", "DejaVu Sans"}}})));
  // This machine has the DejaVu package installed.
  EXPECT_THAT((*list)["installed"].dump(), HasSubstr("\"DejaVu Sans\""));

  // The server's style sheet names the stored file under the font's family.
  auto css = net::HTTPClient().Do(Context(), net::HTTPRequest{.url = base() + "/overlay/fonts/fonts.css"});
  ASSERT_TRUE(css);
  EXPECT_EQ(css->statusCode, 200);
  EXPECT_THAT(css->body, HasSubstr("font-family: \"DejaVu Sans\"; src: url(\"/overlay/fonts/" + file + "\")"));

  // A stored font checks as a local file of the server.
  auto check = Call("CheckMedia", json::array({"/overlay/fonts/" + file, ""}));
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)["level"], "ok");
  EXPECT_EQ((*check)["source"], "file");
  // A missing server file is reported with a problem text that tells the user to choose the file
  // again.
  auto missing = Call("CheckMedia", json::array({"/media/absent.png", "image"}));
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["problem"], "Файла нет в папке QELM. Его удалили или перенесли: выберите файл заново.");

  // Deleting removes the stored file and broadcasts a second event.
  ASSERT_TRUE(Call("DeleteFont", json::array({file})));
  EXPECT_FALSE(std::filesystem::exists(paths_.FontsDir + "/" + file));
  EXPECT_EQ(events_->Of("overlay:fonts").size(), 2u);
  // A name leading out of the fonts folder is reported as not found and sends no event.
  auto bad = Call("DeleteFont", json::array({"../app.json"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "шрифт \"../app.json\" не найден");
  EXPECT_EQ(events_->Of("overlay:fonts").size(), 2u);
  app_->shutdown();
}

TEST_F(AppFontsTest, CancelRefusalAndDialogFailure) {
  Start();
  std::string txt = home_ / "notes.txt";
  ASSERT_TRUE(platform::WriteFile(txt, "text"));
  // The three answers are used in order: a blank one counts as a cancel, the text file is refused,
  // and the failure is passed through.
  dialog_.Answer(std::string("  "));
  dialog_.Answer(txt);
  dialog_.Answer(Result<std::string>(Fail("dialog broke")));

  auto cancelled = Call("ImportFont");
  ASSERT_TRUE(cancelled);
  // A cancel succeeds with an empty file and family.
  EXPECT_EQ(*cancelled, (ordered_json{{"file", ""}, {"family", ""}}));
  auto refused = Call("ImportFont");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "нужен файл шрифта: .ttf, .otf, .woff или .woff2");
  auto broke = Call("ImportFont");
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().Message(), "dialog broke");
  // None of the three calls changed the fonts, so no event was sent.
  EXPECT_EQ(events_->Of("overlay:fonts").size(), 0u);
  app_->shutdown();
}

}  // namespace
}  // namespace qelm::app
