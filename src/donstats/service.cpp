/*
 * Records donations with a rouble value, computes per-period statistics from the stored rows and
 * raises notices for records, new leaders and thresholds. Record builds a row with rowFrom,
 * inserts it, runs announce and broadcasts a change. announce compares period statistics computed
 * without and with the new row through the leaveOut argument. Settings are cached in cfg_ under
 * mu_; every read-modify-write holds saveMu_ and finishes in saveConfigLocked. The clock, the
 * rates and the chat callback are copied out under their locks and called outside them.
 */
#include "donstats/service.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "applog/log.h"
#include "core/text.h"
#include "donations/format.h"
#include "storage/db.h"
#include "storage/donations_store.h"
#include "storage/json_forms.h"

namespace qelm::donstats {

namespace {

std::string rub(double v) { return donations::FormatAmount(v, "RUB"); }

// The same rouble test as Rates::ToRUB: blank, RUB and RUR.
bool isRoubleCode(std::string_view c) {
  std::string u = AsciiUpper(TrimSpace(c));
  return u.empty() || u == "RUB" || u == "RUR";
}

// Nanoseconds since the epoch; used only to make notice IDs distinct.
int64_t unixNanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The stored key of a row: the name key written when it was stored, or the
// key of the name for rows that carry none.
std::string rowKey(const storage::DonationRow& r) { return r.UserKey.empty() ? NameKey(r.User) : r.UserKey; }

}  // namespace

// ---- JSON forms ----

ordered_json ToJSON(const Donor& d) {
  return {{"place", d.Place},   {"name", d.Name},   {"key", d.Key},
          {"amount", d.Amount}, {"count", d.Count}, {"lastAt", FormatJSONTime(d.LastAt)}};
}

ordered_json ToJSON(const DonationView& v) {
  return {{"id", v.ID},
          {"name", v.Name},
          {"message", v.Message},
          {"amount", v.Amount},
          {"original", v.Original},
          {"currency", v.Currency},
          {"provider", v.Provider},
          {"at", FormatJSONTime(v.At)},
          {"manual", v.Manual}};
}

ordered_json ToJSON(const PeriodStats& s) {
  ordered_json donors = ordered_json::array();
  for (const auto& d : s.Donors) donors.push_back(ToJSON(d));
  return {{"period", s.Period}, {"label", s.Label}, {"range", ToJSON(s.Range)},
          {"streamId", s.StreamID}, {"live", s.Live}, {"total", s.Total},
          {"count", s.Count}, {"donors", donors},
          {"biggest", s.Biggest ? ToJSON(*s.Biggest) : ordered_json(nullptr)}};
}

ordered_json ToJSON(const Notice& n) {
  return {{"id", n.ID}, {"kind", n.Kind}, {"text", n.Text}, {"sound", n.Sound}, {"alert", n.Alert}};
}

// A positive AmountMain wins even on rouble rows; a foreign row without a rate counts as 0, adding
// nothing to totals while still counting as a donation.
double EffectiveRUB(const storage::DonationRow& r) {
  if (r.AmountMain > 0) return r.AmountMain;
  if (isRoubleCode(r.Currency)) return r.Amount;
  return 0;
}

// One left-to-right pass; an unknown name or an unmatched '{' is copied one character at a time.
// Example with amount→"5": "{{amount}" first tries the key "{amount", misses, copies "{", then
// matches and gives "{5".
std::string fillText(std::string_view text, const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      size_t close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        auto it = values.find(std::string(text.substr(i + 1, close - i - 1)));
        if (it != values.end()) {
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

// ---- service ----

Service::Service(std::shared_ptr<storage::DB> db, BroadcastFn hub, std::string configPath,
                 std::shared_ptr<Rates> rates, ClockFn now)
    : db_(std::move(db)),
      hub_(std::move(hub)),
      configPath_(std::move(configPath)),
      now_(now ? std::move(now) : SystemClock()),
      rates_(std::move(rates)) {}

// Background work is stopped here, before the members it uses are destroyed.
Service::~Service() {
  StopTracking();
  WaitImport();
  sayTasks_.Stop();
}

void Service::SetSay(SayFn say) {
  std::lock_guard lock(mu_);
  say_ = std::move(say);
}

void Service::SetClock(ClockFn now) {
  std::lock_guard lock(clockMu_);
  now_ = now ? std::move(now) : SystemClock();
}

// Shares clockMu_ with the clock; rowFrom copies the pointer under it, so a concurrent SetRates
// cannot free a Rates in use.
void Service::SetRates(std::shared_ptr<Rates> rates) {
  std::lock_guard lock(clockMu_);
  rates_ = std::move(rates);
}

// The function is copied under the lock and called outside it, so a slow clock does not hold
// clockMu_.
Time Service::now() const {
  ClockFn f;
  {
    std::lock_guard lock(clockMu_);
    f = now_;
  }
  return f();
}

void Service::broadcast(std::string_view event, const json& payload) {
  if (hub_) hub_(event, payload);
}

void Service::changed() { broadcast("donate:stats", json{{"changed", true}}); }

// ---- settings ----

Result<donstats::Config> Service::Config() {
  // mu_ is held across the first file read, so concurrent first callers read the file once; a
  // failed read leaves loaded_ false and the next call retries.
  std::lock_guard lock(mu_);
  if (loaded_) return cloneConfig(cfg_);
  auto c = loadConfig(configPath_);
  if (!c) return std::unexpected(c.error());
  cfg_ = std::move(*c);
  loaded_ = true;
  return cloneConfig(cfg_);
}

// A read error is swallowed here and the defaults returned.
donstats::Config Service::config() {
  auto c = Config();
  return c ? std::move(*c) : DefaultConfig();
}

Status Service::SaveConfig(donstats::Config cfg) {
  // saveMu_ spans the read and the write, so concurrent SetHidden, Merge or SaveConfig calls
  // cannot lose each other's changes; if the read fails, the caller's Hidden and Aliases are kept.
  std::lock_guard save(saveMu_);
  if (auto cur = Config()) {
    cfg.Hidden = cur->Hidden;
    cfg.Aliases = cur->Aliases;
  }
  return saveConfigLocked(std::move(cfg));
}

// Caller holds saveMu_. The file is written before cfg_ changes, so a failed validation or write
// leaves the cached settings untouched.
Status Service::saveConfigLocked(donstats::Config cfg) {
  cfg.normalize();
  if (auto st = cfg.validate(); !st) return st;
  if (auto st = writeJSONFile(configPath_, ToJSON(cfg)); !st) return st;
  {
    std::lock_guard lock(mu_);
    cfg_ = cloneConfig(cfg);
    loaded_ = true;
  }
  // Broadcast after mu_ is released.
  broadcast("donate:stats-config", json{{"id", ""}});
  return {};
}

// ---- recording ----

storage::DonationRow Service::rowFrom(std::string_view source, const donations::Donation& d) {
  // One clock read serves both ReceivedAt and a missing CreatedAt.
  Time t = now();
  storage::DonationRow r;
  r.ID = d.ID;
  r.Provider = d.Provider;
  r.Message = d.Message;
  r.User = std::string(TrimUnicodeSpace(d.User));
  // The key is stored with the row, and rowKey prefers it to recomputing from the name.
  r.UserKey = NameKey(r.User);
  r.Currency = AsciiUpper(TrimSpace(d.Currency));
  if (r.Currency.empty()) r.Currency = "RUB";
  r.Amount = d.Amount;
  r.AmountMain = d.AmountMain;
  r.CreatedAt = IsZero(d.CreatedAt) ? t : d.CreatedAt;
  r.ReceivedAt = t;
  r.Missed = d.Missed;
  r.Source = std::string(source);
  // A provider-supplied rouble value is kept; rouble codes copy Amount; other codes are converted
  // and rounded to kopecks. With no Rates or no rate, AmountMain stays as given and EffectiveRUB
  // returns 0.
  if (r.AmountMain <= 0) {
    if (r.Currency == "RUB" || r.Currency == "RUR") {
      r.AmountMain = r.Amount;
    } else {
      std::shared_ptr<Rates> rates;
      {
        std::lock_guard lock(clockMu_);
        // Copied under clockMu_ because ToRUB may make a network request, which must not run under
        // this lock.
        rates = rates_;
      }
      if (rates) {
        if (auto [v, ok] = rates->ToRUB(r.Amount, r.Currency); ok) r.AmountMain = donations::RoundKopecks(v);
      }
    }
  }
  return r;
}

void Service::Record(const donations::Donation& d) {
  // Test donations, rows without an ID and a closed database are not stored.
  if (!db_ || d.Test || TrimSpace(d.ID).empty()) return;
  storage::DonationRow r = rowFrom("live", d);
  auto added = db_->InsertDonation(r);
  if (!added) {
    // The failure is recorded in the store's write health as well as logged.
    stored_.Failed(added.error().Message());
    // Each lost donation is named: it is money the streamer may enter by hand.
    applog::Warn("donation stats: store failed", {{"id", r.ID}, {"err", added.error()}});
    return;
  }
  stored_.Saved();
  // Only a newly added row is announced and broadcast.
  if (!*added) return;
  // Missed donations are stored and counted but raise no notice.
  if (!r.Missed) announce(r);
  changed();
}

// Aliases are keyed by the original name's key; the result key is that of the shown name, so every
// name merged into "Robert" shares NameKey("Robert").
std::pair<std::string, std::string> Service::identity(std::string_view name, const donstats::Config& cfg) {
  std::string key = NameKey(name);
  if (auto it = cfg.Aliases.find(key); it != cfg.Aliases.end()) return {NameKey(it->second), it->second};
  return {key, std::string(TrimUnicodeSpace(name))};
}

DonationView Service::view(const storage::DonationRow& r, const donstats::Config& cfg) const {
  DonationView v;
  v.ID = r.ID;
  std::string key = rowKey(r);
  // Anonymity is checked first, so an alias on an anonymous key is not shown.
  if (IsAnonymousKey(key)) {
    v.Name = cfg.AnonymousName;
  } else if (auto it = cfg.Aliases.find(key); it != cfg.Aliases.end()) {
    v.Name = it->second;
  } else {
    v.Name = std::string(TrimUnicodeSpace(r.User));
  }
  v.Message = r.Message;
  v.Amount = EffectiveRUB(r);
  v.Original = r.Amount;
  v.Currency = r.Currency;
  v.Provider = r.Provider;
  v.At = r.CreatedAt;
  v.Manual = r.Source == "manual";
  return v;
}

// ---- statistics ----

PeriodBounds Service::PeriodRange(std::string_view name, Time t) {
  // "stream" bounds come from the last stream row; with no database, a read error or no stream the
  // range is empty at t and HasStream is false.
  donstats::Config cfg = config();
  if (name == "stream") {
    auto last = db_ ? db_->LastStream() : Result<std::optional<storage::StreamRow>>(std::nullopt);
    if (!last || !*last) return {{t, t}, {}, false};
    return {StreamRange(cfg.Stream, t, **last), **last, true};
  }
  return {CalendarRange(name, t, cfg.DayStartHour), {}, false};
}

Result<RangeStats> Service::statsIn(Time from, Time to, std::string_view leaveOut) {
  return statsWith(from, to, leaveOut, config());
}

Result<RangeStats> Service::statsWith(Time from, Time to, std::string_view leaveOut, const donstats::Config& cfg) {
  if (!db_) return Fail("database is closed");
  auto rows = db_->DonationsBetween(from, to);
  if (!rows) return std::unexpected(rows.error());
  std::set<std::string, std::less<>> hidden(cfg.Hidden.begin(), cfg.Hidden.end());
  bool showAnon = cfg.Anonymous == "show";
  RangeStats out;
  PeriodStats& s = out.Stats;
  // Donors in order of their first donation; the sort below is stable.
  std::vector<Donor> donors;
  std::map<std::string, size_t, std::less<>> index;
  // Points into *rows, which lives until the return, and is turned into a view before that.
  const storage::DonationRow* biggest = nullptr;
  double biggestRUB = 0;
  double total = 0;
  for (const auto& r : *rows) {
    // Excluded rows count nowhere; leaveOut drops one row so announce can compute the statistics
    // as they were before it.
    if (r.Excluded || (!leaveOut.empty() && r.ID == leaveOut)) continue;
    double amount = EffectiveRUB(r);
    std::string stored = rowKey(r);
    bool anon = IsAnonymousKey(stored);
    std::string key, name;
    if (anon) {
      // Every anonymous row is pooled under one donor key.
      key = kAnonKey;
      name = cfg.AnonymousName;
    } else if (auto it = cfg.Aliases.find(stored); it != cfg.Aliases.end()) {
      key = NameKey(it->second);
      name = it->second;
    } else {
      key = stored;
      name = std::string(TrimUnicodeSpace(r.User));
    }
    // Anonymous rows are checked against their stored key, others against the alias-resolved key;
    // anonymous rows count only when Anonymous is "show".
    bool counted = !hidden.contains(anon ? stored : key) && (!anon || showAnon);
    // The biggest is chosen before the RecordOnly skip, so a record-only row can be the biggest;
    // the strict comparison keeps the earlier row on ties.
    if (counted && (biggest == nullptr || amount > biggestRUB)) {
      biggest = &r;
      biggestRUB = amount;
    }
    // RecordOnly rows add nothing to totals, counts or donors.
    if (r.RecordOnly) continue;
    // Total and Count include hidden donors; only the donor list leaves them out.
    total += amount;
    ++s.Count;
    if (!counted) continue;
    // The first row seen for a key fixes the donor's name and FirstAt; LastAt ends as the last row
    // seen.
    auto [it, fresh] = index.try_emplace(key, donors.size());
    if (fresh) {
      Donor d;
      d.Key = key;
      d.Name = name;
      donors.push_back(std::move(d));
      out.FirstAt[key] = r.CreatedAt;
    }
    Donor& d = donors[it->second];
    d.Amount += amount;
    d.Count += 1;
    d.LastAt = r.CreatedAt;
  }
  // Rounded after summing, so per-row rounding errors do not add up.
  for (auto& d : donors) d.Amount = donations::RoundKopecks(d.Amount);
  s.Total = donations::RoundKopecks(total);
  // Equal amounts rank the earlier LastAt first: A and B with 500 each, last at 10:00 and 09:00,
  // put B first; full ties keep first-seen order.
  std::stable_sort(donors.begin(), donors.end(), [](const Donor& a, const Donor& b) {
    if (a.Amount != b.Amount) return a.Amount > b.Amount;
    return a.LastAt < b.LastAt;
  });
  // Places run 1, 2, 3 even when amounts are equal.
  for (size_t i = 0; i < donors.size(); ++i) donors[i].Place = static_cast<int>(i + 1);
  s.Donors = std::move(donors);
  if (biggest) s.Biggest = view(*biggest, cfg);
  s.Range = {from, to};
  return out;
}

Result<PeriodStats> Service::period(std::string_view name, std::string_view leaveOut) {
  Time t = now();
  PeriodBounds b = PeriodRange(name, t);
  // Without a stream, empty statistics are returned and the database is not queried.
  if (name == "stream" && !b.HasStream) {
    PeriodStats s;
    s.Period = "stream";
    s.Label = "стрима";
    s.Range = {t, t};
    return s;
  }
  auto st = statsIn(b.Range.From, b.Range.To, leaveOut);
  if (!st) return std::unexpected(st.error());
  PeriodStats s = std::move(st->Stats);
  s.Period = std::string(name);
  s.Label = PeriodLabel(name);
  if (name == "stream") {
    s.StreamID = b.Stream.ID;
    s.Live = b.Stream.Open();
  }
  return s;
}

Result<PeriodStats> Service::Period(std::string_view name) { return period(name, ""); }

Result<std::vector<Donor>> Service::DonorsIn(const donstats::Range& r) {
  auto st = statsIn(r.From, r.To, "");
  if (!st) return std::unexpected(st.error());
  return std::move(st->Stats.Donors);
}

Result<std::vector<DonationView>> Service::Recent(int n) {
  // n is raised to at least 1.
  if (n < 1) n = 1;
  donstats::Config cfg = config();
  if (!db_) return Fail("database is closed");
  std::set<std::string, std::less<>> hidden(cfg.Hidden.begin(), cfg.Hidden.end());
  // Over-fetches by the number of hidden keys plus 10 to leave room for filtered rows; when more
  // are filtered, fewer than n come back.
  auto rows = db_->RecentDonations(n + static_cast<int>(hidden.size()) + 10);
  if (!rows) return std::unexpected(rows.error());
  std::vector<DonationView> out;
  for (const auto& r : *rows) {
    std::string stored = rowKey(r);
    bool anon = IsAnonymousKey(stored);
    std::string key = stored;
    if (auto it = cfg.Aliases.find(stored); it != cfg.Aliases.end()) key = NameKey(it->second);
    // The hidden check uses the alias-resolved key; anonymous rows are dropped unless Anonymous is
    // "show".
    if (hidden.contains(key) || (anon && cfg.Anonymous != "show")) continue;
    out.push_back(view(r, cfg));
    if (static_cast<int>(out.size()) >= n) break;
  }
  return out;
}

Status Service::SetHidden(std::string_view name, bool hide) {
  {
    std::lock_guard save(saveMu_);
    auto cfg = Config();
    if (!cfg) return std::unexpected(cfg.error());
    // The identity key means hiding any merged name hides the merged donor; erasing before pushing
    // keeps one entry, and hide false only erases.
    std::string key = identity(name, *cfg).first;
    std::erase(cfg->Hidden, key);
    if (hide) cfg->Hidden.push_back(key);
    if (auto st = saveConfigLocked(std::move(*cfg)); !st) return st;
  }
  // Broadcast after saveMu_ is released.
  changed();
  return {};
}

Status Service::Merge(const std::vector<std::string>& names, std::string_view shownIn) {
  std::string shown(TrimUnicodeSpace(shownIn));
  // A blank shown name is refused before any change.
  if (shown.empty()) return Fail("укажите, под каким ником показывать");
  {
    std::lock_guard save(saveMu_);
    auto cfg = Config();
    if (!cfg) return std::unexpected(cfg.error());
    std::string target = NameKey(shown);
    for (const auto& n : names) {
      std::string key = NameKey(n);
      // Each name's key is aliased to the shown name, except blank keys and the shown name's own
      // key, which would alias itself.
      if (!key.empty() && key != target) cfg->Aliases[key] = shown;
    }
    // Earlier aliases whose target has the same key are respelled, so the merged donor has one
    // spelling.
    for (auto& [k, v] : cfg->Aliases)
      if (NameKey(v) == target) v = shown;
    // Clears any empty key the stored settings already had.
    cfg->Aliases.erase("");
    if (auto st = saveConfigLocked(std::move(*cfg)); !st) return st;
  }
  changed();
  return {};
}

Status Service::Unmerge(std::string_view name) {
  {
    std::lock_guard save(saveMu_);
    auto cfg = Config();
    if (!cfg) return std::unexpected(cfg.error());
    // Removes only this name's alias; other names merged into the same shown name stay merged.
    cfg->Aliases.erase(NameKey(name));
    if (auto st = saveConfigLocked(std::move(*cfg)); !st) return st;
  }
  changed();
  return {};
}

// ---- notices ----

void Service::announce(const storage::DonationRow& r) {
  donstats::Config cfg = config();
  // The key resolves aliases, but anonymity is judged from the stored key.
  auto [key, shown] = identity(r.User, cfg);
  bool anon = IsAnonymousKey(rowKey(r));
  std::string who = SafeName(anon ? cfg.AnonymousName : shown, cfg);
  double amount = EffectiveRUB(r);
  std::vector<Notice> notices;

  const NoticeRule& rec = cfg.Notices.Record;
  if (rec.Enabled) {
    for (const auto& p : rec.Periods) {
      // before leaves the new row out, after includes it. A record needs the new row as biggest
      // and strictly above the previous biggest; a period with no earlier biggest is skipped. Only
      // the first qualifying period gives a notice.
      auto before = period(p, r.ID);
      auto after = period(p, "");
      if (!before || !after || !before->Biggest || !after->Biggest) continue;
      if (after->Biggest->ID != r.ID || !(amount > before->Biggest->Amount)) continue;
      notices.push_back(notice("record-" + p,
                               {{"user", who},
                                {"amount", rub(amount)},
                                {"period", PeriodLabel(p)},
                                {"previous", rub(before->Biggest->Amount)}},
                               rec));
      break;
    }
  }

  const NoticeRule& lead = cfg.Notices.Leader;
  if (lead.Enabled) {
    for (const auto& p : lead.Periods) {
      auto before = period(p, r.ID);
      auto after = period(p, "");
      // A leader notice needs the new donor on top after and someone else on top before, so the
      // first donation in a period gives none.
      if (!before || !after || after->Donors.empty() || before->Donors.empty()) continue;
      if (after->Donors[0].Key != key || before->Donors[0].Key == key) continue;
      notices.push_back(notice("leader-" + p,
                               {{"user", who},
                                {"amount", rub(after->Donors[0].Amount)},
                                {"period", PeriodLabel(p)},
                                {"previous", SafeName(before->Donors[0].Name, cfg)}},
                               lead));
      break;
    }
  }

  // Each threshold is checked on its own, with no break, so one donation can cross several.
  for (const auto& th : cfg.Thresholds) {
    if (!th.Enabled || !(th.Amount > 0)) continue;
    auto before = period(th.Period, r.ID);
    auto after = period(th.Period, "");
    // The total must rise, so record-only or excluded rows cannot cross a threshold.
    if (!before || !after || !(after->Total > before->Total)) continue;
    double reached = 0;
    bool crossed = false;
    // "once": 900 → 1100 with amount 1000 crosses and reports 1000.
    if (th.Mode == "once") {
      crossed = before->Total < th.Amount && after->Total >= th.Amount;
      reached = th.Amount;
    } else {
      // Repeating: amount 1000, 1900 → 3100 gives fb 1 and fa 3, one notice reporting 3000; fa ≥ 1
      // stops a first crossing below one multiple.
      double fb = std::floor(before->Total / th.Amount), fa = std::floor(after->Total / th.Amount);
      crossed = fb < fa && fa >= 1;
      reached = th.Amount * fa;
    }
    if (!crossed) continue;
    std::string text = fillText(th.Text, {{"amount", rub(reached)},
                                          {"total", rub(after->Total)},
                                          {"user", who},
                                          {"period", PeriodLabel(th.Period)}});
    Notice n;
    n.ID = fmt::format("threshold-{}-{}", th.ID, unixNanos(now()));
    n.Kind = "threshold";
    n.Text = text;
    n.Sound = th.Sound;
    // A threshold with neither alert nor chat still goes to the overlay.
    n.Alert = th.Alert || !th.Chat;
    if (th.Chat) sayText(text);
    notices.push_back(std::move(n));
  }

  // Only alert notices are broadcast; chat lines were already sent while the notices were built.
  for (const auto& n : notices)
    if (n.Alert) broadcast("donate:notice", json(ToJSON(n)));
}

Notice Service::notice(const std::string& kind, const std::map<std::string, std::string>& values,
                       const NoticeRule& rule) {
  Notice n;
  n.Text = fillText(rule.Text, values);
  // The chat line is sent as the notice is built.
  if (rule.Chat) sayText(n.Text);
  n.ID = fmt::format("{}-{}", kind, unixNanos(now()));
  n.Kind = kind;
  n.Sound = rule.Sound;
  n.Alert = rule.Alert || !rule.Chat;
  return n;
}

void Service::sayText(const std::string& text) {
  SayFn say;
  {
    std::lock_guard lock(mu_);
    say = say_;
  }
  // Without a callback or with blank text nothing is sent; otherwise the callback and text are
  // copied into a task of their own.
  if (!say || TrimUnicodeSpace(text).empty()) return;
  sayTasks_.Spawn([say, text](const Context&) { say(text); });
}

}  // namespace qelm::donstats
