// The open-file dialog of the browser back end, answered in Debian's
// Chromium.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/window.h"
#include "testing/support.h"

namespace qelm::desktop {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_FALSE(win->OpenFileDialog(ask)) << "no page is open yet";

  qelm::testing::Process page;
  ASSERT_TRUE(page.Start({"node", qelm::testing::SourceDir() + "/src/desktop/testdata/file_dialog_check.js", url,
                          "/home/me/Мой шрифт.ttf"},
                         {{"NODE_PATH", qelm::testing::SourceDir() + "/testing/node_modules"}}));
  ASSERT_TRUE(page.WaitForOutput("READY", 60s)) << page.Output();
  // The page's event socket may still be connecting.
  Result<std::string> first = Fail("not asked");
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
  EXPECT_NE(page.Output().find("ASKED prompt \"Выберите файл шрифта\\nШрифт (ttf, otf, woff, woff2)\""), std::string::npos)
      << page.Output();

  win->Quit();
  run.join();
  EXPECT_TRUE(result) << result.error().Message();
}

}  // namespace
}  // namespace qelm::desktop
