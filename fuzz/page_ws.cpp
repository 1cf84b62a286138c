// Messages overlay pages send over the program's "/ws": each record is one
// message from a page of the kind the first byte picks (gacha, zareriva, or
// a kind whose messages are dropped), sent over a real connection to the
// program's server. A last message of the harness's own tells when the
// page's messages have all been handled.
#include <condition_variable>
#include <mutex>

#include "net/websocket.h"
#include "server/server.h"
#include "services/gacha/page.h"
#include "support.h"

namespace {

using namespace qelm;

constexpr std::string_view kSentinel = "\x01harness-done:";

std::mutex mu;
std::condition_variable cv;
std::string seen;

void mark(const std::string& value) {
  if (!value.starts_with(kSentinel)) return;
  std::lock_guard lock(mu);
  seen = value;
  cv.notify_all();
}

int port() {
  static server::Server* s = [] {
    // Never destroyed: the server's threads serve until the process ends.
    auto* srv = new server::Server(0, "");
    srv->AddPageKind("gacha", gacha::PageKind({.pending = [](const std::string& style) -> Result<std::vector<json>> {
                                                 mark(style);
                                                 if (style.empty()) return Fail("no style");
                                                 return std::vector<json>{json{{"animationId", "a1"}, {"style", style}}};
                                               },
                                               .played = [](const std::string& id) -> Result<bool> { return id == "a1"; }}));
    // A page kind that answers its messages, as the quote book's will.
    srv->AddPageKind("zareriva", {.onMessage = [](const std::string&, const std::string& event,
                                                  const json& data) -> std::optional<server::PageAnswer> {
                                    auto id = data.is_object() ? data.find("id") : data.end();
                                    if (id != data.end() && id->is_string()) mark(id->get<std::string>());
                                    if (event == "zareriva:ready") return server::PageAnswer{"zareriva:show", data};
                                    return std::nullopt;
                                  }});
    srv->Start();
    return srv;
  }();
  return s->Port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kinds[] = {"gacha", "zareriva", "chat"};
  const std::string kind = kinds[data[0] % 3];
  static int round = 0;
  const std::string done = std::string(kSentinel) + std::to_string(++round);

  auto ws = net::WebSocket::Dial(Context().WithTimeout(fuzz::Patience(std::chrono::seconds(5))),
                                 "ws://127.0.0.1:" + std::to_string(port()) + "/ws?overlay=" + kind);
  fuzz::Check(ws.has_value(), "dial the program's /ws");
  for (std::string_view r : fuzz::Records(fuzz::AsText(data + 1, size - 1))) {
    // Binary frames: the server takes them like text, and a page's text
    // that is not UTF-8 must not end the connection before it is read.
    if (!(*ws)->WriteBinary(r.substr(0, 4096))) return 0;
  }
  if (kind == "chat") return 0;
  json last = kind == "gacha" ? json{{"event", "gacha:pending"}, {"data", {{"animationId", ""}, {"style", done}}}}
                              : json{{"event", "zareriva:error"}, {"data", {{"id", done}}}};
  fuzz::Check((*ws)->WriteText(last.dump()).has_value(), "send the harness's last message");
  std::unique_lock lock(mu);
  fuzz::Check(cv.wait_for(lock, fuzz::Patience(std::chrono::seconds(5)), [&] { return seen == done; }),
              "the page's messages were handled");
  return 0;
}
