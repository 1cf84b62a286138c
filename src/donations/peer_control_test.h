#pragma once
// Drives a local donation-service peer from a test: its control routes
// (settings, pushes, dropped sockets) and its record of what reached it.
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "net/http.h"
#include "testing/support.h"

namespace qelm::donations::testpeer {

class Peer {
 public:
  // Starts testing/peers/<script> with args; false when it did not come up.
  bool Start(const std::string& script, const std::vector<std::string>& args = {}) {
    return testing::StartNodePeer(proc_, script, args, port_);
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string socket(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }

  // POST /control/<what> with the body; the answer, or null on failure.
  json control(const std::string& what, const json& body = json::object()) const {
    net::HTTPRequest req{.method = "POST", .url = base() + "/control/" + what, .body = EncodeJSON(body)};
    req.SetHeader("Content-Type", "application/json");
    auto resp = client_.Do(Context{}, req);
    EXPECT_TRUE(resp) << what;
    if (!resp) return nullptr;
    EXPECT_EQ(resp->statusCode, 200) << what << " " << resp->body;
    auto v = ParseJSON(resp->body);
    return v ? *v : json(nullptr);
  }
  // GET /control/log.
  json log() const {
    auto resp = client_.Do(Context{}, net::HTTPRequest{.url = base() + "/control/log"});
    if (!resp) return json::object();
    auto v = ParseJSON(resp->body);
    return v ? *v : json::object();
  }
  // The recorded requests whose path is `path`.
  std::vector<json> requests(const std::string& path) const {
    std::vector<json> out;
    json all = log();
    for (const json& r : all["requests"]) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }
  std::string output() const { return proc_.Output(); }

 private:
  testing::Process proc_;
  int port_ = 0;
  net::HTTPClient client_;
};

}  // namespace qelm::donations::testpeer
