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
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "server/server.h"
#include "testing/curl.h"
#include "testing/support.h"

namespace qelm::server {
namespace {

using namespace std::chrono_literals;
using qelm::testing::Curl;
using qelm::testing::TempDir;

Server::TestOptions Fast() {
  Server::TestOptions o;
  o.anyPort = true;
  o.timings.readHeader = 400ms;
  o.timings.roomWait = 500ms;
  o.timings.writeWait = 10s;
  return o;
}

struct Running {
  TempDir dir;
  std::unique_ptr<Server> srv;
  explicit Running(Server::TestOptions o = Fast(), bool media = true) {
    platform::MkdirAll(dir / "media");
    srv = std::make_unique<Server>(0, media ? dir / "media" : "  ", o);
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

TEST(ServerHTTP, BuiltInRoutesAndDefaults) {
  Running s;
  struct Case {
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string body;  // prefix of the body; empty: not checked
  } cases[] = {
      {{}, "/overlay/chat/state", 200,
       R"({"chatterCount":0,"chatters":[],"game":"","live":false,"title":"","uptime":"","viewers":0})" "\n"},
      {{}, "/overlay/chat/config", 200, R"({"fields":{},"style":"classic","styles":[]})" "\n"},
      {{}, "/overlay/chat/styles.json", 200, "[]\n"},
      {{}, "/overlay/gacha/styles.json", 200, "[]\n"},
      {{}, "/overlay/gacha/config", 200, R"({"height":540,)"},
      {{"-X", "HEAD"}, "/overlay/viewers", 405, ""},
      {{"-X", "POST"}, "/overlay/chat/state", 405, "method not allowed\n"},
      {{}, "/overlay/viewers", 200, "<!doctype html>"},
      {{}, "/overlay/overlay.js", 200, "// The page client"},
      {{}, "/overlay/fonts", 404, "404 page not found\n"},
      {{}, "/overlay/gacha/custom/", 404, "404 page not found\n"},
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
  EXPECT_EQ(Curl({s.URL("/overlay/chat/state")}).Header("content-type"), "application/json; charset=utf-8");

  // Providers: read at each request; "<" is escaped; a null gacha look means the default.
  s.srv->SetChatStateProvider([] { return EncodeJSON(json{{"live", true}, {"viewers", 5}, {"title", "<b>&"}}); });
  EXPECT_EQ(Curl({s.URL("/overlay/chat/state")}).body, R"({"live":true,"title":"\u003cb\u003e\u0026","viewers":5})" "\n");
  s.srv->SetChatOverlayConfig([] { return json{{"style", "bubbles"}, {"styles", json::array({"a"})}}; });
  EXPECT_EQ(Curl({s.URL("/overlay/chat/styles.json")}).body, "[\"a\"]\n");
  s.srv->SetChatOverlayConfig([] { return json{{"style", "bubbles"}}; });
  EXPECT_EQ(Curl({s.URL("/overlay/chat/styles.json")}).body, "[]\n");
  s.srv->SetGachaOverlayConfig([] { return json(); });
  EXPECT_NE(Curl({s.URL("/overlay/gacha/config")}).body.find("\"width\":960"), std::string::npos);
  s.srv->SetGachaStyles([] { return json::array({json{{"id", "neon"}}}); });
  EXPECT_EQ(Curl({s.URL("/overlay/gacha/styles.json")}).body, R"([{"id":"neon"}])" "\n");
}

TEST(ServerHTTP, CustomFoldersNeverLeaveTheirRoot) {
  Running s;
  platform::MkdirAll(s.dir / "chat/sub");
  platform::WriteFile(s.dir / "chat/sub/style.css", "b{}");
  platform::WriteFile(s.dir / "secret.txt", "secret");
  s.srv->SetChatOverlaysDir("  " + s.dir / "chat" + "  ");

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
  Server::TestOptions o = Fast();
  o.timings.readBody = 300ms;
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
                                       "\r\nGET /overlay/viewers" + host + "Connection: close\r\n\r\n");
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
  EXPECT_EQ(bodies[5], "HTTP/1.1 200|<!doctype h");
}

// A kept-alive connection is closed when it stays idle, but only between
// requests: a request whose first bytes come just before the idle time ends
// is answered (the client cannot know the server was about to close), and
// an idle connection ends with a clean close, never under a request.
TEST(ServerHTTP, KeptAliveConnectionsCloseOnlyBetweenRequests) {
  auto o = Fast();
  o.timings.readHeader = 1500ms;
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
  Server::TestOptions o = Fast();
  o.timings.readHeader = 60s;
  o.timings.readBody = 60s;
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

TEST(ServerHTTP, ListenerFailuresAndPorts) {
  Running first;
  std::vector<std::string> errors;
  Server second(first.srv->Port(), "", Fast());
  second.Start([&](const Error& e) { errors.push_back(e.Message()); });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::HasSubstr("address already in use"));
  EXPECT_THAT(errors[0], ::testing::HasSubstr("127.0.0.1:" + std::to_string(first.srv->Port())));

  Server def(0, "");
  EXPECT_EQ(def.Port(), 8080);
  EXPECT_EQ(def.Addr(), "127.0.0.1:8080");
  Server neg(-5, "");
  EXPECT_EQ(neg.Port(), 8080);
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

bool WaitUntil(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  return qelm::testing::Eventually(f, limit, 10ms);
}

TEST(OverlaySocket, PagesReceiveWhatTheirKindAccepts) {
  Running s;
  WsPeer ws;
  int port = s.srv->Port();
  ASSERT_TRUE(ws.Open("viewers", port, "?overlay=viewers"));
  ASSERT_TRUE(ws.Open("chat", port, "?overlay=%20Chat%20"));
  ASSERT_TRUE(ws.Open("any", port, ""));
  ASSERT_TRUE(ws.Open("odd", port, "?overlay=mystery"));
  ASSERT_TRUE(ws.Open("quotes", port, "?overlay=zareriva"));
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
  auto o = Fast();
  o.timings.roomWait = 2s;
  o.timings.writeWait = 1500ms;
  Running s(o);
  WsPeer ws;
  int port = s.srv->Port();
  ASSERT_TRUE(ws.Open("frozen", port, "?overlay=gacha"));
  ASSERT_TRUE(ws.Open("live", port, "?overlay=gacha"));
  ASSERT_TRUE(WaitUntil([&] { return s.srv->Clients() == 2; }, 2s));
  ws.Cmd("freeze frozen");

  // Far more than the socket buffers hold, so the frozen page's queue fills
  // and every further "gacha:result" has to wait for room there.
  const int events = 200;
  std::string big(256 * 1024, 'x');
  // Each call costs its encoding only; waiting for the frozen page's room
  // would cost up to 2 s per call.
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

TEST(OverlaySocket, FullQueueDropsOrdinaryEventsAndLetsWaitingOnesWait) {
  auto o = Fast();
  o.timings.roomWait = 700ms;
  Running s(o);
  WsPeer ws;
  ASSERT_TRUE(ws.Open("page", s.srv->Port(), "?overlay=gacha"));
  ASSERT_TRUE(WaitUntil([&] { return s.srv->Clients() == 1; }, 2s));
  ws.Cmd("freeze page");
  std::string big(128 * 1024, 'x');
  for (int i = 0; i < 300; ++i) s.srv->BroadcastJSON("gacha:fill", json{{"pad", big}});
  std::this_thread::sleep_for(100ms);
  s.srv->BroadcastJSON("gacha:dropped", json{{"marker", 1}});     // queue full: gone at once
  s.srv->BroadcastJSON("gacha:result", json{{"marker", "late"}});  // waits, then is dropped
  std::this_thread::sleep_for(1000ms);
  s.srv->BroadcastJSON("gacha:overlay", json{{"marker", "kept"}});  // waits, and room comes in time
  std::this_thread::sleep_for(100ms);
  ws.Cmd("thaw page");
  ASSERT_TRUE(ws.Wait(R"(msg page {"event":"gacha:overlay","data":{"marker":"kept"}})", 10s));
  s.srv->BroadcastJSON("gacha:after", json{{"marker", 2}});
  ASSERT_TRUE(ws.Wait(R"(msg page {"event":"gacha:after")", 5s));
  EXPECT_FALSE(ws.Has("gacha:dropped"));
  EXPECT_FALSE(ws.Has("late"));
}

TEST(OverlaySocket, PageAnswersAndLimits) {
  Running s;
  std::mutex mu;
  std::vector<std::string> playback;
  s.srv->SetGachaPlayback(
      [](const std::string& style) -> Result<std::vector<json>> {
        if (style == "broken") return Fail("database is locked");
        return std::vector<json>{json{{"animationId", "a1"}, {"style", style}}};
      },
      [](const std::string& id) -> Result<bool> { return id == "a1"; });
  s.srv->SetZarerivaPlayback([&](const std::string& key, const std::string& event, const std::string& id,
                                 const std::string& attempt, const std::string&) -> std::optional<json> {
    std::lock_guard lock(mu);
    playback.push_back(event + "|" + key);
    if (event == "zareriva:played") return json{{"id", id}, {"attempt", attempt}};
    return std::nullopt;
  });
  WsPeer ws;
  int port = s.srv->Port();
  ASSERT_TRUE(ws.Open("gacha", port, "?overlay=gacha"));
  ASSERT_TRUE(ws.Open("quotes", port, "?overlay=zareriva"));
  ASSERT_TRUE(ws.Open("plain", port, "?overlay=chat"));

  ws.Cmd("send gacha not json at all");
  ws.Cmd(R"(send gacha {"event":"gacha:played","data":{"animationId":"zz"}})");
  ws.Cmd(R"(send gacha {"event":"gacha:pending","data":{"style":"broken"}})");
  ws.Cmd(R"(send gacha {"event":"gacha:played","data":{"animationId":"a1"}})");
  ws.Cmd(R"(send gacha {"event":"gacha:pending","data":{"style":"neon"}})");
  ASSERT_TRUE(ws.Wait(R"(msg gacha {"event":"gacha:pending","data":[{"animationId":"a1","style":"neon"}]})"));
  EXPECT_EQ(ws.Count("msg gacha "), 2);
  EXPECT_TRUE(ws.Has(R"(msg gacha {"event":"gacha:ack","data":{"animationId":"a1"}})"));

  ws.Cmd(R"(send quotes {"event":"zareriva:ready","data":{}})");
  ASSERT_TRUE(ws.Wait(R"(msg quotes {"event":"zareriva:show","data":null})"));
  ws.Cmd(R"(send quotes {"event":"zareriva:played","data":{"id":"j1","attempt":"t1"}})");
  ASSERT_TRUE(ws.Wait(R"(msg quotes {"event":"zareriva:ack","data":{"attempt":"t1","id":"j1"}})"));
  ws.Cmd(R"(send quotes {"event":"zareriva:other","data":{}})");
  ws.Cmd("close quotes");
  ASSERT_TRUE(ws.Wait("close quotes"));
  ASSERT_TRUE(WaitUntil([&] { return s.srv->Clients() == 2; }, 2s));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(playback.size(), 3u);
    EXPECT_EQ(playback[0].substr(0, playback[0].find('|')), "zareriva:ready");
    EXPECT_EQ(playback[2].substr(0, playback[2].find('|')), "disconnect");
    std::string key = playback[0].substr(playback[0].find('|') + 1);
    EXPECT_THAT(key, ::testing::MatchesRegex("0x[0-9a-f]+-[0-9]+"));
    EXPECT_EQ(playback[2], "disconnect|" + key);
  }

  ws.Cmd("sendsize plain 4096");
  ws.Cmd("sendsize plain 5000");
  ASSERT_TRUE(ws.Wait("close plain 1009"));
  EXPECT_TRUE(ws.Has("\nopen gacha\n"));
  EXPECT_FALSE(ws.Has("close gacha"));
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
  auto o = Fast();
  o.timings.pingEvery = 100ms;
  o.timings.pongWait = 600ms;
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
  held->SendWhenRoom(std::make_shared<const std::string>("late"), 10ms);
  held->Close();
  held->Abort();
  held.reset();
  ::close(page);
  ::close(other);
}

}  // namespace
}  // namespace qelm::server
