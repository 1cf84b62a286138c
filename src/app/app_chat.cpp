// The chat plugin's place in start-up: built right after the chat bus and
// handed to the server as the chat overlay's settings and folder; the chat
// bus's operations the frame reads.
#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "config/paths.h"
#include "core/chat/bus.h"
#include "server/server.h"
#include "services/chat/service.h"

namespace qelm::app {

namespace {

// Step 12.
Status createChat(Startup& w) {
  auto svc = chatsvc::Service::New(w.hub, w.bus, w.paths->ChatJSON, w.paths->ChatOverlaysDir);
  w.server->SetChatOverlaysDir(w.paths->ChatOverlaysDir);
  std::weak_ptr<chatsvc::Service> weak = svc;
  w.server->SetChatOverlayConfig([weak]() -> json {
    auto c = weak.lock();
    return c ? c->OverlayPublic() : json(nullptr);
  });
  w.Put(svc);
  w.AddPlugin(svc);
  return {};
}
const StartupRegistration kChatStep({12}, "chat", createChat);

const OverlayAddressRegistration kChatAddress({10, "chat", [](const App&, const std::string& base) {
                                                 return base + "/overlay/chat";
                                               }});

Result<chat::State> GetChatState(App& app) {
  if (auto st = app.requireReady(); !st) return std::unexpected(st.error());
  return app.bus()->Snapshot();
}

Status GrantBotModerator(App& app) {
  if (auto st = app.requireReady(); !st) return st;
  return app.bus()->GrantBotModerator(Context::Background().WithTimeout(std::chrono::seconds(10)));
}

const OpsRegistration kChatStateOps([](Ops& ops) {
  ops.Add("GetChatState", &GetChatState);
  ops.Add("GrantBotModerator", &GrantBotModerator);
});

}  // namespace

}  // namespace qelm::app
