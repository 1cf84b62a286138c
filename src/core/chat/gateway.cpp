#include "core/chat/gateway.h"

#include "core/chat/bus.h"

namespace qelm::chat {

void to_json(json& j, const GatewaySession& s) {
  j = json{{"ok", s.OK},           {"channel", s.Channel},
           {"broadcasterId", s.BroadcasterID}, {"bot", s.Bot},
           {"botId", s.BotID},     {"botIsModerator", s.BotIsModerator},
           {"needsRelogin", s.NeedsRelogin}, {"missingScopes", s.MissingScopes}};
}
void from_json(const json&, GatewaySession&) {}
void from_json(const json&, GatewayRewardsResponse&) {}

Result<std::string> GatewayWSURL(std::string_view) { return Fail("gateway url scheme must be http or https"); }

std::vector<GatewayReadyHandler> Bus::gatewayReadyHandlers() const {
  std::lock_guard lock(mu_);
  std::vector<GatewayReadyHandler> out;
  for (const auto& s : slots_) {
    if (s.onGatewayReady) out.push_back(s.onGatewayReady);
  }
  return out;
}

Result<std::string> Bus::gatewayJSONBytes(const Context&, std::string_view, std::string_view,
                                          const std::optional<json>&) {
  return Fail("gateway is not configured");
}
Result<std::string> Bus::GatewayCall(const Context& ctx, std::string_view method, std::string_view path,
                                     const std::optional<json>& body) {
  return gatewayJSONBytes(ctx, method, path, body);
}
std::pair<chat::GatewaySession, Status> Bus::GatewaySession(const Context&) {
  return {{}, Fail("gateway is not configured")};
}
Status Bus::gatewaySend(const Context&, const SendRequest&) { return Fail("gateway is not configured"); }

void Bus::setGatewayOK(bool ok) {
  std::vector<GatewayReadyHandler> ready;
  {
    std::lock_guard lock(mu_);
    bool rose = ok && !gatewayOK_;
    gatewayOK_ = ok;
    if (!rose) return;
    for (const auto& s : slots_) {
      if (s.onGatewayReady) ready.push_back(s.onGatewayReady);
    }
  }
  for (auto& fn : ready) fn();
}

void Bus::runGateway(const Context&) {}
Status Bus::gatewayConnect(const Context&, const std::function<void()>&) { return Fail("gateway is not configured"); }
void Bus::handleGatewayEvent(std::string_view, const json&) {}

}  // namespace qelm::chat
