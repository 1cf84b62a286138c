// The server over real sockets: curl for the HTTP routes, the Node `ws`
// client for the overlay socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "applog/log.h"
#include "platform/platform.h"
#include "server/files.h"
#include "server/server.h"
#include "server/transport.h"
#include "testing/curl.h"
#include "testing/support.h"

namespace qelm::server {
namespace {

using namespace std::chrono_literals;
using qelm::testing::Curl;
using qelm::testing::TempDir;

Timings Fast() {
  Timings o;
  o.readHeader = 400ms;
  o.writeWait = 10s;
  return o;
}

bool WaitUntil(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  return qelm::testing::Eventually(f, limit, 10ms);
}

// Page kinds as features describe theirs: a prefix, an exact name, a page
// standing in for another, events that wait for room.
void DescribeKinds(Server& srv) {
  srv.AddPageKind("chat", {.events = {"chat:"}, .standsInFor = "tts"});
  srv.AddPageKind("viewers", {.events = {"chat:stats"}});
  srv.AddPageKind("tts", {.events = {"tts:"}});
  srv.AddPageKind("quotes", {.events = {"quotes:stop"}});
  srv.AddPageKind("gacha", {.events = {"gacha:"}, .latest = {"gacha:overlay"}});
}

struct Running {
  TempDir dir;
  std::unique_ptr<Server> srv;
  explicit Running(Timings o = Fast(), bool media = true) {
    platform::MkdirAll(dir / "media");
    srv = std::make_unique<Server>(0, media ? dir / "media" : "  ", o);
    DescribeKinds(*srv);
    srv->Start([](const Error& e) { ADD_FAILURE() << e.Message(); });
  }
  ~Running() { (void)srv->Shutdown(Context::Background().WithTimeout(2s)); }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(srv->Port()) + path; }
};

TEST(ServerHTTP, HealthAndHostRule) {
  Running s;
  auto health = Curl({s.URL("/health")});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true})");
  EXPECT_EQ(health.Header("content-type"), "application/json");
  EXPECT_EQ(Curl({"-X", "POST", s.URL("/health")}).body, R"({"ok":true})");
  EXPECT_EQ(Curl({"-g", "http://[::1]:" + std::to_string(s.srv->Port()) + "/health"}).body, R"({"ok":true})");

  s.srv->Mount("/overlay/feature/", [](Request&, ResponseWriter& w) { w.Write("feature"); });
  for (std::string host : {"evil.example", "192.168.1.10:8080", "", "localhost.evil.example"}) {
    for (std::string path : {"/health", "/overlay/feature/x", "/nothing", "/ws"}) {
      auto r = Curl({"-H", "Host: " + host, s.URL(path)});
      EXPECT_EQ(r.status, 403) << host << path;
      EXPECT_EQ(r.body, "forbidden host\n") << host << path;
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    }
  }
  for (std::string host : {"localhost:8080", "127.5.6.7", "LOCALHOST", "[::1]:1"})
    EXPECT_EQ(Curl({"-H", "Host: " + host, s.URL("/overlay/feature/x")}).body, "feature") << host;
}

// The server's own routes; a feature's pages are there only once the
// feature mounts them.
TEST(ServerHTTP, BuiltInRoutesAndNoFeaturePages) {
  Running s;
  struct Case {
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string body;  // prefix of the body; empty: not checked
  } cases[] = {
      {{}, "/overlay/overlay.js", 200, "// The page client"},
      {{"-X", "POST"}, "/overlay/overlay.js", 405, "method not allowed\n"},
      {{}, "/overlay/chat", 404, "404 page not found\n"},
      {{}, "/overlay/chat/state", 404, "404 page not found\n"},
      {{}, "/overlay/viewers", 404, "404 page not found\n"},
      {{}, "/overlay/gacha", 404, "404 page not found\n"},
      {{}, "/overlay/gacha/config", 404, "404 page not found\n"},
      {{}, "/overlay/fonts", 404, "404 page not found\n"},
      {{}, "/nothing/here", 404, "404 page not found\n"},
      {{}, "/oauth/complete", 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back(s.URL(c.path));
    auto r = Curl(args);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.path;
    }
  }
  auto js = Curl({s.URL("/overlay/overlay.js")});
  EXPECT_EQ(js.Header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.Header("cache-control"), "no-cache");
}

// A site carries only what is mounted on it: no health route, no overlay
// socket, no overlay page library.
TEST(ServerHTTP, SiteServesOnlyItsOwnRoutes) {
  Site site(0, Fast());
  ASSERT_TRUE(site.Mount({"/app/", [](Request&, ResponseWriter& w) { w.Write("app"); }, kDefaultBodyLimit, true}));
  site.Start([](const Error& e) { ADD_FAILURE() << e.Message(); });
  std::string base = "http://127.0.0.1:" + std::to_string(site.Port());
  EXPECT_EQ(Curl({base + "/app/x"}).body, "app");
  for (std::string path : {"/health", "/ws", "/ws?overlay=chat", "/overlay/overlay.js", "/oauth/callback", "/media/x"})
    EXPECT_EQ(Curl({base + path}).status, 404) << path;
  EXPECT_EQ(Curl({"-H", "Host: evil.example", base + "/app/x"}).status, 403);
  EXPECT_TRUE(site.Shutdown(Context::Background().WithTimeout(2s)));
}

TEST(ServerHTTP, CustomFoldersNeverLeaveTheirRoot) {
  Running s;
  platform::MkdirAll(s.dir / "chat/sub");
  platform::WriteFile(s.dir / "chat/sub/style.css", "b{}");
  platform::WriteFile(s.dir / "secret.txt", "secret");
  std::string folder = "  " + s.dir / "chat" + "  ";
  s.srv->Mount("/overlay/chat/custom/",
               [folder](Request& q, ResponseWriter& w) { ServeFolderBelow(q, w, folder, "/overlay/chat/custom/"); });
  s.srv->Mount("/overlay/gacha/custom/",
               [](Request& q, ResponseWriter& w) { ServeFolderBelow(q, w, "", "/overlay/gacha/custom/"); });

  auto ok = Curl({s.URL("/overlay/chat/custom/sub/style.css")});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "b{}");
  EXPECT_EQ(ok.Header("cache-control"), "no-cache");
  EXPECT_EQ(ok.Header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(Curl({"-X", "HEAD", s.URL("/overlay/chat/custom/sub/style.css")}).status, 405);

  for (std::string path : {"/overlay/chat/custom/../../../secret.txt", "/overlay/chat/custom/%2e%2e/%2e%2e/%2e%2e/secret.txt",
                           "/overlay/chat/custom/..%2f..%2f..%2fsecret.txt", "/overlay/chat/custom/%2E%2E%2F%2E%2E%2Fsecret.txt",
                           "/overlay/chat/custom/sub/..%2f..%2f..%2f..%2fsecret.txt", "/overlay/chat/custom//../secret.txt"}) {
    auto r = Curl({"-L", s.URL(path)});
    EXPECT_NE(r.body, "secret") << path;
    EXPECT_TRUE(r.status == 404 || r.status == 301) << path << " " << r.status;
  }
  EXPECT_EQ(Curl({s.URL("/overlay/chat/custom/")}).status, 404);
  EXPECT_EQ(Curl({s.URL("/overlay/gacha/custom/x.css")}).status, 404);  // no folder set
  auto bad = Curl({s.URL("/overlay/chat/custom/%zz")});
  EXPECT_NE(bad.status, 200);
}

