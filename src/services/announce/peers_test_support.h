#pragma once
// The announcement peers of testing/peers/ for the senders' and the loop's
// tests: started on free loopback ports, driven through their controls, and
// read back through the "received …" lines they print.
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "net/http.h"
#include "services/announce/service.h"
#include "testing/support.h"

namespace qelm::announce::test {

class Peer {
 public:
  bool Start(const std::string& script, const std::vector<std::string>& args = {}) {
    return qelm::testing::StartNodePeer(proc_, script, args, port_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request received so far, oldest first.
  std::vector<json> Received() const {
    std::vector<json> out;
    // Only whole lines: a large request (a picture in Base64) may be read
    // while the peer is still printing it.
    std::string printed = proc_.Output();
    std::istringstream in(printed.substr(0, printed.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("received ", 0) == 0) out.push_back(json::parse(line.substr(9), nullptr, false));
    return out;
  }
  // Those of one path (a prefix of it).
  std::vector<json> To(const std::string& path) const {
    std::vector<json> out;
    for (auto& r : Received())
      if (r.value("path", "").rfind(path, 0) == 0) out.push_back(r);
    return out;
  }
  bool Control(const std::string& name, const json& body) const {
    net::HTTPRequest req{.method = "POST", .url = URL() + "/control/" + name, .body = body.dump()};
    auto resp = net::HTTPClient::Default().Do(Context::Background(), req);
    return resp && resp->statusCode == 200;
  }
  bool Fail(int status, const json& body = "", int times = 1) const {
    return Control("fail", {{"status", status}, {"body", body}, {"times", times}});
  }
  std::string Output() const { return proc_.Output(); }

 private:
  qelm::testing::Process proc_;
  int port_ = 0;
};

// A drawer that paints what it is told to (bytes; empty: "drawn #<n>" for
// the n-th picture) or fails with error, and remembers each prompt and
// aspect it was asked for.
class FakeDrawer : public Drawer {
 public:
  Result<std::pair<std::string, std::string>> DrawImage(const Context&, const std::string& prompt,
                                                        const std::string& aspect) override {
    std::lock_guard lock(mu);
    asked.push_back({prompt, aspect});
    if (!error.empty()) return Fail(error);
    return std::pair{bytes.empty() ? "drawn #" + std::to_string(asked.size()) : bytes, mime};
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> asked;  // prompt, aspect
  std::string bytes, mime = "image/png", error;
};

}  // namespace qelm::announce::test
