// The open-file dialog: GTK's file chooser on a private Xvfb, and the
// browser back end's question answered in Debian's Chromium.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/window.h"
#include "desktop/x11_test_support.h"
#include "platform/xvfb_test_support.h"
#include "testing/support.h"

namespace qelm::desktop {
namespace {

using namespace std::chrono_literals;

// RunBrowser runs on its own thread. onAddress and onStartup pass the page address and the window
// back through promises, and the test waits for both before asking anything.
TEST(FileDialogTest, BrowserPageAnswersWithAPathOrCancels) {
  static const embed::File files[] = {{"index.html", "<!doctype html><html><head><title>t</title></head><body>t</body></html>"}};
  embed::FS fs{std::span<const embed::File>(files)};
  std::promise<std::string> address;
  std::promise<Window*> started;
  Options o;
  o.assets = &fs;
  o.onAddress = [&](const std::string& url) { address.set_value(url); };
  o.onStartup = [&](Window& w) { started.set_value(&w); };
  Status result;
  std::thread run([&] { result = RunBrowser(std::move(o)); });
  std::string url = address.get_future().get();
  Window* win = started.get_future().get();

  OpenFileOptions ask{.title = "Выберите файл шрифта", .filters = {{"Шрифт (ttf, otf, woff, woff2)", "*.ttf;*.otf"}}};
  // With no page connected there is nobody to ask, so the call fails instead of waiting.
  EXPECT_FALSE(win->OpenFileDialog(ask)) << "no page is open yet";

  qelm::testing::Process page;
  // The script gets the page address and the path to answer with. The checks below expect it to
  // print READY, answer the first question with that path, cancel the second, and exit with 0.
  ASSERT_TRUE(page.Start({"node", qelm::testing::SourceDir() + "/src/desktop/testdata/file_dialog_check.js", url,
                          "/home/me/Мой шрифт.ttf"},
                         {{"NODE_PATH", qelm::testing::SourceDir() + "/testing/node_modules"}}));
  ASSERT_TRUE(page.WaitForOutput("READY", 60s)) << page.Output();
  // The page's event socket may still be connecting.
  Result<std::string> first = Fail("not asked");
  // Retries every 100 ms, for up to 20 s, until an ask succeeds.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    first = win->OpenFileDialog(ask);
    if (first) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(first) << first.error().Message() << page.Output();
  EXPECT_EQ(*first, "/home/me/Мой шрифт.ttf");
  auto second = win->OpenFileDialog(ask);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, "");
  EXPECT_EQ(page.Wait(30s), 0) << page.Output();
  // The prompt shows the title and the first filter's display name on separate lines, without the
  // pattern.
  EXPECT_NE(page.Output().find("ASKED prompt \"Выберите файл шрифта\\nШрифт (ttf, otf, woff, woff2)\""), std::string::npos)
      << page.Output();

  // Quit ends RunBrowser, so the thread can be joined and its status checked.
  win->Quit();
  run.join();
  EXPECT_TRUE(result) << result.error().Message();
}

// The chooser shows with its title over the window; closing it is a cancel.
TEST(FileDialogTest, GtkChooserClosedIsACancel) {
  if (!platform::testing::Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed";
  platform::testing::Xvfb xvfb;
  std::string why;
  ASSERT_TRUE(xvfb.Start(why, "1280x1024x24")) << why;
  ::setenv("DISPLAY", xvfb.Display().c_str(), 1);
  static const embed::File files[] = {{"index.html", "<!doctype html><html><body>t</body></html>"}};
  embed::FS fs{std::span<const embed::File>(files)};
  std::promise<Window*> started;
  Options o;
  o.assets = &fs;
  o.title = "QELM dialog test";
  o.onStartup = [&](Window& w) { started.set_value(&w); };
  Status result;
  std::thread run([&] { result = RunGTK(std::move(o)); });
  Window* win = started.get_future().get();

  testing::XClient x(xvfb.Display());
  ASSERT_TRUE(x.Ok());
  // The same for a folder and for a file to save.
  for (auto ask : {OpenFileOptions{.title = "Pick a font file", .filters = {{"Fonts", "*.ttf;*.woff2"}}},
                   OpenFileOptions{.title = "Pick a folder", .mode = FileDialogMode::Folder},
                   OpenFileOptions{.title = "Save the history", .filters = {{"JSON", "*.json"}},
                                   .mode = FileDialogMode::Save, .defaultName = "chat-history.json"}}) {
    // OpenFileDialog blocks until the chooser closes, so it runs as a separate task while the X
    // client looks for the dialog by its title and closes it.
    auto answer = std::async(std::launch::async, [&] { return win->OpenFileDialog(ask); });
    ::Window dialog = 0;
    // Waits up to 20 s for a viewable window with that title, so the close is not sent before the
    // chooser is shown.
    ASSERT_TRUE(testing::Eventually([&] { return (dialog = x.Find(ask.title)) != 0 && x.Viewable(dialog); }, 20s))
        << ask.title;
    x.PressClose(dialog);
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << ask.title;
    auto path = answer.get();
    ASSERT_TRUE(path) << path.error().Message();
    // Closing the chooser is a cancel, an empty path rather than an error, in each of the three
    // modes.
    EXPECT_EQ(*path, "") << ask.title;
  }

  win->Quit();
  run.join();
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace qelm::desktop