TEST(ServerHTTP, MediaRangesTypesAndConditions) {
  Running s;
  std::string clip(100000, 'a');
  for (size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<char>('a' + i % 26);
  platform::WriteFile(s.dir / "media/clip.mp3", clip);
  platform::WriteFile(s.dir / "media/noext", "\x89PNG\r\n\x1a\n0000");

  auto part = Curl({"-H", "Range: bytes=10-19", s.URL("/media/clip.mp3")});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, clip.substr(10, 10));
  EXPECT_EQ(part.Header("content-range"), "bytes 10-19/100000");
  EXPECT_EQ(part.Header("cache-control"), "no-cache");
  EXPECT_EQ(part.Header("content-type"), "audio/mpeg");
  auto whole = Curl({s.URL("/media/clip.mp3")});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, clip);
  EXPECT_EQ(Curl({s.URL("/media/noext")}).Header("content-type"), "image/png");
  auto lastMod = whole.Header("last-modified");
  ASSERT_FALSE(lastMod.empty());
  EXPECT_EQ(Curl({"-H", "If-Modified-Since: " + lastMod, s.URL("/media/clip.mp3")}).status, 304);
  EXPECT_EQ(Curl({"-H", "Range: bytes=200000-", s.URL("/media/clip.mp3")}).status, 416);
  EXPECT_EQ(Curl({s.URL("/media/missing.png")}).status, 404);
  EXPECT_EQ(Curl({s.URL("/media")}).status, 301);

  Running none(Fast(), /*media=*/false);
  EXPECT_EQ(Curl({none.URL("/media/clip.mp3")}).status, 404);
}

