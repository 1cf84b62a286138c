// The credits build: entries by kind, blocks by the section rules, and the
// whole of one stream's credits.
#include "services/credits/build.h"

#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>

#include "core/chat/rules.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "donations/format.h"
#include "donstats/service.h"
#include "services/credits/service.h"
#include "storage/db.h"

namespace qelm::credits {

namespace {

using namespace std::chrono_literals;

// What the build reads of a stored stream event. giftCount and inGiftBatch
// are there only in events the chat bus stored since it tells single gifts
// from bundles.
struct eventPayload {
  std::string user;
  int64_t amount = 0, viewers = 0, months = 0;
  int64_t giftCount = 0;
  bool inGiftBatch = false;
};

// Missing keys come back as zero or empty. A key of the wrong type makes r.Ok() false, so the
// whole event is dropped; the test's cheer with a numeric "user" is skipped this way.
std::optional<eventPayload> decodePayload(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  JSONReader r(*parsed);
  eventPayload p;
  p.user = r.Str("user");
  p.amount = r.Int("amount", 0, kJSONSaturate);
  p.viewers = r.Int("viewers", 0, kJSONSaturate);
  p.months = r.Int("months", 0, kJSONSaturate);
  p.giftCount = r.Int("giftCount", 0, kJSONSaturate);
  p.inGiftBatch = r.Bool("inGiftBatch");
  if (!r.Ok()) return std::nullopt;
  return p;
}

// Maps a section kind to the canonical stored kinds it takes. "subs" takes both first
// subscriptions and resubs. Any other section kind matches nothing, so eventEntries returns no
// entries for it.
bool kindMatches(std::string_view section, std::string_view stored) {
  if (section == "follows") return stored == "follow";
  if (section == "subs") return stored == "subscribe" || stored == "resub";
  if (section == "gifts") return stored == "subgift";
  if (section == "raids") return stored == "raid";
  if (section == "bits") return stored == "cheer";
  return false;
}

// Per-viewer accumulator for eventEntries. e collects the shown name and value. small counts gift
// notices with amount 1 or less, and big sums the amounts above 1.
struct acc {
  entry e;
  int64_t small = 0, big = 0;
  // Gifts whose notice says how many they are (a lone gift 1, a bundle its
  // size); counted apart from the amounts of notices that say nothing.
  int64_t told = 0;
};

// Stable and descending, so equal values keep the order in which their names were first seen.
void sortByValue(std::vector<entry>& list) {
  std::stable_sort(list.begin(), list.end(), [](const entry& a, const entry& b) { return a.value > b.value; });
}

// Truncates toward zero, so a value of 2.9 gives the count 2.
int64_t whole(double v) { return static_cast<int64_t>(v); }

// Converts to the process's local time zone, which is why the tests pin TZ. Example: a start at
// 22:30 UTC in a UTC+3 zone gives "02.03.2026" for a 1 March start.
std::string localDate(Time t) {
  auto c = cctz::convert(std::chrono::time_point_cast<std::chrono::seconds>(t), cctz::local_time_zone());
  return fmt::format("{:02}.{:02}.{:04}", c.day(), c.month(), c.year());
}

// An empty channelKey turns off the channel check, leaving only the known-bot test.
bool isBotOrChannel(const std::string& user, const std::string& channelKey) {
  if (chat::IsKnownChatBot(LowerUnicode(user))) return true;
  return !channelKey.empty() && nameKey(user) == channelKey;
}

// Walks the entries in their given order and applies, in turn: blank-name skip, de-duplication,
// threshold, exclusion and limit. Only the survivors become items.
CreditBlock makeBlock(const Section& s, const std::vector<entry>& entries, const std::set<std::string>& excluded,
                      bool includeHidden) {
  CreditBlock b{.ID = s.ID, .Kind = s.Kind, .Title = s.Title.empty() ? kindTitle(s.Kind) : s.Title};
  const bool custom = s.Kind == "custom";
  // Custom lines and rare drops may list the same viewer more than once; every other kind keeps
  // only the first entry per name key.
  const bool repeats = custom || s.Kind == "gacha-rare";
  // Min is ignored for custom, first-chatter and mods sections, so a moderator with 3 messages
  // passes a Min of 500.
  const bool thresholded = s.Min > 0 && !custom && s.Kind != "first-chatter" && s.Kind != "mods";
  // Rare drops and achievements always carry their note, because the note holds the card or the
  // granted names rather than a count.
  const bool notes = s.ShowCount || s.Kind == "gacha-rare" || s.Kind == "achievements";
  std::set<std::string> seen;
  int64_t shown = 0;
  for (const auto& e : entries) {
    std::string name(TrimUnicodeSpace(e.name));
    if (name.empty()) continue;
    std::string key = nameKey(e.name);
    // The first entry for a key wins. A later duplicate is dropped even when the first one then
    // fails the threshold.
    if (!repeats && !seen.insert(key).second) continue;
    if (thresholded && e.value < s.Min) continue;
    // Excluded holds name keys, so the match is against key and not the raw name. Custom lines are
    // never hidden.
    const bool hidden = !custom && excluded.count(key) > 0;
    if (hidden && !includeHidden) continue;
    if (!hidden) {
      // Only visible items count toward Limit and More. Hidden items in a preview ride along
      // uncounted. Example: Limit 5 and 8 chatters with #1 and #3 excluded shows 0, 2, 4, 5, 6; #7
      // gives More = 1; the preview also lists 1 and 3.
      if (s.Limit != 0 && shown >= s.Limit) {
        ++b.More;
        continue;
      }
      ++shown;
    }
    CreditItem item{.Name = e.name, .Key = key, .Hidden = hidden};
    if (notes) item.Note = e.note;
    b.Items.push_back(std::move(item));
  }
  return b;
}

}  // namespace

// The form follows the absolute value. Endings 11–14 of n mod 100 take "many"; otherwise the last
// digit picks the form: 1 gives "one", 2–4 give "few", anything else gives "many". Examples: 111
// gives many, 101 gives one, 22 gives few, 0 gives many.
std::string plural(int64_t n, std::string_view one, std::string_view few, std::string_view many) {
  int64_t a = n < 0 ? -n : n;
  int64_t r = a % 100;
  if (r >= 11 && r <= 14) return std::string(many);
  switch (a % 10) {
    case 1:
      return std::string(one);
    case 2:
    case 3:
    case 4:
      return std::string(few);
    default:
      return std::string(many);
  }
}

std::string countNote(int64_t n, std::string_view one, std::string_view few, std::string_view many) {
  return fmt::format("{} {}", n, plural(n, one, few, many));
}

// Merges events by name key into accumulators held in first-seen order, via the index in byKey.
// The shown name is the first trimmed spelling seen. Payloads that cannot be read, or that have a
// blank user, are skipped.
std::vector<entry> eventEntries(std::string_view kind, const std::vector<storage::ChatEventRow>& events) {
  std::vector<acc> accs;
  std::unordered_map<std::string, size_t> byKey;
  for (const auto& ev : events) {
    if (!kindMatches(kind, chat::CanonicalKind(ev.Kind))) continue;
    auto p = decodePayload(ev.Payload);
    if (!p) continue;
    std::string user(TrimUnicodeSpace(p->user));
    if (user.empty()) continue;
    // One gift of a bundle: the bundle's notice counted it already.
    if (kind == "gifts" && p->inGiftBatch) continue;
    std::string key = nameKey(user);
    auto [it, fresh] = byKey.try_emplace(key, accs.size());
    if (fresh) accs.push_back({.e = {.name = user}});
    acc& a = accs[it->second];
    if (kind == "follows") {
      a.e.value = 1;
    } else if (kind == "subs") {
      // Keeps the largest months seen across subscribe and resub events for one viewer.
      if (static_cast<double>(p->months) > a.e.value) a.e.value = static_cast<double>(p->months);
      // A subscriber whose events all report 0 months still counts as 1. That value gets no note,
      // because the note below needs n > 1.
      if (a.e.value == 0) a.e.value = 1;
    } else if (kind == "gifts") {
      // A single gift's amount may be its gifted months, so a notice that
      // says its count is counted by that; only one that says neither
      // falls back to the amounts.
      if (p->giftCount > 0) a.told += p->giftCount;
      else if (p->amount <= 1) ++a.small;
      else a.big += p->amount;
    } else if (kind == "raids") {
      a.e.value += static_cast<double>(p->viewers);
    } else if (kind == "bits") {
      a.e.value += static_cast<double>(p->amount);
    }
  }
  std::vector<entry> out;
  out.reserve(accs.size());
  for (auto& a : accs) {
    // Told counts add up, while untold notices take the larger of the two tallies. Example: a
    // bundle notice of amount 5 plus its five amount-1 gifts gives small 5 and big 5, so the value
    // is 5, not 10; three lone amount-1 gifts give 3.
    if (kind == "gifts") a.e.value = static_cast<double>(a.told + std::max(a.small, a.big));
    const int64_t n = whole(a.e.value);
    // Only subscriptions of more than one month get a note; a 1-month or new subscriber shows the
    // name alone.
    if (kind == "subs" && n > 1) a.e.note = countNote(n, "месяц", "месяца", "месяцев");
    else if (kind == "gifts") a.e.note = countNote(n, "подписка", "подписки", "подписок");
    else if (kind == "raids") a.e.note = countNote(n, "зритель", "зрителя", "зрителей");
    else if (kind == "bits") a.e.note = countNote(n, "бит", "бита", "битов");
    out.push_back(std::move(a.e));
  }
  // Follows keep event order; every other kind is ranked by value.
  if (kind != "follows") sortByValue(out);
  return out;
}

// Groups grants by the user's name key and skips lines whose key or trimmed name is empty. The
// value is the grant count. The note lists the first three names, then ", ещё N". Example: five
// grants А, В, Г, Д, Е give "А, В, Г, ещё 2".
std::vector<entry> achievementEntries(const std::vector<AchievementLine>& lines) {
  struct group {
    entry e;
    std::vector<std::string> names;
  };
  std::vector<group> groups;
  std::unordered_map<std::string, size_t> byKey;
  for (const auto& l : lines) {
    std::string key = nameKey(l.User);
    std::string name(TrimUnicodeSpace(l.Name));
    if (key.empty() || name.empty()) continue;
    auto [it, fresh] = byKey.try_emplace(key, groups.size());
    if (fresh) groups.push_back({.e = {.name = std::string(TrimUnicodeSpace(l.User))}});
    group& g = groups[it->second];
    g.e.value += 1;
    g.names.push_back(std::move(name));
  }
  std::vector<entry> out;
  for (auto& g : groups) {
    const size_t shown = std::min<size_t>(g.names.size(), 3);
    std::string note;
    for (size_t i = 0; i < shown; ++i) note += (i ? ", " : "") + g.names[i];
    if (g.names.size() > 3) note += fmt::format(", ещё {}", g.names.size() - 3);
    g.e.note = std::move(note);
    out.push_back(std::move(g.e));
  }
  sortByValue(out);
  return out;
}

// Without a rarity function, or for an order of 0 or less, a drop is left out. Higher orders come
// first; drops of equal order keep their stored order. A rarity with an empty display name leaves
// the note as the bare item name.
std::vector<entry> rareEntries(const std::vector<storage::GachaRareDrop>& drops, const RarityFn& rarity) {
  std::vector<std::pair<entry, int64_t>> ranked;
  for (const auto& d : drops) {
    std::pair<std::string, int64_t> info;
    if (rarity) info = rarity(d.Rarity);
    if (info.second <= 0) continue;
    std::string note = info.first.empty() ? d.ItemName : d.ItemName + " (" + info.first + ")";
    ranked.push_back({{.name = d.User, .value = static_cast<double>(info.second), .note = std::move(note)}, info.second});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<entry> out;
  for (auto& [e, rank] : ranked) out.push_back(std::move(e));
  return out;
}

// Returns the record together with a status. A settings failure gives an empty record whose
// sections serialise as null. Missing DB or statistics give titles only, with success. A failed
// stream lookup gives the titles plus the error.
std::pair<Credits, qelm::Status> Service::Build(int64_t streamID, bool includeHidden) {
  auto cfg = config();
  if (!cfg) return {Credits{.NoSections = true}, Fail(cfg.error())};
  Sources src;
  {
    // The sources are copied under the lock so the rest of the build runs without holding mu_.
    std::lock_guard lock(mu_);
    src = sources_;
  }
  Credits out{.StartTitle = cfg->Look.StartTitle, .EndTitle = cfg->Look.EndTitle, .EndText = cfg->Look.EndText};
  if (!src.DB || !src.Stats) return {out, {}};

  auto found = src.Stats->StreamRangeByID(streamID);
  if (!found) return {out, Fail(found.error())};
  auto [range, row] = *found;
  out.StreamID = row.ID;
  out.Live = row.Open();
  out.StreamDate = localDate(row.StartedAt);
  const Time now = now_();
  // An open stream (or one inside its after-stream margin) is read up to
  // now: what happens in the next second is still part of it.
  if (IsZero(range.To) || range.To > now) range.To = now + 1s;

  // makeBlock looks these strings up by name key, not by raw name.
  std::set<std::string> excluded(cfg->Excluded.begin(), cfg->Excluded.end());
  std::string channelKey;
  if (src.Channel) {
    // The settings may hold the channel as IRC writes it, with its "#".
    std::string_view ch = TrimUnicodeSpace(src.Channel());
    if (ch.starts_with('#')) ch.remove_prefix(1);
    channelKey = nameKey(ch);
  }

  std::vector<storage::ChatEventRow> events;
  // A failed event query leaves the list empty, so the event sections drop out instead of failing
  // the build.
  if (auto r = src.DB->ChatEventsBetween(range.From, range.To)) events = std::move(*r);

  // Chat activity and gacha rows are only queried when an enabled section will use them.
  bool needChat = false, needGacha = false;
  for (const auto& s : cfg->Sections) {
    if (!s.Enabled) continue;
    if (s.Kind == "mods" || s.Kind == "chatters" || s.Kind == "first-chatter") needChat = true;
    if (s.Kind == "gacha-new" || s.Kind == "gacha-rare" || s.Kind == "gacha-spins") needGacha = true;
  }
  std::vector<storage::ChatterActivity> chatters;
  if (needChat) {
    if (auto r = src.DB->ChatActivityBetween(range.From, range.To)) {
      // Bots and the channel itself are removed only here, from the chat-based sections; raids and
      // other event sections still list them.
      for (auto& c : *r)
        if (!isBotOrChannel(c.User, channelKey)) chatters.push_back(std::move(c));
    }
  }
  std::vector<storage::GachaSpinStat> spins;
  std::vector<storage::GachaRareDrop> drops;
  if (needGacha) {
    if (auto r = src.DB->GachaSpinsBetween(range.From, range.To)) spins = std::move(*r);
    if (auto r = src.DB->GachaDropsBetween(range.From, range.To)) drops = std::move(*r);
  }

  for (const auto& s : cfg->Sections) {
    if (!s.Enabled) continue;
    std::vector<entry> entries;
    if (s.Kind == "donors") {
      // Donors keep the order the statistics give; their value is the amount, so Min compares
      // against it.
      if (auto st = src.Stats->statsIn(range.From, range.To, "")) {
        for (const auto& d : st->Stats.Donors)
          entries.push_back({.name = d.Name, .value = d.Amount, .note = donations::FormatAmount(d.Amount, "RUB")});
      }
    } else if (s.Kind == "subs" || s.Kind == "gifts" || s.Kind == "raids" || s.Kind == "bits" ||
               s.Kind == "follows") {
      entries = eventEntries(s.Kind, events);
    } else if (s.Kind == "gacha-spins") {
      // Spins keep the query's order and are not re-sorted here.
      for (const auto& g : spins)
        entries.push_back({.name = g.User,
                           .value = static_cast<double>(g.Spins),
                           .note = countNote(g.Spins, "крутка", "крутки", "круток")});
    } else if (s.Kind == "gacha-new") {
      for (const auto& g : spins)
        if (g.NewCards >= 1)
          entries.push_back({.name = g.User,
                             .value = static_cast<double>(g.NewCards),
                             .note = countNote(g.NewCards, "новая", "новые", "новых")});
      sortByValue(entries);
    } else if (s.Kind == "gacha-rare") {
      entries = rareEntries(drops, src.Rarity);
    } else if (s.Kind == "chatters") {
      for (const auto& c : chatters)
        entries.push_back({.name = c.User,
                           .value = static_cast<double>(c.Messages),
                           .note = countNote(c.Messages, "сообщение", "сообщения", "сообщений")});
    } else if (s.Kind == "first-chatter") {
      // Picks the smallest parsed FirstAt. On a tie the earlier chatter in the list stays, because
      // the comparison is strict.
      const storage::ChatterActivity* first = nullptr;
      Time firstAt{};
      for (const auto& c : chatters) {
        Time at = storage::parseDBTime(c.FirstAt);
        if (!first || at < firstAt) first = &c, firstAt = at;
      }
      if (first) entries.push_back({.name = first->User, .value = 1});
    } else if (s.Kind == "mods") {
      // A moderator is any chatter whose badges JSON contains the quoted key "moderator", whatever
      // its value.
      for (const auto& c : chatters)
        if (c.BadgesJSON.find("\"moderator\"") != std::string::npos)
          entries.push_back({.name = c.User, .value = static_cast<double>(c.Messages)});
    } else if (s.Kind == "achievements") {
      // The achievements source is called once per enabled achievements section, with the same
      // range as the other queries.
      if (src.Achievements) entries = achievementEntries(src.Achievements(range.From, range.To));
    } else if (s.Kind == "custom") {
      for (const auto& l : s.Lines) entries.push_back({.name = l, .value = 1});
    }
    CreditBlock b = makeBlock(s, entries, excluded, includeHidden);
    // Dropping empty blocks keeps every CreditBlock's Items non-empty, so a section with nobody to
    // show is absent from the output.
    if (!b.Items.empty()) out.Sections.push_back(std::move(b));
  }
  return {out, {}};
}

// ordered_json keeps the field order name, note, key, hidden. Note and hidden are written only
// when set.
void to_json(ordered_json& j, const CreditItem& i) {
  j = ordered_json{{"name", i.Name}};
  if (!i.Note.empty()) j["note"] = i.Note;
  j["key"] = i.Key;
  if (i.Hidden) j["hidden"] = true;
}

void to_json(ordered_json& j, const CreditBlock& b) {
  ordered_json items = ordered_json::array();
  for (const auto& i : b.Items) items.push_back(ordered_json(i));
  j = ordered_json{{"id", b.ID}, {"kind", b.Kind}, {"title", b.Title}, {"items", std::move(items)}, {"more", b.More}};
}

void to_json(ordered_json& j, const Credits& c) {
  ordered_json sections = ordered_json::array();
  for (const auto& b : c.Sections) sections.push_back(ordered_json(b));
  j = ordered_json{{"streamId", c.StreamID},     {"streamDate", c.StreamDate}, {"live", c.Live},
                   {"startTitle", c.StartTitle}, {"endTitle", c.EndTitle},     {"endText", c.EndText},
                   {"sections", c.NoSections ? ordered_json(nullptr) : std::move(sections)}};
}

// Serialises through the ordered form, so both JSON types get the same content.
void to_json(json& j, const Credits& c) {
  ordered_json o;
  to_json(o, c);
  j = json(o);
}

}  // namespace qelm::credits
