// The chat plugin's place in start-up: built right after the chat bus and
// handed to the server as the chat overlay's settings and folder.
#include "app/app.h"
#include "services/chat/service.h"

namespace qelm::app {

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
