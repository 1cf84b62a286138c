// The feeds: what chat messages, stream events and donations count for.
// They write counters and once-per-stream marks of the viewer and the
// streamer and mark them due; the loop's flush evaluates. onChat and
// onEvent run on the bus's delivering thread, onDonation on the donation
// intake's, possibly at the same time.
#include <algorithm>

#include "core/chat/rules.h"
#include "core/text.h"
#include "services/achievements/metrics.h"
#include "services/achievements/service.h"
#include "storage/ach_store.h"
#include "storage/chat_store.h"
#include "storage/db.h"

namespace qelm::achievements {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kStreamer = "#streamer";
// How many stored messages of a stream are looked at for its first chatter.
constexpr int kFirstChatterRows = 2000;
// Donations are recorded by the statistics on the same delivery; the
// evaluation that reads their totals comes a little later.
constexpr auto kDonationDelay = 2000ms;

}  // namespace

// The chat command (command.cpp) is offered every message first; a message
// it takes counts for nothing.
void Service::onChat(const chat::Incoming& msg) {
  auto cfg = config();
  if (!cfg) return;
  if (handleCommand(msg, *cfg)) return;
  auto db = src_.DB;
  if (!db || skipChatter(msg.Login, msg.User, msg.IsBroadcaster)) return;
  const Time t = now();
  auto subject = db->TouchAchViewer(msg.UserID, msg.Login, msg.User, t, maxMetrics);
  if (!subject) return;
  (void)db->AddAchCounter(*subject, "messages", 1);
  if (isNight(t)) (void)db->AddAchCounter(*subject, "night", 1);
  if (auto [streamID, open] = currentStream(); open) {
    (void)db->AddAchMark(*subject, streamID, "attend");
    bool settled = false;
    {
      std::lock_guard lock(mu_);
      settled = firstDone_.contains(streamID);
    }
    if (!settled) settleFirstChatter(streamID, *subject);
  }
  markDirty(*subject, 0ms);
}

void Service::settleFirstChatter(int64_t streamID, const std::string& author) {
  auto has = src_.DB->HasAchMark(streamID, "first");
  // Undecided: the next message of the stream asks again.
  if (!has) return;
  if (!*has) {
    std::string first = firstChatter(streamID, author);
    (void)src_.DB->AddAchMark(first, streamID, "first");
    if (first != author) markDirty(first, 0ms);
  }
  std::lock_guard lock(mu_);
  firstDone_.insert(streamID);
}

// The stream's stored chat from its start, oldest first: the first
// message that counts names the first chatter. (Reading the newest
// messages instead would name a late chatter once a stream has more.)
std::string Service::firstChatter(int64_t streamID, const std::string& fallback) {
  if (!src_.Stats) return fallback;
  auto [row, open] = src_.Stats->CurrentStream();
  if (!open || row.ID != streamID || IsZero(row.StartedAt)) return fallback;
  auto messages = src_.DB->ChatMessagesFrom(row.StartedAt, kFirstChatterRows);
  if (!messages) return fallback;
  const Time start = std::chrono::floor<std::chrono::seconds>(row.StartedAt);
  for (const auto& m : *messages) {
    if (TrimUnicodeSpace(m.User).empty() || skipChatter("", m.User, false)) continue;
    if (m.BadgesJSON.find("\"broadcaster\"") != std::string::npos) continue;
    auto at = ParseRFC3339(m.CreatedAt);
    if (!at || *at < start) continue;
    if (auto subject = src_.DB->TouchAchViewer(m.UserID, "", m.User, *at, maxMetrics)) return *subject;
  }
  return fallback;
}

// The gift rule every counting feature shares (core/chat/gifts.h).
int64_t Service::giftsOf(const std::string& subject, const chat::OverlayEvent& ev) {
  return gifts_.Count(subject, ev, now());
}

void Service::onEvent(const chat::OverlayEvent& ev) {
  auto db = src_.DB;
  if (!db) return;
  const std::string kind = chat::CanonicalKind(ev.Kind);
  const std::string streamer(kStreamer);
  if (kind == "raid") {
    (void)db->RaiseAchCounter(streamer, "s_raid", static_cast<double>(ev.Viewers));
    markDirty(streamer, 0ms);
  } else if (kind == "subscribe" || kind == "resub") {
    (void)db->AddAchCounter(streamer, "s_subs", 1);
    markDirty(streamer, 0ms);
  } else if (kind == "follow") {
    (void)db->AddAchCounter(streamer, "s_followers", 1);
    markDirty(streamer, 0ms);
    return;
  } else if (kind != "cheer" && kind != "subgift" && kind != "watch_streak") {
    return;
  }

  std::string name(TrimUnicodeSpace(ev.User));
  if (name.empty() || skipChatter("", name, false) || AsciiLower(name) == "ananonymousgifter") return;
  auto subject = db->TouchAchViewer("", "", name, now(), maxMetrics);
  if (!subject) return;
  if (kind == "raid") {
    (void)db->AddAchCounter(*subject, "raids", 1);
    (void)db->RaiseAchCounter(*subject, "raid_viewers", static_cast<double>(ev.Viewers));
  } else if (kind == "cheer") {
    if (ev.Amount > 0) (void)db->AddAchCounter(*subject, "bits", static_cast<double>(ev.Amount));
  } else if (kind == "subscribe" || kind == "resub") {
    (void)db->RaiseAchCounter(*subject, "sub_months", static_cast<double>(std::max<int64_t>(ev.Months, 1)));
  } else if (kind == "subgift") {
    if (int64_t n = giftsOf(*subject, ev); n > 0) (void)db->AddAchCounter(*subject, "gifts", static_cast<double>(n));
  } else if (kind == "watch_streak") {
    (void)db->RaiseAchCounter(*subject, "watch_streak", static_cast<double>(ev.StreakCount));
  }
  markDirty(*subject, 0ms);
}

void Service::onDonation(const donations::Donation& d) {
  auto db = src_.DB;
  if (d.Test || !db) return;
  if (!anonymousDonor(d.User)) {
    if (auto subject = db->TouchAchViewer("", "", d.User, now(), maxMetrics)) markDirty(*subject, kDonationDelay);
  }
  markDirty(std::string(kStreamer), kDonationDelay);
}

}  // namespace qelm::achievements
