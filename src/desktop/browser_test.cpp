// The browser back end in Debian's Chromium: in this process with a small
// page (calls, events, the question before quitting), and the program itself
// with the real front end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "desktop/event_backlog.h"
#include "desktop/shell.h"
#include "desktop/window.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::desktop {
namespace {

std::string Script() { return qelm::testing::SourceDir() + "/src/desktop/testdata/browser_check.js"; }
std::map<std::string, std::string> NodeEnv() {
  return {{"NODE_PATH", qelm::testing::SourceDir() + "/testing/node_modules"}};
}

TEST(BrowserWindowTest, CallsEventsAndTheQuestionGoThroughThePage) {
  static const embed::File files[] = {{"index.html", "<!doctype html><html><head><title>t</title></head><body>t</body></html>"}};
  embed::FS fs{std::span<const embed::File>(files)};

  std::promise<std::string> address;
  std::promise<Window*> started;
  Options o;
  o.assets = &fs;
  Window* win = nullptr;
  o.call = [&](const std::string& name, const json& args) -> Result<ordered_json> {
    if (name == "Fail") return Fail("broken on purpose");
    // The event goes out before the answer, so the page sees both.
    win->Events()->Emit("test:ping", json{{"n", 1}, {"text", "<b>&"}});
    return json("привет, " + args.at(0).get<std::string>());
  };
  o.onAddress = [&](const std::string& url) { address.set_value(url); };
  o.onStartup = [&](Window& w) { started.set_value(&w); };
  o.onBeforeClose = [](Window& w) { return askKeepOpen(w); };
  bool shutDown = false;
  o.onShutdown = [&] { shutDown = true; };

  Status result;
  std::thread run([&] { result = RunBrowser(std::move(o)); });
  std::string url = address.get_future().get();
  win = started.get_future().get();
  ASSERT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:\d+/app/[A-Za-z0-9_-]{32}/)"))) << url;
  EXPECT_FALSE(win->Geometry());

  qelm::testing::Process page;
  ASSERT_TRUE(page.Start({"node", Script(), "dialog", url}, NodeEnv()));
  ASSERT_TRUE(page.WaitForOutput("READY", std::chrono::seconds(60))) << page.Output();
  // The page answers the question with its first button ("Yes"), so the
  // application quits.
  win->Quit();
  run.join();
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(shutDown);
  EXPECT_EQ(page.Wait(std::chrono::seconds(30)), 0) << page.Output();
}

// Start-up reports before any page can listen: the first page gets the
// newest of those events, oldest first, ahead of what is sent live.
TEST(BrowserWindowTest, EventsBeforeThePageWaitForTheFirstPage) {
  constexpr int kSent = EventBacklog<int>::kLimit + 6;
  std::promise<std::string> address;
  std::promise<Window*> started;
  Options o;
  o.onAddress = [&](const std::string& url) { address.set_value(url); };
  o.onStartup = [&](Window& w) {
    for (int i = 0; i < kSent; ++i) w.Events()->Emit("test:early", i);
    started.set_value(&w);
  };
  Status result;
  std::thread run([&] { result = RunBrowser(std::move(o)); });
  std::string url = address.get_future().get();
  Window* win = started.get_future().get();

  // Each message as a line "<event> <data>"; "open" once connected.
  const std::string listen = R"(
const WebSocket = require('ws');
const u = process.argv[1].replace(/^http/, 'ws');
const ws = new WebSocket(u.endsWith('/') ? u + 'events' : u);
ws.on('open', () => console.log('open'));
ws.on('message', (m) => { const e = JSON.parse(m); console.log(e.event + ' ' + JSON.stringify(e.data)); });
)";
  // The question helper of the page connects first and takes none of it.
  qelm::testing::Process helper, first, second;
  ASSERT_TRUE(helper.Start({"node", "-e", listen, url + "events?only=runtime"}, NodeEnv()));
  ASSERT_TRUE(helper.WaitForOutput("open\n", std::chrono::seconds(30))) << helper.Output();
  ASSERT_TRUE(first.Start({"node", "-e", listen, url}, NodeEnv()));
  ASSERT_TRUE(first.WaitForOutput("test:early " + std::to_string(kSent - 1) + "\n", std::chrono::seconds(30)))
      << first.Output();
  ASSERT_TRUE(second.Start({"node", "-e", listen, url}, NodeEnv()));
  ASSERT_TRUE(second.WaitForOutput("open\n", std::chrono::seconds(30))) << second.Output();
  win->Events()->Emit("test:live", "now");
  EXPECT_TRUE(first.WaitForOutput("test:live \"now\"\n", std::chrono::seconds(10))) << first.Output();
  EXPECT_TRUE(second.WaitForOutput("test:live \"now\"\n", std::chrono::seconds(10))) << second.Output();

  std::string want = "open\n";
  for (int i = kSent - EventBacklog<int>::kLimit; i < kSent; ++i) want += "test:early " + std::to_string(i) + "\n";
  EXPECT_EQ(first.Output(), want + "test:live \"now\"\n");
  // The backlog went to the first page only.
  EXPECT_EQ(second.Output(), "open\ntest:live \"now\"\n");
  EXPECT_TRUE(helper.WaitForOutput("test:live \"now\"\n", std::chrono::seconds(10))) << helper.Output();
  EXPECT_EQ(helper.Output(), "open\ntest:live \"now\"\n");

  win->Quit();
  run.join();
  EXPECT_TRUE(result) << result.error().Message();
}

