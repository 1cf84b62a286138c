/*
 * Turns one post into the HTTP requests of one target and their replies into a status. `send`
 * picks the path by the target's kind, checking the gateway route first. The Telegram, Discord and
 * web-hook paths build their requests through `postJSON` or `postForm`; these refuse non-web
 * addresses and hand over to `post`, which applies the shared timeout, reply cap and redirect
 * rule. The VK path sends its own form requests through `vkCall`. A transport failure goes through
 * `redactToken` before it is returned, and each service's reply is read in its own way: Telegram's
 * `ok` flag, Discord's status, or VK's `error` object.
 */
#include "services/announce/sender.h"

#include <fmt/format.h>
#include <fmt/ranges.h>


#include "core/base64.h"
#include "core/json_reader.h"
#include "core/percent.h"
#include "core/text.h"
#include "core/text_cut.h"
#include "net/endpoints.h"

namespace qelm::announce {

namespace {

// Only web addresses: a file: or any other scheme must never reach the
// transfer, where it could read or write local files.
Status webAddress(std::string_view url) {
  std::string lower = AsciiLower(TrimSpace(url).substr(0, 8));
  if (lower.starts_with("http://") || lower.starts_with("https://")) return {};
  return Fail("адрес должен начинаться с http:// или https://");
}

std::string base(std::string_view b) { return std::string(TrimTrailing(TrimSpace(b), '/')); }

// The button needs the target's setting and a link, and is never added to a post whose kind is
// "end".
bool watchButton(const Target& t, const Post& p) { return t.Button && !p.Link.empty() && p.Kind != "end"; }

ordered_json markup(const Post& p) {
  // One keyboard row holding one URL button.
  return ordered_json{{"inline_keyboard",
                       ordered_json::array({ordered_json::array({ordered_json{{"text", kWatchButton}, {"url", p.Link}}})})}};
}

}  // namespace

Endpoints DefaultEndpoints() {
  // The order follows the fields of Endpoints: Telegram, VK, Preview.
  return {net::Endpoint("TELEGRAM"), net::Endpoint("VK"), net::Endpoint("TWITCH_PREVIEW")};
}

Sender::Sender(Endpoints endpoints, std::shared_ptr<const social::Client> social, net::HTTPClient client, ClockFn now)
    : endpoints_(std::move(endpoints)), social_(std::move(social)), client_(std::move(client)), now_(std::move(now)) {}

Error redactToken(const Error& err) {
  // Other kinds are returned untouched. Only these three carry the request's host in their
  // message.
  if (!err.Is(net::kind::kTransport) && !err.Is(net::kind::kTimeout) && !err.Is(net::kind::kNoHost)) return err;
  // "request <host:port>: <cause>": the cause alone.
  std::string_view text = err.Message();
  // Drops everything up to the first ": ". "request api.host:443: connection refused" becomes "нет
  // связи с сервисом: connection refused", because the ':' inside the host is not followed by a
  // space. Without ": " the whole message is kept.
  if (auto at = text.find(": "); at != std::string_view::npos) text.remove_prefix(at + 2);
  return Error(fmt::format("нет связи с сервисом: {}", text));
}

Status telegramResult(const Result<Reply>& reply) {
  // Only a failed request counts as a transport error. An HTTP error status is judged below by the
  // body.
  if (!reply) return Fail(redactToken(reply.error()));
  auto parsed = ParseJSON(reply->body);
  bool ok = false;
  std::string description;
  if (parsed) {
    JSONReader r(*parsed);
    ok = r.Bool("ok");
    description = r.Str("description");
  }
  // Success depends only on `"ok": true` in the body, not on the status. A body that is not JSON
  // falls through to the status message.
  if (ok) return {};
  if (!description.empty()) return Failf("Telegram: {}", description);
  return Failf("Telegram ответил {}", reply->status);
}

Result<Reply> Sender::postJSON(const Context& ctx, const std::string& url, const ordered_json& body) const {
  if (auto st = webAddress(url); !st) return Fail(st.error());
  net::HTTPRequest req{.method = "POST", .url = url, .body = EncodeJSON(body)};
  req.SetHeader("Content-Type", "application/json");
  return post(ctx, std::move(req));
}

Result<Reply> Sender::post(const Context& ctx, net::HTTPRequest req) const {
  // Every request built through `postJSON` or `postForm` gets the 20 s timeout and the 1 MiB reply
  // cap here.
  req.timeout = kSendTimeout;
  req.maxBody = kReplyCap;
  req.truncateBody = true;  // the rest of a longer reply is not needed
  // The client follows only http and https, so a redirect cannot lead to
  // a local file either.
  req.followRedirects = true;
  auto resp = client_.Do(ctx, req);
  // Any status, 4xx and 5xx included, comes back as a Reply. Callers decide what counts as
  // failure.
  if (!resp) return Fail(resp.error());
  return Reply{std::move(resp->body), resp->statusCode};
}

Result<Reply> Sender::postForm(const Context& ctx, const std::string& url,
                               const std::map<std::string, std::string>& fields, const std::string& fileField,
                               const std::string& fileName, const std::string& bytes) const {
  if (auto st = webAddress(url); !st) return Fail(st.error());
  net::HTTPRequest req{.method = "POST", .url = url};
  for (const auto& [k, v] : fields) req.form.push_back({.name = k, .value = v});
  // The file part goes last. The other fields go in the map's key order.
  req.form.push_back({.name = fileField, .value = bytes, .fileName = fileName});
  return post(ctx, std::move(req));
}

Status Sender::send(const Context& ctx, const Target& t, const Post& p) const {
  // Checked before the kind, so a Telegram or Discord target routed through the gateway never
  // reaches the direct senders.
  if (t.ViaQELM()) return viaQELM(ctx, t, p);
  if (t.Kind == "telegram") return telegram(ctx, t, p);
  if (t.Kind == "discord") return discord(ctx, t, p);
  if (t.Kind == "vk") return vk(ctx, t, p);
  if (t.Kind == "webhook") return webhook(ctx, t, p);
  return Failf("неизвестный тип получателя {}", Quote(t.Kind));
}

Status Sender::telegram(const Context& ctx, const Target& t, const Post& p) const {
  if (t.Token.empty() || t.ChatID.empty()) return Fail("укажите токен бота и канал");
  const std::string api = base(endpoints_.Telegram) + "/bot" + t.Token + "/";
  const bool button = watchButton(t, p);
  // The limit counts code points, not bytes: 1024 Cyrillic letters fit even though they take 2048
  // bytes.
  const bool fits = CountCodePoints(p.Text) <= kCaptionMax;
  ordered_json common{{"chat_id", t.ChatID}, {"disable_notification", t.Silent}};
  if (button) common["reply_markup"] = markup(p);

  if (!p.ImageData.empty()) {
    // With a text too long for a caption, the photo goes uncaptioned and without the button. The
    // text and button then follow via `sendMessage` below.
    std::map<std::string, std::string> fields{{"chat_id", t.ChatID},
                                              {"caption", fits ? p.Text : ""},
                                              {"disable_notification", t.Silent ? "true" : "false"}};
    if (fits && button) fields["reply_markup"] = EncodeJSON(markup(p));
    auto sent = postForm(ctx, api + "sendPhoto", fields, "photo", p.imageName(), p.ImageData);
    if (auto st = telegramResult(sent); !st) return st;
    // With an uploaded picture, a failed upload ends the delivery. Only a picture given by URL
    // falls back to text alone.
    if (fits) return {};
  } else if (!p.Image.empty() && fits) {
    ordered_json body = common;
    body["photo"] = p.Image;
    body["caption"] = p.Text;
    // A preview Telegram cannot fetch must not cost the announcement: the
    // text goes on its own below.
    if (telegramResult(postJSON(ctx, api + "sendPhoto", body))) return {};
    // A cancelled context stops here instead of starting the text-only request.
    if (ctx.Done()) return ctx.Err();
  }
  // This is reached when the post has no picture, when a URL picture comes with a text over 1024
  // code points (the picture is then dropped), or when the caption didn't fit.
  ordered_json body = common;
  body["text"] = p.Text;
  return telegramResult(postJSON(ctx, api + "sendMessage", body));
}

Status Sender::discord(const Context& ctx, const Target& t, const Post& p) const {
  if (t.URL.empty()) return Fail("укажите адрес вебхука Discord");
  // The text is cut to 2000 code points. The mention list lets @everyone, roles and users in the
  // text notify.
  ordered_json body{{"content", FirstCodePoints(p.Text, kDiscordMax)},
                    {"allowed_mentions", {{"parse", ordered_json::array({"everyone", "roles", "users"})}}}};
  Result<Reply> reply;
  if (!p.ImageData.empty()) {
    reply = postForm(ctx, t.URL, {{"payload_json", EncodeJSON(body)}}, "files[0]", p.imageName(), p.ImageData);
  } else {
    // Without uploaded bytes, a picture URL becomes an embed that links to the stream.
    if (!p.Image.empty()) body["embeds"] = ordered_json::array({ordered_json{{"url", p.Link}, {"image", {{"url", p.Image}}}}});
    reply = postJSON(ctx, t.URL, body);
  }
  if (!reply) return Fail(redactToken(reply.error()));
  // Any status below 300 is success, and the body is not read.
  if (reply->status < 300) return {};
  std::string message;
  if (auto parsed = ParseJSON(reply->body)) message = JSONReader(*parsed).Str("message");
  if (!message.empty()) return Failf("Discord: {}", message);
  return Failf("Discord ответил {}", reply->status);
}

Status Sender::vkCall(const Context& ctx, std::map<std::string, std::string> params, const std::string& method,
                      json* result) const {
  // Params come by value, so adding the API version leaves the caller's map alone.
  params["v"] = std::string(kVKVersion);
  std::vector<std::pair<std::string, std::string>> pairs(params.begin(), params.end());
  // This URL is built from the configured endpoint and does not pass through `webAddress`.
  net::HTTPRequest req{.method = "POST", .url = base(endpoints_.VK) + "/" + method, .body = net::EncodeQuery(pairs)};
  req.SetHeader("Content-Type", "application/x-www-form-urlencoded");
  req.timeout = kSendTimeout;
  req.maxBody = kReplyCap;
  req.truncateBody = true;
  auto resp = client_.Do(ctx, req);
  if (!resp) return Fail(redactToken(resp.error()));
  auto parsed = ParseJSON(resp->body);
  if (!parsed || !parsed->is_object()) return Failf("ВКонтакте ответил {}", resp->statusCode);
  JSONReader r(*parsed);
  // An `error` object takes precedence over the status. Its message is read even if it is a
  // number.
  if (JSONReader e = r.Obj("error"); e.Present()) {
    return Failf("ВКонтакте: {} (код {})", e.Str("error_msg", "", kJSONScalarAsText), e.Int("error_code"));
  }
  if (!r.Ok()) return Failf("ВКонтакте ответил {}", resp->statusCode);
  // With no "response" key, the caller gets a null json.
  if (result != nullptr) *result = parsed->contains("response") ? (*parsed)["response"] : json();
  return {};
}

Result<std::string> Sender::vkPhoto(const Context& ctx, const std::string& token, const Post& p,
                                    int64_t groupID) const {
  json server;
  if (auto st = vkCall(ctx, {{"group_id", std::to_string(groupID)}, {"access_token", token}},
                       "photos.getWallUploadServer", &server);
      !st)
    return Fail(st.error());
  JSONReader sr(server);
  std::string uploadURL = sr.Str("upload_url");
  if (!sr.Ok()) return Failf("ВКонтакте: {}", sr.Err());
  // The upload address comes from VK's answer: the same web-only rule.
  auto up = postForm(ctx, uploadURL, {}, "photo", p.imageName(), p.ImageData);
  if (!up) return Fail(redactToken(up.error()));
  auto parsed = ParseJSON(up->body);
  int64_t srv = 0;
  std::string photo, hash;
  if (parsed) {
    JSONReader r(*parsed);
    // "server" may arrive as a number or as text.
    srv = r.Int("server", 0, kJSONTextAsNumber);
    photo = r.Str("photo");
    hash = r.Str("hash");
    if (!r.Ok()) photo.clear();
  }
  // An empty photo or the literal "[]" means VK rejected the file, even with status 200.
  if (photo.empty() || photo == "[]") return Failf("ВКонтакте не принял картинку ({})", up->status);
  json saved;
  if (auto st = vkCall(ctx,
                       {{"group_id", std::to_string(groupID)},
                        {"server", std::to_string(srv)},
                        {"photo", photo},
                        {"hash", hash},
                        {"access_token", token}},
                       "photos.saveWallPhoto", &saved);
      !st)
    return Fail(st.error());
  JSONReader list(saved);
  if (!list.IsArray() || list.Size() == 0) return Fail("ВКонтакте не сохранил картинку");
  JSONReader first = list.At(0);
  // From the first saved entry: owner_id -5 and id 42 give "photo-5_42".
  std::string attachment = fmt::format("photo{}_{}", first.Int("owner_id"), first.Int("id"));
  if (!list.Ok()) return Failf("ВКонтакте: {}", list.Err());
  return attachment;
}

Status Sender::vk(const Context& ctx, const Target& t, const Post& p) const {
  if (t.Token.empty() || t.ChatID.empty()) return Fail("укажите токен и сообщество");
  auto [groupID, screenName] = vkOwner(t.ChatID);
  // A non-positive id from `vkOwner` means the chat was given by screen name. That name is
  // resolved first and must be a group, page or event.
  if (groupID <= 0) {
    json found;
    if (auto st = vkCall(ctx, {{"screen_name", screenName}, {"access_token", t.Token}}, "utils.resolveScreenName",
                         &found);
        !st)
      return st;
    JSONReader r(found);
    std::string type = r.Str("type");
    int64_t id = r.Int("object_id");
    if (!r.Ok() || id == 0 || (type != "group" && type != "page" && type != "event"))
      return Failf("сообщество «{}» не найдено", screenName);
    groupID = id;
  }
  std::vector<std::string> attach;
  if (!p.ImageData.empty()) {
    auto photo = vkPhoto(ctx, t.Token, p, groupID);
    if (!photo) return Fail(photo.error());
    attach.push_back(*photo);
  }
  // The uploaded photo, when there is one, comes before the link in the comma-joined attachments.
  if (!p.Link.empty()) attach.push_back(p.Link);
  // The negative owner_id selects the community's wall, and from_group posts in the community's
  // name.
  std::map<std::string, std::string> params{{"owner_id", fmt::format("-{}", groupID)},
                                            {"from_group", "1"},
                                            {"message", p.Text},
                                            {"access_token", t.Token}};
  if (!attach.empty()) params["attachments"] = fmt::format("{}", fmt::join(attach, ","));
  json posted;
  if (auto st = vkCall(ctx, params, "wall.post", &posted); !st) return st;
  JSONReader r(posted);
  (void)r.Int("post_id");
  if (!r.Ok()) return Failf("ВКонтакте: {}", r.Err());
  return {};
}

Status Sender::webhook(const Context& ctx, const Target& t, const Post& p) const {
  if (t.URL.empty()) return Fail("укажите адрес вебхука");
  // The post's own JSON form, with the uploaded picture added as base64 under "image".
  ordered_json body = p;
  if (!p.ImageData.empty()) body["image"] = Base64Encode(p.ImageData);
  auto reply = postJSON(ctx, t.URL, body);
  if (!reply) return Fail(redactToken(reply.error()));
  // As with Discord, any status below 300 is success and the body is ignored.
  if (reply->status < 300) return {};
  return Failf("вебхук ответил {}", reply->status);
}

Status Sender::viaQELM(const Context& ctx, const Target& t, const Post& p) const {
  if (t.LinkID == 0) return Fail(std::string(social::kNoLink));
  if (t.Kind == "discord" && t.ChannelID.empty()) return Fail("выберите канал на сервере Discord");
  social::Message m{.LinkID = t.LinkID, .ChannelID = t.ChannelID, .Text = p.Text, .Silent = t.Silent};
  // Uploaded bytes win over a picture URL. Only one of them is passed to the gateway.
  if (!p.ImageData.empty()) {
    m.Image = p.ImageData;
    m.ImageName = p.imageName();
  } else {
    m.ImageURL = p.Image;
  }
  if (watchButton(t, p)) m.Button = social::Button{std::string(kWatchButton), p.Link};
  // Checked after the target's own settings, so a missing link or channel is reported first.
  if (!social_) return Fail(std::string(social::kNoGateway));
  auto sent = social_->Send(ctx, m);
  if (!sent) return Fail(sent.error());
  return {};
}

std::string Sender::previewURL(const Context& ctx, const std::string& channel) const {
  if (channel.empty()) return "";
  // The login is percent-encoded, keeping only -_.~ unescaped.
  std::string url = fmt::format("{}/live_user_{}-1280x720.jpg", base(endpoints_.Preview), PercentEncode(channel, "-_.~"));
  net::HTTPRequest req{.method = "HEAD", .url = url};
  req.timeout = kPreviewTimeout;
  // HEAD with no redirects, so only a direct 200 counts as a preview.
  req.followRedirects = false;
  auto resp = client_.Do(ctx, req);
  if (!resp || resp->statusCode != 200) return "";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  // The stamp is Unix seconds from the injected clock, so "chan" at 2026-12-21T09:00Z gives
  // ".../live_user_chan-1280x720.jpg?t=1797843600".
  return fmt::format("{}?t={}", url, secs);
}

}  // namespace qelm::announce
