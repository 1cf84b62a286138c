// The chat plugin's place in start-up: built right after the chat bus and
// handed to the server as the chat overlay's settings and folder.
#include "app/app.h"
#include "app/ops.h"
#include "services/chat/service.h"

namespace qelm::app {

namespace {
const OpsRegistration kChatStateOps([](Ops& ops) {
  ops.Add("GetChatState", &App::GetChatState);
  ops.Add("GrantBotModerator", &App::GrantBotModerator);
});
}  // namespace

Result<chat::State> App::GetChatState() {
  if (auto st = requireReady(); !st) return std::unexpected(st.error());
  std::shared_ptr<chat::Bus> bus;
  {
    std::shared_lock lock(mu_);
    bus = bus_;
  }
  return bus->Snapshot();
}

Status App::GrantBotModerator() {
  if (auto st = requireReady(); !st) return st;
  std::shared_ptr<chat::Bus> bus;
  {
    std::shared_lock lock(mu_);
    bus = bus_;
  }
  return bus->GrantBotModerator(Context::Background().WithTimeout(std::chrono::seconds(10)));
}

std::shared_ptr<chatsvc::Service> App::createChat(const std::shared_ptr<core::Hub>& hub,
                                                  const std::shared_ptr<chat::Bus>& bus, server::Server& server,
                                                  const config::Paths& paths) {
  auto svc = chatsvc::Service::New(hub, bus, paths.ChatJSON, paths.ChatOverlaysDir);
  server.SetChatOverlaysDir(paths.ChatOverlaysDir);
  std::weak_ptr<chatsvc::Service> weak = svc;
  server.SetChatOverlayConfig([weak]() -> json {
    auto c = weak.lock();
    return c ? c->OverlayPublic() : json(nullptr);
  });
  return svc;
}

}  // namespace qelm::app
