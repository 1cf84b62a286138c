/*
 * Runs a Node process from "gateway.js" that plays the gateway for the tests, on a port
 * StartNodePeer fills in, and steers it through HTTP control routes under "/_ctl/". Push, PushRaw,
 * Drop and Flood post JSON to those routes, and Links reads one back. Count searches the process
 * output, where the peer logs what it did. Start must succeed first, because every address is
 * built from the port it sets.
 */
#pragma once
// The gateway peer of the sending and gateway tests, and its control routes.
#include <string>
#include <vector>

#include "core/chat/bus_test_support.h"
#include "net/http.h"
#include "testing/support.h"

namespace qelm::chat::test {

class GatewayPeer {
 public:
  // responses: the peer's canned answers (a JSON list).
  bool Start(const std::string& responses = "[]", const std::string& token = "gw-token",
             std::vector<std::string> extra = {}) {
    // The token and the canned answers come first, and extra flags such as "--ping-every" follow
    // them unchanged.
    std::vector<std::string> args = {"--token", token, "--responses", responses};
    args.insert(args.end(), extra.begin(), extra.end());
    return qelm::testing::StartNodePeer(proc_, "gateway.js", args, port_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Out() const { return proc_.Output(); }
  size_t Count(const std::string& text) const { return CountLines(Out(), text); }

  bool Push(const std::string& event, const json& data) { return control("push", json{{"event", event}, {"data", data}}); }
  bool PushRaw(const std::string& raw) { return control("push", json{{"raw", raw}}); }
  bool Drop() { return control("drop", json::object()); }
  // The event again and again, every `every` ms, its data's id numbered.
  bool Flood(const std::string& event, const json& data, int every) {
    return control("flood", json{{"event", event}, {"data", data}, {"every", every}});
  }
  bool StopFlood() { return control("flood", json{{"stop", true}}); }
  int Links() {
    net::HTTPRequest req{.method = "GET", .url = URL() + "/_ctl/links"};
    auto resp = net::HTTPClient::Default().Do(Context::Background(), req);
    // -1 means either no answer at all or an answer without a "links" member.
    if (!resp) return -1;
    return json::parse(resp->body).value("links", -1);
  }

 private:
  bool control(const std::string& what, const json& body) {
    net::HTTPRequest req{.method = "POST", .url = URL() + "/_ctl/" + what, .body = body.dump()};
    auto resp = net::HTTPClient::Default().Do(Context::Background(), req);
    // Only a 200 counts as done; a failed request or any other status gives false.
    return resp && resp->statusCode == 200;
  }

  qelm::testing::Process proc_;
  int port_ = 0;
};

}  // namespace qelm::chat::test
