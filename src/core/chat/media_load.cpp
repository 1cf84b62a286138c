// Loading the channel's FFZ, BTTV and 7TV emotes from the emote services.
#include "applog/log.h"
#include "core/chat/bus.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "net/endpoints.h"
#include "net/http.h"

namespace qelm::chat {
namespace {

constexpr std::string_view kBTTVImage = "https://cdn.betterttv.net/emote/";

// A 200 answer decoded as JSON; any failure is logged and gives nothing.
std::optional<json> getJSON(const Context& ctx, const EmoteEndpoints& ep, const std::string& url) {
  net::HTTPRequest req{.method = "GET", .url = url};
  req.timeout = ep.RequestTimeout;
  req.maxBody = ep.MaxAnswer;
  auto resp = net::HTTPClient::Default().Do(ctx, req);
  if (!resp) {
    // An answer over the cap is a fault of the service, not of the network:
    // say so, so a missing emote list has a visible reason.
    if (resp.error().Is(net::kind::kTooLarge)) {
      applog::Warn("emote list too large", {{"url", url}, {"limit", static_cast<int64_t>(ep.MaxAnswer)}});
    } else {
      applog::Debug("emote list failed", {{"url", url}, {"error", resp.error().Message()}});
    }
    return std::nullopt;
  }
  if (resp->statusCode != 200) {
    applog::Debug("emote list failed", {{"url", url}, {"error", url + ": " + resp->status}});
    return std::nullopt;
  }
  auto parsed = ParseJSON(resp->body);
  if (!parsed) {
    applog::Debug("emote list failed", {{"url", url}, {"error", parsed.error().Message()}});
    return std::nullopt;
  }
  return std::move(*parsed);
}

// The emotes of a service's answer (the answer itself, or its member at
// path): an answer of another shape lists none.
std::vector<JSONReader> arr(const std::optional<json>& j, std::initializer_list<const char*> path = {}) {
  if (!j) return {};
  JSONReader r(*j);
  for (const char* key : path) r = r.Member(key);
  if (!r.IsArray()) return {};
  return r.Elements();
}

void enter(std::map<std::string, MessageEmote>& out, const std::string& code, std::string id, std::string url,
           const char* provider) {
  MessageEmote e;
  e.ID = std::move(id);
  e.Name = code;
  e.URL = std::move(url);
  e.Provider = provider;
  out[code] = std::move(e);
}

// An emote whose members are of the wrong type reads as empty and is left
// out; the others still load.
void addFFZ(std::map<std::string, MessageEmote>& out, const std::vector<JSONReader>& list) {
  for (const JSONReader& e : list) {
    std::string code = e.Str("code");
    JSONReader images = e.Member("images");
    std::string url = images.Str("2x");
    if (url.empty()) url = images.Str("1x");
    if (!code.empty() && url.starts_with("https://")) enter(out, code, e.Str("id"), url, "ffz");
  }
}

void addBTTV(std::map<std::string, MessageEmote>& out, const std::vector<JSONReader>& list) {
  for (const JSONReader& e : list) {
    std::string code = e.Str("code");
    std::string id = e.Str("id");
    if (!code.empty()) enter(out, code, id, std::string(kBTTVImage) + id + "/2x", "bttv");
  }
}

void add7TV(std::map<std::string, MessageEmote>& out, const std::vector<JSONReader>& list) {
  for (const JSONReader& e : list) {
    std::string name = e.Str("name");
    std::string url = e.Member("data").Member("host").Str("url");
    if (url.starts_with("//")) url = "https:" + url;
    if (!url.empty()) url = std::string(TrimTrailing(url, '/')) + "/2x.webp";
    if (!name.empty() && url.starts_with("https://")) enter(out, name, e.Str("id"), url, "7tv");
  }
}

}  // namespace

std::map<std::string, MessageEmote> LoadThirdParty(const Context& parent, const EmoteEndpoints& ep,
                                                   const std::string& broadcasterID) {
  // The id comes from a chat line's tags: escaped, it can only name a
  // channel, never another path or a query on the service.
  const std::string id = net::QueryEscape(broadcasterID);
  const Context ctx = parent.WithTimeout(ep.LoadBudget);
  const std::string bttv = std::string(TrimTrailing(ep.BTTV.empty() ? net::Endpoint("BTTV_API") : ep.BTTV, '/')) + "/3/cached";
  const std::string seven = std::string(TrimTrailing(ep.SevenTV.empty() ? net::Endpoint("SEVENTV_API") : ep.SevenTV, '/')) + "/v3";
  std::map<std::string, MessageEmote> out;
  addFFZ(out, arr(getJSON(ctx, ep, bttv + "/frankerfacez/emotes/global")));
  addFFZ(out, arr(getJSON(ctx, ep, bttv + "/frankerfacez/users/twitch/" + id)));
  addBTTV(out, arr(getJSON(ctx, ep, bttv + "/emotes/global")));
  auto channel = getJSON(ctx, ep, bttv + "/users/twitch/" + id);
  addBTTV(out, arr(channel, {"sharedEmotes"}));
  addBTTV(out, arr(channel, {"channelEmotes"}));
  add7TV(out, arr(getJSON(ctx, ep, seven + "/emote-sets/global"), {"emotes"}));
  add7TV(out, arr(getJSON(ctx, ep, seven + "/users/twitch/" + id), {"emote_set", "emotes"}));
  return out;
}

void Bus::installEmoteLoader() {
  if (!opts_.LoadEmotes) return;
  EmoteEndpoints ep = opts_.Emotes;
  media_.SetEmoteLoader([ep](const Context& ctx, const std::string& id) { return LoadThirdParty(ctx, ep, id); });
}

}  // namespace qelm::chat
