// The GTK window on a private Xvfb: the bound operations and UI events in
// this process with a small page, then the program itself (title, size,
// close button, second launch, window.json), with a screenshot of the real
// front end in testing/artifacts/.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/window.h"
#include "desktop/window_state.h"
#include "desktop/x11_test_support.h"
#include "platform/platform.h"
#include "platform/xvfb_test_support.h"
#include "testing/support.h"

namespace qelm::desktop {
namespace {

using testing::Eventually;
using namespace std::chrono_literals;

// Each test gets a private Xvfb at 1280x1024 with 24-bit depth, and is skipped rather than failed
// where Xvfb is not installed.
class GtkWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    std::string why;
    ASSERT_TRUE(xvfb_.Start(why, "1280x1024x24")) << why;
  }
  platform::testing::Xvfb xvfb_;
};

// The page sends Hello, then Fail, then its own address, each wrapped in a Seen call. Its
// __qelmEmit turns every event into a Seen call too. This gives five distinct strings: three from
// the chain and two events.
TEST_F(GtkWindowTest, PageCallsOperationsAndReceivesEvents) {
  static const embed::File files[] = {{"index.html", R"(<!doctype html><html><head><script>
const send = (name, args) => window.webkit.messageHandlers.qelm.postMessage(JSON.stringify({name, args}));
window.__qelmEmit = (name, payload) => send('Seen', ['event ' + name + ' ' + JSON.stringify(payload)]);
(async () => {
  await send('Seen', ['reply ' + await send('Hello', ['мир'])]);
  await send('Seen', ['fail ' + await send('Fail', [])]);
  await send('Seen', ['loaded ' + location.href]);
})();
</script></head><body>t</body></html>)"}};
  embed::FS fs{std::span<const embed::File>(files)};
  ::setenv("DISPLAY", xvfb_.Display().c_str(), 1);

  std::mutex mu;
  std::set<std::string> seen;
  std::set<std::thread::id> threads;
  Window* win = nullptr;
  std::promise<void> all;
  Options o;
  o.assets = &fs;
  o.title = "QELM test";
  // Each page call runs on a thread of its own, so the thread ids are gathered under the lock.
  // Hello emits an event from inside the call itself, and the page answers that event with another
  // Seen.
  o.call = [&](const std::string& name, const json& args) -> Result<ordered_json> {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    if (name == "Fail") return Fail("broken on purpose");
    if (name == "Hello") {
      win->Events()->Emit("test:ping", json{{"n", 1}, {"text", "</script>"}});
      return json("привет, " + args.at(0).get<std::string>());
    }
    seen.insert(args.at(0).get<std::string>());
    // Seen strings go into a set, so a repeated string cannot reach the count. The promise is
    // fulfilled only at the moment the fifth distinct one arrives.
    if (seen.size() == 5) all.set_value();
    return json(nullptr);
  };
  std::promise<Window*> started;
  // The window is gone once RunGTK returns; its context outlives it.
  Context done;
  // This runs on the startup thread while gtk_main is already running, so Done is captured before
  // RunGTK returns and the window is freed.
  o.onStartup = [&](Window& w) {
    // Sent before the page has loaded: it waits for the page's script.
    w.Events()->Emit("test:early", 0);
    done = w.Done();
    started.set_value(&w);
  };
  o.onBeforeClose = [](Window&) { return false; };
  std::thread::id mainThread = std::this_thread::get_id();

  Status result;
  std::thread run([&] {
    // The thread that calls RunGTK is the one that runs gtk_main, so its id stands for the GTK
    // thread.
    mainThread = std::this_thread::get_id();
    result = RunGTK(std::move(o));
  });
  win = started.get_future().get();
  ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
  // Replies come back as the {"ok","result"} or {"ok","error"} envelope. The "</script>" text
  // reaches the page intact through the evaluated script.
  EXPECT_EQ(seen, (std::set<std::string>{R"(reply {"ok":true,"result":"привет, мир"})",
                                         R"(fail {"ok":false,"error":"broken on purpose"})",
                                         R"(event test:ping {"n":1,"text":"</script>"})", "event test:early 0",
                                         "loaded qelm://app/"}));
  EXPECT_EQ(threads.count(mainThread), 0u) << "calls run on threads of their own";
  // The question dialog: dismissing it answers with the cancel button.
  DialogOptions d;
  d.kind = DialogKind::Question;
  d.title = "Вопрос теста";
  d.message = "Закрыть?";
  d.buttons = {"Yes", "No"};
  d.defaultButton = d.cancelButton = "No";
  std::promise<Result<std::string>> answer;
  // MessageDialog blocks in invoke until the modal dialog ends, so it is asked from another thread
  // while the test drives X.
  std::thread asker([&] { answer.set_value(win->MessageDialog(d)); });
  testing::XClient x(xvfb_.Display());
  ::Window dlg = 0;
  EXPECT_TRUE(Eventually([&] { return (dlg = x.Find("Вопрос теста")) != 0 && x.Viewable(dlg); }, 10s));
  // Closing the dialog gives a negative response, not a button index, so MessageDialog falls back
  // to cancelButton ("No").
  if (dlg) x.PressClose(dlg);
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "the dialog did not close";
  auto got = future.get();
  asker.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "No");

  auto g = win->Geometry();
  ASSERT_TRUE(g);
  // Width and height are left at the Options defaults here, and the test expects at least
  // 1024x768.
  EXPECT_GE(g->width, 1024);
  EXPECT_GE(g->height, 768);
  // onBeforeClose returns false, so Quit posts gtk_main_quit. The join then also covers Run's wait
  // of up to five seconds for calls still running.
  win->Quit();
  run.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(done.Done()) << "the window's context ends with the application";
}

