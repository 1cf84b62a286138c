/*
 * Loads, repairs, checks and writes the donation alert, goal and Twitch event settings kept as a
 * JSON file. loadConfig starts from DefaultConfig, lays whatever the file holds over it through
 * the ReadJSON readers, then calls normalize, which trims, clamps and replaces bad values rather
 * than failing; a missing file yields normalized defaults. Validate only reports what normalize
 * cannot repair: tier amounts, media links and widget URLs, checked against the site hosts from
 * Domains. The ToJSON functions write the keys the readers take, and saveConfig writes the result
 * atomically as an owner-only file.
 */
#include "services/donate/config.h"

#include <algorithm>
#include <cmath>

#include <boost/url/parse.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/text.h"
#include "donations/format.h"
#include "net/endpoints.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "services/donate/goalkit/goalcore/widget_url.h"
#include "services/donate/goalkit/registry.h"
#include "services/donate/voice_links.h"

namespace qelm::donate {

namespace {

// Default titles with {user} and {amount} placeholders. DefaultConfig and normalize pick them by
// position in kEventKinds, so both arrays must list the kinds in the same order, and kEventKinds
// must not outnumber them.
constexpr std::array<std::string_view, 6> kEventTitles = {
    "{user} теперь следит за каналом!", "{user} оформляет подписку!",     "{user} продлевает подписку: {amount} мес.!",
    "{user} дарит подписки: {amount}!", "{user} — {amount} битов!", "Рейд! {user} и {amount} зрителей уже здесь!"};
// Default minimum for each event kind, by the same positions.
constexpr std::array<int64_t, 6> kEventMins = {0, 0, 0, 1, 1, 1};

// Tiers beyond this count are dropped by normalizeTiers.
constexpr size_t kMaxTiers = 10;
// validFontFamily counts this in code points, not bytes.
constexpr int kMaxFamilyLength = 60;

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }
bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// NaN, infinities and negatives all become 0.
double nonNegative(double v) { return (std::isfinite(v) && v >= 0) ? v : 0; }
int64_t clampInt(int64_t v, int64_t lo, int64_t hi) { return std::clamp(v, lo, hi); }

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// Empty means unset and is accepted; otherwise the value must be a media path or an http(s) URL.
bool acceptableLink(std::string_view s) { return s.empty() || mediaPath(s) || httpURL(s); }

// ---- reading ----

void str(const JSONReader& r, const char* key, std::string& out) { out = r.Str(key, std::move(out)); }
// Each reader passes the field's current value as the default argument of the JSONReader call.
// Reading over DefaultConfig therefore keeps defaults for keys the file lacks.
void boolean(const JSONReader& r, const char* key, bool& out) { out = r.Bool(key, out); }
void integer(const JSONReader& r, const char* key, int64_t& out) { out = r.Int(key, out); }
void number(const JSONReader& r, const char* key, double& out) { out = r.Num(key, out); }

// Leaves the optional untouched when the key is absent, so an unset look field stays unset. When
// the key is present, the optional takes the reader's value.
template <class T, class Read>
void optional(const JSONReader& r, const char* key, std::optional<T>& out, Read read) {
  JSONReader m = r.Member(key);
  if (!m.Present()) return;
  out = read(m);
}
void optStr(const JSONReader& r, const char* key, std::optional<std::string>& out) {
  optional(r, key, out, [](const JSONReader& m) { return m.AsStr(); });
}
void optInt(const JSONReader& r, const char* key, std::optional<int64_t>& out) {
  optional(r, key, out, [](const JSONReader& m) { return m.AsInt(); });
}

// Reads from r.Obj("voice") without a kind check of its own, unlike the alert, goal and event
// readers.
void readVoice(const JSONReader& r, VoiceSettings& v) {
  boolean(r, "enabled", v.Enabled);
  str(r, "engine", v.Engine);
  integer(r, "volume", v.Volume);
  number(r, "minAmount", v.MinAmount);
  boolean(r, "readName", v.ReadName);
  str(r, "donatePayWidgetUrl", v.DonatePayWidgetURL);
  str(r, "donationAlertsWidgetUrl", v.DonationAlertsWidgetURL);
  number(r, "speed", v.Speed);
  str(r, "piperVoice", v.PiperVoice);
  str(r, "voskVoice", v.VoskVoice);
  str(r, "yandexKey", v.YandexKey);
  str(r, "yandexVoice", v.YandexVoice);
}

void readTier(const JSONReader& r, AlertTier& t) {
  str(r, "id", t.ID);
  boolean(r, "enabled", t.Enabled);
  number(r, "minAmount", t.MinAmount);
  ReadJSON(r, t.Look);
}

void readAlerts(const JSONReader& r, AlertSettings& a) {
  // A non-object alerts section leaves every alert field as it was.
  if (!r.Expect(JSONKind::Object)) return;
  number(r, "minAmount", a.MinAmount);
  integer(r, "durationSec", a.DurationSec);
  str(r, "title", a.Title);
  boolean(r, "showMessage", a.ShowMessage);
  str(r, "imageUrl", a.ImageURL);
  boolean(r, "sound", a.Sound);
  str(r, "soundUrl", a.SoundURL);
  integer(r, "volume", a.Volume);
  str(r, "layout", a.Layout);
  str(r, "animation", a.Animation);
  str(r, "accentColor", a.AccentColor);
  str(r, "textColor", a.TextColor);
  integer(r, "fontSize", a.FontSize);
  str(r, "fontFamily", a.FontFamily);
  readVoice(r.Obj("voice"), a.Voice);
  // A present tiers list replaces the current tiers entirely. An element that is absent or not an
  // object is still added as a default-constructed tier, and normalizeTiers later gives it an ID.
  JSONReader tiers = r.List("tiers");
  if (tiers.Present()) {
    a.Tiers.clear();
    for (const JSONReader& el : tiers.Elements()) {
      AlertTier t;
      if (el.Present() && el.Expect(JSONKind::Object)) readTier(el, t);
      a.Tiers.push_back(std::move(t));
    }
  }
}

void readGoal(const JSONReader& r, GoalSettings& g) {
  if (!r.Expect(JSONKind::Object)) return;
  str(r, "design", g.Design);
  str(r, "source", g.Source);
  str(r, "title", g.Title);
  number(r, "target", g.Target);
  number(r, "collected", g.Collected);
  str(r, "currency", g.Currency);
  str(r, "widgetUrl", g.WidgetURL);
  JSONReader looks = r.Obj("looks");
  if (looks.Present()) {
    // A present looks object replaces the stored looks wholesale.
    g.Looks = ordered_json::object();
    for (const auto& [id, look] : looks.Members()) {
      if (!look.Present()) continue;
      // The first look that is not an object stops reading the goal, keeping the looks copied
      // before it.
      if (!look.Expect(JSONKind::Object)) return;
      // Copies the member by dumping it and reparsing it as ordered_json, which keeps its key
      // order.
      g.Looks[id] = ordered_json::parse(look.Value()->dump());
    }
  }
}

void readEvents(const JSONReader& r, TwitchAlerts& e) {
  if (!r.Expect(JSONKind::Object)) return;
  // Each kind is read from the member named in kEventKinds into the entry at the same index.
  for (size_t i = 0; i < kEventKinds.size(); ++i) {
    JSONReader k = r.Obj(kEventKinds[i]);
    TwitchAlert& a = e.Kinds[i];
    boolean(k, "enabled", a.Enabled);
    str(k, "title", a.Title);
    integer(k, "min", a.Min);
    str(k, "imageUrl", a.ImageURL);
    str(k, "soundUrl", a.SoundURL);
  }
}

}  // namespace

