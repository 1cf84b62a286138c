// Replies of obs-websocket as the OBS link reads them: hello (with or
// without authentication), identified, request answers and events in
// between. A loopback peer on the program's own server sends one input's
// records as messages, then closes; the first byte picks what the link
// does: test the connection, list scenes or put an overlay into a scene.
#include <mutex>

#include "config/app_config.h"
#include "obs/link.h"
#include "server/server.h"
#include "support.h"

namespace {

using namespace qelm;

std::mutex scriptMu;
std::vector<std::string> script;

int port() {
  static server::Server* s = [] {
    // Never destroyed: the server's threads serve until the process ends.
    auto* srv = new server::Server(0, "");
    srv->Mount("/", [](server::Request&, server::ResponseWriter& w) {
      auto conn = w.UpgradeWebSocket({});
      if (!conn) return;
      conn->Start({[](std::string) {}, [](const std::string&) {}});
      std::lock_guard lock(scriptMu);
      for (const std::string& m : script) conn->Send(m);
      conn->Close();
    });
    srv->Start();
    return srv;
  }();
  return s->Port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int p = port();
  {
    std::lock_guard lock(scriptMu);
    script.clear();
    for (std::string_view r : fuzz::Records(fuzz::AsText(data + 1, size - 1))) script.emplace_back(r);
  }
  obs::LinkOptions opt;
  opt.timings.request = std::chrono::milliseconds(2000);
  opt.timings.handshake = std::chrono::milliseconds(2000);
  opt.dialLimit = std::chrono::milliseconds(3000);
  config::OBSConfig conn{"127.0.0.1", p, "secret"};
  switch (data[0] % 3) {
    case 0: {
      obs::OBSSettings form;
      form.Host = conn.Host;
      form.Port = conn.Port;
      form.Password = conn.Password;
      (void)obs::TestConnection(form, opt);
      break;
    }
    case 1: (void)obs::ListScenes(conn, opt); break;
    default:
      (void)obs::AddOverlay(conn, obs::OverlayPage{"Chat", "http://127.0.0.1:8080/overlay/chat", 400, 600}, opt);
      break;
  }
  return 0;
}
