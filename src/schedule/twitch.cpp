/*
 * Keeps a Twitch schedule in step with a local plan through a gateway callback. GatewayTwitch
 * turns each operation into one call_ on a /v1/twitch path, decodes the JSON answer and rewrites
 * failures into streamer-facing text with shaped. Sync walks the desired windows, updating or
 * recreating each whose hash changed and creating new ones, then deletes remote segments no longer
 * wanted; only when nothing failed does syncCancels mark or unmark cancelled weekly occurrences.
 * SyncState carries remote ids, hashes and cancel marks between runs and is stored with to_json
 * and restored with ReadSyncState.
 */
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "core/json_reader.h"
#include "core/percent.h"
#include "core/text.h"
#include "core/text_cut.h"
#include "schedule/twitch.h"

namespace qelm::schedule {

namespace {

// Percent-encodes with '-', '_', '.' and '~' as the kept extras; used both for query values and
// for segment ids placed in a path.
std::string queryEscape(std::string_view s) { return PercentEncode(s, "-_.~"); }

// The id is read with kJSONScalarAsText so a numeric id still arrives as text; an unparsable
// start_time becomes a zero Time rather than an error.
Segment readSegment(const JSONReader& r) {
  Segment s;
  s.ID = r.Str("id", "", kJSONScalarAsText);
  if (auto t = r.Member("start_time"); t.IsString()) s.StartTime = ParseRFC3339(t.AsStr()).value_or(Time{});
  s.Title = r.Str("title");
  s.IsRecurring = r.Bool("is_recurring");
  return s;
}

// The gateway's words for the streamer: its answer body (a JSON message
// as "Twitch: …"), or the caller's own text for a failure that is no
// gateway answer.
std::string shaped(const Error& err) {
  // Example: "gateway /v1/twitch/schedule: 403 Forbidden: {"message":"x"}" is cut after the first
  // ": " past "gateway /", then past the status line, leaving the JSON body, which becomes
  // "Twitch: x".
  std::string text = err.Message();
  if (auto at = text.find("gateway /"); at != std::string::npos) {
    if (auto colon = text.find(": ", at); colon != std::string::npos) text = text.substr(colon + 2);
    // The caller puts the answer's status line before its body
    // ("403 Forbidden: {…}"); the body is the gateway's word.
    if (text.size() > 3 && std::isdigit(static_cast<unsigned char>(text[0])) &&
        std::isdigit(static_cast<unsigned char>(text[1])) && std::isdigit(static_cast<unsigned char>(text[2]))) {
      if (auto colon = text.find(": "); colon != std::string::npos) text = text.substr(colon + 2);
    }
  }
  // Checked on the cut text, so a missing gateway reads as kTwitchNotConnected whatever prefix the
  // caller added.
  if (text.find("gateway is not configured") != std::string::npos) return std::string(kTwitchNotConnected);
  // Only a JSON object with a non-empty string "message" is reworded; any other body is returned
  // as cut.
  if (auto parsed = ParseJSON(TrimSpace(text)); parsed && parsed->is_object()) {
    JSONReader r(*parsed);
    std::string message = r.Member("message").IsString() ? r.Str("message") : "";
    if (!message.empty()) return "Twitch: " + message;
  }
  return text;
}

// The computer's zone by its name, for Twitch; "UTC" when it has none.
std::string localZoneName() {
  std::string name = cctz::local_time_zone().name();
  // Empty names and the placeholders "Local" and "localtime" are not zone names Twitch can use, so
  // UTC stands in.
  if (name.empty() || name == "Local" || name == "localtime") return "UTC";
  return name;
}

}  // namespace

// startTime is always written; other fields only when set, so DurationMin 0 and empty strings are
// omitted, while an optional set to false (Canceled=false) is still sent. The encode/parse round
// trip turns the ordered object into json, with an empty object if parsing fails.
json ToJSON(const SegmentInput& in) {
  ordered_json j{{"startTime", in.StartTime.RFC3339()}};
  if (!in.TimeZone.empty()) j["timeZone"] = in.TimeZone;
  if (in.DurationMin != 0) j["durationMin"] = in.DurationMin;
  if (in.Recurring) j["recurring"] = *in.Recurring;
  if (!in.CategoryID.empty()) j["categoryId"] = in.CategoryID;
  if (!in.Title.empty()) j["title"] = in.Title;
  if (in.Canceled) j["canceled"] = *in.Canceled;
  return ParseJSON(EncodeJSON(j)).value_or(json::object());
}

Status GatewayTwitch::request(const Context& ctx, std::string_view method, const std::string& path,
                              const std::optional<json>& body, json* answer) {
  // With no gateway callback nothing is sent and the not-connected text is the error.
  if (!call_) return Fail(std::string(kTwitchNotConnected));
  auto bytes = call_(ctx, method, path, body);
  if (!bytes) return Fail(shaped(bytes.error()));
  // A null answer means the caller wants no body, so none is decoded.
  if (answer == nullptr) return {};
  auto parsed = ParseJSON(*bytes);
  if (!parsed) return FailWrap("decode gateway answer", parsed.error());
  *answer = std::move(*parsed);
  return {};
}

Result<std::vector<Segment>> GatewayTwitch::List(const Context& ctx, Time start) {
  std::string path = "/v1/twitch/schedule";
  // A zero start leaves out the query and lets the gateway choose the range.
  if (!IsZero(start)) path += "?start=" + queryEscape(FormatJSONTime(start));
  json answer;
  if (auto st = request(ctx, "GET", path, std::nullopt, &answer); !st) return Fail(st.error());
  JSONReader r(answer);
  std::vector<Segment> out;
  for (const auto& el : r.List("segments").Elements()) out.push_back(readSegment(el));
  // The reader collects decode errors as it goes; they are checked once after the loop.
  if (!r.Ok()) return Failf("decode gateway answer: {}", r.Err());
  return out;
}

Result<Segment> GatewayTwitch::Create(const Context& ctx, const SegmentInput& in) {
  json answer;
  if (auto st = request(ctx, "POST", "/v1/twitch/schedule/segments", ToJSON(in), &answer); !st)
    return Fail(st.error());
  JSONReader r(answer);
  Segment s = readSegment(r.Obj("segment"));
  if (!r.Ok()) return Failf("decode gateway answer: {}", r.Err());
  return s;
}

Status GatewayTwitch::Update(const Context& ctx, const std::string& id, const SegmentInput& in) {
  return request(ctx, "PATCH", "/v1/twitch/schedule/segments/" + queryEscape(id), ToJSON(in), nullptr);
}

Status GatewayTwitch::Delete(const Context& ctx, const std::string& id) {
  return request(ctx, "DELETE", "/v1/twitch/schedule/segments/" + queryEscape(id), std::nullopt, nullptr);
}

Result<std::vector<Category>> GatewayTwitch::Categories(const Context& ctx, std::string_view text) {
  std::string q(TrimUnicodeSpace(text));
  std::vector<schedule::Category> out;
  // An empty query or a missing gateway gives an empty list, not an error.
  if (q.empty() || !call_) return out;
  json answer;
  if (auto st = request(ctx, "GET", "/v1/twitch/categories?query=" + queryEscape(q), std::nullopt, &answer); !st)
    return Fail(st.error());
  JSONReader r(answer);
  for (const auto& el : r.List("categories").Elements())
    out.push_back({el.Str("id", "", kJSONScalarAsText), el.Str("name")});
  if (!r.Ok()) return Failf("decode gateway answer: {}", r.Err());
  return out;
}

Result<std::string> GatewayTwitch::Category(const Context& ctx, const std::string& game) {
  if (!call_) return std::string();
  auto list = Categories(ctx, game);
  if (!list) return Fail(list.error());
  return pickCategory(*list, game);
}

// An exact case-insensitive name wins over list order; failing that, the first name starting with
// the text. Example: "minecraft" against ["Minecraft Dungeons", "Minecraft"] picks "Minecraft". An
// empty name matches the first category as a prefix.
std::string pickCategory(const std::vector<Category>& categories, std::string_view name) {
  const std::string n = LowerUnicode(TrimUnicodeSpace(name));
  for (const auto& c : categories)
    if (LowerUnicode(c.Name) == n) return c.ID;
  for (const auto& c : categories)
    if (LowerUnicode(c.Name).starts_with(n)) return c.ID;
  return "";
}

// True only for a failed status whose message holds the phrase in any letter case.
bool oneOffDenied(const Status& err) {
  return !err && AsciiLower(err.error().Message()).find("single segment creation not authorized") != std::string::npos;
}

std::pair<SyncState, Status> Sync(const Context& ctx, Twitch& tw, const Config& plan, SyncState state, Time now) {
  // The categories map caches lookups for this run only, failures included as "", so each game is
  // searched once per run.
  const std::string zone = plan.TimeZone.empty() ? localZoneName() : plan.TimeZone;
  std::map<std::string, std::string> categories;
  std::set<std::string> seen;
  bool denied = false;
  std::optional<Error> failure;
  auto hold = [&](const Error& e) {
    if (!failure) failure = e;
  };
  for (const auto& w : desired(plan, now)) {
    seen.insert(w.Key);
    auto r = state.Segments.find(w.Key);
    const bool has = r != state.Segments.end();
    // An unchanged hash means the remote segment already matches.
    if (has && r->second.Hash == w.Hash) continue;
    // Once a one-off creation was denied, further new one-off windows are skipped; existing ones
    // still get updated.
    if (denied && !w.Week && !has) continue;
    std::string category;
    if (!w.S.Game.empty()) {
      if (auto c = categories.find(w.S.Game); c != categories.end()) {
        category = c->second;
      } else {
        category = tw.Category(ctx, w.S.Game).value_or("");
        categories[w.S.Game] = category;
      }
    }
    // Duration is held to 30..1380 minutes (15 becomes 30, 1500 becomes 1380) and the title to its
    // first 140 code points.
    SegmentInput in{.StartTime = w.Start,
                    .TimeZone = zone,
                    .DurationMin = std::clamp<int64_t>(w.S.DurationMin, 30, 1380),
                    .CategoryID = category,
                    .Title = FirstCodePoints(w.S.Title, 140)};
    // A window naming a game whose category did not resolve skips Update and is recreated; a
    // failed Update also falls through to recreation.
    if (has && (!category.empty() || w.S.Game.empty())) {
      if (tw.Update(ctx, r->second.ID, in)) {
        r->second.Hash = w.Hash;
        continue;
      }
    }
    // The delete result is ignored; creation goes ahead either way. Recurring is set only for
    // creation, never sent in an Update.
    if (has) (void)tw.Delete(ctx, r->second.ID);
    in.Recurring = w.Week;
    auto made = tw.Create(ctx, in);
    if (!made) {
      // Dropping the entry makes the next run treat the window as new and try again.
      state.Segments.erase(w.Key);
      Status err = Fail(made.error());
      // A denied one-off becomes a notice, not an error; any other failure is held as the first
      // error.
      if (!w.Week && oneOffDenied(err)) {
        denied = true;
      } else {
        hold(made.error());
      }
      continue;
    }
    state.Segments[w.Key] = Remote{made->ID, w.Hash};
  }
  // Entries whose keys no window produced this run are deleted remotely; "not found" counts as
  // already gone, other failures keep the entry for a later run.
  for (auto it = state.Segments.begin(); it != state.Segments.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    auto st = tw.Delete(ctx, it->second.ID);
    if (st || AsciiLower(st.error().Message()).find("not found") != std::string::npos) {
      it = state.Segments.erase(it);
    } else {
      hold(st.error());
      ++it;
    }
  }
  // Cancels run only after a clean pass, so they see segments this run created.
  if (!failure) {
    if (auto st = syncCancels(ctx, tw, state, plan, now); !st) failure = st.error();
  }
  // LastError and Notice are reset each run, and the state is returned even on failure so progress
  // made so far is kept.
  state.LastSync = now;
  state.LastError.clear();
  state.Notice.clear();
  if (denied) state.Notice = std::string(kOneOffNotice);
  if (failure) {
    state.LastError = failure->Message();
    return {state, Fail(*failure)};
  }
  return {state, {}};
}

Status syncCancels(const Context& ctx, Twitch& tw, SyncState& state, const Config& plan, Time now) {
  std::map<std::string, Occurrence> marked;
  // Looks 28 days ahead and keeps only cancelled weekly occurrences, keyed by Key().
  for (auto& o : plan.Occurrences(now, now + std::chrono::hours(24 * 28)))
    if (o.Cancelled && o.Weekly) marked.emplace(o.Key(), o);
  std::optional<std::vector<Segment>> listed;
  for (const auto& [key, o] : marked) {
    if (state.Cancelled.contains(key)) continue;
    // The remote list is fetched once, and only if some cancel is not yet recorded.
    if (!listed) {
      auto list = tw.List(ctx, now);
      if (!list) return Fail(list.error());
      listed = std::move(*list);
    }
    // Starts are compared at whole seconds; an occurrence with no matching segment stays
    // unrecorded and is tried again next run.
    auto seg = std::find_if(listed->begin(), listed->end(), [&](const Segment& s) {
      return std::chrono::time_point_cast<std::chrono::seconds>(s.StartTime) ==
             std::chrono::time_point_cast<std::chrono::seconds>(o.Start.At);
    });
    if (seg == listed->end()) continue;
    // A failed Update stops here; marks recorded before it stay in state.
    if (auto st = tw.Update(ctx, seg->ID, SegmentInput{.Canceled = true}); !st) return st;
    state.Cancelled[key] = seg->ID;
  }
  for (auto it = state.Cancelled.begin(); it != state.Cancelled.end();) {
    if (marked.contains(it->first)) {
      ++it;
      continue;
    }
    // Keys carry the start after '@'; only future starts are uncancelled, and the entry is dropped
    // whether or not that Update works or the key parses.
    auto at = it->first.find('@');
    if (at != std::string::npos) {
      auto start = ParseRFC3339(std::string_view(it->first).substr(at + 1));
      if (start && *start > now) (void)tw.Update(ctx, it->second, SegmentInput{.Canceled = false});
    }
    it = state.Cancelled.erase(it);
  }
  return {};
}

void to_json(ordered_json& j, const SyncState& s) {
  ordered_json segments = ordered_json::object();
  for (const auto& [k, r] : s.Segments) segments[k] = ordered_json{{"id", r.ID}, {"hash", r.Hash}};
  ordered_json cancelled = ordered_json::object();
  for (const auto& [k, id] : s.Cancelled) cancelled[k] = id;
  j = ordered_json{{"segments", std::move(segments)},
                   {"cancelled", std::move(cancelled)},
                   {"lastSync", FormatJSONTime(s.LastSync)},
                   {"lastError", s.LastError},
                   {"notice", s.Notice}};
}

// Tolerant of damaged input: a non-object gives an empty state, wrongly typed members are skipped,
// and a bad lastSync becomes a zero Time.
SyncState ReadSyncState(const ordered_json& v) {
  SyncState s;
  if (!v.is_object()) return s;
  BasicJSONReader<ordered_json> r(v);
  if (auto seg = r.Member("segments"); seg.IsObject())
    for (const auto& [k, e] : seg.Members())
      if (e.IsObject()) s.Segments[k] = Remote{e.Str("id"), e.Str("hash")};
  if (auto c = r.Member("cancelled"); c.IsObject())
    for (const auto& [k, e] : c.Members())
      if (e.IsString()) s.Cancelled[k] = e.AsStr();
  if (auto t = r.Member("lastSync"); t.IsString()) s.LastSync = ParseRFC3339(t.AsStr()).value_or(Time{});
  if (r.Member("lastError").IsString()) s.LastError = r.Str("lastError");
  if (r.Member("notice").IsString()) s.Notice = r.Str("notice");
  return s;
}

}  // namespace qelm::schedule
