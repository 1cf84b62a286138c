// One line from Twitch's IRC as the chat reader takes it apart: the line
// with its tags, then the emotes, badges and GIF emotes placed on the text.
#include "core/chat/irc_message.h"
#include "core/chat/media.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm::chat;
  std::string_view line = qelm::fuzz::AsText(data, size);
  IrcMessage m;
  if (!ParseIrcLine(line, m)) return 0;
  (void)m.Nick();
  std::string text = m.Params.size() >= 2 ? m.Params.back() : std::string();
  auto emotes = IrcEmotes(ParseEmotesTag(m.Tag("emotes")), text, m.Tag("gifs"));
  for (const auto& e : SortEmotes(text, emotes)) {
    qelm::fuzz::Check(e.Start >= 0 && e.End >= e.Start, "sorted emote has a sane range");
  }
  (void)ParseBadgesTag(m.Tag("badges"));
  (void)IrcBadges(m.Tag("badges"));
  // Unescaping never grows a value.
  for (const auto& [k, v] : m.Tags) qelm::fuzz::Check(UnescapeTagValue(v).size() <= v.size(), "unescape grows");
  return 0;
}
