#pragma once
// The gateway service's own Telegram and Discord bots: which chats the
// streamer linked to them, starting a link, the channels of a linked
// Discord server, removing a link and posting one announcement through a
// link. Every call is one gateway request; the client keeps no state and
// any thread may call it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"

namespace qelm::social {

// One gateway request (method, path, JSON body or none): the answer bytes of
// a 2xx status, else the gateway's error. The chat bus's GatewayCall.
using Caller = std::function<Result<std::string>(const Context&, std::string_view method, std::string_view path,
                                                 const std::optional<json>& body)>;

struct Link {
  int64_t ID = 0;
  std::string Kind;  // "telegram" or "discord"
  std::string ChatID;
  std::string Title;
  std::string BoundAt;
};

struct Status {
  std::vector<Link> Links;  // never null in JSON
  bool TelegramEnabled = false;
  std::string TelegramBot;
  bool DiscordEnabled = false;
};

struct TelegramCode {
  std::string Code, Bot, ExpiresAt;
};

struct Channel {
  std::string ID, Name;
};

struct Button {
  std::string Text, URL;
};

struct Message {
  int64_t LinkID = 0;
  std::string ChannelID;  // the Discord channel; empty for Telegram
  std::string Text;
  std::string ImageURL;
  std::string Image;  // picture bytes; sent in place of ImageURL when set
  std::string ImageName;
  std::optional<social::Button> Button;
  bool Silent = false;
};

inline constexpr std::string_view kNoGateway = "боты QELM работают через сервис QELM: подключите Twitch в Настройках";
inline constexpr std::string_view kSignIn = "войдите через сервис QELM в Настройках, чтобы пользоваться ботами QELM";
inline constexpr std::string_view kNoLink = "выберите канал бота QELM";

class Client {
 public:
  explicit Client(Caller call) : call_(std::move(call)) {}

  Result<social::Status> Status(const Context& ctx) const;
  Result<TelegramCode> StartTelegram(const Context& ctx) const;
  // The invite address of the gateway's Discord bot.
  Result<std::string> StartDiscord(const Context& ctx) const;
  // The list comes back (empty) beside an error too.
  std::pair<std::vector<Channel>, qelm::Status> DiscordChannels(const Context& ctx, int64_t linkID) const;
  qelm::Status Unlink(const Context& ctx, int64_t linkID) const;
  // The gateway's id of the message posted.
  Result<std::string> Send(const Context& ctx, const Message& m) const;

  // The wire body of Send.
  static json SendBody(const Message& m);

 private:
  // One request; answer, when given, receives the decoded answer.
  qelm::Status request(const Context& ctx, std::string_view method, std::string_view path,
                       const std::optional<json>& body, json* answer) const;
  Caller call_;
};

// A gateway error worded for the streamer; other errors unchanged.
Error friendly(const Error& err);

void to_json(ordered_json& j, const Link& l);
void to_json(ordered_json& j, const social::Status& s);
void to_json(ordered_json& j, const TelegramCode& c);
void to_json(ordered_json& j, const Channel& c);
void ReadJSON(const JSONReader& r, Link& out);
void ReadJSON(const JSONReader& r, Channel& out);

}  // namespace qelm::social
