/*
 * Turns Twitch chat tags into emote and badge records and caches a channel's badge images and
 * third-party emote names. IrcEmotes combines the emotes tag with the "gifs" tag. SortEmotes drops
 * overlapping or out-of-range entries and fills in names from the text, and AddThirdParty matches
 * whole words against the cached emote table. MediaCache guards its tables with a shared mutex and
 * hands out shared_ptr snapshots, so readers do not hold the lock while they work. UseChannel runs
 * at most one background load at a time, and the destructor cancels it and joins it.
 */
#include "core/chat/media.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "core/chat/text.h"
#include "core/task_group.h"

namespace qelm::chat {

namespace {

// A table older than this counts as stale.
constexpr auto kStaleAfter = std::chrono::minutes(30);

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool parseInt(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// An entry of the "gifs" tag begins with digits "-" digits "|".
bool gifEntryStart(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > b;
  };
  // Example: "3-7|abc" starts an entry; "3-|x" and "x-7|" do not.
  if (!digits() || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!digits() || i >= s.size() || s[i] != '|') return false;
  return true;
}

}  // namespace

std::string TwitchEmoteURL(std::string_view id) {
  return "https://static-cdn.jtvnw.net/emoticons/v2/" + std::string(id) + "/default/dark/3.0";
}

std::vector<MessageEmote> ParseGifTag(std::string_view tag, int64_t limit) {
  std::vector<MessageEmote> out;
  if (Trim(tag).empty()) return out;
  std::vector<std::string_view> entries;
  size_t b = 0;
  for (size_t i = 0; i < tag.size(); ++i) {
    if (tag[i] == ',' && gifEntryStart(tag.substr(i + 1))) {
      entries.push_back(tag.substr(b, i - b));
      b = i + 1;
    }
  }
  entries.push_back(tag.substr(b));
  for (auto e : entries) {
    auto p1 = e.find('|');
    if (p1 == std::string_view::npos) continue;
    // The URL is everything after the second bar, so it may itself contain bars.
    auto p2 = e.find('|', p1 + 1);
    if (p2 == std::string_view::npos) continue;
    auto range = e.substr(0, p1), id = e.substr(p1 + 1, p2 - p1 - 1), url = e.substr(p2 + 1);
    if (!startsWith(url, "https://")) continue;
    auto dash = range.find('-');
    if (dash == std::string_view::npos) continue;
    int64_t s = 0, en = 0;
    if (!parseInt(range.substr(0, dash), s) || !parseInt(range.substr(dash + 1), en)) continue;
    // limit is exclusive: with a 5-code-point text, an entry ending at 4 is kept and one ending at
    // 5 is dropped.
    if (s < 0 || en < s || en >= limit) continue;
    out.push_back(MessageEmote{"gif", std::string(id), "", s, en, std::string(url), "twitch"});
  }
  return out;
}

std::vector<MessageEmote> IrcEmotes(const std::vector<IrcEmote>& emotes, std::string_view text,
                                    std::string_view gifsTag) {
  std::vector<MessageEmote> out;
  for (const auto& e : emotes) {
    for (const auto& [s, en] : e.Positions) {
      out.push_back(MessageEmote{"", e.ID, "", s, en, TwitchEmoteURL(e.ID), "twitch"});
    }
  }
  // Gif ranges are checked against the text length in code points; Twitch emote positions are
  // taken as given here.
  auto gifs = ParseGifTag(gifsTag, static_cast<int64_t>(CodePoints(text).size()));
  out.insert(out.end(), gifs.begin(), gifs.end());
  return out;
}

// Unlike ParseBadgesTag, keeps the version as text, trims each piece and keeps duplicates; URL and
// title are left empty for FillBadges.
std::vector<MessageBadge> IrcBadges(std::string_view tag) {
  std::vector<MessageBadge> out;
  size_t b = 0;
  // The <= bound also takes the piece after a trailing comma, and the single piece of an empty
  // tag; empty pieces are then skipped.
  while (b <= tag.size()) {
    size_t e = tag.find(',', b);
    if (e == std::string_view::npos) e = tag.size();
    std::string piece = Trim(tag.substr(b, e - b));
    auto slash = piece.find('/');
    if (slash != std::string::npos && slash > 0) {
      out.push_back(MessageBadge{piece.substr(0, slash), piece.substr(slash + 1), "", ""});
    }
    b = e + 1;
  }
  return out;
}

// A stable sort by start means that, of entries sharing a start, the earlier one is kept. Example
// over "Kappa hi" (8 code points): entries 0–4 and 3–6 keep only 0–4, since 3 is not past lastEnd
// 4.
std::vector<MessageEmote> SortEmotes(std::string_view text, const std::vector<MessageEmote>& emotes) {
  if (emotes.empty()) return {};
  std::vector<MessageEmote> sorted = emotes;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const MessageEmote& a, const MessageEmote& b) { return a.Start < b.Start; });
  std::u32string cps = CodePoints(text);
  const auto n = static_cast<int64_t>(cps.size());
  std::vector<MessageEmote> out;
  int64_t lastEnd = -1;
  for (auto& e : sorted) {
    if (e.Start <= lastEnd || e.Start < 0 || e.End < e.Start || e.End >= n || e.URL.empty()) continue;
    // A missing name is taken from the text, so the name is exactly what the message showed.
    if (e.Name.empty()) {
      e.Name = ToUTF8(std::u32string_view(cps).substr(static_cast<size_t>(e.Start),
                                                      static_cast<size_t>(e.End - e.Start + 1)));
    }
    lastEnd = e.End;
    out.push_back(std::move(e));
  }
  return out;
}