TEST(ServerHTTP, MediaNeverLeavesItsFolderThroughLinks) {
  Running s;
  platform::WriteFile(s.dir / "outside.txt", "secret outside");
  platform::MkdirAll(s.dir / "outside-dir");
  platform::WriteFile(s.dir / "outside-dir/x.txt", "also outside");
  platform::MkdirAll(s.dir / "media/sub");
  platform::WriteFile(s.dir / "media/sub/inner.txt", "inner");
  ASSERT_EQ(::symlink((s.dir / "outside.txt").c_str(), (s.dir / "media/passwd").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/hostname", (s.dir / "media/host").c_str()), 0);
  ASSERT_EQ(::symlink((s.dir / "outside-dir").c_str(), (s.dir / "media/dir").c_str()), 0);
  ASSERT_EQ(::symlink("sub/inner.txt", (s.dir / "media/inside-link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((s.dir / "media/fifo").c_str(), 0600), 0);
  for (std::string path : {"/media/passwd", "/media/host", "/media/dir/x.txt", "/media/dir/", "/media/fifo"}) {
    auto r = Curl({s.URL(path)});
    EXPECT_EQ(r.status, 404) << path << " " << r.body;
    EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("outside"))) << path;
  }
  // A link that stays inside the folder is an ordinary file.
  EXPECT_EQ(Curl({s.URL("/media/inside-link.txt")}).body, "inner");
  auto listing = Curl({s.URL("/media/")});
  EXPECT_EQ(listing.status, 200);
  EXPECT_THAT(listing.body, ::testing::HasSubstr("sub/"));
  for (std::string name : {"passwd", "host", "dir/", "fifo"})
    EXPECT_THAT(listing.body, ::testing::Not(::testing::HasSubstr(">" + name + "<"))) << name;
}

TEST(ServerHTTP, OAuthRoutes) {
  Running s;
  std::string json = R"({"state":"x"})";
  EXPECT_EQ(Curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", json, s.URL("/oauth/complete")}).body,
            "oauth is not ready\n");
  std::atomic<int> calls = 0;
  s.srv->SetOAuthComplete([&](Request& req, ResponseWriter& w) {
    ++calls;
    WriteJSON(w, json::parse(req.body));
  });
  struct Case {
    std::string contentType, origin;
    int status;
  } cases[] = {
      {"Application/JSON; charset=utf-8", "", 200},
      {"application/json", "http://localhost:8080", 200},
      {"text/plain", "", 403},
      {"application/json", "http://evil.example", 403},
      {"application/json", "null", 403},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-X", "POST", "-H", "Content-Type: " + c.contentType, "-d", json};
    if (!c.origin.empty()) args.insert(args.end(), {"-H", "Origin: " + c.origin});
    args.push_back(s.URL("/oauth/complete"));
    auto r = Curl(args);
    EXPECT_EQ(r.status, c.status) << c.contentType << " " << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n");
    }
  }
  EXPECT_EQ(calls, 2);

  std::atomic<int> returns = 0;
  s.srv->SetOAuthReturn([&](Request&, ResponseWriter& w) {
    ++returns;
    Redirect(w, "/done", 302);
  });
  EXPECT_EQ(Curl({s.URL("/oauth/callback?code=%20%20")}).status, 200);  // the return page
  EXPECT_EQ(Curl({s.URL("/oauth/callback?code=abc")}).status, 302);
  EXPECT_EQ(Curl({s.URL("/oauth/callback?gateway_token=t")}).status, 302);
  EXPECT_EQ(returns, 2);
}

TEST(ServerHTTP, MountedHandlersStreamAndShareTheTable) {
  Running s;
  EXPECT_TRUE(s.srv->Mount("/overlay/donate/", [](Request&, ResponseWriter& w) { w.Write("alerts"); }));
  EXPECT_TRUE(s.srv->Mount("/overlay/donate/stats/", [](Request&, ResponseWriter& w) { w.Write("stats"); }));
  EXPECT_FALSE(s.srv->Mount("/overlay/donate/", [](Request&, ResponseWriter&) {}));
  EXPECT_TRUE(s.srv->Mount("/overlay/goal/", [](Request& req, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    auto stream = w.StartStream();
    for (int i = 0; i < 3 && !req.ctx.Done(); ++i) {
      if (!stream->Write("data: " + std::to_string(i) + "\n\n")) return;
      std::this_thread::sleep_for(20ms);
    }
  }));
  s.srv->Mount("/overlay/broken", [](Request&, ResponseWriter&) { throw std::runtime_error("provider bug"); });
  EXPECT_EQ(Curl({s.URL("/overlay/broken")}).status, 500);
  EXPECT_EQ(Curl({s.URL("/overlay/donate/stats/w")}).body, "stats");
  EXPECT_EQ(Curl({s.URL("/overlay/donate/alert")}).body, "alerts");
  EXPECT_EQ(Curl({s.URL("/overlay/donate")}).Header("location"), "/overlay/donate/");
  EXPECT_EQ(Curl({s.URL("/overlay/donate/./stats/w?x=1")}).Header("location"), "/overlay/donate/stats/w?x=1");
  auto sse = Curl({"-N", s.URL("/overlay/goal/design")});
  EXPECT_EQ(sse.Header("content-type"), "text/event-stream");
  EXPECT_EQ(sse.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
}

int ConnectRaw(int port) { return qelm::testing::ConnectLoopback(port).Release(); }

TEST(ServerHTTP, SlowHeadersAreCutOffAndShutdownEndsWaits) {
  Running s;
  int fd = ConnectRaw(s.srv->Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "GET /health HTTP/1.1\r\n", 22), 22);  // never finishes the header
  auto start = std::chrono::steady_clock::now();
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);  // the server hangs up
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LE(n, 0);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  ::close(fd);

  // A request still running when Shutdown's limit passes.
  s.srv->Mount("/slow", [](Request& req, ResponseWriter& w) {
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end && !req.ctx.Done()) std::this_thread::sleep_for(10ms);
    w.Write("late");
  });
  std::thread client([&] { Curl({s.URL("/slow")}); });
  std::this_thread::sleep_for(200ms);
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.srv->Shutdown(Context::Background().WithTimeout(2s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  client.join();
  EXPECT_LT(ConnectRaw(s.srv->Port()), 0);
}

// Sends data and reads until the server hangs up or `limit` passes.
struct RawAnswer {
  std::string text;
  bool closed = false;  // the server ended the connection
  std::chrono::milliseconds took{0};
};
RawAnswer Exchange(int port, const std::string& data, std::chrono::milliseconds limit = 3000ms) {
  RawAnswer out;
  auto start = std::chrono::steady_clock::now();
  int fd = ConnectRaw(port);
  if (fd < 0) return out;
  (void)!::write(fd, data.data(), data.size());
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.text.append(buf, static_cast<size_t>(n));
  }
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ::close(fd);
  return out;
}

int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ServerLimits, BodiesOverTheRouteLimitAreRefusedBeforeTheyAreRead) {
  Timings o = Fast();
  o.readBody = 300ms;
  Running s(o);
  s.srv->Mount("/echo-size", [](Request& req, ResponseWriter& w) { w.Write(std::to_string(req.body.size())); });
  s.srv->Mount("/upload", [](Request& req, ResponseWriter& w) { w.Write(std::to_string(req.body.size())); },
               1024 * 1024);
  const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    std::string name, request;
    std::string status;  // "" : closed without an answer
  } cases[] = {
      // A declared length over the limit: answered at once, nothing sent.
      {"gibibyte declared", "POST /echo-size" + host + "Content-Length: 1073741824\r\n\r\n", "413"},
      {"gibibyte on a route without a handler body", "POST /health" + host + "Content-Length: 1073741824\r\n\r\n",
       "413"},
      {"gibibyte to an unknown path", "POST /nothing/here" + host + "Content-Length: 1073741824\r\n\r\n", "413"},
      {"over the limit by one", "POST /echo-size" + host + "Content-Length: 65537\r\n\r\n", "413"},
      {"asks to continue", "POST /echo-size" + host + "Expect: 100-continue\r\nContent-Length: 99999999\r\n\r\n",
       "413"},
      {"upload over its own limit", "POST /upload" + host + "Content-Length: 1048577\r\n\r\n", "413"},
      // A chunked body has no declared length: cut off once it passes.
      {"chunked past the limit",
       "POST /echo-size" + host + "Transfer-Encoding: chunked\r\n\r\n11000\r\n" + std::string(0x11000, 'x') + "\r\n",
       "413"},
      // Slower than the body deadline: the connection ends, no handler runs.
      {"stalled body", "POST /echo-size" + host + "Content-Length: 100\r\n\r\n0123456789", ""},
      // Within the limits the body arrives whole.
      {"at the limit", "POST /echo-size" + host + "Content-Length: 65536\r\nConnection: close\r\n\r\n" +
                           std::string(65536, 'b'),
       "200"},
      {"upload within its limit", "POST /upload" + host + "Content-Length: 600000\r\nConnection: close\r\n\r\n" +
                                      std::string(600000, 'u'),
       "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exchange(s.srv->Port(), c.request);
    EXPECT_TRUE(r.closed) << r.text;
    EXPECT_LT(r.took, 2000ms);
    if (c.status.empty()) {
      EXPECT_EQ(r.text, "");
      EXPECT_GE(r.took, 250ms);
      continue;
    }
    EXPECT_THAT(r.text, ::testing::StartsWith("HTTP/1.1 " + c.status)) << r.text;
    EXPECT_THAT(r.text, ::testing::Not(::testing::HasSubstr("100 Continue")));
    if (c.status == "413") {
      EXPECT_THAT(r.text, ::testing::HasSubstr("request body too large\n"));
    }
  }
  EXPECT_THAT(Exchange(s.srv->Port(), "POST /upload" + host + "Content-Length: 600000\r\nConnection: close\r\n\r\n" +
                                          std::string(600000, 'u'))
                  .text,
              ::testing::EndsWith("\r\n600000"));
}

// Two thousand connections that never finish their request (half of them
// mid-header, half mid-body) hold neither a thread each nor the server:
// the health check still answers within a second, and the longest-waiting
// connections are the ones closed to make room.
// /health and the built-in pages answer on the network thread, mounted
// handlers on a worker: requests sent together on one connection are still
// answered one after another, in order, each in full.
TEST(ServerHTTP, PipelinedRequestsAreAnsweredInOrderWhereverTheyRun) {
  Running s;
  ASSERT_TRUE(s.srv->Mount("/slow", [](Request&, ResponseWriter& w) {
    std::this_thread::sleep_for(50ms);
    w.Write("slow answer");
  }));
  const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  auto r = Exchange(s.srv->Port(), "GET /health" + host + "\r\nGET /slow" + host + "\r\nGET /health" + host +
                                       "\r\nHEAD /health" + host + "\r\nGET /slow" + host +
                                       "\r\nGET /overlay/overlay.js" + host + "Connection: close\r\n\r\n");
  EXPECT_TRUE(r.closed);
  std::vector<std::string> bodies;
  for (size_t at = 0; (at = r.text.find("HTTP/1.1 ", at)) != std::string::npos;) {
    size_t next = r.text.find("HTTP/1.1 ", at + 1);
    std::string one = r.text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    bodies.push_back(one.substr(0, 12) + "|" + one.substr(one.find("\r\n\r\n") + 4, 11));
    at = at + 1;
  }
  ASSERT_EQ(bodies.size(), 6u) << r.text;
  EXPECT_EQ(bodies[0], "HTTP/1.1 200|{\"ok\":true}");
  EXPECT_EQ(bodies[1], "HTTP/1.1 200|slow answer");
  EXPECT_EQ(bodies[2], "HTTP/1.1 200|{\"ok\":true}");
  EXPECT_EQ(bodies[3], "HTTP/1.1 200|");  // HEAD: the header only
  EXPECT_EQ(bodies[4], "HTTP/1.1 200|slow answer");
  EXPECT_EQ(bodies[5], "HTTP/1.1 200|// The page");
}

