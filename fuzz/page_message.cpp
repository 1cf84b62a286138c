// Messages overlay pages send over "/ws", handed to the server's page
// message handler as text, without a connection: each record is one message
// from a page of the kind the first byte picks (gacha, zareriva, or a kind
// whose messages are dropped). The socket target (page_ws) sends the same
// messages over a real connection.
#include "server/server.h"
#include "services/gacha/page.h"
#include "support.h"

namespace {

using namespace qelm;

server::Server& Program() {
  // Never started: the handler needs no listener.
  static server::Server* s = [] {
    auto* srv = new server::Server(0, "");
    srv->AddPageKind("gacha", gacha::PageKind({.pending = [](const std::string& style) -> Result<std::vector<json>> {
                                                 if (style.empty()) return Fail("no style");
                                                 return std::vector<json>{json{{"animationId", "a1"}, {"style", style}}};
                                               },
                                               .played = [](const std::string& id) -> Result<bool> { return id == "a1"; }}));
    // A page kind that answers its messages, as the quote book's will.
    srv->AddPageKind("zareriva", {.onMessage = [](const std::string&, const std::string& event,
                                                  const json& data) -> std::optional<server::PageAnswer> {
                                    if (event == "zareriva:ready") return server::PageAnswer{"zareriva:show", data};
                                    return std::nullopt;
                                  }});
    return srv;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kinds[] = {"gacha", "zareriva", "chat"};
  const std::string kind = kinds[data[0] % 3];
  for (std::string_view r : fuzz::Records(fuzz::AsText(data + 1, size - 1))) {
    std::string answer = Program().PageMessage(kind, "0x1-1", std::string(r));
    if (answer.empty()) continue;
    fuzz::Check(kind != "chat", "a chat page's message is never answered");
    auto parsed = ParseJSON(answer);
    fuzz::Check(parsed.has_value() && parsed->is_object() && parsed->contains("event"), "an answer is an event");
  }
  return 0;
}
