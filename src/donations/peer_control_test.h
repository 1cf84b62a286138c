#pragma once
// Test support of the donation connectors: the hub events they broadcast, and
// a local donation-service peer driven through its control routes (settings,
// pushes, dropped sockets) with its record of what reached it.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "donations/service.h"
#include "net/http.h"
#include "testing/support.h"

namespace qelm::donations::testpeer {

// Records every hub event, safe across runner threads.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> got;

  BroadcastFn fn() {
    return [this](std::string_view e, const json& p) {
      std::lock_guard lk(mu);
      got.emplace_back(std::string(e), p);
    };
  }
  void clear() {
    std::lock_guard lk(mu);
    got.clear();
  }
  std::vector<json> named(std::string_view name) {
    std::lock_guard lk(mu);
    std::vector<json> out;
    for (auto& [e, p] : got) {
      if (e == name) out.push_back(p);
    }
    return out;
  }
  // Ids of the "donation:new" events, " missed" after a recovered one.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const json& d : named("donation:new")) out.push_back(d["id"].get<std::string>() + (d.value("missed", false) ? " missed" : ""));
    return out;
  }
  // "state" or "state:error" of each "donation:status" of one provider.
  std::vector<std::string> states(std::string_view provider) {
    std::vector<std::string> out;
    for (const json& p : named("donation:status")) {
      if (p["provider"] != provider) continue;
      std::string s = p["state"];
      if (p.contains("error")) s += ":" + p["error"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
  // The error of the last "donation:status", empty when it had none.
  std::string lastError() {
    auto st = named("donation:status");
    return st.empty() ? "" : st.back().value("error", "");
  }
  // The last error text one provider reported.
  std::string lastErrorOf(std::string_view provider) {
    std::string out;
    for (const json& s : named("donation:status")) {
      if (s["provider"] == provider && s.contains("error")) out = s["error"];
    }
    return out;
  }
  std::string all() {
    std::lock_guard lk(mu);
    std::string out;
    for (auto& [e, p] : got) out += e + " " + p.dump() + "\n";
    return out;
  }
  // Polls: the predicates read state the events do not announce.
  static bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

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