// A kept-alive connection is closed when it stays idle, but only between
// requests: a request whose first bytes come just before the idle time ends
// is answered (the client cannot know the server was about to close), and
// an idle connection ends with a clean close, never under a request.
TEST(ServerHTTP, KeptAliveConnectionsCloseOnlyBetweenRequests) {
  Timings o = Fast();
  o.readHeader = 1500ms;
  Running s(o);
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // One whole answer from the connection: its status line and body.
  std::string pending;
  auto answer = [&pending](int fd) {
    auto fill = [&] {
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      if (::poll(&p, 1, 3000) != 1) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
      return true;
    };
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::string("no answer");
    std::string head = pending.substr(0, end);
    size_t at = head.find("Content-Length: ");
    size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    while (pending.size() < end + 4 + length)
      if (!fill()) return std::string("cut short");
    std::string out = head.substr(0, head.find("\r\n")) + " " + pending.substr(end + 4, length);
    pending.erase(0, end + 4 + length);
    return out;
  };

  auto c = qelm::testing::ConnectLoopback(s.srv->Port());
  ASSERT_TRUE(c.Write(request));
  EXPECT_EQ(answer(c.FD()), "HTTP/1.1 200 OK {\"ok\":true}");
  // The next request starts 1 s into the 1.5 s idle time and ends 1 s later,
  // past the idle time but within the header's own 1.5 s from its first byte.
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(c.Write(request.substr(0, 12)));
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(c.Write(request.substr(12)));
  EXPECT_EQ(answer(c.FD()), "HTTP/1.1 200 OK {\"ok\":true}");

  // Left idle, the connection is closed cleanly once the idle time is over.
  auto idleFrom = std::chrono::steady_clock::now();
  pollfd p{c.FD(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte;
  EXPECT_EQ(::recv(c.FD(), &byte, 1, 0), 0) << std::strerror(errno);
  EXPECT_GE(std::chrono::steady_clock::now() - idleFrom, 1400ms);
}

TEST(ServerLimits, StalledConnectionsNeitherTakeThreadsNorLockOutOthers) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 6000) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 6000);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  Timings o = Fast();
  o.readHeader = 60s;
  o.readBody = 60s;
  Running s(o);
  ASSERT_THAT(Exchange(s.srv->Port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").text,
              ::testing::StartsWith("HTTP/1.1 200"));
  int threadsBefore = Threads();

  std::vector<int> stalled;
  for (int i = 0; i < 2000; ++i) {
    int fd = ConnectRaw(s.srv->Port());
    ASSERT_GE(fd, 0) << i;
    std::string part = i % 2 == 0 ? "GET /health HTTP/1.1\r\nHost: 127"
                                  : "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nabc";
    ASSERT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    stalled.push_back(fd);
  }
  for (int round = 0; round < 5; ++round) {
    auto r = Exchange(s.srv->Port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 1000ms);
    EXPECT_THAT(r.text, ::testing::StartsWith("HTTP/1.1 200")) << round;
    EXPECT_THAT(r.text, ::testing::EndsWith(R"({"ok":true})"));
    EXPECT_LT(r.took, 1000ms) << round;
  }
  EXPECT_LT(Threads() - threadsBefore, 40) << "connections must not get a thread each";

  // The first ones were closed for the later ones; the newest still wait.
  auto hungUp = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    char c;
    return ::read(fd, &c, 1) <= 0;
  };
  EXPECT_TRUE(hungUp(stalled.front()));
  pollfd newest{stalled.back(), POLLIN, 0};
  EXPECT_EQ(::poll(&newest, 1, 100), 0) << "the newest stalled connection is still open";
  for (int fd : stalled) ::close(fd);
}

// Connections accepted while their network thread is busy still wait for
// their clients: at the cap they make room for a newcomer like any other
// waiting one, instead of having the newcomer turned away. One listener on
// two network threads hands connections out in turn, the first to the
// accepting thread; a handler holds the other thread.
TEST(ServerLimits, ConnectionsNotYetRunMakeRoomAtTheCap) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  detail::Transport t(
      [&](Request& req, ResponseWriter& w) {
        if (req.path == "/hold") {
          holding = true;
          released.wait();
        }
        w.Write("ok");
      },
      [](const std::string&) { return detail::RouteInfo{.inMemory = true}; },
      {.readHeader = 60s, .readBody = 60s, .maxConnections = 2});
  auto port = t.Listen("127.0.0.1", 0, [](const Error& e) { ADD_FAILURE() << e.Message(); });
  ASSERT_TRUE(port) << port.error().Message();
  std::vector<int> fds;
  auto idle = [&] {
    int fd = ConnectRaw(*port);
    fds.push_back(fd);
    return fd;
  };
  idle();  // the accepting thread: waiting
  int holder = idle();  // the other thread, held in its handler
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(holder, hold.data(), hold.size()), static_cast<ssize_t>(hold.size()));
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }, 20s));
  idle();  // the accepting thread: the first idle one makes room for it
  idle();  // the held thread: accepted, not yet run; the previous one made room
  // The accepting thread again: the one not yet run has waited longest.
  auto r = Exchange(*port, "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 20000ms);
  EXPECT_THAT(r.text, ::testing::StartsWith("HTTP/1.1 200")) << "the newcomer was turned away";
  EXPECT_THAT(r.text, ::testing::EndsWith("ok"));
  release.set_value();
  EXPECT_TRUE(t.Shutdown(Context::Background().WithTimeout(5s)));
  for (int fd : fds) ::close(fd);
}

// Out of descriptors, the listener waits instead of failing or spinning,
// and the client that connected meanwhile is answered once one is free.
TEST(ServerLimits, AcceptWaitsOutDescriptorExhaustion) {
  Running s;
  ASSERT_THAT(Exchange(s.srv->Port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").text,
              ::testing::StartsWith("HTTP/1.1 200"));
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // A low soft limit, then every descriptor under it taken.
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, static_cast<rlim_t>(client) + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  int err = errno;
  // The server may still be letting go of the first exchange's descriptor
  // (the client read its end before the server closed it): take whatever is
  // freed a moment later too, so nothing is free when the client connects.
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.srv->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ssize_t sent = connected == 0 ? ::send(client, req.data(), req.size(), MSG_NOSIGNAL) : -1;
  // While nothing is free the server cannot take the connection.
  pollfd p{client, POLLIN, 0};
  int early = ::poll(&p, 1, 300);
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_EQ(err, EMFILE);
  ASSERT_EQ(connected, 0);
  ASSERT_EQ(sent, static_cast<ssize_t>(req.size()));
  EXPECT_EQ(early, 0) << "answered although no descriptor was free";
  std::string answer;
  char buf[512];
  while (::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(client);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, ::testing::EndsWith(R"({"ok":true})"));
}

// A raw upgrade of /ws; the status line's code, and the socket kept open
// (never read from again) in `fd`.
int UpgradeAndHold(int port, int& fd) {
  fd = ConnectRaw(port);
  if (fd < 0) return -1;
  std::string req = "GET /ws?overlay=chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
  std::string head;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (!head.ends_with("\r\n\r\n") && ::poll(&p, 1, 5000) > 0 && ::read(fd, &c, 1) == 1) head += c;
  if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) return -1;
  return std::stoi(head.substr(9, 3));
}