// Position of kind in kEventKinds, or -1 when it is not listed.
int EventIndex(std::string_view kind) {
  for (size_t i = 0; i < kEventKinds.size(); ++i)
    if (kEventKinds[i] == kind) return static_cast<int>(i);
  return -1;
}

// at throws std::out_of_range for an index of 6 or more instead of reading past the table.
std::string_view DefaultEventTitle(size_t index) { return kEventTitles.at(index); }

// Fills each event kind's title and minimum from the tables; everything else keeps the FileConfig
// members' own initial values.
FileConfig DefaultConfig() {
  FileConfig c;
  for (size_t i = 0; i < kEventKinds.size(); ++i) {
    c.Events.Kinds[i].Title = std::string(kEventTitles[i]);
    c.Events.Kinds[i].Min = kEventMins[i];
  }
  return c;
}

const SiteDomains& Domains() {
  // Built on the first call; a function-local static is initialized once, even when calls run
  // concurrently.
  static const SiteDomains d = [] {
    SiteDomains s;
    s.DonatePay = net::Endpoint("DONATEPAY_DOMAIN");
    s.DonationAlerts = goalcore::DefaultSites().DonationAlerts;
    s.DonateX = goalcore::DefaultSites().DonateX;
    // Reduces an endpoint URL to host and port for Validate's error messages. A string that does
    // not parse as a URI is returned whole.
    auto host = [](const std::string& url) {
      auto u = boost::urls::parse_uri(url);
      return u ? std::string(u->encoded_host_and_port()) : url;
    };
    s.DonatePayWidgetHost = host(net::Endpoint("DONATEPAY_WIDGET"));
    s.DonationAlertsWebHost = host(net::Endpoint("DONATIONALERTS_API"));
    return s;
  }();
  return d;
}

