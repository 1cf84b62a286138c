#pragma once
// The quote book's settings file (zareriva.json: one entry per channel) and
// its stored records (quotes, shows, receipts, the pause switch, imported
// media), each a JSON payload in the database with its keys in a fixed
// order, and the media rules the settings, quotes and shows share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "storage/zareriva_store.h"

namespace qelm::zareriva {

// Trimmed, lower-cased, one leading "#" dropped.
std::string normalizeChannel(std::string_view name);

// How one show looks.
struct Presentation {
  std::string Visual;
  std::string Audio;
  std::string Layout = "top";
  int64_t DurationSec = 8;
  int64_t VideoVolume = 70;
  int64_t AudioVolume = 70;
  int64_t FontSize = 36;
  bool operator==(const Presentation&) const = default;
};

// A quote's own changes to the channel's look: a set key replaces it.
struct LookOverride {
  std::optional<std::string> Visual, Audio, Layout;
  std::optional<int64_t> DurationSec, VideoVolume, AudioVolume, FontSize;
  bool operator==(const LookOverride&) const = default;
};
Presentation applyOverride(Presentation base, const LookOverride& o);

struct RewardBinding {
  std::string ID;
  std::string RewardID;
  std::string Title;
  std::string Action;  // "addQuote", "randomQuote", "media"
  std::string TextMode;  // for "media": "fixed" or "viewer"
  std::string Text;
  Presentation Look;
  bool operator==(const RewardBinding&) const = default;
};

struct ChannelConfig {
  std::string Channel;
  bool AutoApprove = false;
  bool CommandEnabled = true;
  std::string Command = "цитата";
  Presentation Look;
  std::vector<RewardBinding> Rewards;
  bool operator==(const ChannelConfig&) const = default;
};
// The entry a channel without one in the file works with.
ChannelConfig defaultEntry(std::string channel);

struct Quote {
  std::string ID;
  std::string Text;
  std::string Author;
  std::string SubmittedBy;
  std::string UserID;
  std::string Source;  // "chat", "reward", "panel"
  std::string Status;  // "pending", "approved", "rejected"
  std::string CreatedAt;
  LookOverride Look;
  bool operator==(const Quote&) const = default;
};

struct PlaybackJob {
  std::string ID;
  std::string Text;
  std::string Author;
  std::string User;
  std::string QuoteID;
  Presentation Look;
  std::string Status;  // "queued", "played", "error", "skipped"; "playing" only in the queue view
  std::string Error;
  std::string CreatedAt;
  std::string RedemptionID;
  std::string Attempt;  // the current hand-out; never stored
  bool operator==(const PlaybackJob&) const = default;
};

struct Receipt {
  std::string ID;  // the Twitch redemption id
  std::string RewardID;
  bool Ready = false;
  bool Done = false;
  std::string Error;
  int64_t RetryAt = 0;  // Unix seconds
  bool operator==(const Receipt&) const = default;
};

struct PauseState {
  bool Paused = false;
};

struct MediaAsset {
  std::string URL;
  std::string Name;
  std::string Kind;
  bool operator==(const MediaAsset&) const = default;
};

// The record kinds.
inline constexpr std::string_view kQuote = "quote";
inline constexpr std::string_view kJob = "job";
inline constexpr std::string_view kReceipt = "receipt";
inline constexpr std::string_view kState = "state";
inline constexpr std::string_view kAsset = "asset";
inline constexpr std::string_view kPauseID = "pause";
inline constexpr std::string_view kMediaPrefix = "/media/zareriva/";

// The payloads, keys in their stored order.
void to_json(ordered_json& j, const Presentation& p);
void to_json(ordered_json& j, const LookOverride& o);
void to_json(ordered_json& j, const RewardBinding& b);
void to_json(ordered_json& j, const ChannelConfig& c);
void to_json(ordered_json& j, const Quote& q);
void to_json(ordered_json& j, const PlaybackJob& p);
void to_json(ordered_json& j, const Receipt& r);
void to_json(ordered_json& j, const PauseState& s);
void to_json(ordered_json& j, const MediaAsset& a);
void ReadJSON(const JSONReader& r, Presentation& p);
void ReadJSON(const JSONReader& r, LookOverride& o);
void ReadJSON(const JSONReader& r, RewardBinding& b);
void ReadJSON(const JSONReader& r, ChannelConfig& c);
void ReadJSON(const JSONReader& r, Quote& q);
void ReadJSON(const JSONReader& r, PlaybackJob& p);
void ReadJSON(const JSONReader& r, Receipt& rc);
void ReadJSON(const JSONReader& r, PauseState& s);
void ReadJSON(const JSONReader& r, MediaAsset& a);

// The lower-cased extension from the last "." after the last slash or
// backslash; "" when there is none.
std::string mediaExt(std::string_view name);
// "image", "video", "audio" or "".
std::string mediaKind(std::string_view name);
// Whether value may fill slot ("visual" or "audio").
bool validMedia(std::string_view value, std::string_view slot);

Status validateLook(const Presentation& p);
Status validateConfig(const std::vector<ChannelConfig>& channels);

// A missing file is an empty list.
Result<std::vector<ChannelConfig>> loadConfig(const std::string& path);
// Two-space indent, no final newline, through a ".tmp" file renamed over
// the path, mode 0600.
Status saveConfig(const std::string& path, const std::vector<ChannelConfig>& channels);

// 16 bytes of the secure random source as 32 lower-case hex digits.
std::string id();
// A uniform draw from 0 to n-1 (n > 0) of the secure random source.
Result<size_t> randomIndex(size_t n);

// A record of kind and id whose payload is v's JSON.
template <class T>
storage::ZarerivaRecord record(std::string_view kind, std::string_view recID, const T& v) {
  ordered_json j;
  to_json(j, v);
  return {std::string(kind), std::string(recID), j.dump()};
}

// Decodes stored payloads in order; the first that does not decode fails
// the whole list.
template <class T>
Result<std::vector<T>> decodeAll(std::string_view kind, const std::vector<std::string>& payloads) {
  std::vector<T> out;
  out.reserve(payloads.size());
  for (const auto& text : payloads) {
    auto parsed = ParseJSON(text);
    if (!parsed) return Fail("zareriva " + std::string(kind) + ": " + parsed.error().Message());
    JSONReader r(*parsed, std::string(kind));
    T item{};
    if (!parsed->is_object()) r.Mismatch(JSONKind::Object);
    ReadJSON(r, item);
    if (!r.Ok()) return Fail("zareriva " + r.Err());
    out.push_back(std::move(item));
  }
  return out;
}


}  // namespace qelm::zareriva