// Sockets that upgrade and then never read lock no one out: the overlay
// sockets have a cap of their own, past it the newcomers are refused, and
// /health answers in under 100 ms all along.
TEST(ServerLimits, HeldWebSocketsLockNoOneOut) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 6000) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 6000);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  Running s;
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto slowest = 0ms;
  auto ask = [&] {
    auto a = Exchange(s.srv->Port(), health);
    EXPECT_THAT(a.text, ::testing::StartsWith("HTTP/1.1 200"));
    slowest = std::max(slowest, a.took);
  };
  std::vector<int> held;
  int upgraded = 0, refused = 0;
  for (int i = 0; i < 1100; ++i) {
    int fd = -1;
    int code = UpgradeAndHold(s.srv->Port(), fd);
    if (code == 101) ++upgraded;
    if (code == 503) ++refused;
    if (fd >= 0) held.push_back(fd);
    if (i % 25 == 0) {
      ask();
      s.srv->BroadcastJSON("chat:message", json{{"n", i}});
    }
  }
  for (int i = 0; i < 20; ++i) ask();
  EXPECT_EQ(upgraded, 256);
  EXPECT_EQ(refused, 1100 - 256);
  EXPECT_EQ(s.srv->Clients(), 256u);
  EXPECT_LT(slowest, 100ms);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return s.srv->Clients() == 0; }, 5s));
}

TEST(ServerHTTP, ListenerFailuresAndPorts) {
  Running first;
  std::vector<std::string> errors;
  Server second(first.srv->Port(), "", Fast());
  second.Start([&](const Error& e) { errors.push_back(e.Message()); });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::HasSubstr("address already in use"));
  EXPECT_THAT(errors[0], ::testing::HasSubstr("127.0.0.1:" + std::to_string(first.srv->Port())));

  // Port 0 is any free port, known once listening.
  Server any(0, "");
  any.Start([](const Error& e) { ADD_FAILURE() << e.Message(); });
  EXPECT_GT(any.Port(), 0);
  EXPECT_NE(any.Port(), first.srv->Port());
  EXPECT_EQ(any.Addr(), "127.0.0.1:" + std::to_string(any.Port()));
}

