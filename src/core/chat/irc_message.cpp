/*
 * Parses raw IRC lines into IrcMessage and reads Twitch's emotes and badges tags. ParseIrcLine
 * takes the optional "@tags", the optional ":prefix", the command and the parameters, in that
 * order, passing tag values through UnescapeTagValue. The tag parsers split on the separators
 * those tags use and skip entries that do not fit, rather than failing.
 */
#include "core/chat/irc_message.h"

#include <charconv>

namespace qelm::chat {

namespace {

// Returns 0 for anything that is not a whole decimal number, including an empty string or trailing
// text such as "12a".
int64_t toInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// Keeps empty pieces: "a;;b" gives "a", "", "b", and an empty string gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t b = 0;
  while (true) {
    size_t e = s.find(sep, b);
    out.push_back(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  return out;
}

}  // namespace

// With no "!", the whole prefix is returned.
std::string IrcMessage::Nick() const {
  auto bang = Prefix.find('!');
  return bang == std::string::npos ? Prefix : Prefix.substr(0, bang);
}

std::string IrcMessage::Tag(const std::string& key) const {
  auto it = Tags.find(key);
  return it == Tags.end() ? std::string() : it->second;
}

std::string IrcMessage::Trailing() const { return Params.empty() ? std::string() : Params.back(); }

std::string UnescapeTagValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    if (++i >= v.size()) break;  // a lone trailing backslash is dropped
    switch (v[i]) {
      case ':': out += ';'; break;
      case 's': out += ' '; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      default: out += v[i]; break;
    }
  }
  return out;
}

bool ParseIrcLine(std::string_view line, IrcMessage& out) {
  // Reset first, so nothing from an earlier message remains in out.
  out = IrcMessage{};
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  size_t i = 0;
  auto skipSpaces = [&] {
    while (i < line.size() && line[i] == ' ') ++i;
  };
  auto word = [&]() {
    size_t b = i;
    while (i < line.size() && line[i] != ' ') ++i;
    return line.substr(b, i - b);
  };
  if (i < line.size() && line[i] == '@') {
    ++i;
    std::string_view tags = word();
    for (auto part : split(tags, ';')) {
      if (part.empty()) continue;
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A key without "=" is kept with an empty value; a later duplicate key overwrites an
        // earlier one.
        out.Tags[std::string(part)] = "";
      } else {
        out.Tags[std::string(part.substr(0, eq))] = UnescapeTagValue(part.substr(eq + 1));
      }
    }
    skipSpaces();
  }
  if (i < line.size() && line[i] == ':') {
    ++i;
    out.Prefix = std::string(word());
    skipSpaces();
  }
  out.Command = std::string(word());
  // A line with only tags or a prefix has no command and is rejected.
  if (out.Command.empty()) return false;
  while (true) {
    skipSpaces();
    if (i >= line.size()) break;
    // A parameter that starts with ":" takes the rest of the line, spaces included, and ends the
    // list.
    if (line[i] == ':') {
      out.Params.emplace_back(line.substr(i + 1));
      break;
    }
    out.Params.emplace_back(word());
  }
  return true;
}

// Example: "25:0-4,6-10/1902:12-16" gives id 25 at 0–4 and 6–10, then id 1902 at 12–16. Ranges
// without a dash or with non-numeric ends are skipped, and an entry whose ranges are all skipped
// is still added with no positions.
std::vector<IrcEmote> ParseEmotesTag(std::string_view tag) {
  std::vector<IrcEmote> out;
  if (tag.empty()) return out;
  for (auto entry : split(tag, '/')) {
    auto colon = entry.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    IrcEmote e;
    e.ID = std::string(entry.substr(0, colon));
    for (auto pos : split(entry.substr(colon + 1), ',')) {
      auto dash = pos.find('-');
      if (dash == std::string_view::npos) continue;
      auto a = pos.substr(0, dash), b = pos.substr(dash + 1);
      int64_t s = 0, en = 0;
      auto r1 = std::from_chars(a.data(), a.data() + a.size(), s);
      auto r2 = std::from_chars(b.data(), b.data() + b.size(), en);
      if (r1.ec != std::errc() || r2.ec != std::errc()) continue;
      e.Positions.emplace_back(s, en);
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::map<std::string, int64_t> ParseBadgesTag(std::string_view tag) {
  std::map<std::string, int64_t> out;
  if (tag.empty()) return out;
  for (auto piece : split(tag, ',')) {
    auto slash = piece.find('/');
    if (slash == std::string_view::npos || slash == 0) continue;
    // A later duplicate badge name overwrites an earlier one.
    out[std::string(piece.substr(0, slash))] = toInt(piece.substr(slash + 1));
  }
  return out;
}

}  // namespace qelm::chat