// Accepts # followed by 3, 4, 6 or 8 hex digits, e.g. "#fff" or "#ff000080". Surrounding spaces
// are tolerated but not removed, and "fff" without # fails.
bool validColor(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty() || s[0] != '#') return false;
  std::string_view hex = s.substr(1);
  if (hex.size() != 3 && hex.size() != 4 && hex.size() != 6 && hex.size() != 8) return false;
  return std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool mediaPath(std::string_view s) {
  // Only paths under /media/donate/ pass, and any ".." is rejected so the path cannot step out of
  // that folder.
  return s.starts_with("/media/donate/") && s.find("..") == std::string_view::npos;
}

bool httpURL(std::string_view s) {
  auto u = boost::urls::parse_uri(TrimSpace(s));
  if (!u) return false;
  std::string scheme = AsciiLower(u->scheme());
  if (scheme != "http" && scheme != "https") return false;
  return u->has_authority() && !u->host().empty();
}

// Allows letters and digits in any script plus space, underscore, dot and hyphen, up to 60 code
// points. "Open Sans" passes, "Arial;" fails, and an empty name passes.
bool validFontFamily(std::string_view s) {
  int count = 0;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s.data(), i, n, c);
    // U8_NEXT gives a negative code point for malformed UTF-8, which is rejected.
    if (c < 0) return false;
    if (++count > kMaxFamilyLength) return false;
    if (c == ' ' || c == '_' || c == '.' || c == '-') continue;
    if (!u_isalpha(c) && !u_isdigit(c)) return false;
  }
  return true;
}

