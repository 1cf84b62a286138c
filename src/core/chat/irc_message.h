#pragma once
// One IRC line with IRCv3 message tags, and the Twitch fields read from it.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qelm::chat {

struct IrcMessage {
  std::map<std::string, std::string> Tags;  // values unescaped
  std::string Prefix;                       // without ":"
  std::string Command;                      // upper case as sent
  std::vector<std::string> Params;          // the trailing one included

  // The nick part of the prefix ("nick!user@host" → "nick").
  std::string Nick() const;
  // A tag's value, or empty.
  std::string Tag(const std::string& key) const;
  // The last parameter, or empty.
  std::string Trailing() const;
};

// Parses one line (without CR LF). False for an empty or malformed line.
bool ParseIrcLine(std::string_view line, IrcMessage& out);
// IRCv3 tag value unescaping: \: ; \s space \\ \ \r CR \n LF, other \x x.
std::string UnescapeTagValue(std::string_view v);

// One emote of the "emotes" tag: its id and start/end positions (code points).
struct IrcEmote {
  std::string ID;
  std::vector<std::pair<int64_t, int64_t>> Positions;
};
std::vector<IrcEmote> ParseEmotesTag(std::string_view tag);
// "subscriber/12,vip/1" → name → version (versions that are not numbers read as 0).
std::map<std::string, int64_t> ParseBadgesTag(std::string_view tag);

}  // namespace qelm::chat
