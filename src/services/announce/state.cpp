/*
 * Turns the announcement state into JSON and reads it back. The writers nest the stream mark under
 * "stream" and write every time through FormatJSONTime, in the struct's order. ParseState reads
 * the same shape member by member. A missing or malformed member leaves only that field at its
 * zero value, and text that is not a JSON object gives an empty StateFile.
 */
#include "services/announce/state.h"

namespace qelm::announce {


void to_json(ordered_json& j, const LogEntry& e) {
  j = ordered_json{{"at", FormatJSONTime(e.At)}, {"message", e.Message}, {"target", e.Target}, {"ok", e.OK}};
  // A successful delivery therefore carries no "error" key at all.
  if (!e.Error.empty()) j["error"] = e.Error;
}

void to_json(ordered_json& j, const StateFile& s) {
  ordered_json sent = ordered_json::object();
  for (const auto& [id, n] : s.Stream.Sent) sent[id] = n;
  ordered_json before = ordered_json::object();
  for (const auto& [key, at] : s.Before) before[key] = FormatJSONTime(at);
  ordered_json log = ordered_json::array();
  for (const auto& e : s.Log) log.push_back(ordered_json(e));
  j = ordered_json{{"stream",
                    {{"id", s.Stream.ID},
                     {"startedAt", FormatJSONTime(s.Stream.StartedAt)},
                     {"sent", std::move(sent)},
                     {"offlineSince", FormatJSONTime(s.Stream.OfflineSince)},
                     {"ended", s.Stream.Ended}}},
                   {"before", std::move(before)},
                   {"twitch", ordered_json(s.Twitch)},
                   {"published", FormatJSONTime(s.Published)},
                   {"backgroundFor", FormatJSONTime(s.BackgroundFor)},
                   {"log", std::move(log)}};
}

StateFile ParseState(std::string_view text) {
  StateFile s;
  auto parsed = ParseOrderedJSON(text);
  if (!parsed || !parsed->is_object()) return s;
  BasicJSONReader<ordered_json> r(*parsed);
  auto stream = r.Member("stream");
  if (stream.IsObject()) {
    s.Stream.ID = stream.Member("id").IsNumber() ? stream.Int("id", 0, kJSONFractionAsInt) : 0;
    if (auto at = stream.Member("startedAt"); at.IsString()) s.Stream.StartedAt = ParseRFC3339(at.AsStr()).value_or(Time{});
    if (auto off = stream.Member("offlineSince"); off.IsString())
      s.Stream.OfflineSince = ParseRFC3339(off.AsStr()).value_or(Time{});
    // Only a real JSON true sets Ended. A string "true", a number or an absent member all read as
    // false.
    s.Stream.Ended = stream.Member("ended").Value() && stream.Member("ended").Value()->is_boolean() && stream.Bool("ended");
    if (auto sent = stream.Member("sent"); sent.IsObject())
      for (const auto& [id, n] : sent.Members())
        if (n.IsNumber()) s.Stream.Sent[id] = n.AsInt(0, kJSONFractionAsInt);
  }
  if (auto before = r.Member("before"); before.IsObject())
    for (const auto& [key, at] : before.Members())
      if (at.IsString())
        if (auto t = ParseRFC3339(at.AsStr())) s.Before[key] = *t;
  if (auto tw = r.Member("twitch"); tw.IsObject()) s.Twitch = schedule::ReadSyncState(*tw.Value());
  if (auto pub = r.Member("published"); pub.IsString()) s.Published = ParseRFC3339(pub.AsStr()).value_or(Time{});
  if (auto drawn = r.Member("backgroundFor"); drawn.IsString())
    s.BackgroundFor = ParseRFC3339(drawn.AsStr()).value_or(Time{});
  if (auto log = r.Member("log"); log.IsArray()) {
    for (const auto& el : log.Elements()) {
      // Non-objects are skipped without taking a place. Once kLogSize (40) entries are kept, the
      // rest of the array is passed over, so a longer log keeps only its first 40, which in
      // newest-first order are the newest.
      if (!el.IsObject() || s.Log.size() >= kLogSize) continue;
      // Each entry on its own reader, so one bad entry is dropped alone.
      BasicJSONReader<ordered_json> one(*el.Value());
      LogEntry e;
      e.At = one.Member("at").IsString() ? ParseRFC3339(one.Str("at")).value_or(Time{}) : Time{};
      e.Message = one.Str("message");
      e.Target = one.Str("target");
      e.OK = one.Bool("ok");
      e.Error = one.Str("error");
      if (one.Ok()) s.Log.push_back(std::move(e));
    }
  }
  return s;
}

}  // namespace qelm::announce