std::vector<AlertTier> normalizeTiers(std::vector<AlertTier> tiers) {
  // Extras are dropped before IDs are assigned, so they never claim a name.
  if (tiers.size() > kMaxTiers) tiers.resize(kMaxTiers);
  std::vector<std::string> taken;
  auto isTaken = [&](const std::string& id) { return std::find(taken.begin(), taken.end(), id) != taken.end(); };
  for (size_t i = 0; i < tiers.size(); ++i) {
    AlertTier& t = tiers[i];
    t.ID = trimmed(t.ID);
    // A blank or repeated ID gets "tier<n>", with n starting at the tier's 1-based position and
    // rising past names already taken. IDs "a", "a", "" become "a", "tier2", "tier3". Only earlier
    // tiers count as taken, so "", "tier1" becomes "tier1", "tier2".
    if (t.ID.empty() || isTaken(t.ID)) {
      for (size_t n = i + 1;; ++n) {
        std::string id = "tier" + std::to_string(n);
        if (!isTaken(id)) {
          t.ID = id;
          break;
        }
      }
    }
    taken.push_back(t.ID);
    // Negative or non-finite amounts become 0 before rounding to kopecks; Validate then rejects
    // the 0.
    t.MinAmount = donations::RoundKopecks(nonNegative(t.MinAmount));
    AlertLook& l = t.Look;
    // Look overrides are cleaned only when set. Blank titles, unknown animations and bad colours
    // are unset, and numbers are clamped to the same ranges as the alert's own.
    if (l.Title && blank(*l.Title)) l.Title.reset();
    if (l.ImageURL) l.ImageURL = trimmed(*l.ImageURL);
    if (l.SoundURL) l.SoundURL = trimmed(*l.SoundURL);
    if (l.Volume) l.Volume = clampInt(*l.Volume, 0, 100);
    if (l.DurationSec) l.DurationSec = clampInt(*l.DurationSec, 2, 60);
    if (l.FontSize) l.FontSize = clampInt(*l.FontSize, 12, 96);
    if (l.Animation && !oneOf(*l.Animation, {"slide", "fade", "pop"})) l.Animation.reset();
    if (l.AccentColor && !validColor(*l.AccentColor)) l.AccentColor.reset();
    if (l.TextColor && !validColor(*l.TextColor)) l.TextColor.reset();
  }
  // The sort is stable, so tiers with equal amounts keep their file order; Validate refuses such
  // pairs anyway.
  std::stable_sort(tiers.begin(), tiers.end(),
                   [](const AlertTier& a, const AlertTier& b) { return a.MinAmount < b.MinAmount; });
  return tiers;
}

void FileConfig::normalize() {
  // The defaults supply replacement titles, colours and voices when the stored ones are blank or
  // invalid.
  const FileConfig def = DefaultConfig();
  AlertSettings& a = Alerts;
  a.MinAmount = nonNegative(a.MinAmount);
  // Zero or negative durations become 8 before clamping, so -5 gives 8, 1 gives 2 and 100 gives
  // 60.
  if (a.DurationSec <= 0) a.DurationSec = 8;
  a.DurationSec = clampInt(a.DurationSec, 2, 60);
  if (blank(a.Title)) a.Title = def.Alerts.Title;
  a.ImageURL = trimmed(a.ImageURL);
  a.SoundURL = trimmed(a.SoundURL);
  a.Volume = clampInt(a.Volume, 0, 100);
  if (!oneOf(a.Layout, {"top", "center", "bottom"})) a.Layout = "center";
  if (!oneOf(a.Animation, {"slide", "fade", "pop"})) a.Animation = "pop";
  if (!validColor(a.AccentColor)) a.AccentColor = def.Alerts.AccentColor;
  if (!validColor(a.TextColor)) a.TextColor = def.Alerts.TextColor;
  // Same pattern for font size: 0 becomes 32, 5 becomes 12, 200 becomes 96.
  if (a.FontSize <= 0) a.FontSize = 32;
  a.FontSize = clampInt(a.FontSize, 12, 96);
  a.FontFamily = trimmed(a.FontFamily);
  // An unusable family is cleared, not replaced with the default.
  if (!validFontFamily(a.FontFamily)) a.FontFamily.clear();

  VoiceSettings& v = a.Voice;
  // Anything but the three named engines, empty included, becomes "service".
  if (!oneOf(v.Engine, {"piper", "vosk", "yandex"})) v.Engine = "service";
  v.Volume = clampInt(v.Volume, 0, 100);
  v.MinAmount = nonNegative(v.MinAmount);
  v.DonatePayWidgetURL = trimmed(v.DonatePayWidgetURL);
  v.DonationAlertsWidgetURL = trimmed(v.DonationAlertsWidgetURL);
  // A NaN or non-positive speed becomes 1, then the range is 0.5 to 2: 3 gives 2, 0.2 gives 0.5.
  if (!std::isfinite(v.Speed) || v.Speed <= 0) v.Speed = 1;
  v.Speed = std::clamp(v.Speed, 0.5, 2.0);
  if (blank(v.PiperVoice)) v.PiperVoice = def.Alerts.Voice.PiperVoice;
  if (blank(v.VoskVoice)) v.VoskVoice = def.Alerts.Voice.VoskVoice;
  v.YandexKey = trimmed(v.YandexKey);
  if (blank(v.YandexVoice)) v.YandexVoice = def.Alerts.Voice.YandexVoice;

  a.Tiers = normalizeTiers(std::move(a.Tiers));

  GoalSettings& g = Goal;
  g.Design = trimmed(g.Design);
  if (g.Design.empty()) g.Design = "bar-h";
  // Any source other than "widget" becomes "donations".
  if (g.Source != "widget") g.Source = "donations";
  g.Target = nonNegative(g.Target);
  g.Collected = nonNegative(g.Collected);
  g.Currency = trimmed(g.Currency);
  g.WidgetURL = trimmed(g.WidgetURL);
  if (!g.Looks.is_object()) g.Looks = ordered_json::object();

  for (size_t i = 0; i < kEventKinds.size(); ++i) {
    TwitchAlert& e = Events.Kinds[i];
    e.Title = trimmed(e.Title);
    // A blank title falls back to the kind's default.
    if (e.Title.empty()) e.Title = std::string(kEventTitles[i]);
    if (e.Min < 0) e.Min = 0;
    e.ImageURL = trimmed(e.ImageURL);
    e.SoundURL = trimmed(e.SoundURL);
  }
}