// The call route with a request nested far deeper than any real one: the
// answer is an error and the next call works (copying such a value used to
// overflow the serving thread's stack and end the program).
TEST(BrowserWindowTest, ACallNestedTooDeeplyIsRefusedAndTheNextCallWorks) {
  std::promise<std::string> address;
  Options o;
  o.call = [](const std::string& name, const json& args) -> Result<json> {
    if (name != "Count") return Fail("unexpected call");
    return json(args.size());
  };
  o.onAddress = [&](const std::string& url) { address.set_value(url); };
  Window* win = nullptr;
  std::promise<Window*> started;
  o.onStartup = [&](Window& w) { started.set_value(&w); };
  Status result;
  std::thread run([&] { result = RunBrowser(std::move(o)); });
  std::string url = address.get_future().get();
  win = started.get_future().get();

  const std::string post = R"(
const http = require('http');
const u = new URL(process.argv[1] + 'call');
const deep = '['.repeat(100000) + ']'.repeat(100000);
const send = (body) => new Promise((done) => {
  const r = http.request(u, { method: 'POST', headers: { 'Content-Type': 'application/json' } }, (res) => {
    let t = '';
    res.on('data', (c) => (t += c));
    res.on('end', () => done(t));
  });
  r.on('error', (e) => done('error ' + e.message));
  r.end(body);
});
(async () => {
  console.log(await send('{"name":"Count","args":[' + deep + ']}'));
  console.log(await send('{"name":"Count","args":[1,2]}'));
})();
)";
  qelm::testing::Process client;
  ASSERT_TRUE(client.Start({"node", "-e", post, url}, NodeEnv()));
  EXPECT_EQ(client.Wait(std::chrono::seconds(30)), 0) << client.Output();
  EXPECT_EQ(client.Output(), "{\"ok\":false,\"error\":\"bad call: JSON nested deeper than 128 levels\"}\n"
                             "{\"ok\":true,\"result\":2}\n");
  win->Quit();
  run.join();
  EXPECT_TRUE(result) << result.error().Message();
}

