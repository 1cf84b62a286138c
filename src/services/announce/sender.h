#pragma once
// Delivering one post to one target: the streamer's own Telegram bot, a
// Discord web hook, a VK community wall, a generic web hook, or the
// gateway service's bots. Also the probe of the channel's live preview.
//
// Addresses that come from the streamer or from a peer (web hooks, VK's
// upload address) may only be http or https, redirects included. Errors
// never name a request address: the Telegram token sits in its path and a
// web-hook address is a secret, so transport errors are reworded without it.
//
// A sender holds nothing mutable once wired; any thread may use it.
#include <map>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "net/http.h"
#include "services/announce/config.h"
#include "services/announce/post.h"
#include "social/social.h"

namespace qelm::announce {

// The base addresses of the outside services the senders talk to.
struct Endpoints {
  std::string Telegram;  // Bot API: <base>/bot<token>/<method>
  std::string VK;        // API methods: <base>/<method>
  std::string Preview;   // live previews: <base>/live_user_<login>-1280x720.jpg
};
// The real addresses, or their QELM_ENDPOINT_TELEGRAM, _VK and
// _TWITCH_PREVIEW overrides.
Endpoints DefaultEndpoints();

inline constexpr std::chrono::seconds kSendTimeout{20};
inline constexpr std::chrono::seconds kPreviewTimeout{5};
inline constexpr size_t kReplyCap = 1 << 20;
inline constexpr size_t kCaptionMax = 1024;
inline constexpr size_t kDiscordMax = 2000;
inline constexpr std::string_view kVKVersion = "5.199";
inline constexpr std::string_view kWatchButton = "Смотреть стрим";

struct Reply {
  std::string body;  // at most kReplyCap bytes
  int status = 0;
};

class Sender {
 public:
  explicit Sender(Endpoints endpoints = DefaultEndpoints(), std::shared_ptr<const social::Client> social = nullptr,
                  net::HTTPClient client = net::HTTPClient(), ClockFn now = SystemClock());

  Status send(const Context& ctx, const Target& t, const Post& p) const;
  Status telegram(const Context& ctx, const Target& t, const Post& p) const;
  Status discord(const Context& ctx, const Target& t, const Post& p) const;
  Status vk(const Context& ctx, const Target& t, const Post& p) const;
  Status webhook(const Context& ctx, const Target& t, const Post& p) const;
  Status viaQELM(const Context& ctx, const Target& t, const Post& p) const;

  // POSTs; any status is a reply, transport failures are errors as the
  // client gives them (pass them through redactToken).
  Result<Reply> postJSON(const Context& ctx, const std::string& url, const ordered_json& body) const;
  Result<Reply> postForm(const Context& ctx, const std::string& url, const std::map<std::string, std::string>& fields,
                         const std::string& fileField, const std::string& fileName, const std::string& bytes) const;
  // One VK API method; result, when given, receives its "response".
  Status vkCall(const Context& ctx, std::map<std::string, std::string> params, const std::string& method,
                json* result) const;
  // Uploads the post's picture to a community wall: "photo<owner>_<id>".
  Result<std::string> vkPhoto(const Context& ctx, const std::string& token, const Post& p, int64_t groupID) const;
  // The channel's live preview address with a cache-breaking stamp, or ""
  // when Twitch has no preview for it now.
  std::string previewURL(const Context& ctx, const std::string& channel) const;

  const Endpoints& endpoints() const { return endpoints_; }
  // The client posts go through; picture links are fetched with it too.
  const net::HTTPClient& httpClient() const { return client_; }
  std::shared_ptr<const social::Client> socialClient() const { return social_; }

 private:
  Result<Reply> post(const Context& ctx, net::HTTPRequest req) const;
  Endpoints endpoints_;
  std::shared_ptr<const social::Client> social_;
  net::HTTPClient client_;
  ClockFn now_;
};

// A Telegram Bot API reply as the delivery's result.
Status telegramResult(const Result<Reply>& reply);
// A transport error of the HTTP client (which names the host it tried)
// as "нет связи с сервисом: <cause>"; other errors unchanged.
Error redactToken(const Error& err);

}  // namespace qelm::announce