// Validate takes the domains as a parameter; this passes the process-wide ones from Domains.
Status FileConfig::validate() const { return Validate(*this, Domains()); }

Status Validate(const FileConfig& c, const SiteDomains& domains) {
  const AlertSettings& a = c.Alerts;
  // Tier amounts must be positive and distinct. The pairwise scan is quadratic, which stays small
  // for the at most 10 tiers that normalize keeps.
  for (size_t i = 0; i < a.Tiers.size(); ++i) {
    double m = a.Tiers[i].MinAmount;
    if (m <= 0) return Fail("Уровни по сумме: у каждого уровня сумма должна быть больше нуля");
    for (size_t j = 0; j < i; ++j) {
      // Equality is exact, on amounts that normalize has already rounded to kopecks.
      if (a.Tiers[j].MinAmount == m)
        return Failf("Уровни по сумме: два уровня от {} ₽, суммы должны различаться", donations::FormatNumber(m));
    }
  }
  auto badLink = [](std::string_view label) {
    return Failf("{}: выберите файл или вставьте прямую ссылку http:// или https://", label);
  };
  if (!acceptableLink(a.ImageURL)) return badLink("Картинка оповещения");
  if (!acceptableLink(a.SoundURL)) return badLink("Звук оповещения");
  for (const AlertTier& t : a.Tiers) {
    std::string label = "Уровень от " + donations::FormatNumber(t.MinAmount) + " ₽";
    if (t.Look.ImageURL && !acceptableLink(*t.Look.ImageURL)) return badLink(label + ", картинка");
    if (t.Look.SoundURL && !acceptableLink(*t.Look.SoundURL)) return badLink(label + ", звук");
  }
  // A widget URL, when set, must yield a token for its site's domain; the messages show the
  // expected host.
  if (!a.Voice.DonatePayWidgetURL.empty() && donatePayWidgetToken(a.Voice.DonatePayWidgetURL, domains.DonatePay).empty())
    return Failf("Ссылка виджета DonatePay: нужна ссылка виджета оповещений вида https://{}/alert-box/widget/…",
                 domains.DonatePayWidgetHost);
  if (!a.Voice.DonationAlertsWidgetURL.empty() &&
      donationAlertsWidgetToken(a.Voice.DonationAlertsWidgetURL, domains.DonationAlerts).empty())
    return Failf("Ссылка виджета DonationAlerts: нужна ссылка виджета оповещений вида https://{}/widget/alerts?…token=…",
                 domains.DonationAlertsWebHost);
  for (size_t i = 0; i < kEventKinds.size(); ++i) {
    const TwitchAlert& e = c.Events.Kinds[i];
    auto bad = [&](std::string_view what) {
      return Failf("{}, {}: выберите файл или вставьте прямую ссылку http:// или https://", kEventLabels[i], what);
    };
    if (!acceptableLink(e.ImageURL)) return bad("картинка");
    if (!acceptableLink(e.SoundURL)) return bad("звук");
  }
  // The goal's widget URL is checked only when the goal reads from a widget and a URL is given.
  if (c.Goal.Source == "widget" && !c.Goal.WidgetURL.empty()) {
    goalcore::Sites sites{domains.DonateX, domains.DonationAlerts};
    if (!goalcore::DetectFromWidgetURL(c.Goal.WidgetURL, *goalkit::DefaultProviders(), sites))
      return Fail(
          "Ссылка виджета цели: нужна ссылка виджета сбора DonationAlerts (…/widget/goal/ID?token=…) или DonateX "
          "(…/widgets/donation-goal/…)");
  }
  // An empty Status means success.
  return {};
}

