/*
 * Builds, repairs, checks, loads and writes the statistics settings record. Defaults come from
 * DefaultConfig, DefaultLook and DefaultTexts. A load starts from those defaults with the widget
 * and threshold lists emptied, decodes the file over them through Reader, then runs
 * Config::normalize, which forces every enumerated or numeric field back into its allowed set or
 * range. validate refuses rather than repairs. ToJSON writes the same keys the Reader reads, and
 * writeJSONFile stores a document through a temporary file and a rename.
 */
#include "donstats/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/json_reader.h"
#include "donstats/periods.h"
#include "platform/platform.h"

namespace qelm::donstats {

namespace patterns {
namespace {
// The RE2 is heap-allocated and never destroyed, so the reference each caller's static holds stays
// valid even while other statics are being destroyed.
const re2::RE2& compiled(const char* pattern) {
  // Each caller keeps its own static; RE2 objects are safe to share.
  return *new re2::RE2(pattern);
}
}  // namespace
const re2::RE2& WidgetID() {
  // Widget ids are 1 to 40 characters of lowercase ASCII letters, digits and hyphens, and cannot
  // start with a hyphen. For example, "top-stream" matches, but "-x" and "Top" do not.
  static const re2::RE2& re = compiled("^[a-z0-9][a-z0-9-]{0,39}$");
  return re;
}
const re2::RE2& Colour() {
  // Accepts #RGB, #RGBA, #RRGGBB and #RRGGBBAA in either letter case. "#FFC24B" and "#FFC2" match,
  // while the five-digit "#FFC24" does not.
  static const re2::RE2& re =
      compiled("^#([0-9a-fA-F]{3}|[0-9a-fA-F]{4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$");
  return re;
}
// "Up to 60" is checked apart (FontNameOK): a counted repeat of this
// Unicode class compiles into a program too large for RE2's DFA.
const re2::RE2& FontName() {
  // Allows letters and digits of any script plus space, underscore, dot and hyphen. The empty
  // string matches, so an empty font family passes validate.
  static const re2::RE2& re = compiled(R"(^[\p{L}\p{N} _.-]*$)");
  return re;
}
const re2::RE2& Placeholder() {
  // The pattern is unanchored, so it finds brace names of lowercase ASCII letters, such as {user}
  // or {amount}, anywhere inside a longer text.
  static const re2::RE2& re = compiled(R"(\{[a-z]+\})");
  return re;
}
const re2::RE2& TrailingSeparator() {
  // Matches a run of dash, colon, middle dot or bar characters at the very end of a string,
  // together with the whitespace around it. For example, it matches the " — " tail of "Top — ".
  static const re2::RE2& re = compiled(R"(\s*[—–\-:·|]+\s*$)");
  return re;
}
const re2::RE2& Link() {
  static const re2::RE2& re =
      compiled(R"((?i)(https?://|www\.|\.(ru|com|net|org|tv|gg|me|io|рф|su|xyz|link|ly)(\b|/)))");
  return re;
}
const re2::RE2& Uptime() {
  // Every part is optional, so this also matches an empty string. Group 1 holds the number before
  // the first unit letter and group 2 the number before the second.
  static const re2::RE2& re = compiled(R"((?:(\d+)\s*ч)?\s*(?:(\d+)\s*м)?)");
  return re;
}
}  // namespace patterns

namespace {

// The patterns are compiled when the program loads, not at first use.
[[maybe_unused]] const bool kCompiled = [] {
  (void)patterns::WidgetID(), (void)patterns::Colour(), (void)patterns::FontName();
  (void)patterns::Placeholder(), (void)patterns::TrailingSeparator(), (void)patterns::Link();
  (void)patterns::Uptime();
  // The value is never read. Only the side effect of touching each function-local static matters.
  return true;
}();

constexpr std::string_view kEmptyPeople = "Пока никого — будь первым!";
constexpr std::string_view kEmptyNothing = "Пока ничего";
// Config::normalize restores this text whenever the record rule's trimmed text is empty.
constexpr std::string_view kRecordText = "Новый рекорд {period}: {user} — {amount}!";
constexpr std::string_view kLeaderText = "{user} выходит на первое место {period}!";
constexpr std::string_view kSummaryTemplate = "Спасибо за поддержку на стриме: {donors}! \u2764\uFE0F";

// Returns an owned string because the trimmed view points into the string being overwritten, as in
// ID = trim(ID).
std::string trim(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Assumes lo <= hi. For example, clampInt(250, 0, 240) gives 240 and clampInt(-3, 0, 240) gives 0.
int clampInt(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

NoticeRule defaultRecord() {
  // Fields follow NoticeRule's order: Enabled, Periods, Text, Chat, Alert, Sound. So the record
  // notice is on for "stream" and "all", stays out of chat, and uses alert and sound.
  return {true, {"stream", "all"}, std::string(kRecordText), false, true, true};
}
NoticeRule defaultLeader() {
  // The leader notice is off by default, covers only "stream", and alerts without sound.
  return {false, {"stream"}, std::string(kLeaderText), false, true, false};
}

// Drops unknown period names but keeps order and any duplicates. An emptied list stays empty; the
// caller, not this function, restores a blank text.
void normalizeRule(NoticeRule& r) {
  std::vector<std::string> kept;
  for (auto& p : r.Periods)
    if (IsPeriod(p)) kept.push_back(p);
  r.Periods = std::move(kept);
  r.Text = trim(r.Text);
}

}  // namespace

// These are the seven accepted names. Threshold periods in Config::normalize use a narrower set of
// four.
bool IsPeriod(std::string_view p) { return oneOf(p, {"day", "week", "month", "days7", "days30", "stream", "all"}); }

WidgetTexts DefaultTexts(std::string_view type) {
  if (type == "last") return {"Последний донат", "{user} — {amount}", std::string(kEmptyPeople)};
  // The total widget's row uses {total} and {count} rather than per-donor fields.
  if (type == "total") return {"Собрано {period}", "{total} · {count} донатов", std::string(kEmptyNothing)};
  if (type == "recent") return {"Последние донаты", "{user} — {amount}", std::string(kEmptyPeople)};
  if (type == "biggest") return {"Самый крупный донат {period}", "{user} — {amount}", std::string(kEmptyPeople)};
  return {"Топ донатеров {period}", "{place}. {user} — {amount}", std::string(kEmptyPeople)};
}

WidgetLook DefaultLook() {
  WidgetLook l;
  l.TextColor = "#FFFFFF";
  l.AccentColor = "#FFC24B";
  l.BgColor = "#101522";
  l.BgOpacity = 70;
  l.FontSize = 28;
  l.Align = "left";
  l.ShowAmounts = true;
  l.AmountFormat = "full";
  l.ShowTitle = true;
  l.ShowMessage = false;
  l.TickerSpeed = 80;
  l.Animate = true;
  return l;
}

Config DefaultConfig() {
  Config c;
  c.DayStartHour = 6;
  c.Anonymous = "exclude";
  c.AnonymousName = std::string(kDefaultAnonymousName);
  c.NameMaxLen = 24;
  // The order is BeforeMin, AfterMin, MergeGapMin. All three values lie inside the 0 to 240 range
  // that normalize clamps to.
  c.Stream = {15, 30, 30};
  // Widget field order is ID, Name, Type, Period, Count, Design, Slides, SlideSec, Texts, Look.
  // Both default widgets have no slides and a SlideSec of 8.
  Widget top{"top-stream", "Топ стрима", "top", "stream", 5, "list", {}, 8, DefaultTexts("top"), DefaultLook()};
  Widget big{"biggest-month", "Рекорд месяца", "biggest", "month", 1, "card", {}, 8, DefaultTexts("biggest"),
             DefaultLook()};
  c.Widgets = {top, big};
  // Fields in order: id "every-1000", disabled, mode "every", amount 1000, period "stream", then
  // the text, chat off, alert on, sound on.
  c.Thresholds = {{"every-1000", false, "every", 1000, "stream", "За стрим собрано уже {amount}!", false, true, true}};
  c.Notices = {defaultRecord(), defaultLeader()};
  // The summary defaults to its template, with amounts hidden and a comma separator.
  c.Summary = {std::string(kSummaryTemplate), false, "comma"};
  return c;
}

// Repairs rather than rejects. Enumerated fields fall back to a default, numbers are clamped, and
// blank title or row texts take the defaults of the repaired type. ID and Name are only trimmed,
// so validate still has to check them. The Empty text and the boolean flags are left as they are.
void Widget::normalize() {
  ID = trim(ID);
  Name = trim(Name);
  if (!oneOf(Type, {"top", "last", "total", "recent", "biggest", "carousel"})) Type = "top";
  if (!IsPeriod(Period)) Period = "stream";
  // Zero or below means unset and becomes 5; any other value is clamped to 1..20, so 50 becomes
  // 20.
  if (Count <= 0) Count = 5;
  Count = clampInt(Count, 1, 20);
  if (!oneOf(Design, {"list", "card", "line", "podium", "ticker"})) Design = "list";
  std::vector<Slide> kept;
  for (auto& s : Slides) {
    // A slide cannot itself be a carousel. A slide of an unknown type is dropped, while a slide
    // with a bad period is kept and its period is set to "stream".
    if (!oneOf(s.Type, {"top", "last", "total", "recent", "biggest"})) continue;
    if (!IsPeriod(s.Period)) s.Period = "stream";
    kept.push_back(s);
  }
  Slides = std::move(kept);
  // 0 becomes 8, 1 becomes 2, and 500 becomes 120.
  if (SlideSec <= 0) SlideSec = 8;
  SlideSec = clampInt(SlideSec, 2, 120);
  // The defaults follow the already-repaired Type, so an unknown type reset to "top" takes top's
  // texts.
  WidgetTexts def = DefaultTexts(Type);
  // A carousel may keep a blank title; every other type gets its default title.
  if (TrimUnicodeSpace(Texts.Title).empty() && Type != "carousel") Texts.Title = def.Title;
  if (TrimUnicodeSpace(Texts.Row).empty()) Texts.Row = def.Row;
  WidgetLook d = DefaultLook();
  // A colour that does not fully match the pattern, such as "red" or "#12", is replaced by the
  // corresponding default colour.
  if (!re2::RE2::FullMatch(Look.TextColor, patterns::Colour())) Look.TextColor = d.TextColor;
  if (!re2::RE2::FullMatch(Look.AccentColor, patterns::Colour())) Look.AccentColor = d.AccentColor;
  if (!re2::RE2::FullMatch(Look.BgColor, patterns::Colour())) Look.BgColor = d.BgColor;
  Look.BgOpacity = clampInt(Look.BgOpacity, 0, 100);
  Look.FontFamily = trim(Look.FontFamily);
  if (Look.FontSize <= 0) Look.FontSize = 28;
  Look.FontSize = clampInt(Look.FontSize, 8, 200);
  if (!oneOf(Look.Align, {"left", "center", "right"})) Look.Align = "left";
  // Only the exact value "short" survives. Anything else, including "Short", becomes "full".
  if (Look.AmountFormat != "short") Look.AmountFormat = "full";
  if (Look.TickerSpeed <= 0) Look.TickerSpeed = 80;
  // 0 first becomes 80, then the value is clamped, so 5 becomes 10 and 900 becomes 600.
  Look.TickerSpeed = clampInt(Look.TickerSpeed, 10, 600);
}

// Runs after every load. Each field is either reverted to a default or clamped, and the banned,
// hidden and alias lists are rebuilt in canonical form.
void Config::normalize() {
  DayStartHour = clampInt(DayStartHour, 0, 23);
  // There are only two states: anything other than the exact value "show" becomes "exclude".
  if (Anonymous != "show") Anonymous = "exclude";
  AnonymousName = trim(AnonymousName);
  if (AnonymousName.empty()) AnonymousName = std::string(kDefaultAnonymousName);
  if (NameMaxLen <= 0) NameMaxLen = 24;
  // After 0 or below becomes 24, the value is clamped to 4..60, so 2 becomes 4 and 100 becomes 60.
  NameMaxLen = clampInt(NameMaxLen, 4, 60);
  {
    std::vector<std::string> words;
    for (auto& w : BannedWords) {
      // Banned words are stored trimmed and lowercased. Blank entries are dropped and duplicates
      // are kept.
      std::string t = LowerUnicode(trim(w));
      if (!t.empty()) words.push_back(std::move(t));
    }
    BannedWords = std::move(words);
  }
  {
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (auto& h : Hidden) {
      // Hidden names are stored as their NameKey rather than as typed. An entry whose key is
      // empty, or equals an earlier key, is dropped, and the first occurrences keep their order.
      std::string k = NameKey(h);
      if (k.empty() || !seen.insert(k).second) continue;
      keys.push_back(std::move(k));
    }
    Hidden = std::move(keys);
  }
  {
    std::map<std::string, std::string> rebuilt;
    for (auto& [k, v] : Aliases) {
      std::string key = NameKey(k);
      std::string val = trim(v);
      // Both sides must be non-blank, and an alias that maps a name to itself under NameKey is
      // skipped. If two raw keys give the same NameKey, the later one in map order overwrites the
      // earlier.
      if (key.empty() || val.empty() || NameKey(val) == key) continue;
      rebuilt[key] = val;
    }
    Aliases = std::move(rebuilt);
  }
  Stream.BeforeMin = clampInt(Stream.BeforeMin, 0, 240);
  Stream.AfterMin = clampInt(Stream.AfterMin, 0, 240);
  Stream.MergeGapMin = clampInt(Stream.MergeGapMin, 0, 240);
  for (auto& w : Widgets) w.normalize();
  // Amount and the flags are not repaired here. validate refuses a non-positive amount and blank
  // or repeated ids.
  for (auto& t : Thresholds) {
    t.ID = trim(t.ID);
    if (t.Mode != "once") t.Mode = "every";
    // Only day, week, month and stream are allowed here, so for example "all" becomes "stream".
    if (!oneOf(t.Period, {"day", "week", "month", "stream"})) t.Period = "stream";
    t.Text = trim(t.Text);
  }
  normalizeRule(Notices.Record);
  normalizeRule(Notices.Leader);
  if (Notices.Record.Text.empty()) Notices.Record.Text = std::string(kRecordText);
  if (Notices.Leader.Text.empty()) Notices.Leader.Text = std::string(kLeaderText);
  Summary.Template = trim(Summary.Template);
  if (Summary.Template.empty()) Summary.Template = std::string(kSummaryTemplate);
  if (Summary.Separator != "lines") Summary.Separator = "comma";
}

// Returns the first failure it finds, in this order: list sizes, then each widget, then each
// threshold. A success is the empty Status.
Status Config::validate() const {
  if (Widgets.size() > kMaxWidgets) return Failf("виджетов не больше {}", kMaxWidgets);
  if (Thresholds.size() > kMaxThresholds) return Failf("порогов не больше {}", kMaxThresholds);
  std::set<std::string> ids;
  for (const auto& w : Widgets) {
    // The id is checked as stored. Surrounding spaces fail unless normalize has already trimmed
    // them.
    if (!re2::RE2::FullMatch(w.ID, patterns::WidgetID())) return Failf("неверный id виджета {}", Quote(w.ID));
    if (!ids.insert(w.ID).second) return Failf("id виджета {} повторяется", Quote(w.ID));
    if (w.Name.empty()) return Fail("у виджета должно быть название");
    // Length is counted in code points, not bytes, so a 60-letter Cyrillic name of 120 bytes
    // passes.
    if (CodePoints(w.Name) > 60) return Failf("название «{}» длиннее 60 символов", w.Name);
    if (CodePoints(w.Look.FontFamily) > 60 || !re2::RE2::FullMatch(w.Look.FontFamily, patterns::FontName()))
      return Fail("в названии шрифта только буквы, цифры, пробел, точка, дефис");
    // Only a carousel needs slides. Other widget types may keep a leftover slide list unchecked.
    if (w.Type == "carousel" && w.Slides.empty()) return Failf("в карусели «{}» нет ни одного блока", w.Name);
  }
  std::set<std::string> tids;
  for (const auto& t : Thresholds) {
    if (t.ID.empty() || !tids.insert(t.ID).second) return Fail("у каждого порога должен быть свой id");
    // Written as !(Amount > 0) so that a NaN amount fails too, because every comparison with NaN
    // is false.
    if (!(t.Amount > 0)) return Fail("сумма порога должна быть больше нуля");
  }
  return {};
}

// ---- JSON form ----

namespace {

// Always builds an array, so an empty vector is written as [] rather than null.
ordered_json strings(const std::vector<std::string>& v) {
  ordered_json a = ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

ordered_json ruleJSON(const NoticeRule& r) {
  return {{"enabled", r.Enabled}, {"periods", strings(r.Periods)}, {"text", r.Text},
          {"chat", r.Chat},       {"alert", r.Alert},              {"sound", r.Sound}};
}

// Reads over existing values: an absent key or a null keeps what is there,
// a value of another type fails with its path.
class Reader {
 public:
  explicit Reader(JSONReader r) : r_(std::move(r)) {}

  Status Int(const char* key, int& out) const {
    JSONReader m = r_.Member(key);
    if (!m.Present()) return {};
    int64_t n = m.AsInt(0, kJSONSaturate);
    if (!r_.Ok()) return r_.Check();
    // Too large reads as the largest; too small is refused.
    if (n < INT32_MIN) return Failf("{}: expected a 32-bit integer", m.Path());
    // Saturates large values: 5000000000 is stored as 2147483647.
    out = static_cast<int>(std::min<int64_t>(n, INT32_MAX));
    return {};
  }
  Status Number(const char* key, double& out) const {
    // Passes the current value in as the fallback, which is how an absent or null key leaves out
    // unchanged.
    out = r_.Num(key, out);
    return r_.Check();
  }
  Status String(const char* key, std::string& out) const {
    out = r_.Str(key, out);
    return r_.Check();
  }
  Status Bool(const char* key, bool& out) const {
    out = r_.Bool(key, out);
    return r_.Check();
  }
  Status Strings(const char* key, std::vector<std::string>& out) const {
    JSONReader m = r_.Member(key);
    if (!m.Present()) return {};
    auto list = m.AsStrs();
    if (!r_.Ok()) return r_.Check();
    // out is replaced only after the whole list decoded without error, so a failed read leaves the
    // old list in place.
    out = std::move(list);
    return {};
  }
  // An object of strings (null members read as "").
  Status StringMap(const char* key, std::map<std::string, std::string>& out) const {
    JSONReader m = r_.Obj(key);
    if (!m.Present()) return r_.Check();
    std::map<std::string, std::string> map;
    // Keys are taken as written in the file. Config::normalize later rekeys them by NameKey.
    for (const auto& [k, v] : m.Members()) map[k] = v.AsStr();
    if (!r_.Ok()) return r_.Check();
    out = std::move(map);
    return {};
  }
  // An object member decoded by fn over its current value.
  template <class Fn>
  Status Object(const char* key, Fn fn) const {
    JSONReader m = r_.Obj(key);
    if (!m.Present()) return r_.Check();
    // fn decodes over the caller's existing fields, unlike List, so keys missing from the object
    // keep their current values.
    return fn(Reader(m));
  }
  // A list whose entries are decoded by fn over fresh zero values.
  template <class T, class Fn>
  Status List(const char* key, std::vector<T>& out, Fn fn) const {
    JSONReader m = r_.List(key);
    if (!m.Present()) return r_.Check();
    std::vector<T> list;
    for (const JSONReader& e : m.Elements()) {
      // Each entry starts from T's zero values, not from the defaults or the old list. A null
      // entry is still appended as all zeros, leaving normalize to repair what it can.
      T item{};
      if (e.Present()) {
        if (!e.Expect(JSONKind::Object)) return r_.Check();
        if (auto st = fn(Reader(e), item); !st) return st;
      }
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return {};
  }

 private:
  JSONReader r_;
};

// Returns the first failing status from the enclosing function. The do-while wrapper makes it a
// single statement, so it is safe after an unbraced if.
#define QELM_TRY(expr)                      \
  do {                                      \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

Status readLook(const Reader& r, WidgetLook& l) {
  QELM_TRY(r.String("textColor", l.TextColor));
  QELM_TRY(r.String("accentColor", l.AccentColor));
  QELM_TRY(r.String("bgColor", l.BgColor));
  QELM_TRY(r.Int("bgOpacity", l.BgOpacity));
  QELM_TRY(r.String("fontFamily", l.FontFamily));
  QELM_TRY(r.Int("fontSize", l.FontSize));
  QELM_TRY(r.String("align", l.Align));
  QELM_TRY(r.Bool("showAmounts", l.ShowAmounts));
  QELM_TRY(r.String("amountFormat", l.AmountFormat));
  QELM_TRY(r.Bool("showTitle", l.ShowTitle));
  QELM_TRY(r.Bool("showMessage", l.ShowMessage));
  QELM_TRY(r.Int("tickerSpeed", l.TickerSpeed));
  QELM_TRY(r.Bool("animate", l.Animate));
  return {};
}

Status readWidget(const Reader& r, Widget& w) {
  QELM_TRY(r.String("id", w.ID));
  QELM_TRY(r.String("name", w.Name));
  QELM_TRY(r.String("type", w.Type));
  QELM_TRY(r.String("period", w.Period));
  QELM_TRY(r.Int("count", w.Count));
  QELM_TRY(r.String("design", w.Design));
  QELM_TRY(r.List("slides", w.Slides, [](const Reader& sr, Slide& s) -> Status {
    QELM_TRY(sr.String("type", s.Type));
    return sr.String("period", s.Period);
  }));
  QELM_TRY(r.Int("slideSec", w.SlideSec));
  QELM_TRY(r.Object("texts", [&](const Reader& tr) -> Status {
    QELM_TRY(tr.String("title", w.Texts.Title));
    QELM_TRY(tr.String("row", w.Texts.Row));
    return tr.String("empty", w.Texts.Empty);
  }));
  // For a list entry, w.Look holds zeros, so an entry without "look" keeps zero sizes and empty
  // colours for normalize to repair. Its flags, such as ShowAmounts, stay false.
  return r.Object("look", [&](const Reader& lr) { return readLook(lr, w.Look); });
}

Status readRule(const Reader& r, NoticeRule& n) {
  QELM_TRY(r.Bool("enabled", n.Enabled));
  QELM_TRY(r.Strings("periods", n.Periods));
  QELM_TRY(r.String("text", n.Text));
  QELM_TRY(r.Bool("chat", n.Chat));
  QELM_TRY(r.Bool("alert", n.Alert));
  return r.Bool("sound", n.Sound);
}

Status readConfig(const Reader& r, Config& c) {
  QELM_TRY(r.Int("dayStartHour", c.DayStartHour));
  QELM_TRY(r.String("anonymous", c.Anonymous));
  QELM_TRY(r.String("anonymousName", c.AnonymousName));
  QELM_TRY(r.Int("nameMaxLen", c.NameMaxLen));
  QELM_TRY(r.Strings("bannedWords", c.BannedWords));
  QELM_TRY(r.Strings("hidden", c.Hidden));
  QELM_TRY(r.StringMap("aliases", c.Aliases));
  QELM_TRY(r.Object("stream", [&](const Reader& sr) -> Status {
    QELM_TRY(sr.Int("beforeMin", c.Stream.BeforeMin));
    QELM_TRY(sr.Int("afterMin", c.Stream.AfterMin));
    return sr.Int("mergeGapMin", c.Stream.MergeGapMin);
  }));
  // readWidget can be passed directly because its signature matches the fn that List calls.
  QELM_TRY(r.List("widgets", c.Widgets, readWidget));
  QELM_TRY(r.List("thresholds", c.Thresholds, [](const Reader& tr, Threshold& t) -> Status {
    QELM_TRY(tr.String("id", t.ID));
    QELM_TRY(tr.Bool("enabled", t.Enabled));
    QELM_TRY(tr.String("mode", t.Mode));
    QELM_TRY(tr.Number("amount", t.Amount));
    QELM_TRY(tr.String("period", t.Period));
    QELM_TRY(tr.String("text", t.Text));
    QELM_TRY(tr.Bool("chat", t.Chat));
    QELM_TRY(tr.Bool("alert", t.Alert));
    return tr.Bool("sound", t.Sound);
  }));
  // Each rule decodes over its current value, so a file that omits "leader" keeps the default
  // leader rule.
  QELM_TRY(r.Object("notices", [&](const Reader& nr) -> Status {
    QELM_TRY(nr.Object("record", [&](const Reader& rr) { return readRule(rr, c.Notices.Record); }));
    return nr.Object("leader", [&](const Reader& lr) { return readRule(lr, c.Notices.Leader); });
  }));
  return r.Object("summary", [&](const Reader& sr) -> Status {
    QELM_TRY(sr.String("template", c.Summary.Template));
    QELM_TRY(sr.Bool("showAmounts", c.Summary.ShowAmounts));
    return sr.String("separator", c.Summary.Separator);
  });
}

}  // namespace

// The key names mirror readLook, so a write followed by a load reproduces the same look.
ordered_json ToJSON(const WidgetLook& l) {
  return {{"textColor", l.TextColor},     {"accentColor", l.AccentColor}, {"bgColor", l.BgColor},
          {"bgOpacity", l.BgOpacity},     {"fontFamily", l.FontFamily},   {"fontSize", l.FontSize},
          {"align", l.Align},             {"showAmounts", l.ShowAmounts}, {"amountFormat", l.AmountFormat},
          {"showTitle", l.ShowTitle},     {"showMessage", l.ShowMessage}, {"tickerSpeed", l.TickerSpeed},
          {"animate", l.Animate}};
}

ordered_json ToJSON(const Widget& w) {
  ordered_json slides = ordered_json::array();
  for (const auto& s : w.Slides) slides.push_back({{"type", s.Type}, {"period", s.Period}});
  return {{"id", w.ID},
          {"name", w.Name},
          {"type", w.Type},
          {"period", w.Period},
          {"count", w.Count},
          {"design", w.Design},
          {"slides", slides},
          {"slideSec", w.SlideSec},
          {"texts", {{"title", w.Texts.Title}, {"row", w.Texts.Row}, {"empty", w.Texts.Empty}}},
          {"look", ToJSON(w.Look)}};
}

ordered_json ToJSON(const Config& c) {
  ordered_json aliases = ordered_json::object();
  // Aliases come out in std::map key order. ordered_json then keeps that insertion order in the
  // file.
  for (const auto& [k, v] : c.Aliases) aliases[k] = v;
  ordered_json widgets = ordered_json::array();
  for (const auto& w : c.Widgets) widgets.push_back(ToJSON(w));
  ordered_json thresholds = ordered_json::array();
  for (const auto& t : c.Thresholds)
    thresholds.push_back({{"id", t.ID},
                          {"enabled", t.Enabled},
                          {"mode", t.Mode},
                          {"amount", t.Amount},
                          {"period", t.Period},
                          {"text", t.Text},
                          {"chat", t.Chat},
                          {"alert", t.Alert},
                          {"sound", t.Sound}});
  return {{"dayStartHour", c.DayStartHour},
          {"anonymous", c.Anonymous},
          {"anonymousName", c.AnonymousName},
          {"nameMaxLen", c.NameMaxLen},
          {"bannedWords", strings(c.BannedWords)},
          {"hidden", strings(c.Hidden)},
          {"aliases", aliases},
          {"stream",
           {{"beforeMin", c.Stream.BeforeMin}, {"afterMin", c.Stream.AfterMin}, {"mergeGapMin", c.Stream.MergeGapMin}}},
          {"widgets", widgets},
          {"thresholds", thresholds},
          {"notices", {{"record", ruleJSON(c.Notices.Record)}, {"leader", ruleJSON(c.Notices.Leader)}}},
          {"summary",
           {{"template", c.Summary.Template}, {"showAmounts", c.Summary.ShowAmounts}, {"separator", c.Summary.Separator}}}};
}

Status FromJSON(const json& j, Config& out) {
  // A JSON null is accepted as "no change". Any other non-object is refused before decoding
  // starts.
  if (j.is_null()) return {};
  if (!j.is_object()) return Fail("expected an object");
  return readConfig(Reader(JSONReader(j)), out);
}

Status FromJSON(const json& j, Widget& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Fail("expected an object");
  return readWidget(Reader(JSONReader(j)), out);
}

Result<Config> loadConfig(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) {
    // A missing file yields the defaults, including the two default widgets and the default
    // threshold. Any other read error is returned unchanged.
    if (data.error().Is(platform::kNotExist)) return DefaultConfig();
    return std::unexpected(data.error());
  }
  Config c = DefaultConfig();
  // With these lists cleared, a file without a "widgets" or "thresholds" key loads with none,
  // whereas a missing file keeps the default ones.
  c.Widgets.clear();
  c.Thresholds.clear();
  auto parsed = ParseJSON(*data);
  if (!parsed) return FailWrap("donate-stats.json", parsed.error());
  if (auto st = FromJSON(*parsed, c); !st) return FailWrap("donate-stats.json", st.error());
  // normalize runs here, but validate does not, so a loaded file may still hold more than
  // kMaxWidgets widgets.
  c.normalize();
  return c;
}

Status writeJSONFile(const std::string& path, const ordered_json& value) {
  std::string data = EncodeJSONFile(value);
  std::string dir = ".";
  // For example, "data/x.json" gives "data", "/x.json" gives "/", and "x.json" gives ".".
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  if (auto st = platform::MkdirAll(dir, 0755); !st) return st;
  // The temporary name is fixed by its pattern so a stray one is easy to
  // recognise in the folder.
  std::string tmpl = dir + "/.donate-stats-XXXXXX.json";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemps replaces the six X characters, keeps the last 5 characters (".json") as a suffix, and
  // creates the file exclusively, so two writers never share a temporary file.
  int fd = ::mkstemps(name.data(), 5);
  if (fd < 0) return Failf("create temp file in {}: {}", dir, std::strerror(errno));
  std::string tmp(name.data());
  ::fchmod(fd, 0644);
  Status st;
  // Repeats after short writes and after EINTR until every byte is written. An error sets st,
  // which also ends the loop.
  for (size_t off = 0; off < data.size() && st;) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Failf("write {}: {}", tmp, std::strerror(errno));
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The sync happens before the rename so the data is on disk, not just the new name.
  if (st && ::fsync(fd) != 0) st = Failf("sync {}: {}", tmp, std::strerror(errno));
  // close always runs. Its error replaces the status only if the status was still OK.
  if (::close(fd) != 0 && st) st = Failf("close {}: {}", tmp, std::strerror(errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The temporary file sits in the same folder as path, so rename replaces path in one step, and
  // readers see either the old file or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved first because unlink may overwrite it before the message is built.
    int e = errno;
    ::unlink(tmp.c_str());
    return Failf("rename {}: {}", tmp, std::strerror(e));
  }
  return {};
}

// Every member is a value type, so the copy shares nothing with c; going
// through the JSON form would give the same record at many times the cost,
// and the statistics take a copy for every period they compute.
Config cloneConfig(const Config& c) { return c; }

}  // namespace qelm::donstats
