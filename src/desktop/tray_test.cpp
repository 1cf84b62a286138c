// The tray icon against a stand-in tray host on a private session bus, with
// the program's window on a private Xvfb; and the icon file it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "desktop/tray.h"
#include "desktop/x11_test_support.h"
#include "embed_desktop_static.h"
#include "platform/platform.h"
#include "platform/xvfb_test_support.h"
#include "testing/support.h"

namespace qelm::desktop {
namespace {

using testing::Eventually;
using namespace std::chrono_literals;

TEST(TrayTest, MenuShowsTheWindowAndQuitsTheApplication) {
  if (!platform::testing::Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed";
  platform::testing::Xvfb xvfb;
  std::string why;
  ASSERT_TRUE(xvfb.Start(why, "1280x1024x24")) << why;
  qelm::testing::TempDir home;
  int port = qelm::testing::FreePort();
  ASSERT_TRUE(platform::MkdirAll(home / "Korvalis/config"));
  // Started minimised: the window exists but only the tray shows it.
  ASSERT_TRUE(platform::WriteFile(home / "Korvalis/config/app.json",
                                  "{\"httpPort\": " + std::to_string(port) + ", \"startMinimized\": true}\n", 0600));
  std::string commands = home / "commands";

  qelm::testing::Process host;
  ASSERT_TRUE(host.Start({"dbus-run-session", "--", "/usr/bin/python3",
                          qelm::testing::SourceDir() + "/src/desktop/testdata/fake_watcher.py", commands,
                          qelm::testing::BinaryDir() + "/qelm"},
                         {{"DISPLAY", xvfb.Display()},
                          {"XDG_CONFIG_HOME", home.Path()},
                          {"XDG_RUNTIME_DIR", home.Path()},
                          {"QELM_LOG_STDERR", "1"}}));
  ASSERT_TRUE(host.WaitForOutput("MENU Показать|Закрыть", 30s)) << host.Output();

  testing::XClient x(xvfb.Display());
  ::Window w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = x.Find("QELM")) != 0; }, 30s)) << host.Output();
  ASSERT_TRUE(host.WaitForOutput("application started", 20s)) << host.Output();
  EXPECT_FALSE(x.Viewable(w));

  auto send = [&](const std::string& line) {
    std::string have = platform::ReadFile(commands).value_or("");
    ASSERT_TRUE(platform::WriteFile(commands, have + line + "\n"));
  };
  send("click Показать");
  EXPECT_TRUE(Eventually([&] { return x.Viewable(w); }, 10s)) << host.Output();

  // Nothing is unsaved, so quitting asks nothing.
  send("click Закрыть");
  EXPECT_TRUE(host.WaitForOutput("EXIT 0", 20s)) << host.Output();
  EXPECT_EQ(host.Wait(10s), 0) << host.Output();
}

TEST(TrayTest, IconFileIsPrivateAndCheckedBeforeUse) {
  qelm::testing::TempDir runtime;
  auto icon = Tray::writeIcon(runtime.Path());
  ASSERT_TRUE(icon) << icon.error().Message();
  std::string path = platform::Join(icon->dir, icon->name + ".png");
  std::string want(*embed::desktop_static().Find("tray.png"));
  EXPECT_EQ(platform::ReadFile(path).value(), want);
  EXPECT_EQ(platform::FileMode(icon->dir).value(), 0700u);
  EXPECT_EQ(platform::FileMode(path).value(), 0600u);

  // A file planted under the name is replaced, not shown.
  ASSERT_TRUE(platform::WriteFile(path, "not our icon"));
  auto again = Tray::writeIcon(runtime.Path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, icon->name);
  EXPECT_EQ(platform::ReadFile(path).value(), want);

  // A second run with the icon in place reuses it.
  auto ino = [&] {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  };
  auto before = ino();
  ASSERT_TRUE(Tray::writeIcon(runtime.Path()));
  EXPECT_EQ(ino(), before);
}

}  // namespace
}  // namespace qelm::desktop