// ---- JSON ----

ordered_json Number(double v) {
  // Whole values below 9e15 in magnitude are written as integers, so 1500.0 appears as 1500; 9e15
  // is under 2^53, where every integer is exact in a double. Fractions and non-finite values stay
  // doubles.
  double whole = 0;
  if (std::isfinite(v) && std::modf(v, &whole) == 0.0 && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

// Writes only the overrides that are set, so reading the result back leaves the others unset.
ordered_json ToJSON(const AlertLook& l) {
  ordered_json j = ordered_json::object();
  if (l.Title) j["title"] = *l.Title;
  if (l.ImageURL) j["imageUrl"] = *l.ImageURL;
  if (l.Sound) j["sound"] = *l.Sound;
  if (l.SoundURL) j["soundUrl"] = *l.SoundURL;
  if (l.Volume) j["volume"] = *l.Volume;
  if (l.DurationSec) j["durationSec"] = *l.DurationSec;
  if (l.Animation) j["animation"] = *l.Animation;
  if (l.AccentColor) j["accentColor"] = *l.AccentColor;
  if (l.TextColor) j["textColor"] = *l.TextColor;
  if (l.FontSize) j["fontSize"] = *l.FontSize;
  return j;
}

ordered_json ToJSON(const AlertTier& t) {
  // Tier fields and look overrides share one flat object, matching readTier, which reads both from
  // the same object.
  ordered_json j = {{"id", t.ID}, {"enabled", t.Enabled}, {"minAmount", Number(t.MinAmount)}};
  ordered_json look = ToJSON(t.Look);
  for (auto& [k, v] : look.items()) j[k] = v;
  return j;
}

ordered_json ToJSON(const AlertSettings& a) {
  const VoiceSettings& v = a.Voice;
  ordered_json voice = {{"enabled", v.Enabled},
                        {"engine", v.Engine},
                        {"volume", v.Volume},
                        {"minAmount", Number(v.MinAmount)},
                        {"readName", v.ReadName},
                        {"donatePayWidgetUrl", v.DonatePayWidgetURL},
                        {"donationAlertsWidgetUrl", v.DonationAlertsWidgetURL},
                        {"speed", Number(v.Speed)},
                        {"piperVoice", v.PiperVoice},
                        {"voskVoice", v.VoskVoice},
                        {"yandexKey", v.YandexKey},
                        {"yandexVoice", v.YandexVoice}};
  // No tiers writes null, not an empty array.
  ordered_json tiers = nullptr;
  if (!a.Tiers.empty()) {
    tiers = ordered_json::array();
    for (const auto& t : a.Tiers) tiers.push_back(ToJSON(t));
  }
  return ordered_json{{"minAmount", Number(a.MinAmount)},
                      {"durationSec", a.DurationSec},
                      {"title", a.Title},
                      {"showMessage", a.ShowMessage},
                      {"imageUrl", a.ImageURL},
                      {"sound", a.Sound},
                      {"soundUrl", a.SoundURL},
                      {"volume", a.Volume},
                      {"layout", a.Layout},
                      {"animation", a.Animation},
                      {"accentColor", a.AccentColor},
                      {"textColor", a.TextColor},
                      {"fontSize", a.FontSize},
                      {"fontFamily", a.FontFamily},
                      {"voice", std::move(voice)},
                      {"tiers", std::move(tiers)}};
}

ordered_json ToJSON(const GoalSettings& g) {
  ordered_json j = {{"design", g.Design},         {"source", g.Source},
                    {"title", g.Title},           {"target", Number(g.Target)},
                    {"collected", Number(g.Collected)}, {"currency", g.Currency},
                    {"widgetUrl", g.WidgetURL}};
  // Looks are written only when there are some.
  if (g.Looks.is_object() && !g.Looks.empty()) j["looks"] = g.Looks;
  return j;
}

ordered_json ToJSON(const TwitchAlerts& e) {
  ordered_json j = ordered_json::object();
  for (size_t i = 0; i < kEventKinds.size(); ++i) {
    const TwitchAlert& a = e.Kinds[i];
    // Each kind is keyed by its name from kEventKinds.
    j[std::string(kEventKinds[i])] = {{"enabled", a.Enabled},
                                      {"title", a.Title},
                                      {"min", a.Min},
                                      {"imageUrl", a.ImageURL},
                                      {"soundUrl", a.SoundURL}};
  }
  return j;
}

ordered_json ToJSON(const FileConfig& c) {
  return ordered_json{{"alerts", ToJSON(c.Alerts)}, {"goal", ToJSON(c.Goal)}, {"events", ToJSON(c.Events)}};
}

// Conversion hooks that ordered_json finds by argument-dependent lookup, so a FileConfig or
// AlertLook can be assigned to an ordered_json directly.
void to_json(ordered_json& j, const FileConfig& c) { j = ToJSON(c); }
void to_json(ordered_json& j, const AlertLook& l) { j = ToJSON(l); }

void ReadJSON(const JSONReader& r, AlertLook& l) {
  optStr(r, "title", l.Title);
  optStr(r, "imageUrl", l.ImageURL);
  optional(r, "sound", l.Sound, [](const JSONReader& m) { return m.AsBool(); });
  optStr(r, "soundUrl", l.SoundURL);
  optInt(r, "volume", l.Volume);
  optInt(r, "durationSec", l.DurationSec);
  optStr(r, "animation", l.Animation);
  optStr(r, "accentColor", l.AccentColor);
  optStr(r, "textColor", l.TextColor);
  optInt(r, "fontSize", l.FontSize);
}

void ReadJSON(const JSONReader& r, FileConfig& c) {
  // A top-level value that is not an object reads nothing, so the caller's values stay.
  if (!r.Expect(JSONKind::Object)) return;
  readAlerts(r.Obj("alerts"), c.Alerts);
  readGoal(r.Obj("goal"), c.Goal);
  readEvents(r.Obj("events"), c.Events);
}

// ---- the file ----

Result<FileConfig> loadConfig(const std::string& path) {
  // A missing file is not an error: normalized defaults are returned. Any other read error is
  // passed up unchanged.
  auto text = platform::ReadFile(path);
  if (!text) {
    if (text.error().Is(platform::kNotExist)) {
      FileConfig c = DefaultConfig();
      c.normalize();
      return c;
    }
    return Fail(text.error());
  }
  auto parsed = ParseJSON(*text);
  // Unparsable text and reader errors both fail with the same damaged-file wrapper.
  if (!parsed) return FailWrap("donate.json повреждён", parsed.error());
  // The file's values are laid over defaults, so keys it lacks keep their default values.
  FileConfig c = DefaultConfig();
  JSONReader r(*parsed);
  ReadJSON(r, c);
  if (!r.Ok()) return FailWrap("donate.json повреждён", Error(r.Err()));
  // Both successful paths normalize before returning.
  c.normalize();
  return c;
}

Status saveConfig(const std::string& path, const FileConfig& c, const SaveFault& fault) {
  // Writes c as given; saveConfig neither normalizes nor validates.
  std::string data = EncodeJSONFile(ToJSON(c));
  size_t slash = path.find_last_of('/');
  // The directory is the part before the last slash, or "." for a bare file name. It is created
  // with 0755 before the write.
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (auto st = platform::MkdirAll(dir, 0755); !st) return st;
  // Owner-only: the file holds the donation services' keys.
  return platform::WriteFileAtomic(path, data, 0600, fault);
}

}  // namespace qelm::donate
