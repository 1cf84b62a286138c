// Route table, loopback rules, page filter and file serving without sockets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "server/files.h"
#include "server/routes.h"
#include "server/server.h"
#include "server/transport.h"
#include "testing/support.h"
#include "platform/platform.h"

namespace qelm::server {
namespace {

// StartStream and UpgradeWebSocket return null, so a handler that needs either sees a failure.
// BodyOrFile prints a WriteFile body as "path offset length", so ranges can be checked without
// reading the file.
struct FakeWriter : ResponseWriter {
  std::unique_ptr<Stream> StartStream() override { return nullptr; }
  std::shared_ptr<WebSocket> UpgradeWebSocket(const WebSocketOptions&) override { return nullptr; }
  std::string BodyOrFile() const { return file_ ? file_->path + " " + std::to_string(file_->offset) + " " + std::to_string(file_->length) : body_; }
};

// Host, headers and body stay empty; the path is taken as already decoded.
Request Get(std::string path, std::string query = "") {
  Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  return r;
}

TEST(Router, LongestPatternWinsAndSubtreeRootsRedirect) {
  Router r;
  std::string hit;
  // Each handler records its own pattern in hit, so a case can tell which route answered.
  for (std::string p : {"/overlay/chat", "/overlay/chat/", "/overlay/chat/custom/", "/overlay/chat/config",
                        "/overlay/donate/", "/overlay/donate/stats/", "/overlay/fonts/"})
    ASSERT_TRUE(r.Mount(p, [p, &hit](Request&, ResponseWriter&) { hit = p; }));
  // A second mount of the same pattern is refused and the first handler stays.
  EXPECT_FALSE(r.Mount("/overlay/chat", [](Request&, ResponseWriter&) {}));

  struct Case {
    // "/overlay/chat/config/x" lands on "/overlay/chat/" because "/overlay/chat/config" does not
    // end in "/" and so serves only itself. The "../" case redirects to "/etc/passwd" because
    // cleaning happens before any look-up, and no route there would answer.
    std::string path, query, want;  // want: the pattern that answers, or "301 <location>", or "404"
  } cases[] = {
      {"/overlay/chat", "", "/overlay/chat"},
      {"/overlay/chat/runtime.js", "", "/overlay/chat/"},
      {"/overlay/chat/config", "", "/overlay/chat/config"},
      {"/overlay/chat/config/x", "", "/overlay/chat/"},
      {"/overlay/chat/custom/a/b.css", "", "/overlay/chat/custom/"},
      {"/overlay/donate/stats/w1", "", "/overlay/donate/stats/"},
      {"/overlay/donate/alert", "", "/overlay/donate/"},
      {"/overlay/fonts", "", "301 /overlay/fonts/"},
      {"/overlay/chat/custom", "", "301 /overlay/chat/custom/"},
      {"/overlay/donate", "a=1", "301 /overlay/donate/?a=1"},
      {"/overlay/chat/./x", "", "301 /overlay/chat/x"},
      {"/overlay//chat", "", "301 /overlay/chat"},
      {"/overlay/chat/custom/../../../etc/passwd", "", "301 /etc/passwd"},
      {"/overlay/chat/x y/../z", "", "301 /overlay/chat/z"},
      {"/nothing", "", "404"},
      {"/", "", "404"},
  };
  for (const auto& c : cases) {
    hit.clear();
    FakeWriter w;
    auto req = Get(c.path, c.query);
    r.Serve(req, w);
    // The answer is the pattern when a handler ran, otherwise "301 " plus the Location for a
    // redirect, otherwise the status, which is 404 here.
    std::string got = !hit.empty() ? hit : w.Status() == 301 ? "301 " + w.Header().Get("Location") : std::to_string(w.Status());
    EXPECT_EQ(got, c.want) << c.path;
  }
}

TEST(Router, CleanPath) {
  // Repeated slashes fold, "." vanishes, ".." pops a segment but never above the root, and a final
  // slash (also one implied by a trailing ".") is kept.
  std::pair<const char*, const char*> cases[] = {
      {"/a/b", "/a/b"},   {"/a//b/", "/a/b/"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/../..", "/"},    {"/a/..", "/"},      {"/a/b/.", "/a/b/"}, {"", "/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(HostRule, LoopbackHostsOnly) {
  std::pair<const char*, bool> cases[] = {
      {"localhost:8080", true},   {"127.0.0.1:8080", true},   {"[::1]:8080", true},
      {"127.5.6.7", true},        {"LOCALHOST", true},        {"[::1]", true},
      {"::1", true},              {"[::ffff:127.0.0.1]:80", true},
      {"evil.example", false},    {"", false},                {"192.168.1.10:8080", false},
      {"localhost.evil.example", false}, {"128.0.0.1", false}, {"[::2]:80", false},
  };
  for (auto [host, want] : cases) EXPECT_EQ(IsLoopbackHost(host), want) << host;
}

TEST(HostRule, LoopbackOrigin) {
  std::pair<const char*, bool> cases[] = {
      {"", true},
      {"http://127.0.0.1:8080", true},
      {"HTTPS://localhost", true},
      {"http://[::1]:9000", true},
      {"http://evil.example", false},
      {"null", false},
      {"file://", false},
      {"chrome-extension://abc", false},
      {"http://evil@127.0.0.1", true},
      {"http://127.0.0.1.evil.example", false},
      {"not a url", false},
  };
  for (auto [origin, want] : cases) {
    Request r;
    // An empty case string means the request has no Origin header at all.
    if (*origin) r.headers.Set("Origin", origin);
    EXPECT_EQ(LoopbackOrigin(r), want) << origin;
  }
}

TEST(OverlayFilter, PageKinds) {
  // A null kind accepts every event. An entry ending in ":" matches as a prefix, and any other
  // entry matches exactly and with case. overlay:reload and overlay:fonts reach every page, even
  // one whose kind lists nothing.
  const PageKind stats{.events = {"chat:stats"}};
  const PageKind prefixed{.events = {"chat:"}};
  const PageKind two{.events = {"achievement:", "quotes:stop"}};
  const PageKind none{};
  struct Case {
    const PageKind* kind;
    const char* event;
    bool want;
  } cases[] = {
      {nullptr, "service:status", true},   {nullptr, "overlay:other", true},
      {&stats, "chat:stats", true},        {&stats, "chat:stats:x", false},
      {&stats, "chat:message", false},     {&stats, "overlay:reload", true},
      {&stats, "overlay:fonts", true},     {&stats, "overlay:other", false},
      {&prefixed, "chat:message", true},   {&prefixed, "Chat:message", false},
      {&prefixed, "chat", false},          {&prefixed, "tts:speak", false},
      {&two, "achievement:show", true},    {&two, "achievements:x", false},
      {&two, "quotes:stop", true},         {&two, "quotes:show", false},
      {&none, "app:error", false},         {&none, "overlay:reload", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PageAccepts(c.kind, c.event), c.want) << c.event;
}

TEST(Files, ContentTypes) {
  // The extension matches regardless of case, and a name without an extension gets "", which
  // leaves the choice to sniffing.
  EXPECT_EQ(ContentTypeByExtension("a/b.PNG"), "image/png");
  EXPECT_EQ(ContentTypeByExtension("x.webm"), "video/webm");
  EXPECT_EQ(ContentTypeByExtension("noext"), "");
  // Heads that contain NUL bytes are built with an explicit length, because a C string would stop
  // at the first NUL.
  std::pair<std::string, std::string> sniff[] = {
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"ID3\x03", "audio/mpeg"},
      {std::string("OggS\0\x02", 6), "application/ogg"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/wave"},
      {std::string("\0\0\0\x18" "ftypmp42", 12), "video/mp4"},
      {"  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"plain words", "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
  };
  for (const auto& [head, want] : sniff) EXPECT_EQ(SniffContentType(head), want) << head;
}

TEST(Files, RangesAndConditions) {
  qelm::testing::TempDir dir;
  ASSERT_TRUE(platform::WriteFile(dir / "clip", "0123456789"));
  auto root = FolderRoot(dir.Path());
  // Serves the 10-byte file "0123456789". Each call returns the status plus the Content-Range and
  // the file body's "offset length", with the path cut off at its first space.
  auto serve = [&](std::string range, std::string ims = "") {
    FakeWriter w;
    auto req = Get("/media/clip");
    if (!range.empty()) req.headers.Set("Range", range);
    if (!ims.empty()) req.headers.Set("If-Modified-Since", ims);
    ServeFiles(req, w, *root, "clip");
    return std::make_pair(w.Status(), w.Header().Get("Content-Range") + "|" + w.BodyOrFile().substr(w.BodyOrFile().find(' ') + 1));
  };
  // "bytes=2-5" covers offsets 2 through 5, so the file body starts at 2 and runs 4 bytes.
  EXPECT_EQ(serve("bytes=2-5"), std::make_pair(206, std::string("bytes 2-5/10|2 4")));
  EXPECT_EQ(serve("bytes=7-"), std::make_pair(206, std::string("bytes 7-9/10|7 3")));
  // A suffix range of 3 means the last three bytes, so it gives the same answer as "bytes=7-".
  EXPECT_EQ(serve("bytes=-3"), std::make_pair(206, std::string("bytes 7-9/10|7 3")));
  // An end past the file is clamped to its last byte, 9, which leaves 5 bytes from offset 5.
  EXPECT_EQ(serve("bytes=5-100"), std::make_pair(206, std::string("bytes 5-9/10|5 5")));
  // A start beyond the 10-byte size cannot be satisfied.
  EXPECT_EQ(serve("bytes=20-30").first, 416);
  EXPECT_EQ(serve("").first, 200);
  // The file was written before a date one minute ahead, so it counts as not modified since then.
  EXPECT_EQ(serve("", FormatHTTPDate(std::time(nullptr) + 60)).first, 304);
  EXPECT_EQ(serve("", "Mon, 01 Jan 2001 00:00:00 GMT").first, 200);

  // An empty file has no byte to send: every range of it is unsatisfiable,
  // a suffix range included (it once answered 206 "bytes 0-18446744073709551615/0").
  ASSERT_TRUE(platform::WriteFile(dir / "empty", ""));
  for (const char* range : {"bytes=-5", "bytes=0-", "bytes=-1, 0-0"}) {
    FakeWriter w;
    auto req = Get("/media/empty");
    req.headers.Set("Range", range);
    ServeFiles(req, w, *root, "empty");
    EXPECT_EQ(w.Status(), 416) << range;
    EXPECT_EQ(w.Header().Get("Content-Range"), "bytes */0") << range;
  }
}

TEST(Files, EmbeddedFolderHasNoTimesAndListsEntries) {
  // Only names under "chat/" are visible through the root, with that prefix removed, so
  // "other.txt" cannot be reached.
  static const embed::File files[] = {{"chat/a.css", "body{}"}, {"chat/styles/classic.css", "x"}, {"other.txt", "o"}};
  embed::FS fs(files);
  auto root = EmbeddedRoot(fs, "chat/");
  FakeWriter w;
  auto req = Get("/overlay/chat/a.css");
  ServeFiles(req, w, *root, "a.css");
  EXPECT_EQ(w.Status(), 200);
  // An embedded file has no path on disk, so its bytes go into the buffered body. Having no mtime,
  // it also gets no Last-Modified.
  EXPECT_EQ(w.Body(), "body{}");
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_FALSE(w.Header().Has("Last-Modified"));

  FakeWriter list;
  auto dirReq = Get("/overlay/chat/");
  ServeFiles(dirReq, list, *root, "");
  // "styles/" appears in the listing because "chat/styles/classic.css" implies that folder.
  EXPECT_NE(list.Body().find("styles/"), std::string::npos);
  EXPECT_EQ(list.Body().find("other.txt"), std::string::npos);

  FakeWriter redirect;
  auto bare = Get("/overlay/chat/styles");
  ServeFiles(bare, redirect, *root, "styles");
  EXPECT_EQ(redirect.Status(), 301);
  // A folder named without its final slash is redirected relative to itself, to "styles/".
  EXPECT_EQ(redirect.Header().Get("Location"), "styles/");

  FakeWriter missing;
  auto outside = Get("/overlay/chat/other.txt");
  // A rel that climbs out of the root is not found.
  ServeFiles(outside, missing, *root, "../other.txt");
  EXPECT_EQ(missing.Status(), 404);
}

// An answer's header as the wire carries it, for each way a request and a
// handler can shape it: the version, keeping the connection, statuses with
// and without a body, and the handler's own fields (a date among them) in
// their order.
TEST(AnswerHead, BytesForEveryShapeOfAnswer) {
  // A fixed Date makes the expected bytes exact. The cases show that HTTP/1.0 needs "Connection:
  // keep-alive" to stay open, that HTTP/1.1 says "Connection: close" when it ends, and that 304
  // and 204 carry no Content-Length even when a length is given.
  const std::string date = "Date: Tue, 15 Nov 1994 08:12:31 GMT\r\n";
  struct Case {
    const char* name;
    unsigned version;
    bool keepAlive;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    uint64_t length;
    std::string want;
    bool keep;
  };
  const Case cases[] = {
      {"1.1 kept", 11, true, 200, {{"Content-Type", "application/json"}}, 11,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + date + "Content-Length: 11\r\n\r\n", true},
      {"1.1 closing", 11, false, 404, {}, 10, "HTTP/1.1 404 Not Found\r\n" + date +
       "Content-Length: 10\r\nConnection: close\r\n\r\n", false},
      {"1.0 kept", 10, true, 200, {}, 0, "HTTP/1.0 200 OK\r\n" + date +
       "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n", true},
      {"1.0 closing", 10, false, 200, {}, 3, "HTTP/1.0 200 OK\r\n" + date + "Content-Length: 3\r\n\r\n", false},
      {"no body", 11, true, 304, {{"ETag", "\"x\""}}, 99, "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n" + date +
       "\r\n", true},
      {"no content", 11, true, 204, {}, 0, "HTTP/1.1 204 No Content\r\n" + date + "\r\n", true},
      {"unknown status", 11, true, 299, {}, 1, "HTTP/1.1 299 <unknown-status>\r\n" + date +
       "Content-Length: 1\r\n\r\n", true},
      {"repeated fields keep their order", 11, true, 200, {{"Set-Cookie", "a=1"}, {"X-B", "2"}, {"Set-Cookie", "c=3"}}, 0,
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-B: 2\r\nSet-Cookie: c=3\r\n" + date + "Content-Length: 0\r\n\r\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    for (const auto& [k, v] : c.fields) h.Add(k, v);
    // The Date is added after the handler's fields and is expected after them, so the fields keep
    // their order.
    h.Add("Date", "Tue, 15 Nov 1994 08:12:31 GMT");
    // keep starts as the opposite of the expected value, which proves AnswerHead sets it in both
    // directions.
    bool keep = !c.keep;
    std::string got = detail::AnswerHead(c.version, c.keepAlive, c.status, h, c.length, keep);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(keep, c.keep);
  }
  // Without a date of its own, the answer carries the time of now.
  bool keep = false;
  std::string got = detail::AnswerHead(11, true, 200, Headers{}, 0, keep);
  auto at = got.find("Date: ");
  ASSERT_NE(at, std::string::npos) << got;
  // The offset at + 6 skips "Date: ", and the stamp runs to the end of that line.
  std::string stamp = got.substr(at + 6, got.find("\r\n", at) - at - 6);
  auto when = ParseHTTPDate(stamp);
  ASSERT_TRUE(when) << stamp;
  // Two seconds of slack allows for a second boundary passing between the call and the check.
  EXPECT_LE(std::abs(*when - std::time(nullptr)), 2);
}

}  // namespace
}  // namespace qelm::server
