#pragma once
// Badges and emotes of chat messages: reading them out of one IRC message,
// cleaning an emote list for display, and the channel's badge and emote
// tables that give them pictures.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/chat/irc_message.h"
#include "core/chat/types.h"
#include "core/clock.h"
#include "core/context.h"

namespace qelm::chat {

// Twitch emotes at their positions plus the GIF emotes of the "gifs" tag.
std::vector<MessageEmote> IrcEmotes(const std::vector<IrcEmote>& emotes, std::string_view text,
                                    std::string_view gifsTag);
// The "gifs" tag: "start-end|id|https://..." entries joined by ",".
std::vector<MessageEmote> ParseGifTag(std::string_view tag, int64_t limit);
// The "badges" tag in its own order, type and version only.
std::vector<MessageBadge> IrcBadges(std::string_view tag);
// Sorted by start, overlaps and out-of-range entries dropped, names filled.
std::vector<MessageEmote> SortEmotes(std::string_view text, const std::vector<MessageEmote>& emotes);

// The image address of a Twitch emote id.
std::string TwitchEmoteURL(std::string_view id);

// The emote services' API origins ("" means the built-in address or its
// override) and the limits of one load.
struct EmoteEndpoints {
  std::string BTTV;     // FFZ lists are read through BTTV's cache as well
  std::string SevenTV;
  std::chrono::milliseconds RequestTimeout{15000};
  std::chrono::milliseconds LoadBudget{60000};
  size_t MaxAnswer = 4 << 20;
};

// The channel's FFZ, BTTV and 7TV emotes from six GETs, later lists
// replacing earlier ones: FFZ global, FFZ channel, BTTV global, BTTV shared,
// BTTV channel, 7TV global, 7TV channel. A list that fails adds nothing.
std::map<std::string, MessageEmote> LoadThirdParty(const Context& ctx, const EmoteEndpoints& endpoints,
                                                   const std::string& broadcasterID);

// One badge image of the channel's badge table.
struct ChatBadgeImage {
  std::string SetID;
  std::string Version;
  std::string URL;
  std::string Title;
};

// The channel's badge table and its FFZ, BTTV and 7TV emotes. The tables are
// replaced whole, so a reader keeps using what it took under the read lock.
class MediaCache {
 public:
  // Loads the third-party emote table of one broadcaster id; runs on a thread
  // of its own, never on the dispatching thread, and ends when ctx does.
  using EmoteLoader =
      std::function<std::map<std::string, MessageEmote>(const Context& ctx, const std::string& broadcasterID)>;

  explicit MediaCache(ClockFn clock = SystemClock());
  ~MediaCache();
  MediaCache(const MediaCache&) = delete;
  MediaCache& operator=(const MediaCache&) = delete;

  void SetEmoteLoader(EmoteLoader loader);

  void SetBadges(const std::string& broadcasterID, const std::vector<ChatBadgeImage>& badges);
  void BadgesTried(const std::string& broadcasterID);
  bool BadgesStale(const std::string& broadcasterID) const;
  std::string BadgesFor() const;
  std::vector<MessageBadge> FillBadges(std::vector<MessageBadge> badges) const;

  // Starts a background load of the channel's emotes when due.
  void UseChannel(std::string_view broadcasterID);
  // The message's emotes plus the table's emotes found as whole words.
  std::vector<MessageEmote> AddThirdParty(std::string_view text, const std::vector<MessageEmote>& emotes) const;
  // Installs an emote table directly (what a finished load does).
  void SetEmotes(const std::string& broadcasterID, std::map<std::string, MessageEmote> emotes);

 private:
  ClockFn clock_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const std::map<std::string, MessageBadge>> badges_;
  std::shared_ptr<const std::map<std::string, MessageEmote>> emotes_;
  std::string broadcasterID_;
  std::string badgesFor_;
  Time badgesAt_{};
  Time emotesAt_{};
  bool loading_ = false;
  EmoteLoader loader_;
  Context life_ = Context::Background().WithCancel();  // cancelled at destruction
  std::vector<std::jthread> loads_;  // joined at destruction
};

}  // namespace qelm::chat
