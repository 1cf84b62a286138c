// credits.json: the catalogue, defaults, normalisation, checks, reading and
// writing.
#include "services/credits/config.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <set>

#include "core/text.h"
#include "services/common/settings.h"
#include "storage/ach_store.h"

namespace qelm::credits {

namespace {

// The only roles normalize keeps for the trigger. The match is exact, so "Mod" or "admin" is
// replaced by "mod".
constexpr std::array<std::string_view, 4> kRoles = {"mod", "vip", "everyone", "broadcaster"};

// Built once on the first call and shared. The tests accept a stored name under either prefix in
// either field: "background-1.mp3" passes as music.
const settings::AssetNames& assetNames() {
  static const settings::AssetNames names({"background", "music"});
  return names;
}

// Trims Unicode white space in place, so a value made only of blanks becomes empty.
void trimIn(std::string& s) { s = std::string(TrimUnicodeSpace(s)); }

// A malformed colour is cleared first and then treated like an empty one, so both end as def. For
// example, "red" and " #FFFFFF" become def, while "#abc" and "#11223344" stay.
void fixColour(std::string& value, std::string_view def) {
  if (!validColour(value)) value.clear();
  if (value.empty()) value = std::string(def);
}

// Always gives a JSON array, even for an empty list, so "lines" and "excluded" are written as [].
ordered_json strings(const std::vector<std::string>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

}  // namespace

// A function-local static, built once and returned by reference. Its order is the order of the
// default sections, and the third field is the label for a section's Min, empty for some kinds.
const std::vector<SectionKind>& SectionKinds() {
  static const std::vector<SectionKind> table = {
      {"donors", "Донатеры", "Донаты от суммы, ₽"},
      {"subs", "Подписчики", ""},
      {"gifts", "Подарили подписки", "От количества подарков"},
      {"raids", "Рейдеры", "От числа зрителей"},
      {"bits", "Биты", "От количества битов"},
      {"follows", "Новые фолловеры", ""},
      {"gacha-spins", "Больше всех круток в гаче", "От числа круток"},
      {"gacha-new", "Больше всех новых карточек", "От числа новых карточек"},
      {"gacha-rare", "Самые редкие карточки", ""},
      {"chatters", "Самые активные в чате", "От числа сообщений"},
      {"first-chatter", "Первым написал в чат", ""},
      {"mods", "Модераторы", ""},
      {"achievements", "Достижения этого стрима", ""},
      {"custom", "Особая благодарность", ""}};
  return table;
}

// The match is exact and case-sensitive: "Gifts", " gifts" and any unknown kind all give an empty
// string.
std::string kindTitle(std::string_view kind) {
  for (const auto& k : SectionKinds())
    if (k.Kind == kind) return k.Title;
  return {};
}

// Uses the same exact match as kindTitle. normalize drops every section whose kind fails here.
bool validKind(std::string_view kind) {
  return std::any_of(SectionKinds().begin(), SectionKinds().end(), [&](const SectionKind& k) { return k.Kind == kind; });
}

bool validSectionID(std::string_view id) { return settings::ValidID(id); }
bool validColour(std::string_view c) { return settings::ValidColour(c); }
bool validFontName(std::string_view name) { return settings::ValidFontName(name); }
bool validAssetName(std::string_view name) { return assetNames().Valid(name); }

bool AssetLink(std::string_view value) {
  auto u = boost::urls::parse_uri(value);
  if (!u) return false;
  std::string scheme = AsciiLower(u->scheme());
  if (scheme != "http" && scheme != "https") return false;
  return u->has_authority() && !u->host().empty();
}

const std::vector<std::string_view>& PictureExtensions() {
  static const std::vector<std::string_view> v = {".png", ".jpg", ".jpeg", ".gif", ".webp"};
  return v;
}
const std::vector<std::string_view>& VideoExtensions() {
  static const std::vector<std::string_view> v = {".mp4", ".webm"};
  return v;
}
const std::vector<std::string_view>& MusicExtensions() {
  static const std::vector<std::string_view> v = {".mp3", ".ogg", ".wav", ".m4a"};
  return v;
}

// The achievements compare viewers by the same key, so one function serves
// both plugins.
std::string nameKey(std::string_view name) { return storage::achNameKey(name); }

// Assumes lo <= hi. For example, clamp(900, 0, 500) is 500 and clamp(-3, 0, 500) is 0.
int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

// The starting look both for a missing file and for parsed text. Every value lies inside the
// ranges normalize enforces, so normalising the defaults changes nothing.
Look DefaultLook() {
  return {.Style = "scroll",
          .TextColor = "#FFFFFF",
          .TitleColor = "#FFC24B",
          .AccentColor = "#91AFFF",
          .FontFamily = "",
          .FontSize = 40,
          .Background = "",
          .BackgroundKind = "image",
          .Dim = 45,
          .Music = "",
          .Volume = 60,
          .DurationSec = 60,
          .Speed = 90,
          .PageSec = 6,
          .Columns = 2,
          .StartTitle = "Спасибо за стрим!",
          .EndTitle = "До встречи на следующем стриме!",
          .EndText = "",
          .Loop = false};
}

// Makes one section per catalogue kind, in catalogue order, with the id equal to the kind, so the
// ids are unique and pass validate. Only "custom" starts disabled.
FileConfig DefaultConfig() {
  FileConfig c;
  for (const auto& k : SectionKinds()) {
    Section s{.ID = k.Kind, .Kind = k.Kind, .Enabled = k.Kind != "custom", .Title = k.Title};
    // The three counted kinds show five names with their counts, and the rare cards show three
    // names. Every other kind keeps Limit 0, which lists all names.
    if (k.Kind == "chatters" || k.Kind == "gacha-new" || k.Kind == "gacha-spins") {
      s.Limit = 5;
      s.ShowCount = true;
    } else if (k.Kind == "gacha-rare") {
      s.Limit = 3;
    }
    c.Sections.push_back(std::move(s));
  }
  c.Look = DefaultLook();
  // Unlike parsed text, which starts from an empty trigger, the defaults start on visibility and
  // answer the chat command for moderators.
  c.Trigger = {.OnVisible = true, .Command = "титры", .Role = "mod", .Scene = ""};
  return c;
}

// Brings any decoded content into range without ever failing: sections of unknown kind are
// dropped, numbers are clamped or reset, and text and lists are trimmed. The result is what
// validate is meant to check afterwards.
void FileConfig::normalize() {
  // Survivors are copied into a new vector rather than erased in place, so they keep their order.
  std::vector<Section> kept;
  for (auto& s : Sections) {
    // The id is trimmed but not checked here. A bad id is left for validate to report, unless its
    // section is dropped below.
    trimIn(s.ID);
    // Exactly a catalogue kind: a kind that differs in case or by a blank
    // is some other program's or a hand edit's, and is not guessed at.
    if (!validKind(s.Kind)) continue;
    trimIn(s.Title);
    // Written so that NaN becomes 0 as well.
    if (!(s.Min >= 0)) s.Min = 0;
    // A negative limit becomes 0, which means all names, and anything above 500 is cut to 500.
    s.Limit = clamp(s.Limit, 0, kMaxLimit);
    std::vector<std::string> lines;
    // Each line is trimmed and blank ones are removed, so {"  Мама ", "", "   ", "Папа"} gives
    // {"Мама", "Папа"}.
    for (auto& l : s.Lines) {
      std::string t(TrimUnicodeSpace(l));
      if (!t.empty()) lines.push_back(std::move(t));
    }
    s.Lines = std::move(lines);
    kept.push_back(std::move(s));
  }
  Sections = std::move(kept);

  const credits::Look def = DefaultLook();
  // Only the exact value "pages" survives, and "Pages" becomes "scroll". BackgroundKind works the
  // same way with "video".
  if (Look.Style != "pages") Look.Style = "scroll";
  fixColour(Look.TextColor, def.TextColor);
  fixColour(Look.TitleColor, def.TitleColor);
  fixColour(Look.AccentColor, def.AccentColor);
  trimIn(Look.FontFamily);
  // Zero or negative sizes take the default before the clamp, so 0 gives 40, while 5 is raised to
  // 12 and 500 is cut to 160. Speed and PageSec follow the same two steps: a PageSec of 0 gives 6
  // and 100 gives 60.
  if (Look.FontSize <= 0) Look.FontSize = def.FontSize;
  Look.FontSize = clamp(Look.FontSize, 12, 160);
  if (Look.BackgroundKind != "video") Look.BackgroundKind = "image";
  Look.Dim = clamp(Look.Dim, 0, 90);
  Look.Volume = clamp(Look.Volume, 0, 100);
  Look.DurationSec = clamp(Look.DurationSec, 0, 1800);
  if (Look.Speed <= 0) Look.Speed = def.Speed;
  Look.Speed = clamp(Look.Speed, 10, 1000);
  if (Look.PageSec <= 0) Look.PageSec = def.PageSec;
  Look.PageSec = clamp(Look.PageSec, 2, 60);
  // One column, not the default two: a 0 here was asked for as "narrow".
  if (Look.Columns <= 0) Look.Columns = 1;
  if (Look.Columns > 4) Look.Columns = 4;
  // Background and Music are left untrimmed, so validate sees asset names exactly as stored.
  trimIn(Look.StartTitle);
  trimIn(Look.EndTitle);
  trimIn(Look.EndText);

  // Trimming comes before the '!' is dropped, so "  !ТИТРЫ  " gives "титры". By contrast, "!
  // титры" keeps its blank and "!!титры" keeps one '!', and validate rejects both.
  std::string command(TrimUnicodeSpace(Trigger.Command));
  if (!command.empty() && command.front() == '!') command.erase(0, 1);
  Trigger.Command = LowerUnicode(command);
  if (std::find(kRoles.begin(), kRoles.end(), Trigger.Role) == kRoles.end()) Trigger.Role = "mod";
  trimIn(Trigger.Scene);

  // Each name becomes its key. Empty keys are skipped, and only the first of equal keys is kept in
  // input order, so {"@Вася", "вася", "  "} gives {"вася"}.
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const auto& e : Excluded) {
    std::string k = nameKey(e);
    if (!k.empty() && seen.insert(k).second) keys.push_back(std::move(k));
  }
  Excluded = std::move(keys);
}

// Returns at the first problem, in a fixed order: the section count, then each section in turn,
// then the font, the assets and the command. Role is not checked here.
qelm::Status FileConfig::validate() const {
  if (Sections.size() > kMaxSections) return Failf("разделов не больше {}", kMaxSections);
  for (size_t i = 0; i < Sections.size(); ++i) {
    const Section& s = Sections[i];
    if (!validSectionID(s.ID)) return Failf("неверный id раздела {}", Quote(s.ID));
    // Each id is compared only with earlier sections. So a section's own title problem is reported
    // before a later section's duplicate id.
    for (size_t k = 0; k < i; ++k)
      if (Sections[k].ID == s.ID) return Failf("id раздела {} повторяется", Quote(s.ID));
    // Length is counted in code points, not bytes, so 80 Cyrillic letters (160 bytes in UTF-8)
    // pass and 81 fail.
    if (CountCodePoints(s.Title) > kMaxTitle) return Failf("заголовок «{}» длиннее 80 символов", s.Title);
  }
  if (!validFontName(Look.FontFamily)) return Fail("в названии шрифта только буквы, цифры, пробел, точка, дефис");
  // An empty value means no asset. Otherwise either a stored asset name or a direct http(s) link
  // is accepted, and both fields share one message.
  for (const std::string* v : {&Look.Background, &Look.Music})
    if (!v->empty() && !validAssetName(*v) && !AssetLink(*v))
      return Fail(
          "файл оформления указан неверно, выберите его заново или вставьте прямую ссылку http:// или https://");
  // An empty command passes this check, since it contains none of the refused characters.
  if (Trigger.Command.find_first_of(" \t+-=!") != std::string::npos)
    return Fail("команда титров: без пробелов и знаков + - = !");
  return {};
}

// Decoding starts from the default look but with no sections and a default-constructed trigger, so
// "{}" yields no sections and OnVisible false. normalize runs only when decoding succeeded.
Result<FileConfig> parseConfig(std::string_view text) {
  FileConfig start;
  start.Look = DefaultLook();
  auto c = settings::Decode(text, "credits.json", std::move(start),
                            [](const JSONReader& r, FileConfig& out) { ReadJSON(r, out); });
  if (c) c->normalize();
  return c;
}

// DefaultConfig supplies the value for a missing file, and parseConfig handles text that was read.
Result<FileConfig> loadConfig(const std::string& path) { return settings::LoadFile(path, DefaultConfig, parseConfig); }

qelm::Status writeJSONFile(const std::string& path, const ordered_json& value) {
  // 0644 lets the owner read and write and everyone else only read.
  return settings::WriteFile(path, value, 0644);
}

// Only values, no pointers: a copy shares no storage.
FileConfig cloneConfig(const FileConfig& c) { return c; }

// ordered_json keeps insertion order, so keys are written in exactly this order. The write test
// relies on "sections" and then "id" coming first.
void to_json(ordered_json& j, const Section& s) {
  j = ordered_json{{"id", s.ID},     {"kind", s.Kind},   {"enabled", s.Enabled},     {"title", s.Title},
                   {"min", s.Min},   {"limit", s.Limit}, {"showCount", s.ShowCount}, {"lines", strings(s.Lines)}};
}

void to_json(ordered_json& j, const Look& l) {
  j = ordered_json{{"style", l.Style},
                   {"textColor", l.TextColor},
                   {"titleColor", l.TitleColor},
                   {"accentColor", l.AccentColor},
                   {"fontFamily", l.FontFamily},
                   {"fontSize", l.FontSize},
                   {"background", l.Background},
                   {"backgroundKind", l.BackgroundKind},
                   {"dim", l.Dim},
                   {"music", l.Music},
                   {"volume", l.Volume},
                   {"durationSec", l.DurationSec},
                   {"speed", l.Speed},
                   {"pageSec", l.PageSec},
                   {"columns", l.Columns},
                   {"startTitle", l.StartTitle},
                   {"endTitle", l.EndTitle},
                   {"endText", l.EndText},
                   {"loop", l.Loop}};
}

void to_json(ordered_json& j, const Trigger& t) {
  j = ordered_json{{"onVisible", t.OnVisible}, {"command", t.Command}, {"role", t.Role}, {"scene", t.Scene}};
}

void to_json(ordered_json& j, const FileConfig& c) {
  ordered_json sections = ordered_json::array();
  for (const auto& s : c.Sections) sections.push_back(ordered_json(s));
  j = ordered_json{{"sections", std::move(sections)},
                   {"look", ordered_json(c.Look)},
                   {"trigger", ordered_json(c.Trigger)},
                   {"excluded", strings(c.Excluded)}};
}

void to_json(ordered_json& j, const SectionKind& k) {
  j = ordered_json{{"kind", k.Kind}, {"title", k.Title}, {"minLabel", k.MinLabel}};
}

// Each read passes the current value as its fallback, so an absent key leaves the field unchanged.
// Lines is replaced only when the key is present.
void ReadJSON(const JSONReader& r, Section& out) {
  r.Expect(JSONKind::Object);
  out.ID = r.Str("id", out.ID);
  out.Kind = r.Str("kind", out.Kind);
  out.Enabled = r.Bool("enabled", out.Enabled);
  out.Title = r.Str("title", out.Title);
  out.Min = r.Num("min", out.Min);
  out.Limit = r.Int("limit", out.Limit, kJSONSaturate);
  out.ShowCount = r.Bool("showCount", out.ShowCount);
  if (JSONReader lines = r.List("lines"); lines.Present()) out.Lines = lines.AsStrs();
}

void ReadJSON(const JSONReader& r, Look& out) {
  r.Expect(JSONKind::Object);
  out.Style = r.Str("style", out.Style);
  out.TextColor = r.Str("textColor", out.TextColor);
  out.TitleColor = r.Str("titleColor", out.TitleColor);
  out.AccentColor = r.Str("accentColor", out.AccentColor);
  out.FontFamily = r.Str("fontFamily", out.FontFamily);
  out.FontSize = r.Int("fontSize", out.FontSize, kJSONSaturate);
  out.Background = r.Str("background", out.Background);
  out.BackgroundKind = r.Str("backgroundKind", out.BackgroundKind);
  out.Dim = r.Int("dim", out.Dim, kJSONSaturate);
  out.Music = r.Str("music", out.Music);
  out.Volume = r.Int("volume", out.Volume, kJSONSaturate);
  out.DurationSec = r.Int("durationSec", out.DurationSec, kJSONSaturate);
  out.Speed = r.Int("speed", out.Speed, kJSONSaturate);
  out.PageSec = r.Int("pageSec", out.PageSec, kJSONSaturate);
  out.Columns = r.Int("columns", out.Columns, kJSONSaturate);
  out.StartTitle = r.Str("startTitle", out.StartTitle);
  out.EndTitle = r.Str("endTitle", out.EndTitle);
  out.EndText = r.Str("endText", out.EndText);
  out.Loop = r.Bool("loop", out.Loop);
}

void ReadJSON(const JSONReader& r, Trigger& out) {
  r.Expect(JSONKind::Object);
  out.OnVisible = r.Bool("onVisible", out.OnVisible);
  out.Command = r.Str("command", out.Command);
  out.Role = r.Str("role", out.Role);
  out.Scene = r.Str("scene", out.Scene);
}

// Look and trigger are decoded over their starting values only when their keys exist, so a partial
// look keeps the defaults of the rest.
void ReadJSON(const JSONReader& r, FileConfig& out) {
  r.Expect(JSONKind::Object);
  ReadListOver(r, "sections", out.Sections);
  if (r.Has("look")) ReadJSON(r.Obj("look"), out.Look);
  if (r.Has("trigger")) ReadJSON(r.Obj("trigger"), out.Trigger);
  if (JSONReader list = r.List("excluded"); list.Present()) out.Excluded = list.AsStrs();
}

}  // namespace qelm::credits