MediaCache::MediaCache(ClockFn clock) : clock_(std::move(clock)) {}

// Cancels life_ so a running loader can stop, then joins outside mu_, because the loading thread
// takes mu_ when it finishes.
MediaCache::~MediaCache() {
  life_.Cancel();
  std::vector<std::jthread> loads;
  {
    std::unique_lock lock(mu_);
    loads.swap(loads_);
  }
  loads.clear();  // joins
}

void MediaCache::SetEmoteLoader(EmoteLoader loader) {
  std::unique_lock lock(mu_);
  loader_ = std::move(loader);
}

// Builds the new table before taking the lock and swaps it in whole, so FillBadges sees either the
// old table or the new one. Entries are keyed "set/version"; those without a set id or URL are
// left out.
void MediaCache::SetBadges(const std::string& broadcasterID, const std::vector<ChatBadgeImage>& badges) {
  auto table = std::make_shared<std::map<std::string, MessageBadge>>();
  for (const auto& b : badges) {
    if (b.SetID.empty() || b.URL.empty()) continue;
    (*table)[b.SetID + "/" + b.Version] = MessageBadge{b.SetID, b.Version, b.URL, b.Title};
  }
  std::unique_lock lock(mu_);
  badges_ = std::move(table);
  badgesFor_ = broadcasterID;
  badgesAt_ = clock_();
}

// Marks the broadcaster as fetched now without changing the table, so BadgesStale stays false for
// kStaleAfter even after a failed fetch.
void MediaCache::BadgesTried(const std::string& broadcasterID) {
  std::unique_lock lock(mu_);
  badgesFor_ = broadcasterID;
  badgesAt_ = clock_();
}

bool MediaCache::BadgesStale(const std::string& broadcasterID) const {
  std::shared_lock lock(mu_);
  return badgesFor_ != broadcasterID || clock_() - badgesAt_ > kStaleAfter;
}

std::string MediaCache::BadgesFor() const {
  std::shared_lock lock(mu_);
  return badgesFor_;
}