// The Node client, driven through a FIFO.
class WsPeer {
 public:
  WsPeer() {
    fifo_ = dir_ / "cmd";
    ::mkfifo(fifo_.c_str(), 0600);
    EXPECT_TRUE(proc_.Start({"node", qelm::testing::SourceDir() + "/testing/peers/ws_overlay_client.js", fifo_},
                            {{"NODE_PATH", qelm::testing::SourceDir() + "/testing/node_modules"}}));
    fd_ = ::open(fifo_.c_str(), O_WRONLY);
    EXPECT_TRUE(proc_.WaitForOutput("ready", 10s));
  }
  ~WsPeer() {
    ::close(fd_);
    proc_.Stop(1000ms);
  }
  void Cmd(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    auto verb = line.substr(0, line.find(' '));
    auto rest = line.substr(verb.size() + 1);
    ASSERT_TRUE(proc_.WaitForOutput("did " + verb + " " + rest.substr(0, rest.find(' ')), 5s)) << line;
  }
  bool Open(const std::string& name, int port, const std::string& query, const std::string& origin = "") {
    Cmd("open " + name + " ws://127.0.0.1:" + std::to_string(port) + "/ws" + query + (origin.empty() ? "" : " " + origin));
    // A whole line: "did open <name>" also holds "open <name>" but only says the
    // command was read, while the socket may still be connecting.
    return Wait("\nopen " + name + "\n");
  }
  bool Wait(const std::string& text, std::chrono::milliseconds limit = 5s) { return proc_.WaitForOutput(text, limit); }
  bool Has(const std::string& text) const { return proc_.Output().find(text) != std::string::npos; }
  int Count(const std::string& text) const {
    auto out = proc_.Output();
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  std::string Output() const { return proc_.Output(); }

 private:
  TempDir dir_;
  std::string fifo_;
  qelm::testing::Process proc_;
  int fd_ = -1;
};


TEST(OverlaySocket, PagesReceiveWhatTheirKindAccepts) {
  Running s;
  WsPeer ws;
  int port = s.srv->Port();
  ASSERT_TRUE(ws.Open("viewers", port, "?overlay=viewers"));
  ASSERT_TRUE(ws.Open("chat", port, "?overlay=%20Chat%20"));
  ASSERT_TRUE(ws.Open("any", port, ""));
  ASSERT_TRUE(ws.Open("odd", port, "?overlay=mystery"));
  ASSERT_TRUE(ws.Open("quotes", port, "?overlay=quotes"));
  ASSERT_TRUE(WaitUntil([&] { return s.srv->Clients() == 5; }, 2s));

  s.srv->BroadcastJSON("chat:message", json{{"text", "<script>"}});
  s.srv->BroadcastJSON("chat:stats", json{{"viewers", 3}});
  s.srv->BroadcastJSON("tts:speak", json{{"id", "1"}});
  s.srv->BroadcastJSON("service:status", json{{"name", "chat"}});
  s.srv->BroadcastJSON("overlay:fonts", nullptr);
  for (auto name : {"viewers", "chat", "any", "odd", "quotes"})
    ASSERT_TRUE(ws.Wait("msg " + std::string(name) + " {\"event\":\"overlay:fonts\",\"data\":null}")) << name;

  EXPECT_TRUE(ws.Has(R"(msg chat {"event":"chat:message","data":{"text":"\u003cscript\u003e"}})"));
  EXPECT_FALSE(ws.Has("msg viewers {\"event\":\"chat:message\""));
  EXPECT_TRUE(ws.Has(R"(msg viewers {"event":"chat:stats","data":{"viewers":3}})"));
  EXPECT_TRUE(ws.Has("msg chat {\"event\":\"tts:speak\""));  // no speech page yet
  EXPECT_FALSE(ws.Has("msg viewers {\"event\":\"tts:speak\""));
  EXPECT_FALSE(ws.Has("msg chat {\"event\":\"service:status\""));
  EXPECT_TRUE(ws.Has("msg any {\"event\":\"service:status\""));
  EXPECT_TRUE(ws.Has("msg odd {\"event\":\"service:status\""));
  EXPECT_FALSE(ws.Has("msg quotes {\"event\":\"chat:stats\""));

  ASSERT_TRUE(ws.Open("speech", port, "?overlay=tts"));
  ASSERT_TRUE(WaitUntil([&] { return s.srv->Clients() == 6; }, 2s));
  s.srv->BroadcastJSON("tts:skip", json{{"id", "1"}});
  s.srv->BroadcastJSON("overlay:reload", json{{"overlay", "*"}});
  ASSERT_TRUE(ws.Wait("msg chat {\"event\":\"overlay:reload\""));
  ASSERT_TRUE(ws.Wait("msg speech {\"event\":\"overlay:reload\""));
  EXPECT_TRUE(ws.Has("msg speech {\"event\":\"tts:skip\""));
  EXPECT_FALSE(ws.Has("msg chat {\"event\":\"tts:skip\""));
}

TEST(OverlaySocket, FrozenPageHoldsUpNeitherTheCallerNorOtherPages) {
  Timings o = Fast();
  o.writeWait = 1500ms;
  Running s(o);
  WsPeer ws;
  int port = s.srv->Port();
  ASSERT_TRUE(ws.Open("frozen", port, "?overlay=gacha"));
  ASSERT_TRUE(ws.Open("live", port, "?overlay=gacha"));
  ASSERT_TRUE(WaitUntil([&] { return s.srv->Clients() == 2; }, 2s));
  ws.Cmd("freeze frozen");

  // Far more than the socket buffers hold, so the frozen page's queue
  // grows while the live page takes everything.
  const int events = 200;
  std::string big(256 * 1024, 'x');
  // Each call costs its encoding only, never a wait for the frozen page.
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < events; ++i) {
    auto start = std::chrono::steady_clock::now();
    s.srv->BroadcastJSON("gacha:result", json{{"n", i}, {"pad", big}});
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  EXPECT_LT(slowest, 1s) << "a broadcast waited for the frozen page";

  ASSERT_TRUE(WaitUntil([&] { return ws.Count("msg live ") == events; }, 30s)) << ws.Count("msg live ");
  // The frozen page misses its write deadline and is dropped.
  EXPECT_TRUE(WaitUntil([&] { return s.srv->Clients() == 1; }, 5s));
}

// A page that is behind gets every event, in order, once it reads again;
// of a whole state only the newest still waiting is sent.
TEST(OverlaySocket, PageBehindMissesNothingButStaleStates) {
  Running s;
  WsPeer ws;
  ASSERT_TRUE(ws.Open("page", s.srv->Port(), "?overlay=gacha"));
  ASSERT_TRUE(WaitUntil([&] { return s.srv->Clients() == 1; }, 2s));
  ws.Cmd("freeze page");
  // Far more than the socket buffers hold: the writer is stuck behind it.
  std::string big(128 * 1024, 'x');
  for (int i = 0; i < 200; ++i) s.srv->BroadcastJSON("gacha:fill", json{{"pad", big}});
  for (int i = 1; i <= 50; ++i) {
    s.srv->BroadcastJSON("gacha:overlay", json{{"look", i}});
    s.srv->BroadcastJSON("gacha:result", json{{"n", i}});
  }
  s.srv->BroadcastJSON("gacha:after", json{{"marker", 2}});
  ws.Cmd("thaw page");
  ASSERT_TRUE(ws.Wait(R"(msg page {"event":"gacha:after")", 30s));
  EXPECT_EQ(ws.Count("msg page {\"event\":\"gacha:fill\""), 200);
  std::string out = ws.Output();
  size_t at = 0;
  for (int i = 1; i <= 50; ++i) {
    size_t next = out.find(R"(msg page {"event":"gacha:result","data":{"n":)" + std::to_string(i) + "}}", at);
    ASSERT_NE(next, std::string::npos) << "result " << i << " is missing or out of order";
    at = next;
  }
  EXPECT_EQ(ws.Count("\"event\":\"gacha:overlay\""), 1);
  EXPECT_TRUE(ws.Has(R"(msg page {"event":"gacha:overlay","data":{"look":50}})"));
  EXPECT_EQ(s.srv->Clients(), 1u);
}

// A page too far behind is closed, with its reason in the log, rather than
// left with a gap; the page then reconnects and reads everything again.
TEST(OverlaySocket, PageTooFarBehindIsClosedWithItsReasonLogged) {
  TempDir logs;
  auto closeLog = applog::Setup(logs / "logs", "test");
  ASSERT_TRUE(closeLog) << closeLog.error().Message();
  {
    // Only the queue's limit may close the page here, not the write's own
    // deadline on a machine slow to fill the queue.
    Timings o = Fast();
    o.writeWait = 120s;
    Running s(o);
    WsPeer ws;
    ASSERT_TRUE(ws.Open("page", s.srv->Port(), "?overlay=chat"));
    ASSERT_TRUE(ws.Open("live", s.srv->Port(), "?overlay=chat"));
    ASSERT_TRUE(WaitUntil([&] { return s.srv->Clients() == 2; }, 2s));
    ws.Cmd("freeze page");
    std::string big(512 * 1024, 'x');
    for (int i = 0; i < 160; ++i) s.srv->BroadcastJSON("chat:message", json{{"n", i}, {"pad", big}});
    ASSERT_TRUE(WaitUntil([&] { return s.srv->Clients() == 1; }, 10s));
    ASSERT_TRUE(WaitUntil([&] { return ws.Count("msg live ") == 160; }, 30s)) << ws.Count("msg live ");
  }
  (*closeLog)();
  std::string text = platform::ReadFile(logs / "logs/qelm.log").value_or("");
  EXPECT_THAT(text, ::testing::HasSubstr("overlay socket closed by the server"));
  EXPECT_THAT(text, ::testing::HasSubstr("the page is behind"));
  EXPECT_THAT(text, ::testing::HasSubstr("kind=chat"));
}

TEST(OverlaySocket, PageAnswersAndLimits) {
  Running s;
  std::mutex mu;
  std::vector<std::string> heard;
  // A kind that answers its pages: each message with its key, the answer
  // back to the page that asked, and the end of each page's connection.
  ASSERT_TRUE(s.srv->AddPageKind(
      "talker", {.onMessage = [&](const std::string& key, const std::string& event,
                                  const json& data) -> std::optional<PageAnswer> {
                   std::lock_guard lock(mu);
                   heard.push_back(event + "|" + key + "|" + data.dump());
                   if (event == "talk:ready") return PageAnswer{"talk:show", nullptr};
                   if (event == "talk:played") return PageAnswer{"talk:ack", data};
                   if (event == "talk:throw") throw std::runtime_error("a failing feature");
                   return std::nullopt;
                 },
                 .onClose =
                     [&](const std::string& key) {
                       std::lock_guard lock(mu);
                       heard.push_back("closed|" + key);
                     }}));
  EXPECT_FALSE(s.srv->AddPageKind("talker", {}));
  WsPeer ws;
  int port = s.srv->Port();
  ASSERT_TRUE(ws.Open("talk", port, "?overlay=talker"));
  ASSERT_TRUE(ws.Open("other", port, "?overlay=talker"));
  ASSERT_TRUE(ws.Open("plain", port, "?overlay=chat"));

  // What is not a page's message never reaches the kind.
  ws.Cmd("send talk not json at all");
  ws.Cmd(R"(send talk ["talk:ready"])");
  ws.Cmd(R"(send talk {"event":1,"data":{}})");
  ws.Cmd(R"(send talk {"event":"talk:ready","data":[1]})");
  ws.Cmd(R"(send talk {"event":"talk:throw"})");
  ws.Cmd(R"(send talk {"event":"talk:ready"})");
  ASSERT_TRUE(ws.Wait(R"(msg talk {"event":"talk:show","data":null})"));
  ws.Cmd(R"(send talk {"event":"talk:played","data":{"id":"j1","attempt":"t1"}})");
  ASSERT_TRUE(ws.Wait(R"(msg talk {"event":"talk:ack","data":{"attempt":"t1","id":"j1"}})"));
  ws.Cmd(R"(send talk {"event":"talk:other","data":{}})");
  ws.Cmd(R"(send plain {"event":"talk:ready"})");
  ws.Cmd("close talk");
  ASSERT_TRUE(ws.Wait("close talk"));
  ASSERT_TRUE(WaitUntil([&] { return s.srv->Clients() == 2; }, 2s));
  EXPECT_EQ(ws.Count("msg talk "), 2);
  EXPECT_EQ(ws.Count("msg other "), 0);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(heard.size(), 5u);
    std::string key = heard[0].substr(heard[0].find('|') + 1);
    key = key.substr(0, key.find('|'));
    EXPECT_THAT(key, ::testing::MatchesRegex("0x[0-9a-f]+-[0-9]+"));
    EXPECT_EQ(heard[0], "talk:throw|" + key + "|null");
    EXPECT_EQ(heard[1], "talk:ready|" + key + "|null");
    EXPECT_EQ(heard[2], "talk:played|" + key + R"(|{"attempt":"t1","id":"j1"})");
    EXPECT_EQ(heard[3], "talk:other|" + key + "|{}");
    EXPECT_EQ(heard[4], "closed|" + key);
  }