// The status of a GET on 127.0.0.1:port, with the upgrade headers of a
// WebSocket when asked; 0 when nothing answered.
int StatusOf(int port, const std::string& target, bool upgrade = false) {
  auto sock = qelm::testing::ConnectLoopback(port);
  int fd = sock.Release();
  if (fd < 0) return 0;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (upgrade)
    req += "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  req += "\r\n";
  std::string head;
  char c;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()))
    while (head.find("\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
  ::close(fd);
  return head.starts_with("HTTP/1.1 ") && head.size() >= 12 ? std::stoi(head.substr(9, 3)) : 0;
}

TEST(BrowserWindowTest, ProgramWithoutDisplayServesTheFrontEnd) {
  qelm::testing::Program app;
  int port = qelm::testing::FreePort();
  ASSERT_TRUE(app.WriteSettings("{\"httpPort\": " + std::to_string(port) + ", \"autostart\": true}\n"));
  // DISPLAY stays whatever it is: QELM_WINDOW decides.
  ASSERT_TRUE(app.Start());
  std::string url = app.WaitForAddress();
  ASSERT_FALSE(url.empty()) << app.Output();

  std::string shot = qelm::testing::SourceDir() + "/testing/artifacts/browser-window.png";
  ASSERT_TRUE(platform::MkdirAll(qelm::testing::SourceDir() + "/testing/artifacts"));
  qelm::testing::Process page;
  ASSERT_TRUE(page.Start({"node", Script(), "program", url, shot}, NodeEnv()));
  EXPECT_EQ(page.Wait(std::chrono::seconds(90)), 0) << page.Output();
  EXPECT_NE(page.Output().find("PASS page calls GetServices"), std::string::npos) << page.Output();

  // The window's own port serves the front end and nothing else: overlay
  // pages and their socket are on the overlay port, where broadcasts go.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(url, m, std::regex(R"(^http://127\.0\.0\.1:(\d+)/app/)"))) << url;
  int windowPort = std::stoi(m[1]);
  ASSERT_NE(windowPort, port);
  struct Case {
    std::string target;
    bool upgrade;
  } refused[] = {{"/ws", true}, {"/ws?overlay=chat", true}, {"/overlay/chat", false}, {"/overlay/overlay.js", false},
                 {"/health", false}, {"/media/x.png", false}, {"/oauth/callback", false}};
  for (const auto& c : refused) {
    EXPECT_EQ(StatusOf(windowPort, c.target, c.upgrade), 404) << "window port " << c.target;
  }
  EXPECT_EQ(StatusOf(port, "/ws?overlay=chat", true), 101);
  EXPECT_EQ(StatusOf(port, "/overlay/chat"), 200);
  EXPECT_EQ(StatusOf(port, "/health"), 200);

  // Without the GTK window none of the toolkit's libraries is mapped: the
  // window module is loaded only by the GTK back end.
  auto maps = platform::ReadFile("/proc/" + std::to_string(app.Pid()) + "/maps");
  ASSERT_TRUE(maps);
  for (const char* lib : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libayatana", "libgdk-3", "libqelm_gtk"})
    EXPECT_EQ(maps->find(lib), std::string::npos) << lib << " is mapped";

  // Start-up made the session start the program.
  auto entry = platform::ReadFile(app.Home() / "autostart/QELM.desktop");
  ASSERT_TRUE(entry) << app.Output();
  EXPECT_NE(entry->find("\nExec=\"" + qelm::testing::BinaryDir() + "/qelm\"\n"), std::string::npos) << *entry;

  EXPECT_EQ(app.Stop(std::chrono::seconds(20)), 0) << app.Output();
}

TEST(BrowserWindowTest, ProgramWhoseWindowCannotRunExitsWithItsError) {
  qelm::testing::Program app;
  // A display that is not there: the GTK window cannot start.
  ASSERT_TRUE(app.Start({}, {{"DISPLAY", ":31999"}, {"QELM_WINDOW", "gtk"}, {"QELM_LOG_STDERR", "0"}}));
  EXPECT_EQ(app.Wait(std::chrono::seconds(20)), 1) << app.Output();
  EXPECT_NE(app.Output().find("Error: gtk: cannot open the display\n"), std::string::npos) << app.Output();
  auto log = platform::ReadFile(app.DataDir() + "/logs/qelm.log").value_or("");
  EXPECT_NE(log.find("msg=\"window framework failed to run\" err=\"gtk: cannot open the display\""), std::string::npos)
      << log;
}

}  // namespace
}  // namespace qelm::desktop
