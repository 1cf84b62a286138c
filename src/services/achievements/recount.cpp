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
// A batch ends after this many writes or this long, whichever comes
// first: long enough that a commit (one log sync) serves many rows, short
// enough that a chat line waiting to be stored never waits long.
constexpr size_t kBatch = 2000;
constexpr auto kBatchHold = std::chrono::milliseconds(20);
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

// Runs fn over items in batches, each one transaction; weight says how
// many rows an item writes. A stop between batches ends the walk; a batch
// that cannot be committed is lost alone, one that cannot begin ends it.
template <class T, class W, class F>
qelm::Status inBatches(storage::DB& db, const Context& ctx, std::vector<T>& items, W weight, F fn) {
  for (size_t next = 0; next < items.size();) {
    if (ctx.Done()) return Fail(kStopped);
    const size_t from = next;
    auto st = db.AchWrite([&](storage::AchWriter& w) -> qelm::Status {
      const auto start = std::chrono::steady_clock::now();
      for (size_t spent = 0; next < items.size() && spent < kBatch;) {
        spent += weight(items[next]);
        fn(w, items[next++]);
        if (std::chrono::steady_clock::now() - start >= kBatchHold) break;
      }
      return {};
    });
    if (!st && next == from) return st;
  }
  return {};
}

template <class T>
size_t one(const T&) {
  return 1;
}

}  // namespace

void to_json(json& j, const RecountResult& r) {
  ordered_json o = r;
  j = json(o);
}

void to_json(ordered_json& j, const RecountResult& r) {
  j = ordered_json{{"granted", r.Granted}, {"viewers", r.Viewers}, {"messages", r.Messages},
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

void Service::endRecounting() {
  std::lock_guard lock(mu_);
  recounting_ = false;
  recountDone_.notify_all();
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
    ~Clear() { s->endRecounting(); }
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
  if (auto st = inBatches(
          *db, ctx, users, [](const SeenUser& u) { return 4 + u.streams.size(); },
          [&](storage::AchWriter& w, SeenUser& u) {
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
  // a mark of the kind (from the live feed) keeps it alone. The streamer's
  // records go with the event sums below, written once.
  Tally tally;
  struct StreamMarks {
    int64_t id = 0;
    size_t first = 0;
    std::vector<size_t> leaders;  // ended streams only
  };
  std::vector<StreamMarks> marks;
  for (const auto& [id, sc] : chat) {
    int64_t sum = 0, best = 0;
    for (const auto& [k, n] : sc.counts) {
      sum += n;
      best = std::max(best, n);
    }
    tally.raise(streamer, "s_chatters", static_cast<double>(sc.counts.size()));
    tally.raise(streamer, "s_messages", static_cast<double>(sum));
    StreamMarks m{id, sc.firstKey, {}};
    if (ended.contains(id))
      for (const auto& [k, n] : sc.counts)
        if (n == best) m.leaders.push_back(k);
    marks.push_back(std::move(m));
  }
  chat.clear();
  if (auto st = inBatches(
          *db, ctx, marks, [](const StreamMarks& m) { return 2 + m.leaders.size(); },
          [&](storage::AchWriter& w, const StreamMarks& m) {
            const std::string& first = users[m.first].subject;
            if (!first.empty())
              if (auto has = w.HasAchMark(m.id, "first"); has && !*has) (void)w.AddAchMark(first, m.id, "first");
            if (m.leaders.empty()) return;
            if (auto has = w.HasAchMark(m.id, "top"); !has || *has) return;
            for (size_t k : m.leaders)
              if (!users[k].subject.empty()) (void)w.AddAchMark(users[k].subject, m.id, "top");
          });
      !st)
    return Fail(st.error());
  marks.clear();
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
  if (auto st = inBatches(*db, ctx, pullers, one<Puller>,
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
  std::map<std::string, std::map<Bucket, GiftAcc>> gifts;
  // An event's share: the streamer's by its kind, then the viewer's.
  auto countEvent = [&](storage::AchWriter& w, const storage::ChatEventRow& row) {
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
  };
  if (auto st = inBatches(*db, ctx, *events, one<storage::ChatEventRow>, countEvent); !st) return Fail(st.error());
  events->clear();
  for (const auto& [subject, buckets] : gifts) {
    int64_t n = 0;
    for (const auto& [b, acc] : buckets) n += acc.total();
    tally.add(subject, "gifts", static_cast<double>(n));
  }
  gifts.clear();
  std::vector<std::pair<std::pair<std::string, std::string>, double>> collected(tally.values().begin(),
                                                                               tally.values().end());
  if (auto st = inBatches(*db, ctx, collected, one<decltype(collected)::value_type>,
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
  if (auto st = inBatches(*db, ctx, donors, one<std::string>,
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
  auto writeGrants = [&]() -> qelm::Status {
    auto st = inBatches(*db, ctx, pending, one<storage::AchGrant>,
                        [&](storage::AchWriter& w, const storage::AchGrant& g) {
                          if (auto inserted = w.GrantAch(g); inserted && *inserted) ++res.Granted;
                        });
    pending.clear();
    return st;
  };
  for (size_t i = 0; i <= viewers->size(); ++i) {
    if (ctx.Done()) return Fail(kStopped);
    const std::string& subject = i < viewers->size() ? (*viewers)[i].Subject : streamer;
    if (auto n = evaluate(ec, subject, true); !n) {
      (void)writeGrants();
      return Fail(n.error());
    }
    if (pending.size() >= kBatch || i == viewers->size())
      if (auto st = writeGrants(); !st) return Fail(st.error());
  }

  setHistoryDone();
  markCloudFull();
  broadcast("achievement:granted", json{{"recount", true}, {"count", res.Granted}});
  return res;
}

}  // namespace qelm::achievements
