/*
 * Loads, repairs, checks and writes the announcement settings, and builds the form the screen is
 * shown. parseConfig decodes JSON into zero-valued structs through the ReadJSON overloads, then
 * normalize fills in defaults and replaces out-of-range values. validate is a separate step that
 * reports only the first problem still left. loadConfig falls back to DefaultConfig when the file
 * is absent. The file form and the screen form share configJSON, so their keys come in the same
 * order. In the screen form, MakeView blanks Token and URL and exposes flags that say whether they
 * are set.
 */
#include "services/announce/config.h"

#include <filesystem>
#include <set>

#include "core/text.h"
#include "platform/platform.h"

namespace qelm::announce {

namespace {

// The accepted values of Message::Picture; normalize replaces any other value.
constexpr std::string_view kPictures[] = {"none", "file", "dade", "week", "twitch"};
// Target kinds accepted by validate; normalize does not touch Kind, and Kind is not trimmed, so "
// vk" is refused.
constexpr std::string_view kTargetKinds[] = {"telegram", "discord", "vk", "webhook"};
constexpr std::string_view kMessageKinds[] = {"before", "start", "reminder", "end"};
// The VK site's main and mobile hosts under its two domains.
constexpr std::string_view kVKHosts[] = {"vk.com/", "m.vk.com/", "vk.ru/", "m.vk.ru/"};

// Exact, case-sensitive comparison against each entry, so "Twitch" does not match "twitch".
template <size_t N>
bool oneOf(std::string_view v, const std::string_view (&set)[N]) {
  for (auto s : set)
    if (s == v) return true;
  return false;
}

// Returns an owned copy because TrimUnicodeSpace yields a view into its argument.
std::string trimmed(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

// Built-in messages are enabled, keep RepeatMin 0 so they post once, and have empty Targets, which
// selects every enabled target.
Message defaultMessage(std::string id, std::string kind, int64_t afterMin, std::string picture, std::string text) {
  return {.ID = std::move(id), .Kind = std::move(kind), .Enabled = true, .Text = std::move(text), .AfterMin = afterMin,
          .Picture = std::move(picture)};
}

// A positive decimal number and nothing else.
bool positive(std::string_view s, int64_t& out) {
  // Eighteen digits at most keep v below 10^18, so the loop cannot overflow int64.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // All-zero input such as "0" or "000" is rejected, so "club0" falls through to a screen name.
  if (v <= 0) return false;
  out = v;
  return true;
}

}  // namespace

// Both conditions must hold: a "vk" target with Via "qelm" still reports false.
bool Target::ViaQELM() const { return Via == "qelm" && (Kind == "telegram" || Kind == "discord"); }

// normalize runs last, so the "start" message with its "twitch" picture ends up with Preview true,
// and Publish gets weekday 1, "12:00", "current" and the default text.
FileConfig DefaultConfig() {
  FileConfig c;
  c.Messages = {
      defaultMessage("before-60", "before", 60, "none", "Через час стрим! {weekday}, {start} {tz}: {title}\n{link}"),
      defaultMessage("start", "start", 0, "twitch", "🔴 {channel} в эфире!\n{title}\nИграем: {game}\n{link}"),
      defaultMessage("reminder-1", "reminder", 60, "none", "Стрим идёт уже {uptime}, заходи! 🎮\n{title}\n{link}"),
      defaultMessage("end", "end", 0, "none", "Стрим закончился, спасибо всем, кто был! Длился {duration}."),
  };
  // In the loop, a stream must stay offline this many minutes before it counts as ended; one that
  // is first seen more than LateStartMin minutes after it started gets no start messages.
  c.EndDelayMin = 5;
  c.LateStartMin = 15;
  normalize(c);
  return c;
}

// Clamps values and fills gaps, but leaves anything it cannot repair, such as a malformed
// Publish.Time, for validate to reject.
void normalize(FileConfig& c, Time now) {
  c.Schedule.Normalize(now);
  c.Image.Normalize();
  auto& p = c.Publish;
  // A weekday outside ISO 1..7, including the zero a missing member reads as, becomes Monday (1).
  if (p.Weekday < 1 || p.Weekday > 7) p.Weekday = 1;
  if (p.Time.empty()) p.Time = "12:00";
  // Anything but exactly "next" becomes "current", so "Next" reads as "current".
  if (p.Week != "next") p.Week = "current";
  if (TrimUnicodeSpace(p.Text).empty()) p.Text = std::string(kDefaultPublishText);
  if (c.EndDelayMin < 0) c.EndDelayMin = 0;
  // Zero is replaced along with negative values, because with a limit of 0 nearly every start
  // would count as late.
  if (c.LateStartMin <= 0) c.LateStartMin = 15;
  for (auto& t : c.Targets) {
    t.ID = trimmed(t.ID);
    t.Name = trimmed(t.Name);
    t.ChatID = trimmed(t.ChatID);
    t.Token = trimmed(t.Token);
    t.URL = trimmed(t.URL);
    t.ChannelID = trimmed(t.ChannelID);
    // Only "qelm" survives; any other Via, such as "abc", is cleared.
    if (t.Via != "qelm") t.Via.clear();
  }
  for (auto& m : c.Messages) {
    if (m.AfterMin < 0) m.AfterMin = 0;
    if (m.RepeatMin < 0) m.RepeatMin = 0;
    m.PictureFile = trimmed(m.PictureFile);
    // An unknown picture is inferred: a non-blank DadePrompt gives "dade", otherwise the older
    // Preview flag chooses "twitch" or "none". For example, "selfie" with the prompt " кот "
    // becomes "dade".
    if (!oneOf(m.Picture, kPictures)) {
      if (!TrimUnicodeSpace(m.DadePrompt).empty()) m.Picture = "dade";
      else m.Picture = m.Preview ? "twitch" : "none";
    }
    // Twitch has no live preview before a stream or after it.
    if (m.Picture == "twitch" && (m.Kind == "end" || m.Kind == "before")) m.Picture = "none";
    // Preview is recomputed from Picture, so the two never disagree. An "end" message read with
    // preview true ends up "none" and false.
    m.Preview = m.Picture == "twitch";
  }
}

// Checks run in a fixed order (schedule, publish time, targets, messages), and the first failure
// is returned.
Status validate(const FileConfig& c) {
  if (auto st = c.Schedule.Validate(); !st) return st;
  // The text must parse as a clock time and have no surrounding whitespace: "7:30" passes, while
  // "07:5" and " 12:00" fail.
  if (!schedule::parseClock(c.Publish.Time) || TrimUnicodeSpace(c.Publish.Time) != c.Publish.Time)
    return Fail("время выкладки " + Quote(c.Publish.Time) + ": нужно ЧЧ:ММ");
  // Ids must be unique only within their own list; a target and a message may share an id.
  std::set<std::string> seen;
  for (const auto& t : c.Targets) {
    if (t.ID.empty()) return Fail("у получателя нет id");
    if (!seen.insert(t.ID).second) return Fail("получатель " + Quote(t.ID) + " повторяется");
    if (!oneOf(t.Kind, kTargetKinds)) return Fail("неизвестный тип получателя " + Quote(t.Kind));
  }
  seen.clear();
  for (const auto& m : c.Messages) {
    if (m.ID.empty()) return Fail("у сообщения нет id");
    if (!seen.insert(m.ID).second) return Fail("сообщение " + Quote(m.ID) + " повторяется");
    if (!oneOf(m.Kind, kMessageKinds)) return Fail("неизвестный вид сообщения " + Quote(m.Kind));
    // Counts code points, not bytes: 4000 copies of "ж" (8000 bytes) pass, while 4001 copies of
    // 'a' fail.
    if (CountCodePoints(m.Text) > kMaxMessageText)
      return Fail("текст сообщения длиннее " + std::to_string(kMaxMessageText) + " символов");
  }
  return {};
}

Result<FileConfig> parseConfig(std::string_view text, Time now) {
  auto parsed = ParseJSON(text);
  // A JSON syntax error is wrapped with the file name; type errors caught by the reader are
  // reported in the line below with the same prefix.
  if (!parsed) return FailWrap("announce.json", parsed.error());
  FileConfig c;
  JSONReader r(*parsed);
  // Decodes into a default-constructed FileConfig, so missing members read as zero values before
  // normalize runs.
  ReadJSON(r, c);
  if (!r.Ok()) return Fail("announce.json: " + r.Err());
  normalize(c, now);
  return c;
}

Result<FileConfig> loadConfig(const std::string& path, Time now) {
  auto text = platform::ReadFile(path);
  if (!text) {
    // Only a missing file yields defaults, and nothing is written. Any other read error is
    // returned as is.
    if (text.error().Is(platform::kNotExist)) return DefaultConfig();
    return Fail(text.error());
  }
  return parseConfig(*text, now);
}

Status writeFile(const std::string& path, const ordered_json& value) {
  // A bare file name has no parent, so no directory is created for it.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto st = platform::MkdirAll(dir, 0755); !st) return st;
  }
  // Directories get mode 0755; the file itself gets 0600 because it holds tokens.
  return platform::WriteJSONFile(path, value, 0600);
}

View MakeView(const FileConfig& c) {
  // The copy keeps its Targets empty; targets reach the screen only through TargetView, with their
  // secrets removed.
  View v{.Config = c};
  v.Config.Targets.clear();
  for (const auto& t : c.Targets) {
    // The presence flags are taken from the original before the copied secrets are cleared.
    TargetView tv{.T = t, .HasToken = !t.Token.empty(), .HasURL = !t.URL.empty()};
    tv.T.Token.clear();
    tv.T.URL.clear();
    v.Targets.push_back(std::move(tv));
  }
  return v;
}

std::pair<int64_t, std::string> vkOwner(std::string_view text) {
  std::string_view s = TrimUnicodeSpace(text);
  auto strip = [&](std::string_view prefix) {
    if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  };
  strip("https://");
  strip("http://");
  for (auto host : kVKHosts) strip(host);
  while (!s.empty() && (s.front() == '/' || s.front() == '@' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '/' || s.back() == '@' || s.back() == ' ')) s.remove_suffix(1);
  // A leading '-' is dropped, so "-42" gives 42.
  if (s.starts_with('-')) s.remove_prefix(1);
  int64_t id = 0;
  for (std::string_view p : {"club", "public", "event"})
    if (s.starts_with(p) && positive(s.substr(p.size()), id)) return {id, ""};
  if (positive(s, id)) return {id, ""};
  // Whatever is left becomes the screen name; empty input gives {0, ""}.
  return {0, std::string(s)};
}

// ---- JSON ----

void to_json(ordered_json& j, const Target& t) {
  j = ordered_json{{"id", t.ID}, {"kind", t.Kind}, {"name", t.Name}, {"enabled", t.Enabled}, {"chatId", t.ChatID}};
  // Secrets are written only when set, so a cleared token or URL disappears from the file.
  if (!t.Token.empty()) j["token"] = t.Token;
  if (!t.URL.empty()) j["url"] = t.URL;
  j["silent"] = t.Silent;
  j["button"] = t.Button;
  j["via"] = t.Via;
  j["linkId"] = t.LinkID;
  j["channelId"] = t.ChannelID;
}

void to_json(ordered_json& j, const Message& m) {
  j = ordered_json{{"id", m.ID},
                   {"kind", m.Kind},
                   {"enabled", m.Enabled},
                   {"text", m.Text},
                   {"afterMin", m.AfterMin},
                   {"repeatMin", m.RepeatMin},
                   {"preview", m.Preview},
                   {"targets", m.Targets.empty() ? ordered_json::array() : ordered_json(m.Targets)},
                   {"picture", m.Picture},
                   {"pictureFile", m.PictureFile},
                   {"dadePrompt", m.DadePrompt}};
}

// An empty target list is written as [] like the other members.
void to_json(ordered_json& j, const announce::Publish& p) {
  j = ordered_json{{"enabled", p.Enabled}, {"weekday", p.Weekday}, {"time", p.Time}, {"week", p.Week},
                   {"text", p.Text},       {"dadeFresh", p.DadeFresh},
                   {"targets", p.Targets.empty() ? ordered_json::array() : ordered_json(p.Targets)}};
}

namespace {

// Always produces an array, so an empty list is written as [].
template <class T>
ordered_json listJSON(const std::vector<T>& v) {
  ordered_json out = ordered_json::array();
  for (const auto& x : v) out.push_back(x);
  return out;
}

// Writes the file form and the screen form alike; the caller supplies the targets, either whole or
// as TargetViews.
void configJSON(ordered_json& j, const FileConfig& c, ordered_json targets) {
  j = ordered_json{{"targets", std::move(targets)},
                   {"messages", listJSON(c.Messages)},
                   {"endDelayMin", c.EndDelayMin},
                   {"lateStartMin", c.LateStartMin},
                   {"schedule", c.Schedule},
                   {"twitchSync", c.TwitchSync},
                   {"image", c.Image},
                   {"publish", c.Publish}};
}

}  // namespace

void to_json(ordered_json& j, const FileConfig& c) { configJSON(j, c, listJSON(c.Targets)); }

// Token and URL are already empty in T, so the base overload omits them, and only the two flags
// reveal whether they exist.
void to_json(ordered_json& j, const TargetView& t) {
  to_json(j, t.T);
  j["hasToken"] = t.HasToken;
  j["hasUrl"] = t.HasURL;
}

void to_json(ordered_json& j, const View& v) { configJSON(j, v.Config, listJSON(v.Targets)); }

void ReadJSON(const JSONReader& r, Target& out) {
  // Problems are collected in r; parseConfig checks r.Ok() once the whole tree has been read.
  r.Expect(JSONKind::Object);
  out.ID = r.Str("id");
  out.Kind = r.Str("kind");
  out.Name = r.Str("name");
  out.Enabled = r.Bool("enabled");
  out.ChatID = r.Str("chatId");
  out.Token = r.Str("token");
  out.URL = r.Str("url");
  out.Silent = r.Bool("silent");
  out.Button = r.Bool("button");
  out.Via = r.Str("via");
  out.LinkID = r.Int("linkId", 0, kJSONSaturate);
  out.ChannelID = r.Str("channelId");
}

void ReadJSON(const JSONReader& r, Message& out) {
  r.Expect(JSONKind::Object);
  out.ID = r.Str("id");
  out.Kind = r.Str("kind");
  out.Enabled = r.Bool("enabled");
  out.Text = r.Str("text");
  out.AfterMin = r.Int("afterMin", 0, kJSONSaturate);
  out.RepeatMin = r.Int("repeatMin", 0, kJSONSaturate);
  out.Preview = r.Bool("preview");
  out.Targets = r.Strs("targets");
  out.Picture = r.Str("picture");
  out.PictureFile = r.Str("pictureFile");
  out.DadePrompt = r.Str("dadePrompt");
}

void ReadJSON(const JSONReader& r, announce::Publish& out) {
  r.Expect(JSONKind::Object);
  out.Enabled = r.Bool("enabled");
  out.Weekday = r.Int("weekday", 0, kJSONSaturate);
  out.Time = r.Str("time");
  out.Week = r.Str("week");
  out.Text = r.Str("text");
  out.DadeFresh = r.Bool("dadeFresh");
  out.Targets = r.Strs("targets");
}

void ReadJSON(const JSONReader& r, FileConfig& out) {
  r.Expect(JSONKind::Object);
  // Scalar members below pass their current value as the fallback, and that value is zero because
  // parseConfig starts from an empty FileConfig.
  ReadListOver(r, "targets", out.Targets);
  ReadListOver(r, "messages", out.Messages);
  out.EndDelayMin = r.Int("endDelayMin", out.EndDelayMin, kJSONSaturate);
  out.LateStartMin = r.Int("lateStartMin", out.LateStartMin, kJSONSaturate);
  schedule::ReadJSON(r.Obj("schedule"), out.Schedule);
  out.TwitchSync = r.Bool("twitchSync", out.TwitchSync);
  schedule::ReadJSON(r.Obj("image"), out.Image);
  ReadJSON(r.Obj("publish"), out.Publish);
}

}  // namespace qelm::announce
