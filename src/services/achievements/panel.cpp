// The settings screen's and the credits' read-only queries. None of them
// writes, takes evalMu_ or needs the plugin to run; a profile built while
// an evaluation writes sees the grants written so far.
#include <algorithm>

#include "core/text.h"
#include "services/achievements/page.h"
#include "services/achievements/service.h"
#include "storage/db.h"

namespace qelm::achievements {

namespace {

// Subject key under which the streamer's own grants are stored, kept apart from every viewer's
// subject.
constexpr std::string_view kStreamer = "#streamer";
// Metric whose value is not read from counters here but is replaced by the count of other
// achievements the subject holds.
constexpr std::string_view kAchievementsMetric = "achievements";
// Upper bound on the rows SearchViewers asks the database for.
constexpr int kSearchRows = 50;

// A zero time becomes an empty string, so the JSON shows no date for an unknown first sighting or
// an unheld item.
std::string timeText(Time t) { return IsZero(t) ? "" : FormatJSONTime(t); }

// Share of the threshold reached, capped at 1 and used only to order unheld items. A threshold of
// zero or below counts as no progress, so there is no division by zero. Example: value 5 of
// threshold 10 gives 0.5, and value 4 of threshold 2 gives 1.
double progressShare(const ProfileItem& i) {
  if (i.Threshold <= 0) return 0;
  return std::min(1.0, i.Value / i.Threshold);
}

}  // namespace

// Starts from the achievement's own JSON so its fields come first, then sets the computed fields;
// a key of the same name from the achievement would be overwritten.
void to_json(ordered_json& j, const ListItem& i) {
  j = ordered_json(i.A);
  j["for"] = i.For;
  j["metricLabel"] = i.MetricLabel;
  j["unit"] = i.Unit;
  j["iconUrl"] = i.IconURL;
  j["holders"] = i.Holders;
  j["rarity"] = i.Rarity;
}

void to_json(ordered_json& j, const Overview& o) {
  ordered_json items = ordered_json::array();
  for (const auto& i : o.Items) items.push_back(ordered_json(i));
  j = ordered_json{{"items", std::move(items)},
                   {"viewers", o.Viewers},
                   {"historyDone", o.HistoryDone},
                   {"recounting", o.Recounting}};
}

void to_json(ordered_json& j, const ProfileItem& i) {
  j = ordered_json{{"id", i.ID},           {"name", i.Name},           {"description", i.Description},
                   {"icon", i.Icon},       {"iconUrl", i.IconURL},     {"tier", i.Tier},
                   {"secret", i.Secret},   {"enabled", i.Enabled},     {"unit", i.Unit},
                   {"value", i.Value},     {"threshold", i.Threshold}, {"granted", i.Granted},
                   {"grantedAt", i.GrantedAt}, {"fromHistory", i.FromHistory}, {"rarity", i.Rarity}};
}

void to_json(ordered_json& j, const Profile& p) {
  ordered_json items = ordered_json::array();
  for (const auto& i : p.Items) items.push_back(ordered_json(i));
  j = ordered_json{{"subject", p.Subject},     {"name", p.Name},         {"login", p.Login},
                   {"streamer", p.Streamer},   {"firstSeen", p.FirstSeen}, {"granted", p.Granted},
                   {"total", p.Total},         {"items", std::move(items)}};
}

void to_json(ordered_json& j, const StreamLine& l) {
  j = ordered_json{{"user", l.User}, {"name", l.Name}, {"icon", l.Icon}};
}

void to_json(ordered_json& j, const Collection& c) { j = ordered_json{{"id", c.ID}, {"name", c.Name}}; }

// Builds one ListItem per configured achievement in settings order, disabled ones included.
// Database reads that fail are skipped and leave zero viewers and holders, so only a config
// failure fails the call.
Result<achievements::Overview> Service::Overview() {
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  achievements::Overview out;
  out.HistoryDone = cfg->HistoryDone;
  {
    // recounting_ is shared state, so it is read under mu_, and the lock is dropped before any
    // database work.
    std::lock_guard lock(mu_);
    out.Recounting = recounting_;
  }
  std::map<std::string, int64_t> counts;
  std::set<std::string> streamerHolds;
  if (auto db = src_.DB) {
    if (auto n = db->AchViewerCount()) out.Viewers = *n;
    if (auto c = db->AchGrantCounts()) counts = std::move(*c);
    // The streamer is a single subject and not counted among viewers, so its holdings come
    // straight from its own grant list.
    if (auto g = db->AchGrants(kStreamer))
      for (const auto& grant : *g) streamerHolds.insert(grant.AchievementID);
  }
  for (const auto& a : cfg->Achievements) {
    ListItem item{.A = a, .IconURL = iconURL(a.Icon)};
    if (auto m = metricByID(a.Metric)) {
      item.For = m->For;
      item.MetricLabel = m->Label;
      item.Unit = m->Unit;
    }
    // An achievement whose metric is unknown leaves For empty and so takes the viewer branch.
    if (item.For == "streamer") {
      const bool held = streamerHolds.contains(a.ID);
      item.Holders = held ? 1 : 0;
      item.Rarity = held ? 100 : 0;
    } else {
      auto it = counts.find(a.ID);
      item.Holders = it == counts.end() ? 0 : it->second;
      // Rarity is the percent of known viewers holding it, capped at 100 and rounded by round1;
      // with no viewers it keeps its default. Example: 1 holder of 3 viewers gives 33.3.
      if (out.Viewers > 0)
        item.Rarity =
            round1(std::min(100.0, static_cast<double>(item.Holders) * 100 / static_cast<double>(out.Viewers)));
    }
    out.Items.push_back(std::move(item));
  }
  return out;
}

Result<achievements::Profile> Service::Profile(const std::string& key) {
  auto db = src_.DB;
  if (!db) return Fail("база данных недоступна");
  // Surrounding spaces are dropped, so " 42 " finds subject 42; the streamer key skips the viewer
  // lookup.
  const std::string subject(TrimUnicodeSpace(key));
  const bool streamer = subject == kStreamer;
  // One evaluation context serves values, rarityBase and rarityOf, so all of them read the same
  // config snapshot.
  EvalContext ec = newEvalContext();
  if (!streamer) {
    // values() reads a missing record as an empty one; a profile of
    // nobody is refused instead.
    auto found = db->AchViewerBySubject(subject);
    if (!found) return Fail(found.error());
    if (!*found) return Fail("такого зрителя QELM ещё не видел");
  }
  // values yields the metric values and the viewer record, whose name and login fill the profile.
  auto [v, viewer] = values(ec, subject);
  auto grants = db->AchGrants(subject);
  if (!grants) return Fail(grants.error());
  std::map<std::string, storage::AchGrant> held;
  for (const auto& g : *grants) held.emplace(g.AchievementID, g);
  // rarityBase fills the counts that rarityOf reads; streamer items carry no rarity, so the
  // streamer skips it.
  if (!streamer) rarityBase(ec);

  achievements::Profile out;
  out.Subject = subject;
  out.Name = viewer.Name;
  out.Login = viewer.Login;
  out.Streamer = streamer;
  if (streamer) {
    out.Name = ec.channel.empty() ? "Стример" : ec.channel;
  } else {
    out.FirstSeen = timeText(viewer.FirstSeen);
  }
  // Counts held achievements that are still configured and not themselves of the achievements
  // metric, disabled ones included, and overwrites whatever values() gave. Example: holding four
  // such achievements gives 4 for an achievements-metric item.
  double others = 0;
  for (const auto& a : ec.cfg.Achievements)
    if (a.Metric != kAchievementsMetric && held.contains(a.ID)) ++others;
  v[std::string(kAchievementsMetric)] = others;

  const std::string kind = streamer ? "streamer" : "viewer";
  for (const auto& a : ec.cfg.Achievements) {
    auto m = metricByID(a.Metric);
    // Keeps only achievements whose metric matches the subject's kind; an unknown metric drops the
    // achievement from both kinds of profile.
    if (!m || m->For != kind) continue;
    auto g = held.find(a.ID);
    // A disabled achievement is shown only to a subject who already holds it.
    if (!a.Enabled && g == held.end()) continue;
    ProfileItem item{.ID = a.ID, .Name = a.Name, .Description = a.Description, .Icon = a.Icon,
                     .IconURL = iconURL(a.Icon), .Tier = a.Tier, .Secret = a.Secret, .Enabled = a.Enabled,
                     .Unit = m->Unit, .Threshold = a.Threshold};
    if (auto it = v.find(a.Metric); it != v.end()) item.Value = it->second;
    if (g != held.end()) {
      item.Granted = true;
      item.GrantedAt = timeText(g->second.GrantedAt);
      // A negative stream id marks a grant written from history rather than live.
      item.FromHistory = g->second.StreamID < 0;
      ++out.Granted;
    }
    if (!streamer) item.Rarity = rarityOf(ec, a.ID);
    out.Items.push_back(std::move(item));
  }
  // Total counts the items shown, so it depends on enabled state and on holdings.
  out.Total = static_cast<int64_t>(out.Items.size());
  // Held items come first, with the larger formatted grant time first. Unheld items follow by
  // progress share, descending; stable_sort keeps settings order among ties, such as two items
  // both at 0.5.
  std::stable_sort(out.Items.begin(), out.Items.end(), [](const ProfileItem& x, const ProfileItem& y) {
    if (x.Granted != y.Granted) return x.Granted;
    if (x.Granted) return x.GrantedAt > y.GrantedAt;
    return progressShare(x) > progressShare(y);
  });
  return out;
}

Result<std::vector<storage::AchViewerSearch>> Service::SearchViewers(const std::string& text) {
  auto db = src_.DB;
  // Without a database the result is an empty list, not a failure.
  if (!db) return std::vector<storage::AchViewerSearch>{};
  return db->SearchAchViewers(text, kSearchRows);
}

// Every failure yields an empty list. The streamer's grants, grants with blank names and
// achievements no longer in the config are skipped, and picture icons ("img:") come out empty, so
// only text icons are shown.
std::vector<StreamLine> Service::GrantedBetween(Time from, Time to) {
  std::vector<StreamLine> out;
  auto db = src_.DB;
  if (!db) return out;
  auto cfg = config();
  if (!cfg) return out;
  auto grants = db->AchGrantsBetween(from, to, true);
  if (!grants) return out;
  for (const auto& g : *grants) {
    if (g.Subject == kStreamer || TrimUnicodeSpace(g.Name).empty()) continue;
    auto a = byID(*cfg, g.AchievementID);
    if (!a) continue;
    out.push_back({g.Name, a->Name, a->Icon.starts_with("img:") ? "" : a->Icon});
  }
  return out;
}

std::vector<Collection> Service::Collections() {
  std::vector<Collection> out;
  // Empty unless both the name source and the spin granter are present; a blank name is listed
  // under its id.
  if (!src_.CollectionNames || !src_.GrantSpins) return out;
  for (const auto& [id, name] : src_.CollectionNames())
    out.push_back({id, TrimUnicodeSpace(name).empty() ? id : name});
  // std::string compares as unsigned bytes: the byte order of UTF-8.
  std::sort(out.begin(), out.end(), [](const Collection& x, const Collection& y) { return x.Name < y.Name; });
  return out;
}

}  // namespace qelm::achievements

namespace qelm::storage {

// Declared in the storage namespace so that argument-dependent lookup finds it for the storage
// type.
void to_json(ordered_json& j, const AchViewerSearch& v) {
  j = ordered_json{{"subject", v.Subject},
                   {"userId", v.UserID},
                   {"login", v.Login},
                   {"name", v.Name},
                   {"firstSeen", FormatJSONTime(v.FirstSeen)},
                   {"lastSeen", FormatJSONTime(v.LastSeen)},
                   {"granted", v.Granted}};
}

}  // namespace qelm::storage
