// The state document the panels poll and the actions they post, over
// whichever of the three plugins exist.
#include <algorithm>
#include <charconv>

#include "core/text.h"
#include "dock/dock.h"

namespace qelm::dock {

// Serialises a quote-book show for the panels in a fixed key order. The look is converted to
// ordered_json so the whole state document uses one JSON type.
ordered_json ToJSON(const PlaybackJob& j) {
  return ordered_json{{"id", j.ID},
                      {"text", j.Text},
                      {"author", j.Author},
                      {"user", j.User},
                      {"quoteId", j.QuoteID},
                      {"look", ordered_json(j.Look)},
                      {"status", j.Status},
                      {"error", j.Error},
                      {"createdAt", j.CreatedAt},
                      {"redemptionId", j.RedemptionID},
                      {"attempt", j.Attempt}};
}

// "zero" is added only when set, so an empty Zero leaves the key out instead of sending an empty
// string.
ordered_json ToJSON(const TimerView& t) {
  ordered_json j{{"mode", t.Mode}, {"running", t.Running}, {"ms", t.Ms}, {"at", t.At}, {"format", t.Format}};
  if (!t.Zero.empty()) j["zero"] = t.Zero;
  return j;
}

namespace {

// The panel only learns whether a picture exists ("image" is a boolean); the picture itself is
// fetched by id through DadeImage. The verdict is passed in because queued items carry the
// plugin's label, while shown rows get theirs from shownVerdict.
ordered_json dadeItem(const DadeRequest& r, const std::string& verdict) {
  return ordered_json{{"id", r.ID},           {"feature", r.Feature}, {"user", r.User},
                      {"prompt", r.Prompt},   {"result", r.Result},   {"verdict", verdict},
                      {"image", !r.Image.empty()}, {"createdAt", r.CreatedAt}};
}

// The label a shown fact check carries; other features have none.
std::string shownVerdict(const DadeRequest& r) {
  // A "fact" row with Verdict "true" gets "Верно" and one with "false" gets "Неверно". Any other
  // stored value, empty included, falls to "Спорно". A "draw" row gets "".
  if (r.Feature != "fact") return "";
  if (r.Verdict == "true") return "Верно";
  if (r.Verdict == "false") return "Неверно";
  return "Спорно";
}

// Only "queued" and "playing" count as active; every other status, including unknown and empty
// ones, is treated as finished.
bool activeJob(const PlaybackJob& j) { return j.Status == "queued" || j.Status == "playing"; }

// Active shows first (oldest first), then at most five finished ones,
// newest first.
std::vector<PlaybackJob> panelJobs(std::vector<PlaybackJob> jobs) {
  // CreatedAt is compared as a plain string, so the order is chronological only while the stamps
  // share one fixed-width format. stable_sort keeps the stored order among equal stamps.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const PlaybackJob& a, const PlaybackJob& b) { return a.CreatedAt < b.CreatedAt; });
  std::vector<PlaybackJob> out, finished;
  // One pass splits the sorted jobs, so active and finished ones each stay oldest first until the
  // next step reverses the finished ones.
  for (auto& j : jobs) (activeJob(j) ? out : finished).push_back(std::move(j));
  // Takes from the end of finished. With seven finished jobs f1..f7 (oldest first), the result is
  // f7, f6, f5, f4, f3 after the active ones. Fewer than five are all taken.
  for (size_t n = 0; n < 5 && n < finished.size(); ++n) out.push_back(std::move(finished[finished.size() - 1 - n]));
  return out;
}

// Accepts only a whole, non-empty number that fits int64 (from_chars allows a leading minus). "12"
// gives 12, while "12a", " 12" and "" give nullopt.
std::optional<int64_t> decimalID(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Every refused or malformed action maps to the same kUnknownAction error, so the panel cannot
// tell a bad op from a bad id.
Status unknown() { return Fail(std::string(kUnknownAction)); }

}  // namespace

// Builds the polled document: "now" in Unix milliseconds, a "plugins" map of each present
// service's running flag, then one section per present service. An absent service leaves out both
// its plugins entry and its section. Any read failure of a present service fails the whole state
// rather than sending a partial one.
Result<ordered_json> BuildState(const Services& s, std::chrono::system_clock::time_point now) {
  ordered_json st;
  st["now"] = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  ordered_json plugins = ordered_json::object();
  if (s.dade) plugins["dade"] = s.dade->Status().Running;
  if (s.quotes) plugins["zareriva"] = s.quotes->Status().Running;
  if (s.counters) plugins["counters"] = s.counters->Status().Running;
  st["plugins"] = std::move(plugins);

  if (s.dade) {
    auto queue = s.dade->Queue();
    if (!queue) return Fail(queue.error());
    // The log is capped at 50 rows, so the shown list can hold fewer than five entries when few of
    // the newest 50 qualify.
    auto log = s.dade->Log(50);
    if (!log) return Fail(log.error());
    ordered_json q = ordered_json::array(), shown = ordered_json::array();
    for (const auto& item : *queue) q.push_back(dadeItem(item.Request, item.VerdictLabel));
    for (const auto& r : *log) {
      // The log is newest first, so the loop keeps the five newest qualifying rows and stops
      // scanning once it has them. Rows from "schedule" are skipped.
      if (shown.size() >= 5) break;
      if (r.Status == "shown" && r.Source != "schedule") shown.push_back(dadeItem(r, shownVerdict(r)));
    }
    st["dade"] = ordered_json{{"queue", std::move(q)}, {"shown", std::move(shown)}};
  }

  if (s.quotes) {
    auto q = s.quotes->Queue();
    // Only a read failure fails the state. LastError is passed to the panel as "error" without
    // failing anything.
    if (q.ReadError) return Fail(*q.ReadError);
    ordered_json jobs = ordered_json::array();
    for (const auto& j : panelJobs(std::move(q.Jobs))) jobs.push_back(ToJSON(j));
    st["zareriva"] = ordered_json{{"paused", q.Paused}, {"error", q.LastError}, {"jobs", std::move(jobs)}};
  }

  if (s.counters) {
    auto list = s.counters->List();
    if (!list) return Fail(list.error());
    // With no counters configured, the "counters" key is left out entirely and Values is never
    // called.
    if (!list->empty()) {
      auto values = s.counters->Values();
      if (!values) return Fail(values.error());
      ordered_json rows = ordered_json::array();
      for (const auto& c : *list) {
        auto v = values->find(c.ID);
        // A counter with no stored value reads 0, and the step is raised to at least 1, so a Step
        // of 0 or -3 is sent as 1.
        ordered_json row{{"id", c.ID},
                         {"name", c.Name},
                         {"kind", c.Kind},
                         {"step", std::max<int64_t>(c.Step, 1)},
                         {"value", v == values->end() ? 0 : v->second}};
        if (c.Kind == "timer") {
          // Timers are read one by one, and a failure of any one fails the whole state.
          auto t = s.counters->Timer(c.ID);
          if (!t) return Fail(t.error());
          row["timer"] = ToJSON(*t);
        }
        rows.push_back(std::move(row));
      }
      st["counters"] = std::move(rows);
    }
  }
  return st;
}

// Routes a panel action by plugin and op. A missing dade or zareriva service gets its own error. A
// missing counters service, an unknown plugin or op, and a bad id all return kUnknownAction.
Status Dispatch(const Services& s, const Action& a) {
  if (a.Plugin == "dade") {
    if (!s.dade) return Fail(std::string(kDadeMissing));
    // skip needs no id: it drops whatever card is on screen.
    if (a.Op == "skip") {
      s.dade->SkipOnScreen();
      return {};
    }
    if (a.Op != "approve" && a.Op != "reject" && a.Op != "again") return unknown();
    // The id is checked only after the op, so an unknown op and a good op with an undecimal id
    // fail the same way.
    auto id = decimalID(a.ID);
    if (!id) return unknown();
    if (a.Op == "approve") return s.dade->Approve(*id);
    if (a.Op == "reject") return s.dade->Reject(*id);
    return s.dade->ShowAgain(*id);
  }
  if (a.Plugin == "counters") {
    // A blank or space-only counter id is refused before any call; a non-blank id is passed on
    // untrimmed.
    if (!s.counters || TrimSpace(a.ID).empty()) return unknown();
    if (a.Op == "add") {
      // A zero delta is refused rather than sent on as a no-op add.
      if (a.Delta == 0) return unknown();
      if (auto r = s.counters->Add(a.ID, a.Delta); !r) return Fail(r.error());
      return {};
    }
    if (a.Op == "reset") {
      // The counter "reset" sets the value to 0. The timer reset arrives as "timer-reset" and is
      // renamed to the plugin's "reset" below.
      if (auto r = s.counters->Set(a.ID, 0); !r) return Fail(r.error());
      return {};
    }
    if (a.Op == "start" || a.Op == "pause" || a.Op == "timer-reset") {
      if (auto r = s.counters->ControlTimer(a.ID, a.Op == "timer-reset" ? "reset" : a.Op); !r) return Fail(r.error());
      return {};
    }
    return unknown();
  }
  if (a.Plugin == "zareriva") {
    if (!s.quotes) return Fail(std::string(kQuotesMissing));
    // Quote ids go to the quote book exactly as they came, without any check here. pause carries
    // its flag in a.Paused.
    if (a.Op == "pause") return s.quotes->Pause(a.Paused);
    if (a.Op == "skip") return s.quotes->Skip(a.ID);
    if (a.Op == "repeat") return s.quotes->Repeat(a.ID);
    return unknown();
  }
  return unknown();
}

// Only the presence check happens here; finding the file for the id is left to the plugin.
Result<std::string> DadeImage(const Services& s, int64_t id) {
  if (!s.dade) return Fail(std::string(kDadeMissing));
  return s.dade->ImagePath(id);
}

}  // namespace qelm::dock
