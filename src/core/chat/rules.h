#pragma once
// Rules every chat-driven feature shares: event kind names, what a command
// is, who may use one, reply templates and the uptime text.
#include <string>
#include <string_view>

#include "core/chat/types.h"
#include "core/timefmt.h"

namespace qelm::chat {

// One name for the many under which Twitch reports an event.
std::string CanonicalKind(std::string_view kind);

struct ParsedCommand {
  std::string Name;
  std::string Args;
  bool OK = false;
};
ParsedCommand ParseCommand(std::string_view text);

// Trimmed, lower case, one leading "!" removed.
std::string NormalizeCommandName(std::string_view name);

// "mod", "vip", "sub" or anything else (everyone).
bool AllowedByPermission(std::string_view permission, const Incoming& msg);

// Fills the named placeholders in one left-to-right pass, then {N}.
std::string Render(std::string_view tmpl, const Vars& v);

// "59м" or "2ч 5м"; empty for a zero start or a start in the future.
std::string FormatUptime(Time start, Time now);

// Logins of well-known chat bots (and the gateway's hosted bot).
bool IsKnownChatBot(std::string_view login);

// "blue", "green", "orange", "purple", else "primary".
std::string AnnouncementColor(std::string_view color);

}  // namespace qelm::chat
