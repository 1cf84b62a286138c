// Evaluation: a subject's values against the enabled achievements of its
// kind, the grants, and the announcement of live grants (a popup each,
// the reward's free pulls, one event and at most one chat line).
#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "services/achievements/evaluate.h"
#include "services/achievements/service.h"
#include "storage/db.h"

namespace qelm::achievements {

using namespace std::chrono_literals;

namespace {

// The subject that stands for the streamer. `evaluate` takes the "streamer" kind only for this
// subject, and `values` builds channel-wide figures for it instead of per-viewer ones.
constexpr std::string_view kStreamer = "#streamer";
// Achievements on this metric count how many other achievements the subject holds. `evaluate`
// checks them in a second pass, after every other grant of the same call is known.
constexpr std::string_view kAchievementsMetric = "achievements";
// Every stored stream: the list is read whole for the stream facts.
constexpr int kAllStreams = 1073741824;
// The timeout given to each chat send in `say`.
constexpr auto kSayDeadline = 10s;

// Removes at most one leading `c`, so `dropOne("##x", '#')` gives "#x" and `dropOne("@ann", '@')`
// gives "ann".
std::string dropOne(std::string_view s, char c) {
  if (!s.empty() && s.front() == c) s.remove_prefix(1);
  return std::string(s);
}

// ASCII white space only, tested by value with no locale, so other Unicode spaces inside a filled
// template are kept as they are.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The "test" key is written only when `Test` is set, so a live popup carries nine keys.
void to_json(ordered_json& j, const Popup& p) {
  j = ordered_json{{"achievementId", p.AchievementID},
                   {"name", p.Name},
                   {"description", p.Description},
                   {"icon", p.Icon},
                   {"iconUrl", p.IconURL},
                   {"tier", p.Tier},
                   {"user", p.User},
                   {"streamer", p.Streamer},
                   {"rarity", p.Rarity}};
  if (p.Test) j["test"] = true;
}

// An "img:" icon maps to an overlay asset path, for example "img:icon-7.png" gives
// "/overlay/achievements/asset/icon-7.png". Every other icon, such as an emoji, gives "".
std::string iconURL(const std::string& icon) {
  if (!icon.starts_with("img:")) return "";
  return "/overlay/achievements/asset/" + icon.substr(4);
}

// Substitution is a single left-to-right pass, and inserted text is never rescanned. A value
// "{user}" therefore stays literal, and an unknown key or a "{" with no closing "}" is copied one
// character at a time.
std::string fillTemplate(std::string_view tmpl, const std::map<std::string, std::string>& values) {
  std::string filled;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '{') {
      size_t close = tmpl.find('}', i + 1);
      if (close != std::string_view::npos) {
        // The key is everything between this "{" and the next "}".
        auto it = values.find(std::string(tmpl.substr(i + 1, close - i - 1)));
        if (it != values.end()) {
          filled += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    filled.push_back(tmpl[i++]);
  }
  // The second pass collapses each run of white space into one blank. Leading runs are dropped
  // because `space` stays false while `out` is empty. Trailing runs are dropped because a pending
  // blank is written only before a following non-space character. For example, "
  // много\t\nпробелов " gives "много пробелов".
  std::string out;
  bool space = false;
  for (char c : filled) {
    if (isSpace(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// The keys come out in the order login, name, subject. A key is dropped when it is empty or starts
// with "#", which drops "#streamer", and a repeat is dropped so that no donor's totals are summed
// twice later in `values`.
std::vector<std::string> donorKeys(const storage::AchViewer& v) {
  std::vector<std::string> out;
  for (const std::string& candidate : {v.Login, v.Name, dropOne(v.Subject, '@')}) {
    std::string key = nameKey(candidate);
    if (key.empty() || key.front() == '#') continue;
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
  }
  return out;
}

// If `config()` yields nothing, `cfg` stays default-built, and the batch then grants nothing. The
// channel is trimmed and loses one "#", so " #Chan " becomes "Chan".
EvalContext Service::newEvalContext(std::optional<BulkData> bulk) {
  EvalContext ec;
  if (auto cfg = config()) ec.cfg = std::move(*cfg);
  ec.bulk = std::move(bulk);
  if (src_.Rarities) {
    std::vector<std::pair<std::string, int64_t>> orders;
    for (const auto& r : src_.Rarities()) orders.emplace_back(r.ID, r.Order);
    ec.rarity = rarityInfo(orders);
  }
  if (src_.Collections) ec.collections = src_.Collections();
  if (src_.Channel) ec.channel = dropOne(TrimUnicodeSpace(src_.Channel()), '#');
  return ec;
}

// Loaded lazily, once per context. `counts` is emplaced before the DB checks, so a missing DB or a
// failed query still marks the context as loaded and is never retried; in that case `viewers`
// stays 0.
void Service::rarityBase(EvalContext& ec) {
  if (ec.counts) return;
  ec.viewers = 0;
  ec.counts.emplace();
  if (!src_.DB) return;
  if (auto n = src_.DB->AchViewerCount()) ec.viewers = *n;
  if (auto c = src_.DB->AchGrantCounts()) *ec.counts = std::move(*c);
}

// The holders' share of all known viewers as a percentage, capped at 100 and passed through
// `round1`. For example, 1 holder among 1 viewer gives 100. When no viewers are known the result
// is 0.
double Service::rarityOf(EvalContext& ec, const std::string& achievementID) {
  rarityBase(ec);
  if (ec.viewers <= 0) return 0;
  auto it = ec.counts->find(achievementID);
  double holders = it == ec.counts->end() ? 0 : static_cast<double>(it->second);
  return round1(std::min(100.0, holders * 100 / static_cast<double>(ec.viewers)));
}

// Starts from the stored counters and then overwrites or adds derived metrics. The streamer branch
// returns early, so marks, donor keys and gacha metrics apply only to viewers.
std::pair<MetricValues, storage::AchViewer> Service::values(EvalContext& ec, const std::string& subject) {
  MetricValues v;
  storage::AchViewer viewer;
  auto db = src_.DB;
  if (!db) return {v, viewer};
  if (auto stored = db->AchCounters(subject)) v = std::move(*stored);
  if (subject == kStreamer) {
    // `nullopt` asks for the total over all donors, not over a key list.
    if (auto all = db->DonationTotal(std::nullopt)) {
      v["s_donated"] = all->Sum;
      v["s_donations"] = static_cast<double>(all->Count);
    }
    if (auto streams = db->ListStreams(kAllStreams))
      for (const auto& [id, value] : streamFacts(*streams, now())) v[id] = value;
    if (auto cards = db->GachaHistoryCount()) v["s_cards"] = static_cast<double>(*cards);
    viewer.Subject = subject;
    // The streamer's display name is the channel taken from the context, which may be empty.
    viewer.Name = ec.channel;
    return {v, viewer};
  }
  // An unknown subject leaves `viewer` default-built, so it has no donor keys and no `UserID`.
  if (auto found = db->AchViewerBySubject(subject); found && *found) viewer = **found;
  // A mark kind with no stored rows counts as 0.
  auto marks = db->AchMarkCounts(subject).value_or(std::map<std::string, int64_t>{});
  auto mark = [&](const char* kind) { return static_cast<double>(marks.contains(kind) ? marks.at(kind) : 0); };
  v["streams"] = mark("attend");
  v["first_chat"] = mark("first");
  v["top_chatter"] = mark("top");
  const auto keys = donorKeys(viewer);
  double donated = 0, donations = 0;
  // With bulk data, the totals come from the preloaded map, one lookup per key. Without it, one DB
  // query covers all keys. If that query fails, both totals stay 0.
  if (ec.bulk) {
    for (const auto& key : keys) {
      if (auto it = ec.bulk->dons.find(key); it != ec.bulk->dons.end()) {
        donated += it->second.Sum;
        donations += static_cast<double>(it->second.Count);
      }
    }
  } else if (auto sum = db->DonationTotal(keys)) {
    donated = sum->Sum;
    donations = static_cast<double>(sum->Count);
  }
  v["donated"] = donated;
  v["donations"] = donations;
  // Gacha metrics need a user ID. A viewer known only by name gets none, and the thresholds of
  // those metrics read as 0.
  if (!viewer.UserID.empty()) {
    std::vector<storage::GachaHistoryRow> pulls;
    if (ec.bulk) {
      if (auto it = ec.bulk->gacha.find(viewer.UserID); it != ec.bulk->gacha.end()) pulls = it->second;
    } else if (auto rows = db->GachaHistoryOf(viewer.UserID)) {
      pulls = std::move(*rows);
    }
    const CollectionItems* collections = ec.collections ? &*ec.collections : nullptr;
    for (const auto& [id, value] : gachaMetrics(pulls, ec.rarity, collections)) v[id] = value;
  }
  return {v, viewer};
}

// Calls are serialized by `evalMu_`. Pass one grants the ordinary achievements. The code then
// counts every configured non-meta achievement the subject now holds, including disabled ones held
// from earlier, and pass two grants the meta achievements against that count. For example, m-5 and
// bits granted now plus "off" held before give 3, which reaches meta-3.
Result<int64_t> Service::evaluate(EvalContext& ec, const std::string& subject, bool history) {
  std::lock_guard eval(evalMu_);
  auto db = src_.DB;
  if (!db) return 0;
  const std::string kind = subject == kStreamer ? "streamer" : "viewer";
  auto [v, viewer] = values(ec, subject);
  auto grants = db->AchGrants(subject);
  if (!grants) return Fail(grants.error());
  std::set<std::string> held;
  for (const auto& g : *grants) held.insert(g.AchievementID);
  // History grants carry stream -1. Live grants carry the ID of the current stream.
  const int64_t streamID = history ? -1 : currentStream().first;

  std::vector<Achievement> granted;
  auto pass = [&](bool ofAchievements) -> qelm::Status {
    for (const auto& a : ec.cfg.Achievements) {
      if ((a.Metric == kAchievementsMetric) != ofAchievements) continue;
      if (!a.Enabled || held.contains(a.ID)) continue;
      auto m = metricByID(a.Metric);
      // The metric must exist and belong to the subject's kind. A viewer achievement is never
      // granted to the streamer, and the reverse holds too.
      if (!m || m->For != kind) continue;
      auto it = v.find(a.Metric);
      // A metric with no value counts as 0, and reaching the threshold exactly is enough.
      if ((it == v.end() ? 0 : it->second) < a.Threshold) continue;
      storage::AchGrant g{subject, a.ID, viewer.Name, now(), streamID, history};
      // A deferred grant is not written here, but it is marked held, so pass two counts it, and it
      // is returned in the total.
      if (history && ec.pending) {
        ec.pending->push_back(std::move(g));
        held.insert(a.ID);
        granted.push_back(a);
        continue;
      }
      // Only a grant the store reports as newly inserted is counted and announced. `held` is
      // updated in both cases.
      auto inserted = db->GrantAch(g);
      // An error returns at once. Grants already written earlier in this call stay stored and are
      // not announced.
      if (!inserted) return Fail(inserted.error());
      held.insert(a.ID);
      if (*inserted) granted.push_back(a);
    }
    return {};
  };
  if (auto st = pass(false); !st) return Fail(st.error());
  double others = 0;
  for (const auto& a : ec.cfg.Achievements)
    if (a.Metric != kAchievementsMetric && held.contains(a.ID)) ++others;
  v[std::string(kAchievementsMetric)] = others;
  if (auto st = pass(true); !st) return Fail(st.error());
  // History evaluations never announce, so they show no popup, give no spins and send no chat
  // line.
  if (!granted.empty() && !history) announce(ec, subject, granted, viewer);
  return static_cast<int64_t>(granted.size());
}

Popup Service::popupFor(EvalContext& ec, const std::string& user, bool streamer, const Achievement& a) {
  Popup p;
  p.AchievementID = a.ID;
  p.Name = a.Name;
  p.Description = a.Description;
  // An "img:" icon goes only to `IconURL`, while an emoji stays in `Icon`. The streamer's rarity
  // is always 0, so no counts are loaded for it.
  p.Icon = a.Icon.starts_with("img:") ? "" : a.Icon;
  p.IconURL = iconURL(a.Icon);
  p.Tier = a.Tier;
  p.User = user;
  p.Streamer = streamer;
  p.Rarity = streamer ? 0 : rarityOf(ec, a.ID);
  return p;
}

void Service::announce(EvalContext& ec, const std::string& subject, const std::vector<Achievement>& granted,
                       const storage::AchViewer& viewer) {
  const bool streamer = subject == kStreamer;
  // The viewer's stored name is used first, then the subject without one "@". The streamer is
  // shown as the channel, or as "Стример" when no channel is set.
  std::string name = viewer.Name.empty() ? dropOne(subject, '@') : viewer.Name;
  if (streamer) name = ec.channel.empty() ? "Стример" : ec.channel;
  for (const auto& a : granted) {
    broadcast("achievement:show", json(ordered_json(popupFor(ec, name, streamer, a))));
    (void)src_.DB->MarkAchNotified(subject, a.ID);
    // Spins are given only to a viewer with a user ID when the reward is positive and a spin
    // source exists. A failure is recorded through `setError`, and the remaining popups and the
    // chat line still go out.
    if (!streamer && !viewer.UserID.empty() && a.Reward.Spins > 0 && src_.GrantSpins) {
      if (auto st = src_.GrantSpins(viewer.UserID, a.Reward.Collection, a.Reward.Spins); !st)
        setError(fmt::format("награда за «{}» для {}: {}", a.Name, name, st.error().Message()));
    }
  }
  // A single summary event follows all the popups, carrying the number of grants.
  broadcast("achievement:granted", json{{"subject", subject}, {"count", granted.size()}});
  if (!ec.cfg.Chat.Announce || !bus_) return;
  std::string names, icons;
  // The names are joined with "», «" so that a template which wraps {name} in guillemets quotes
  // each name. "img:" icons are left out of {icon}, and {description} is taken only from the first
  // grant.
  for (const auto& a : granted) {
    if (!names.empty()) names += "», «";
    names += a.Name;
    if (a.Icon.starts_with("img:")) continue;
    if (!icons.empty()) icons += " ";
    icons += a.Icon;
  }
  say(fillTemplate(ec.cfg.Chat.AnnounceTemplate,
                   {{"user", name}, {"name", names}, {"icon", icons}, {"description", granted.front().Description}}),
      "");
}

void Service::say(const std::string& text, const std::string& replyTo) {
  // Text that is empty after trimming, or a missing bus, sends nothing and records no error.
  std::string line(TrimUnicodeSpace(text));
  if (line.empty() || !bus_) return;
  chat::SendRequest req;
  req.As = "auto";
  req.Kind = "message";
  req.Text = std::move(line);
  req.ReplyToID = replyTo;
  // A failed send is stored as `LastError` under `mu_`. The evaluation that called `say` still
  // succeeds.
  if (auto st = bus_->Send(Context::Background().WithTimeout(kSayDeadline), req); !st) {
    std::lock_guard lock(mu_);
    run_.LastError = st.error().Message();
  }
}

}  // namespace qelm::achievements
