#pragma once
// Announcement messages into the text of a post, and the Russian wording
// the announcements show people: durations, message and target labels,
// the channel login and its page address.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chat/types.h"
#include "core/context.h"
#include "core/timefmt.h"
#include "schedule/schedule.h"
#include "services/announce/config.h"
#include "services/announce/post.h"

namespace qelm::announce {

// The Twitch site, for the channel's page address.
inline constexpr std::string_view kTwitchSite = "https://twitch.tv/";

// What rendering reads of the rest of the program; unset sources give
// empty values.
struct TextSources {
  std::function<chat::StreamState()> Stream;
  std::function<std::string()> Channel;
  // The live preview picture of a channel, empty when Twitch has none.
  std::function<std::string(const Context&, const std::string& login)> PreviewURL;
  // The donation statistics' open stream record: its id and start, ok
  // false when the last record has ended or there is none. The loop
  // follows streams by this id.
  struct OpenStream {
    int64_t ID = 0;
    Time StartedAt{};
    bool OK = false;
  };
  std::function<OpenStream()> Current;
};
// What the announcement service reads of the rest of the program.
using Sources = TextSources;

// The channel setting trimmed, lower-cased, without one leading "#".
std::string channelLogin(const TextSources& src);
// "https://twitch.tv/<login>", or empty without a login.
std::string channelLink(const std::string& login);

// A live message (start, reminder, end) with the stream's values. start:
// the stream's start, zero when unknown; duration: of an ended stream,
// zero to count it from start.
Post render(const Context& ctx, const TextSources& src, Time start, std::chrono::nanoseconds duration,
            const Message& m, Time now);
// A before-stream message with the planned stream's values over post.
Post renderOccurrence(const schedule::Occurrence& o, const Message& m, Post post);

// The placeholders of a text and their values, e.g. {"{channel}", "chan"}.
using Placeholders = std::vector<std::pair<std::string_view, std::string>>;
// text with each placeholder replaced, trimmed; other braces stay as written.
std::string fillPlaceholders(std::string_view text, const Placeholders& values);

// "1 час 30 минут"; anything under a minute reads "1 минута".
std::string FormatDuration(std::chrono::nanoseconds d);
// The delivery log's name of a message ("За 1 час до стрима", …).
std::string messageLabel(const Message& m);
// A target's name, else its kind's label.
std::string targetLabel(const Target& t);

extern const std::string_view weekdayFull[8];

}  // namespace qelm::announce
