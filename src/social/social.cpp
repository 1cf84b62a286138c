/*
 * Talks to the social gateway for Telegram and Discord links. Each call goes through request: it
 * invokes the injected call_ function, turns its errors into streamer-facing messages with
 * friendly, and parses the JSON answer when one is wanted. The public methods then read fields
 * with JSONReader, which collects problems while reading and is checked once at the end. The
 * to_json functions write the same types back out for the UI.
 */
#include "social/social.h"

#include <fmt/format.h>

#include "core/base64.h"
#include "twitch/client.h"

namespace qelm::social {

namespace {

// The gateway names the route in its error ("gateway <path>: <status>:
// <answer>"); the streamer needs the gateway's own words, or the status
// when it said nothing.
std::string gatewayWords(const twitch::apiError& e) {
  // Trace: "gateway /v1/social/send: 502: bad chat" loses its route prefix to become "502: bad
  // chat", and then its status "502" to become "bad chat". A bare "502" after the route returns
  // the status itself.
  std::string_view text = e.Message;
  if (text.starts_with("gateway ")) {
    if (auto at = text.find(": ", 1); at != std::string_view::npos) text.remove_prefix(at + 2);
  }
  // The status prefix counts only when the text ends there or continues with ": ", so a text that
  // merely starts with the same digits is kept whole.
  if (!e.Status.empty() && text.starts_with(e.Status)) {
    std::string_view rest = text.substr(e.Status.size());
    if (rest.empty()) return e.Status;
    if (rest.starts_with(": ")) return std::string(rest.substr(2));
  }
  return std::string(text);
}

}  // namespace

Error friendly(const Error& err) {
  if (const auto* api = err.As<twitch::apiError>()) {
    // A 401 always becomes the sign-in message, whatever the gateway said.
    if (api->StatusCode == 401) return Error(std::string(kSignIn));
    return Error(gatewayWords(*api));
  }
  // Errors that are not gateway API errors are matched by text; any others pass through unchanged.
  if (err.Message().find("gateway is not configured") != std::string::npos) return Error(std::string(kNoGateway));
  return err;
}

qelm::Status Client::request(const Context& ctx, std::string_view method, std::string_view path,
                             const std::optional<json>& body, json* answer) const {
  // Without a call function nothing is sent, and the error is the gateway-not-configured message.
  if (!call_) return Fail(std::string(kNoGateway));
  auto bytes = call_(ctx, method, path, body);
  if (!bytes) return Fail(friendly(bytes.error()));
  // A null answer means the caller wants no body, as Unlink does, so the body is not parsed.
  if (answer == nullptr) return {};
  auto parsed = ParseJSON(*bytes);
  if (!parsed) return FailWrap("decode gateway answer", parsed.error());
  *answer = std::move(*parsed);
  return {};
}

void ReadJSON(const JSONReader& r, Link& out) {
  out.ID = r.Int("id");
  out.Kind = r.Str("kind");
  // The chat id is read with kJSONScalarAsText, as are the channel id and messageId below.
  out.ChatID = r.Str("chatId", "", kJSONScalarAsText);
  out.Title = r.Str("title");
  out.BoundAt = r.Str("boundAt");
}

void ReadJSON(const JSONReader& r, Channel& out) {
  out.ID = r.Str("id", "", kJSONScalarAsText);
  out.Name = r.Str("name");
}

Result<social::Status> Client::Status(const Context& ctx) const {
  json answer;
  if (auto st = request(ctx, "GET", "/v1/social/links", std::nullopt, &answer); !st) return Fail(st.error());
  JSONReader r(answer);
  social::Status s;
  ReadListOver(r, "links", s.Links);
  s.TelegramEnabled = r.Obj("telegram").Bool("enabled");
  s.TelegramBot = r.Obj("telegram").Str("bot");
  s.DiscordEnabled = r.Obj("discord").Bool("enabled");
  // Problems from all the reads above are reported once here, so a bad field fails the whole call.
  if (!r.Ok()) return Failf("decode gateway answer: {}", r.Err());
  return s;
}

Result<TelegramCode> Client::StartTelegram(const Context& ctx) const {
  json answer;
  if (auto st = request(ctx, "POST", "/v1/social/telegram/link", json::object(), &answer); !st)
    return Fail(st.error());
  JSONReader r(answer);
  TelegramCode c{r.Str("code"), r.Str("bot"), r.Str("expiresAt")};
  if (!r.Ok()) return Failf("decode gateway answer: {}", r.Err());
  return c;
}

Result<std::string> Client::StartDiscord(const Context& ctx) const {
  json answer;
  if (auto st = request(ctx, "POST", "/v1/social/discord/link", json::object(), &answer); !st)
    return Fail(st.error());
  JSONReader r(answer);
  std::string url = r.Str("url");
  if (!r.Ok()) return Failf("decode gateway answer: {}", r.Err());
  return url;
}

std::pair<std::vector<Channel>, qelm::Status> Client::DiscordChannels(const Context& ctx, int64_t linkID) const {
  std::vector<Channel> out;
  json answer;
  // On a failed request the still-empty list is returned alongside the error.
  if (auto st = request(ctx, "GET", fmt::format("/v1/social/discord/channels?link={}", linkID), std::nullopt, &answer);
      !st)
    return {out, st};
  JSONReader r(answer);
  ReadListOver(r, "channels", out);
  // On a decode error the channels read so far are dropped, and an empty list is returned.
  if (!r.Ok()) return {std::vector<Channel>{}, Failf("decode gateway answer: {}", r.Err())};
  return {out, {}};
}

qelm::Status Client::Unlink(const Context& ctx, int64_t linkID) const {
  return request(ctx, "DELETE", fmt::format("/v1/social/links/{}", linkID), std::nullopt, nullptr);
}

json Client::SendBody(const Message& m) {
  json body{{"linkId", m.LinkID}, {"channelId", m.ChannelID}, {"text", m.Text}, {"silent", m.Silent}};
  // Image bytes take precedence: when both are set only the encoded image is sent, and the URL is
  // left out.
  if (!m.Image.empty()) {
    body["image"] = Base64Encode(m.Image);
    body["imageName"] = m.ImageName;
  } else if (!m.ImageURL.empty()) {
    body["imageUrl"] = m.ImageURL;
  }
  if (m.Button) body["button"] = json{{"text", m.Button->Text}, {"url", m.Button->URL}};
  return body;
}

Result<std::string> Client::Send(const Context& ctx, const Message& m) const {
  // LinkID 0 is refused before any gateway call.
  if (m.LinkID == 0) return Fail(std::string(kNoLink));
  json answer;
  if (auto st = request(ctx, "POST", "/v1/social/send", SendBody(m), &answer); !st) return Fail(st.error());
  JSONReader r(answer);
  std::string id = r.Str("messageId", "", kJSONScalarAsText);
  if (!r.Ok()) return Failf("decode gateway answer: {}", r.Err());
  return id;
}

void to_json(ordered_json& j, const Link& l) {
  j = ordered_json{{"id", l.ID}, {"kind", l.Kind}, {"chatId", l.ChatID}, {"title", l.Title}, {"boundAt", l.BoundAt}};
}

void to_json(ordered_json& j, const social::Status& s) {
  ordered_json links = ordered_json::array();
  for (const auto& l : s.Links) links.push_back(ordered_json(l));
  j = ordered_json{{"links", std::move(links)},
                   {"telegramEnabled", s.TelegramEnabled},
                   {"telegramBot", s.TelegramBot},
                   {"discordEnabled", s.DiscordEnabled}};
}

void to_json(ordered_json& j, const TelegramCode& c) {
  j = ordered_json{{"code", c.Code}, {"bot", c.Bot}, {"expiresAt", c.ExpiresAt}};
}

void to_json(ordered_json& j, const Channel& c) { j = ordered_json{{"id", c.ID}, {"name", c.Name}}; }

}  // namespace qelm::social