// A settings page shows overlay pages of the local server in frames (the
// chat design's preview); the frame and the page talk by messages with the
// window's own origin. Other addresses still do not load inside the window.
TEST_F(GtkWindowTest, OverlayPagesLoadInFramesAndAnswerThePage) {
  std::mutex mu;
  std::vector<std::string> requested;
  // A one-request HTTP server records each requested path and answers with a page that posts a
  // ready message to its parent.
  qelm::testing::LoopbackListener server([&](qelm::testing::LoopbackConn& c) {
    std::string line;
    if (!c.ReadLine(line)) return;
    // Reads and drops the headers up to the blank line that ends them.
    for (std::string h; c.ReadLine(h) && !h.empty();) {
    }
    // From a request line such as "GET /overlay/chat?x HTTP/1.1", this keeps the text between the
    // first and second spaces.
    std::string path = line.substr(line.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    {
      std::lock_guard lock(mu);
      requested.push_back(path);
    }
    std::string body =
        "<!doctype html><html><body><script>"
        "const o = new URLSearchParams(location.search).get('previewOrigin');"
        "window.parent.postMessage({type: 'chat-preview-ready'}, o);"
        "</script></body></html>";
    c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  ASSERT_TRUE(server.Ok()) << server.Error();
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  // After load, the page frames two loopback addresses. The /overlay/ one passes localOverlayPage.
  // The /elsewhere one is ignored by onPolicy, and since it is neither a user gesture nor a new
  // window, it is not sent to the browser either.
  std::string index = R"(<!doctype html><html><head><script>
const send = (name, args) => window.webkit.messageHandlers.qelm.postMessage(JSON.stringify({name, args}));
window.addEventListener('message', (e) => send('Seen', ['message ' + e.origin + ' ' + e.data.type]));
window.addEventListener('load', () => {
  const f = document.createElement('iframe');
  f.src = ')" + base + R"(/overlay/chat?preview=1&previewOrigin=' + encodeURIComponent(location.origin);
  document.body.append(f);
  const other = document.createElement('iframe');
  other.src = ')" + base + R"(/elsewhere';
  document.body.append(other);
});
</script></head><body></body></html>)";
  const embed::File files[] = {{"index.html", index}};
  embed::FS fs{std::span<const embed::File>(files)};
  ::setenv("DISPLAY", xvfb_.Display().c_str(), 1);

  std::promise<std::string> seen;
  std::once_flag once;
  Options o;
  o.assets = &fs;
  o.title = "QELM frames";
  o.call = [&](const std::string&, const json& args) -> Result<ordered_json> {
    // Only the first Seen is kept; later calls are answered and otherwise dropped.
    std::call_once(once, [&] { seen.set_value(args.at(0).get<std::string>()); });
    return json(nullptr);
  };
  std::promise<Window*> started;
  o.onStartup = [&](Window& w) { started.set_value(&w); };
  o.onBeforeClose = [](Window&) { return false; };
  Status result;
  std::thread run([&] { result = RunGTK(std::move(o)); });
  Window* win = started.get_future().get();
  auto answer = seen.get_future();
  bool answered = answer.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the framed overlay page never answered";
  if (answered) EXPECT_EQ(answer.get(), "message " + base + " chat-preview-ready");
  // This gives the /elsewhere frame time to be requested, had the policy let it through.
  std::this_thread::sleep_for(500ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(requested.size(), 1u);
    if (!requested.empty())
      EXPECT_TRUE(requested[0].starts_with("/overlay/chat?preview=1&previewOrigin=qelm%3A%2F%2Fapp")) << requested[0];
    for (const auto& r : requested) EXPECT_NE(r, "/elsewhere") << "only overlay pages load inside the window";
  }
  win->Quit();
  run.join();
  EXPECT_TRUE(result);
}

TEST_F(GtkWindowTest, ProgramWindowHidesOnCloseComesBackOnSecondLaunchAndRemembersItsSize) {
  // The real program runs with its config and runtime directories inside a temporary home.
  qelm::testing::TempDir home;
  int port = qelm::testing::FreePort();
  ASSERT_TRUE(platform::MkdirAll(home / "Korvalis/config"));
  // app.json points the program's HTTP server at a port found free just before.
  ASSERT_TRUE(platform::WriteFile(home / "Korvalis/config/app.json", "{\"httpPort\": " + std::to_string(port) + "}\n", 0600));
  std::map<std::string, std::string> env = {{"DISPLAY", xvfb_.Display()},
                                            {"XDG_CONFIG_HOME", home.Path()},
                                            {"XDG_RUNTIME_DIR", home.Path()},
                                            {"QELM_LOG_STDERR", "1"}};
  std::string program = qelm::testing::BinaryDir() + "/qelm";
  qelm::testing::Process app;
  ASSERT_TRUE(app.Start({program}, env));

  testing::XClient x(xvfb_.Display());
  ASSERT_TRUE(x.Ok());
  ::Window w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = x.Find("QELM")) != 0 && x.Viewable(w); }, 30s)) << app.Output();
  auto [width, height] = x.Size(w);
  EXPECT_GE(width, 1024);
  EXPECT_GE(height, 768);

  // The front end as the streamer sees it.
  ASSERT_TRUE(app.WaitForOutput("application started", 20s)) << app.Output();
  // This gives the front end time to draw before ImageMagick's import captures the whole screen.
  std::this_thread::sleep_for(2s);
  std::string shot = qelm::testing::SourceDir() + "/testing/artifacts/gtk-window.png";
  ASSERT_TRUE(platform::MkdirAll(qelm::testing::SourceDir() + "/testing/artifacts"));
  std::string cmd = "DISPLAY=" + xvfb_.Display() + " import -window root '" + shot + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::cout << "screenshot: " << shot << "\n";

  // A resize reaches window.json within the tracker's second.
  std::string state = home / "Korvalis/config/window.json";
  x.Resize(w, 1300, 900);
  // loadWindowState must read back exactly 1300x900, not maximised.
  EXPECT_TRUE(Eventually([&] { return loadWindowState(state) == WindowState{1300, 900, false}; }, 10s))
      << platform::ReadFile(state).value_or("(none)");

  // The close button must only hide the window, so the process has to keep running.
  x.PressClose(w);
  ASSERT_TRUE(Eventually([&] { return !x.Viewable(w); }, 10s));
  EXPECT_TRUE(app.Running()) << "the close button only hides the window";

  qelm::testing::Process second;
  ASSERT_TRUE(second.Start({program}, env));
  // The second launch exits with status 0, and the first instance's window becomes viewable again.
  EXPECT_EQ(second.Wait(20s), 0) << second.Output();
  EXPECT_TRUE(Eventually([&] { return x.Viewable(w); }, 10s)) << "the second launch shows the first window";

  ::kill(app.Pid(), SIGTERM);
  // SIGTERM goes through the GLib signal source, which quits gtk_main without asking, so the
  // process exits with status 0.
  EXPECT_EQ(app.Wait(20s), 0) << app.Output();
  // The next start opens at the saved size.
  EXPECT_EQ(loadWindowState(state), (WindowState{1300, 900, false}));
}

}  // namespace
}  // namespace qelm::desktop
