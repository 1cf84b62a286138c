// The recount from history: every stored stream, chat message, chat event,
// gacha pull and donor total read once, the counters and marks they give
// raised (never lowered, so a second run changes nothing and the live
// feeds may write meanwhile), then everybody evaluated as history.
//
// Writes go in batches of one transaction each (DB::AchWrite), one value
// per subject and metric; between batches the connection is free for the
// live feeds and a stop of the plugin is noticed.
#include <algorithm>
#include <unordered_map>

#include "core/chat/types.h"
#include "core/text.h"
#include "services/achievements/metrics.h"
#include "services/achievements/service.h"
#include "storage/ach_store.h"
#include "storage/chat_store.h"
#include "storage/db.h"
#include "storage/gacha_store.h"

namespace qelm::achievements {

namespace {

constexpr std::string_view kStreamer = "#streamer";
constexpr int kAllStreams = 1073741824;
// Subjects, events or grants written per transaction.
constexpr size_t kBatch = 1000;
// Rows of a walk between two looks at the context.
constexpr int64_t kRowsPerLook = 4096;

constexpr const char* kStopped = "пересчёт остановлен";

// One chat key of the messages.
struct SeenUser {
  std::string key, userID, name;
  Time first{}, last{};
  int64_t messages = 0, night = 0;
  std::vector<int64_t> streams;  // each stream it wrote in, once
  std::string subject;           // empty while unknown
};

struct StreamChat {
  size_t firstKey = 0;
  std::unordered_map<size_t, int64_t> counts;  // key index to messages
};

// Where a gift counts once: a stream, or a UTC day outside every stream.
// The flag keeps a day's number from ever equalling a stream id.
struct Bucket {
  bool day = false;
  int64_t n = 0;
  auto operator<=>(const Bucket&) const = default;
};

// Gifts of one subject in one bucket. Notices that say what they are
// (giftCount, inGiftBatch) count exactly; older stored notices only carry
// the amount, and a bundle with its single notices is told apart from
// lone gifts by taking the larger of the two sums.
struct GiftAcc {
  int64_t small = 0, big = 0, exact = 0;
  int64_t total() const { return exact + std::max(small, big); }
};

// Collected sums and maxima by subject and metric, written once each.
class Tally {
 public:
  void add(const std::string& subject, const std::string& metric, double v) { values_[{subject, metric}] += v; }
  void raise(const std::string& subject, const std::string& metric, double v) {
    auto [it, added] = values_.try_emplace({subject, metric}, v);
    if (!added) it->second = std::max(it->second, v);
  }
  const std::map<std::pair<std::string, std::string>, double>& values() const { return values_; }