// Badges that are not in the table, or all badges when no table was set, are returned unchanged.
std::vector<MessageBadge> MediaCache::FillBadges(std::vector<MessageBadge> badges) const {
  if (badges.empty()) return badges;
  std::shared_ptr<const std::map<std::string, MessageBadge>> table;
  {
    std::shared_lock lock(mu_);
    table = badges_;
  }
  if (!table) return badges;
  for (auto& b : badges) {
    auto it = table->find(b.Type + "/" + b.Version);
    if (it != table->end()) {
      b.URL = it->second.URL;
      b.Title = it->second.Title;
    }
  }
  return badges;
}

// Starts a background load when the broadcaster differs or the table is older than kStaleAfter. It
// does not start one while a load runs or when no loader is set. The result is stored only if
// broadcasterID_ still names the same broadcaster when the load ends.
void MediaCache::UseChannel(std::string_view id) {
  std::string bid = Trim(id);
  if (bid.empty()) return;
  EmoteLoader loader;
  {
    std::unique_lock lock(mu_);
    if (!loader_) return;
    if (bid == broadcasterID_ && clock_() - emotesAt_ <= kStaleAfter) return;
    if (loading_) return;
    broadcasterID_ = bid;
    loading_ = true;
    loader = loader_;
    loads_.clear();  // the previous load has finished: loading_ was clear
    // The loader runs without mu_ held; only the bookkeeping after it takes the lock.
    loads_.push_back(core::StartThread([this, bid, loader, ctx = life_] {
      auto table = loader(ctx, bid);
      std::unique_lock l(mu_);
      // Cleared even when the result is discarded, so the next UseChannel can start a new load.
      loading_ = false;
      if (broadcasterID_ == bid) {
        emotes_ = std::make_shared<const std::map<std::string, MessageEmote>>(std::move(table));
        emotesAt_ = clock_();
      }
    }));
  }
}

// Replaces the table at once and marks it fresh. A background load already running for a different
// broadcaster is discarded when it ends.
void MediaCache::SetEmotes(const std::string& broadcasterID, std::map<std::string, MessageEmote> emotes) {
  std::unique_lock lock(mu_);
  broadcasterID_ = broadcasterID;
  emotes_ = std::make_shared<const std::map<std::string, MessageEmote>>(std::move(emotes));
  emotesAt_ = clock_();
}

// Splits the text into runs of non-space code points and looks up each whole run in the table.
// Example: "hi catJAM", with catJAM in the table, gains an entry at 3–8 unless a given emote
// overlaps 3–8. The result is the given emotes plus the additions, sorted by start.
std::vector<MessageEmote> MediaCache::AddThirdParty(std::string_view text,
                                                    const std::vector<MessageEmote>& emotes) const {
  std::shared_ptr<const std::map<std::string, MessageEmote>> table;
  {
    std::shared_lock lock(mu_);
    table = emotes_;
  }
  if (!table || table->empty()) return emotes;
  std::u32string cps = CodePoints(text);
  std::vector<MessageEmote> added;
  const size_t n = cps.size();
  for (size_t i = 0; i < n;) {
    if (IsSpace(cps[i])) {
      ++i;
      continue;
    }
    size_t k = i;
    while (k + 1 < n && !IsSpace(cps[k + 1])) ++k;
    auto it = table->find(ToUTF8(std::u32string_view(cps).substr(i, k - i + 1)));
    if (it != table->end()) {
      bool overlaps = std::any_of(emotes.begin(), emotes.end(), [&](const MessageEmote& e) {
        // Inclusive ranges overlap when each one starts no later than the other ends.
        return e.End >= static_cast<int64_t>(i) && e.Start <= static_cast<int64_t>(k);
      });
      if (!overlaps) {
        MessageEmote e = it->second;
        e.Start = static_cast<int64_t>(i);
        e.End = static_cast<int64_t>(k);
        added.push_back(std::move(e));
      }
    }
    i = k + 1;
  }
  // With nothing added, the input is returned in its original order, unsorted.
  if (added.empty()) return emotes;
  std::vector<MessageEmote> out = emotes;
  out.insert(out.end(), added.begin(), added.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const MessageEmote& a, const MessageEmote& b) { return a.Start < b.Start; });
  return out;
}

}  // namespace qelm::chat