  ws.Cmd("sendsize plain 4096");
  ws.Cmd("sendsize plain 5000");
  ASSERT_TRUE(ws.Wait("close plain 1009"));
  EXPECT_TRUE(ws.Has("\nopen other\n"));
  EXPECT_FALSE(ws.Has("close other"));
}

TEST(OverlaySocket, RefusedOriginsHostsAndShutdown) {
  Running s;
  WsPeer ws;
  int port = s.srv->Port();
  ws.Cmd("open evil ws://127.0.0.1:" + std::to_string(port) + "/ws http://evil.example");
  ASSERT_TRUE(ws.Wait("refused evil 403"));
  EXPECT_EQ(Curl({s.URL("/ws")}).status, 400);
  EXPECT_EQ(Curl({"-X", "POST", s.URL("/ws")}).status, 405);
  ASSERT_TRUE(ws.Open("a", port, "?overlay=chat", "http://127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(ws.Open("b", port, "?overlay=gacha"));
  ASSERT_TRUE(WaitUntil([&] { return s.srv->Clients() == 2; }, 2s));
  EXPECT_TRUE(s.srv->Shutdown(Context::Background().WithTimeout(2s)));
  ASSERT_TRUE(ws.Wait("close a"));
  ASSERT_TRUE(ws.Wait("close b"));
  EXPECT_TRUE(WaitUntil([&] { return s.srv->Clients() == 0; }, 2s));
}

TEST(OverlaySocket, PageThatStopsAnsweringPingsIsDropped) {
  Timings o = Fast();
  o.pingEvery = 100ms;
  o.pongWait = 600ms;
  Running s(o);
  WsPeer ws;
  ASSERT_TRUE(ws.Open("asleep", s.srv->Port(), "?overlay=chat"));
  ASSERT_TRUE(ws.Open("awake", s.srv->Port(), "?overlay=chat"));
  ASSERT_TRUE(WaitUntil([&] { return s.srv->Clients() == 2; }, 2s));
  ws.Cmd("freeze asleep");
  EXPECT_TRUE(WaitUntil([&] { return s.srv->Clients() == 1; }, 3s));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(s.srv->Clients(), 1u);  // the page that answers stays
  EXPECT_FALSE(ws.Has("close awake"));
}

// A raw WebSocket handshake; the open socket, or -1.
int RawUpgrade(int port, const std::string& target) {
  int fd = ConnectRaw(port);
  if (fd < 0) return -1;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  std::string head;
  char c;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()))
    while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head += c;
  if (!head.starts_with("HTTP/1.1 101")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A browser opens its socket's connection ahead of time and sends the
// upgrade later: the page still gets the next broadcast, in a frame of
// its own.
TEST(OverlaySocket, UpgradeSentASecondAfterConnectingGetsTheNextBroadcast) {
  Running s(Timings{});  // the program's own header wait, not the short one of these tests
  int fd = ConnectRaw(s.srv->Port());
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(1s);
  std::string req = "GET /ws?overlay=chat HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string in;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (in.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ASSERT_THAT(in, ::testing::StartsWith("HTTP/1.1 101"));
  EXPECT_THAT(in, ::testing::HasSubstr("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return s.srv->Clients() == 1; }, 2s));
  s.srv->BroadcastJSON("chat:message", json{{"text", "next"}});
  in.erase(0, in.find("\r\n\r\n") + 4);
  const std::string want = R"({"event":"chat:message","data":{"text":"next"}})";
  while (in.size() < 2 + want.size() && ::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  ASSERT_EQ(in.size(), 2 + want.size());
  EXPECT_EQ(static_cast<unsigned char>(in[0]), 0x81u);  // a final text frame
  EXPECT_EQ(static_cast<unsigned char>(in[1]), want.size());
  EXPECT_EQ(in.substr(2), want);
}

// Server frames as a raw client reads them: every text frame's payload, or
// a note of the first malformed one.
std::vector<std::string> ReadFrames(int fd, size_t want, std::string& fault) {
  std::vector<std::string> frames;
  std::string in;
  char buf[64 * 1024];
  pollfd p{fd, POLLIN, 0};
  size_t at = 0;
  while (frames.size() < want) {
    // Whole frames first, then more bytes.
    while (frames.size() < want && in.size() - at >= 2) {
      auto b0 = static_cast<uint8_t>(in[at]), b1 = static_cast<uint8_t>(in[at + 1]);
      if (b0 == 0x89) {  // a ping: no answer needed within this test
        at += 2 + (b1 & 0x7f);
        continue;
      }
      if (b0 != 0x81 || (b1 & 0x80)) {
        fault = "a frame that is not one final unmasked text frame";
        return frames;
      }
      size_t head = 2, len = b1 & 0x7f;
      if (len == 126) {
        if (in.size() - at < 4) break;
        len = (size_t(uint8_t(in[at + 2])) << 8) | uint8_t(in[at + 3]);
        head = 4;
      } else if (len == 127) {
        if (in.size() - at < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(in[at + 2 + i]);
        head = 10;
      }
      if (in.size() - at < head + len) break;
      frames.push_back(in.substr(at + head, len));
      at += head + len;
    }
    if (frames.size() >= want) break;
    if (::poll(&p, 1, 10000) <= 0) {
      fault = "no more bytes";
      return frames;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      fault = "the connection ended";
      return frames;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  return frames;
}

// Frames of {"t": sender, "n": its count, "pad": pad(t, n)}: each sender's
// arrive whole and in the order it sent them.
void ExpectEachSendersOrder(const std::vector<std::string>& frames, int senders,
                            const std::function<std::string(int, int)>& pad) {
  std::vector<int> next(static_cast<size_t>(senders));
  for (const auto& f : frames) {
    auto v = ParseJSON(f);
    ASSERT_TRUE(v) << f.substr(0, 200);
    const json& d = (*v)["data"];
    int t = d["t"], n = d["n"];
    ASSERT_EQ(n, next[static_cast<size_t>(t)]) << "sender " << t << " out of order";
    ++next[static_cast<size_t>(t)];
    ASSERT_EQ(d["pad"].get<std::string>(), pad(t, n));
  }
}

// Senders on several threads at once to a page that reads nothing until
// they are done, far more than the socket buffers hold: frames taken only
// in part by the socket, frames
// written straight from a sender and frames queued meanwhile all reach
// the page whole, each sender's in its order.
TEST(OverlaySocket, ConcurrentSendersNeverInterleaveOrReorderFrames) {
  Running s;
  int fd = ConnectRaw(s.srv->Port());
  ASSERT_GE(fd, 0);
  std::string req = "GET /ws?overlay=chat HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head += c;
  ASSERT_THAT(head, ::testing::StartsWith("HTTP/1.1 101"));
  ASSERT_TRUE(WaitUntil([&] { return s.srv->Clients() == 1; }, 2s));

  constexpr int kThreads = 4, kEach = 300;
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Sizes of every frame-length form, some larger than the socket holds.
          size_t pad = std::array<size_t, 4>{10, 300, 70000, 9000}[i % 4];
          s.srv->BroadcastJSON("chat:message", json{{"t", t}, {"n", i}, {"pad", std::string(pad, 'a' + t)}});
        }
      });
    }
  }
  std::string fault;
  auto frames = ReadFrames(fd, kThreads * kEach, fault);
  ::close(fd);
  ASSERT_EQ(fault, "");
  ASSERT_EQ(frames.size(), size_t(kThreads * kEach));
  ExpectEachSendersOrder(frames, kThreads, [](int t, int n) {
    return std::string(std::array<size_t, 4>{10, 300, 70000, 9000}[n % 4], 'a' + t);
  });
}

// Broadcasts hand every page that keeps up its frame in one call into the
// kernel, or in a send each where the kernel offers no such call: either
// way, with several broadcasters at once, pages that read along and a page
// that reads nothing until the end, frames taken in part and sockets held
// twice by one batch, every page gets every frame whole, each
// broadcaster's in its order.
TEST(OverlaySocket, BatchedAndPlainBroadcastsReachEveryPageInOrder) {
  for (bool kernelBatching : {true, false}) {
    SCOPED_TRACE(kernelBatching ? "one call into the kernel per broadcast" : "a send per page");
    detail::UseKernelBatching(kernelBatching);
    Running s;
    constexpr int kPages = 6, kThreads = 3, kEach = 150;
    std::vector<int> pages;
    for (int i = 0; i < kPages; ++i) {
      int fd = RawUpgrade(s.srv->Port(), "/ws?overlay=chat");
      ASSERT_GE(fd, 0);
      pages.push_back(fd);
    }
    ASSERT_TRUE(WaitUntil([&] { return s.srv->Clients() == kPages; }, 2s));
    constexpr std::array<size_t, 3> kPads{10, 300, 70000};
    std::array<std::string, kPages> faults;
    std::array<std::vector<std::string>, kPages> got;
    {
      // The last page reads nothing until every broadcast is made.
      std::vector<std::jthread> readers;
      for (int p = 0; p + 1 < kPages; ++p)
        readers.emplace_back([&, p] { got[p] = ReadFrames(pages[p], kThreads * kEach, faults[p]); });
      {
        std::vector<std::jthread> senders;
        for (int t = 0; t < kThreads; ++t) {
          senders.emplace_back([&, t] {
            auto send = [&](int i) {
              s.srv->BroadcastJSON("chat:message", json{{"t", t}, {"n", i}, {"pad", std::string(kPads[i % 3], 'a' + t)}});
            };
            for (int i = 0; i < kEach; i += 2) {
              if (t == 0) {
                // Two broadcasts in one batch: the second meets sockets
                // the batch already holds.
                detail::SendBatch both;
                send(i);
                send(i + 1);
              } else {
                send(i);
                send(i + 1);
              }
            }
          });
        }
      }
      got[kPages - 1] = ReadFrames(pages[kPages - 1], kThreads * kEach, faults[kPages - 1]);
    }
    for (int fd : pages) ::close(fd);
    for (int p = 0; p < kPages; ++p) {
      SCOPED_TRACE("page " + std::to_string(p));
      ASSERT_EQ(faults[p], "");
      ASSERT_EQ(got[p].size(), size_t(kThreads * kEach));
      ExpectEachSendersOrder(got[p], kThreads, [&](int t, int n) { return std::string(kPads[n % 3], 'a' + t); });
    }
  }
  detail::UseKernelBatching(true);
}

// Destroyed without a shutdown while pages are open and a handler still
// holds a connection: nothing of those connections may outlive the network
// machinery under it, and the held one stays safe to call.
TEST(OverlaySocket, ServerDestroyedWithConnectionsOpen) {
  std::mutex mu;
  std::shared_ptr<WebSocket> held;
  int page = -1, other = -1;
  {
    auto srv = std::make_unique<Server>(0, "", Fast());
    srv->Mount("/hold", [&](Request&, ResponseWriter& w) {
      auto ws = w.UpgradeWebSocket({});
      if (!ws) return;
      ws->Start({});
      std::lock_guard lock(mu);
      held = ws;
    });
    srv->Start([](const Error& e) { ADD_FAILURE() << e.Message(); });
    page = RawUpgrade(srv->Port(), "/ws?overlay=chat");
    other = RawUpgrade(srv->Port(), "/hold");
    ASSERT_GE(page, 0);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(WaitUntil([&] { return srv->Clients() == 1; }, 2s));
    srv->BroadcastJSON("chat:message", json{{"text", "hi"}});
  }
  std::lock_guard lock(mu);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->Send(std::string("late")));
  EXPECT_FALSE(held->SendLatest(std::make_shared<const std::string>("late"), "state"));
  held->Close();
  held->Abort();
  held.reset();
  ::close(page);
  ::close(other);
}

}  // namespace
}  // namespace qelm::server