 private:
  std::map<std::pair<std::string, std::string>, double> values_;
};

Bucket bucketOf(const StreamIndex& index, Time t) {
  if (auto id = at(index, t)) return {false, *id};
  return {true, std::chrono::floor<std::chrono::days>(t).time_since_epoch().count()};
}

// Runs fn over items in batches, each one transaction; a stop between
// batches ends the walk. A batch that cannot be written is lost alone.
template <class T, class F>
Status inBatches(storage::DB& db, const Context& ctx, std::vector<T>& items, F fn) {
  for (size_t from = 0; from < items.size(); from += kBatch) {
    if (ctx.Done()) return Fail(kStopped);
    const size_t to = std::min(items.size(), from + kBatch);
    (void)db.AchWrite([&](storage::AchWriter& w) -> qelm::Status {
      for (size_t i = from; i < to; ++i) fn(w, items[i]);
      return {};
    });
  }
  return {};
}

}  // namespace

void to_json(json& j, const RecountResult& r) {
  j = json{{"granted", r.Granted}, {"viewers", r.Viewers}, {"messages", r.Messages},
           {"events", r.Events},   {"spins", r.Spins},     {"streams", r.Streams}};
}

void Service::startRecount() {
  std::weak_ptr<Service> weak = weak_from_this();
  tasks_.Spawn([weak](const Context& ctx) {
    auto s = weak.lock();
    if (!s) return;
    // A stop is no failure: the next start counts again.
    if (auto r = s->recount(ctx); !r && !ctx.Done()) s->setError("пересчёт по истории: " + r.error().Message());
  });
}

Result<RecountResult> Service::Recount() { return recount(Context::Background()); }

Result<RecountResult> Service::recount(const Context& ctx) {
  auto db = src_.DB;
  if (!db) return Fail("база данных недоступна");
  {
    std::lock_guard lock(mu_);
    if (recounting_) return Fail("пересчёт уже идёт");
    recounting_ = true;
  }
  struct Clear {
    Service* s;
    ~Clear() {
      std::lock_guard lock(s->mu_);
      s->recounting_ = false;
      s->recountDone_.notify_all();
    }
  } clear{this};
  if (opts_.recountPass) opts_.recountPass(ctx);

  RecountResult res;
  const Time t = now();
  const std::string streamer(kStreamer);

  // Streams.
  auto streams = db->ListStreams(kAllStreams);
  if (!streams) return Fail(streams.error());
  res.Streams = static_cast<int64_t>(streams->size());
  std::set<int64_t> ended;
  for (const auto& s : *streams)
    if (!s.Open()) ended.insert(s.ID);
  const StreamIndex index = newStreamIndex(std::move(*streams), t);
  if (ctx.Done()) return Fail(kStopped);

  // Chat messages, streamed. Whether a name is skipped is asked once per
  // name: the rule reads the settings and the ignored logins.
  std::unordered_map<std::string, bool> skipped;
  std::unordered_map<std::string, size_t> keyIndex;
  std::vector<SeenUser> users;
  std::map<int64_t, StreamChat> chat;
  int64_t rows = 0;
  auto walked = db->ChatMessagesAsc([&](const storage::ChatMessageRow& m) -> qelm::Status {
    if (++rows % kRowsPerLook == 0 && ctx.Done()) return Fail(kStopped);
    if (TrimUnicodeSpace(m.User).empty()) return {};
    auto skip = skipped.find(m.User);
    if (skip == skipped.end()) skip = skipped.emplace(m.User, skipChatter("", m.User, false)).first;
    if (skip->second || m.BadgesJSON.find("\"broadcaster\"") != std::string::npos) return {};
    auto at = ParseRFC3339(m.CreatedAt);
    if (!at) return {};
    ++res.Messages;
    std::string key = !m.UserID.empty() ? m.UserID : "@" + nameKey(m.User);
    auto [it, added] = keyIndex.try_emplace(key, users.size());
    if (added) users.push_back({.key = key, .userID = m.UserID, .first = *at});
    SeenUser& u = users[it->second];
    u.name = m.User;
    u.last = *at;
    ++u.messages;
    if (isNight(*at)) ++u.night;
    if (auto stream = achievements::at(index, *at)) {
      auto [sc, fresh] = chat.try_emplace(*stream);
      if (fresh) sc->second.firstKey = it->second;
      if (sc->second.counts[it->second]++ == 0) u.streams.push_back(*stream);
    }
    return {};
  });
  if (!walked) return Fail(walked.error());

  // Viewers from chat: each known by its upserts, then its counters and
  // the streams it attended.
  if (auto st = inBatches(*db, ctx, users, [&](storage::AchWriter& w, SeenUser& u) {
        if (!w.TouchAchViewer(u.userID, "", u.name, u.first, maxMetrics)) return;
        auto subject = w.TouchAchViewer(u.userID, "", u.name, u.last, maxMetrics);
        if (!subject) return;
        u.subject = *subject;
        (void)w.RaiseAchCounter(u.subject, "messages", static_cast<double>(u.messages));
        if (u.night > 0) (void)w.RaiseAchCounter(u.subject, "night", static_cast<double>(u.night));
        for (int64_t s : u.streams) (void)w.AddAchMark(u.subject, s, "attend");
      });
      !st)
    return Fail(st.error());

  // First chatters and the per-stream records; a stream that already has
  // a mark of the kind (from the live feed) keeps it alone.
  if (ctx.Done()) return Fail(kStopped);
  (void)db->AchWrite([&](storage::AchWriter& w) -> qelm::Status {
    double chatters = 0, messages = 0;
    for (const auto& [id, sc] : chat) {
      const std::string& first = users[sc.firstKey].subject;
      if (!first.empty())
        if (auto has = w.HasAchMark(id, "first"); has && !*has) (void)w.AddAchMark(first, id, "first");
      int64_t sum = 0, best = 0;
      for (const auto& [k, n] : sc.counts) {
        sum += n;
        best = std::max(best, n);
      }
      chatters = std::max(chatters, static_cast<double>(sc.counts.size()));
      messages = std::max(messages, static_cast<double>(sum));
      if (!ended.contains(id) || best == 0) continue;
      if (auto has = w.HasAchMark(id, "top"); !has || *has) continue;
      for (const auto& [k, n] : sc.counts)
        if (n == best && !users[k].subject.empty()) (void)w.AddAchMark(users[k].subject, id, "top");
    }
    if (!chat.empty()) {
      (void)w.RaiseAchCounter(streamer, "s_chatters", chatters);
      (void)w.RaiseAchCounter(streamer, "s_messages", messages);
    }
    return {};
  });
  chat.clear();
  users.clear();
  keyIndex.clear();

  // Gacha pulls, oldest first, into the bulk data; each puller a viewer.
  BulkData bulk;
  struct Puller {
    std::string userID, name;
    Time at{};
  };
  std::vector<Puller> pullers;
  rows = 0;
  auto pulls = db->GachaHistoryAsc([&](const storage::GachaHistoryRow& r) -> qelm::Status {
    if (++rows % kRowsPerLook == 0 && ctx.Done()) return Fail(kStopped);
    ++res.Spins;
    if (r.UserID.empty()) return {};
    auto [it, added] = bulk.gacha.try_emplace(r.UserID);
    if (added) pullers.push_back({r.UserID, r.User, r.CreatedAt});
    it->second.push_back(r);
    return {};
  });
  if (!pulls) return Fail(pulls.error());
  if (auto st = inBatches(*db, ctx, pullers,
                          [&](storage::AchWriter& w, Puller& p) {
                            (void)w.TouchAchViewer(p.userID, "", p.name, p.at, maxMetrics);
                          });
      !st)
    return Fail(st.error());
  pullers.clear();

  // Chat events into sums, maxima and gift buckets.
  auto events = db->ChatEventsAsc();
  if (!events) return Fail(events.error());
  res.Events = static_cast<int64_t>(events->size());
  Tally tally;
  std::map<std::string, std::map<Bucket, GiftAcc>> gifts;
  if (auto st = inBatches(*db, ctx, *events, [&](storage::AchWriter& w, const storage::ChatEventRow& row) {
        auto payload = ParseJSON(row.Payload);
        if (!payload) return;
        auto ev = chat::OverlayEventFromJSON(*payload);
        if (!ev) return;
        const Time at = ParseRFC3339(row.CreatedAt).value_or(Time{});
        const std::string& kind = row.Kind;
        if (kind == "raid") {
          tally.raise(streamer, "s_raid", static_cast<double>(ev->Viewers));
        } else if (kind == "subscribe" || kind == "resub") {
          tally.add(streamer, "s_subs", 1);
        } else if (kind == "follow") {
          tally.add(streamer, "s_followers", 1);
          return;
        } else if (kind != "cheer" && kind != "subgift" && kind != "watch_streak") {
          return;
        }
        std::string name(TrimUnicodeSpace(ev->User));
        if (name.empty() || AsciiLower(name) == "ananonymousgifter" || skipChatter("", name, false)) return;
        auto subject = w.TouchAchViewer("", "", name, at, maxMetrics);
        if (!subject) return;
        if (kind == "raid") {
          tally.add(*subject, "raids", 1);
          tally.raise(*subject, "raid_viewers", static_cast<double>(ev->Viewers));
        } else if (kind == "cheer") {
          if (ev->Amount > 0) tally.add(*subject, "bits", static_cast<double>(ev->Amount));
        } else if (kind == "subscribe" || kind == "resub") {
          tally.raise(*subject, "sub_months", static_cast<double>(std::max<int64_t>(ev->Months, 1)));
        } else if (kind == "subgift") {
          GiftAcc& acc = gifts[*subject][bucketOf(index, at)];
          if (ev->InGiftBatch) {
            // one gift of a bundle that its bundle notice counts
          } else if (ev->GiftCount > 0) {
            acc.exact += ev->GiftCount;
          } else if (ev->Amount < 2) {
            ++acc.small;
          } else {
            acc.big += ev->Amount;
          }
        } else if (kind == "watch_streak") {
          tally.raise(*subject, "watch_streak", static_cast<double>(ev->StreakCount));
        }
      });
      !st)
    return Fail(st.error());
  events->clear();
  for (const auto& [subject, buckets] : gifts) {
    int64_t n = 0;
    for (const auto& [b, acc] : buckets) n += acc.total();
    tally.add(subject, "gifts", static_cast<double>(n));
  }
  gifts.clear();
  std::vector<std::pair<std::pair<std::string, std::string>, double>> collected(tally.values().begin(),
                                                                               tally.values().end());
  if (auto st = inBatches(*db, ctx, collected,
                          [&](storage::AchWriter& w, const auto& v) {
                            (void)w.RaiseAchCounter(v.first.first, v.first.second, v.second);
                          });
      !st)
    return Fail(st.error());

  // Donor totals into the bulk data; donors who never wrote become viewers.
  auto dons = db->DonationTotalsByKey();
  if (!dons) return Fail(dons.error());
  std::vector<std::string> donors;
  for (auto& d : *dons) {
    if (!anonymousDonor(d.Name) && !skipChatter("", d.Name, false)) donors.push_back(d.Name);
    std::string key = d.Key;
    bulk.dons.emplace(std::move(key), std::move(d));
  }
  if (auto st = inBatches(*db, ctx, donors,
                          [&](storage::AchWriter& w, const std::string& name) {
                            (void)w.TouchAchViewer("", "", name, t, maxMetrics);
                          });
      !st)
    return Fail(st.error());

  // Everybody evaluated as history with the bulk data; the grants written
  // a batch at a time.
  auto viewers = db->AchViewers();
  if (!viewers) return Fail(viewers.error());
  res.Viewers = static_cast<int64_t>(viewers->size());
  EvalContext ec = newEvalContext(std::move(bulk));
  std::vector<storage::AchGrant> pending;
  ec.pending = &pending;
  auto writeGrants = [&] {
    (void)db->AchWrite([&](storage::AchWriter& w) -> qelm::Status {
      for (const auto& g : pending)
        if (auto inserted = w.GrantAch(g); inserted && *inserted) ++res.Granted;
      return {};
    });
    pending.clear();
  };
  for (size_t i = 0; i <= viewers->size(); ++i) {
    if (ctx.Done()) return Fail(kStopped);
    const std::string& subject = i < viewers->size() ? (*viewers)[i].Subject : streamer;
    if (auto n = evaluate(ec, subject, true); !n) {
      writeGrants();
      return Fail(n.error());
    }
    if (pending.size() >= kBatch || i == viewers->size()) writeGrants();
  }

  setHistoryDone();
  markCloudFull();
  broadcast("achievement:granted", json{{"recount", true}, {"count", res.Granted}});
  return res;
}

}  // namespace qelm::achievements
