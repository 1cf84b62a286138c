// The loopback server's reading of a request: the target's path and query
// decoding, path cleaning, and the file server's answer to Range, If-Range
// and If-Modified-Since over a small tree of files held in memory. The
// first record is the request target ("/media/a.txt?x=1"), the second the
// header lines. Answers must keep the server's promises: a range inside
// the file, paths that stay inside the root, escapes that decode back.
#include <algorithm>
#include <cstdio>
#include <map>

#include "server/files.h"
#include "server/routes.h"
#include "support.h"

namespace {

using namespace qelm;
using namespace qelm::server;

// Every entry gets this one modification time, so If-Modified-Since and If-Range outcomes depend
// only on the dates in the request's headers.
constexpr std::time_t kMtime = 1700000000;

struct File {
  bool dir;
  std::string body;
};

// Keys are paths relative to the root without a leading slash, and "" is the root itself. The tree
// holds an empty file, a file with a binary head, a folder with an index page, and a name with a
// space.
const std::map<std::string, File>& tree() {
  static const std::map<std::string, File> t = {
      {"", {true, ""}},
      {"a.txt", {false, "hello, world"}},
      {"empty", {false, ""}},
      {"blob", {false, "\x89PNG\r\n\x1a\n0000"}},
      {"dir", {true, ""}},
      {"dir/index.html", {false, "<!doctype html><p>hi"}},
      {"list", {true, ""}},
      {"list/x y.mp3", {false, "ID3abc"}},
  };
  return t;
}

class MemoryRoot final : public FileRoot {
 public:
  std::optional<Entry> Stat(const std::string& rel) const override {
    // Walks each '/'-separated segment of rel, including an empty one after a trailing slash, and
    // fails the run if any segment is exactly "..". For "a/../b", the segment from 0 to 1 is "a"
    // and the one from 2 to 4 is "..", which fails. For "", the single empty segment passes and b
    // becomes 1, which ends the loop.
    for (size_t b = 0; b <= rel.size();) {
      size_t e = std::min(rel.find('/', b), rel.size());
      fuzz::Check(rel.compare(b, e - b, "..") != 0, "a path with .. reaches the root");
      b = e + 1;
    }
    auto it = tree().find(rel);
    if (it == tree().end()) return std::nullopt;
    return Entry{it->second.dir, it->second.body.size(), kMtime};
  }
  std::vector<std::string> List(const std::string& rel) const override {
    std::vector<std::string> out;
    std::string prefix = rel.empty() ? "" : rel + "/";
    for (const auto& [name, f] : tree()) {
      // Keeps only direct children: names longer than the prefix that start with it and have no
      // further slash. For example, List("list") yields "x y.mp3", and a folder's name gets a
      // trailing "/".
      if (name.size() > prefix.size() && name.starts_with(prefix) && name.find('/', prefix.size()) == std::string::npos)
        out.push_back(name.substr(prefix.size()) + (f.dir ? "/" : ""));
    }
    return out;
  }
  // substr returns fewer than n bytes when the file is shorter than n.
  std::string ReadHead(const std::string& rel, size_t n) const override { return tree().at(rel).body.substr(0, n); }
  void WriteBody(ResponseWriter& w, const std::string& rel, uint64_t offset, uint64_t length) const override {
    const std::string& body = tree().at(rel).body;
    // The bound is written as length <= size - offset, after offset <= size, so no sum can
    // overflow.
    fuzz::Check(offset <= body.size() && length <= body.size() - offset, "body range outside the file");
    w.Write(std::string_view(body).substr(offset, length));
  }
};

// The headers_ member comes from ResponseWriter. Streams and WebSocket upgrades are refused with
// null.
class Recorder final : public ResponseWriter {
 public:
  std::unique_ptr<Stream> StartStream() override { return nullptr; }
  std::shared_ptr<WebSocket> UpgradeWebSocket(const WebSocketOptions&) override { return nullptr; }
  const Headers& Sent() const { return headers_; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto records = fuzz::Records(fuzz::AsText(data, size));
  std::string_view target = records[0];
  Request req;
  req.method = "GET";
  req.target = std::string(target);
  auto q = target.find('?');
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  // Only the part before the first '?' is decoded. If decoding fails, the path is empty and file
  // serving below is skipped.
  auto decoded = PercentDecode(target.substr(0, q));
  req.path = decoded.value_or("");
  if (records.size() > 1) {
    std::string_view hs = records[1];
    while (!hs.empty()) {
      size_t nl = hs.find('\n');
      std::string_view line = hs.substr(0, nl);
      hs = nl == std::string_view::npos ? std::string_view() : hs.substr(nl + 1);
      size_t colon = line.find(':');
      // A header line without a colon is dropped. Leading spaces of the value are stripped, but
      // trailing ones are kept.
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.Add(std::string(line.substr(0, colon)), std::string(value));
    }
  }
  (void)req.Query("overlay");
  (void)req.HasQuery("key");

  // Cleaning gives a rooted path without dot segments; escaping reads back.
  std::string clean = CleanPath(req.path);
  fuzz::Check(!clean.empty() && clean.front() == '/', "clean path is not rooted");
  fuzz::Check(clean.find("/../") == std::string::npos && !clean.ends_with("/.."), "clean path keeps ..");
  // Escaping and then decoding must return the decoded path exactly; this also holds for the empty
  // path left by a failed decode.
  auto back = PercentDecode(EscapePath(req.path));
  fuzz::Check(back && *back == req.path, "escaped path does not decode back");

  // Dropping the leading slash gives the relative form that MemoryRoot's keys use.
  if (decoded && req.path.starts_with("/")) {
    MemoryRoot root;
    Recorder w;
    ServeFiles(req, w, root, std::string_view(req.path).substr(1));
    if (w.Status() == 206) {
      std::string range = w.Sent().Get("Content-Range");
      unsigned long long a = 0, b = 0, total = 0;
      // For example, a Range of bytes=0-4 on a.txt would give "bytes 0-4/12" and the 5-byte body
      // "hello", and 4 - 0 + 1 = 5.
      fuzz::Check(std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &a, &b, &total) == 3 && a <= b && b < total,
                  "206 with a Content-Range outside the file");
      fuzz::Check(w.Body().size() == b - a + 1, "206 body differs from its Content-Range");
    }
  }
  if (records.size() > 1) {
    // The whole header record is tried as a date. Only times within the checked range must format
    // and parse back to the same value.
    if (auto t = ParseHTTPDate(std::string(records[1]))) {
      if (*t >= 0 && *t < 253402300800) fuzz::Check(ParseHTTPDate(FormatHTTPDate(*t)) == t, "HTTP date round trip");
    }
  }
  (void)SniffContentType(target);
  (void)ContentTypeByExtension(target);
  return 0;
}
