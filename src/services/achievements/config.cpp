// achievements.json: defaults, reading, normalisation, the checks before a
// save and the atomic write.
#include "services/achievements/config.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/text.h"
#include "services/common/settings.h"
#include "storage/ach_store.h"

namespace qelm::achievements {

namespace {

// The popup title that DefaultLook uses and that normalizeLook puts back when a file's title is
// blank or only white space.
constexpr std::string_view kDefaultTitle = "Достижение получено";
constexpr std::string_view kDefaultPosition = "bottom-right";
constexpr std::string_view kDefaultIcon = "🏆";
// Default chat templates; fixTemplate puts one back when the stored template trims to empty, but
// the placeholders inside are never checked here.
constexpr std::string_view kDefaultAnnounce = "{user} получает достижение «{name}» {icon}";
constexpr std::string_view kDefaultReply = "{user}: {count} из {total} достижений. Последнее — «{last}»";
constexpr std::string_view kDefaultEmpty = "{user}: достижений пока нет";

// normalizeLook compares Position with this list exactly, without trimming or case folding, so "
// top" or "Top" falls back to the default position.
constexpr std::array<std::string_view, 7> kPositions = {"top-left",    "top",    "top-right",   "center",
                                                        "bottom-left", "bottom", "bottom-right"};

// The two built-in descriptions of earlier versions, replaced on reading.
struct OldDescription {
  std::string_view id, text;
};
// An old text is replaced only when both the id and the whole description match one pair, so a
// user's own wording, or the other id's old text, is kept.
constexpr std::array<OldDescription, 2> kOldDescriptions = {{{"top-1", "Больше всех сообщений за стрим"},
                                                             {"top-10", "Больше всех сообщений на 10 стримах"}}};

// These limits are counted in Unicode code points with CountCodePoints, not bytes; 60 Cyrillic
// letters are 120 bytes in UTF-8 but still pass kMaxName.
constexpr size_t kMaxName = 60;
constexpr size_t kMaxDescription = 160;
constexpr size_t kMaxEmojiIcon = 8;
constexpr size_t kMaxTitle = 60;
constexpr size_t kMaxTemplate = 300;
// The upper bound is inclusive: a threshold of 1e9 passes and 1e9 + 1 fails.
constexpr double kMaxThreshold = 1e9;

// Built once on first use and shared after that. FullMatch needs the whole value to match, so
// "img:icon-1.jpeg" and "img:../app.db" are both refused.
const RE2& iconValuePattern() {
  static const RE2 re("img:icon-[0-9]+\\.(png|jpg|gif|webp)");
  return re;
}

// Copies the trimmed text into a new string, so a call such as value = trim(value) gets a result
// that does not depend on the string it replaces.
std::string trim(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

template <class T>
T clamp(T v, T lo, T hi) {
  return std::min(std::max(v, lo), hi);
}

void fixColour(std::string& value, std::string_view def) {
  // Trimmed before the check, so " #abc " is kept as "#abc", while a value ValidColour refuses,
  // such as "red" or "#12345", becomes the default.
  value = trim(value);
  if (!settings::ValidColour(value)) value = std::string(def);
}

// The order of steps matters. The id is trimmed before builtinByID, so " chat-1000 " is still
// found as a built-in. The Builtin flag always comes from the id, so a value claimed in the file
// is ignored. Name, metric and threshold get fallbacks only for built-ins; a custom achievement
// keeps an unknown metric or a zero threshold, and validate refuses it later.
void normalizeAchievement(Achievement& a) {
  a.ID = trim(a.ID);
  a.Name = trim(a.Name);
  a.Description = trim(a.Description);
  a.Icon = trim(a.Icon);
  a.Metric = trim(a.Metric);
  auto builtin = builtinByID(a.ID);
  a.Builtin = builtin.has_value();
  if (builtin) {
    for (const auto& old : kOldDescriptions)
      if (a.ID == old.id && a.Description == old.text) a.Description = builtin->Description;
    if (a.Name.empty()) a.Name = builtin->Name;
    if (!metricByID(a.Metric)) a.Metric = builtin->Metric;
    // A threshold that is not a number is not <= 0, so it is kept here, and validateAchievement
    // rejects it.
    if (a.Threshold <= 0) a.Threshold = builtin->Threshold;
  }
  // An unknown tier such as "platinum" is cleared to empty rather than replaced.
  if (!validTier(a.Tier)) a.Tier.clear();
  if (a.Icon.empty()) a.Icon = std::string(kDefaultIcon);
  // Spins are clamped before the test below, so -4 becomes 0 and the whole reward is dropped,
  // while 15 becomes 10 and is kept if a collection is named.
  a.Reward.Spins = clamp<int64_t>(a.Reward.Spins, 0, 10);
  a.Reward.Collection = trim(a.Reward.Collection);
  if (a.Reward.Spins == 0 || a.Reward.Collection.empty()) a.Reward = {};
  // Checked after the metric fallback, so a built-in whose bad metric was replaced is judged on
  // the restored metric.
  if (auto m = metricByID(a.Metric); m && m->For == "streamer") a.Reward = {};
}

void normalizeLook(Look& l) {
  const Look def = DefaultLook();
  // Blankness is tested on the trimmed view before the title is trimmed, so a title of only white
  // space gets the default and " Ура " becomes "Ура".
  if (TrimUnicodeSpace(l.Title).empty()) l.Title = def.Title;
  l.Title = trim(l.Title);
  if (std::find(kPositions.begin(), kPositions.end(), l.Position) == kPositions.end()) l.Position = def.Position;
  // Values below 1 take the default (6) before clamping, but 1 itself is clamped to 2; 0 gives 6,
  // and 100 gives 30.
  if (l.DurationSec < 1) l.DurationSec = def.DurationSec;
  l.DurationSec = clamp<int64_t>(l.DurationSec, 2, 30);
  l.Volume = clamp<int64_t>(l.Volume, 0, 100);
  fixColour(l.Background, def.Background);
  fixColour(l.TextColor, def.TextColor);
  fixColour(l.MutedColor, def.MutedColor);
  fixColour(l.PlainColor, def.PlainColor);
  fixColour(l.BronzeColor, def.BronzeColor);
  fixColour(l.SilverColor, def.SilverColor);
  fixColour(l.GoldColor, def.GoldColor);
  // Only trimmed here; validate checks which characters it holds.
  l.FontFamily = trim(l.FontFamily);
}

void fixTemplate(std::string& value, std::string_view def) {
  value = trim(value);
  if (value.empty()) value = std::string(def);
}

// Only one "!" is removed, and only after trimming: " !Ачивки " becomes "ачивки". Inner blanks or
// a second "!" stay for validate to refuse. An empty command stays empty and is not given the
// default.
void normalizeChat(ChatSettings& c) {
  std::string command = trim(c.Command);
  if (!command.empty() && command.front() == '!') command.erase(0, 1);
  c.Command = LowerUnicode(command);
  c.CooldownSec = clamp<int64_t>(c.CooldownSec, 0, 3600);
  fixTemplate(c.AnnounceTemplate, kDefaultAnnounce);
  fixTemplate(c.ReplyTemplate, kDefaultReply);
  fixTemplate(c.EmptyTemplate, kDefaultEmpty);
}

// Returns the first failure in a fixed order: id, name, name length, description length, metric,
// threshold, icon. So an achievement with no name, no metric and a zero threshold reports only the
// missing name.
Status validateAchievement(const Achievement& a) {
  if (!settings::ValidID(a.ID)) return Failf("неверный id достижения {}", Quote(a.ID));
  if (a.Name.empty()) return Fail("у достижения должно быть название");
  if (CountCodePoints(a.Name) > kMaxName) return Failf("название «{}» длиннее 60 символов", a.Name);
  if (CountCodePoints(a.Description) > kMaxDescription) return Failf("описание «{}» длиннее 160 символов", a.Name);
  if (!metricByID(a.Metric)) return Failf("у достижения «{}» не выбрано, что считать", a.Name);
  // Written so that a value that is not a number fails as well.
  if (!(a.Threshold > 0 && a.Threshold <= kMaxThreshold))
    return Failf("у достижения «{}» порог должен быть больше нуля", a.Name);
  // Icons that start with "img:" must be the whole stored-picture form; any other icon is taken as
  // text of at most 8 code points, so an emoji with a variation selector (2 code points) passes.
  if (a.Icon.starts_with("img:")) {
    if (!RE2::FullMatch(a.Icon, iconValuePattern()))
      return Failf("картинка достижения «{}» указана неверно, выберите её заново", a.Name);
  } else if (CountCodePoints(a.Icon) > kMaxEmojiIcon) {
    return Failf("иконка достижения «{}» — один эмодзи", a.Name);
  }
  return {};
}

bool isLoginSeparator(char32_t c) { return c == ',' || c == ';' || u_isUWhiteSpace(static_cast<UChar32>(c)); }

}  // namespace

// The values that normalizeLook falls back to field by field.
Look DefaultLook() {
  return {.Title = std::string(kDefaultTitle),
          .Position = std::string(kDefaultPosition),
          .DurationSec = 6,
          .Sound = true,
          .Volume = 60,
          .Background = "#171A21EE",
          .TextColor = "#FFFFFF",
          .MutedColor = "#A3ADBD",
          .PlainColor = "#66C0F4",
          .BronzeColor = "#CD8B4F",
          .SilverColor = "#C9D3DF",
          .GoldColor = "#FFC94A",
          .FontFamily = "",
          .ShowDescription = true,
          .ShowRarity = true};
}

ChatSettings DefaultChat() {
  return {.Announce = false,
          .AnnounceTemplate = std::string(kDefaultAnnounce),
          .CommandEnabled = true,
          .Command = "ачивки",
          .CooldownSec = 30,
          .ReplyTemplate = std::string(kDefaultReply),
          .EmptyTemplate = std::string(kDefaultEmpty)};
}

// The built-ins in catalogue order, which normalize also keeps when it appends them.
FileConfig DefaultConfig() { return {Builtins(), DefaultLook(), DefaultChat(), "", false}; }

Result<FileConfig> parseConfig(std::string_view text) {
  // Decoding starts from an empty achievement list, not the built-ins, so normalize appends the
  // built-ins after the file's own entries. A file without "achievements" still ends up with every
  // built-in.
  auto c = settings::Decode(text, "achievements.json", FileConfig{{}, DefaultLook(), DefaultChat(), "", false},
                            [](const JSONReader& r, FileConfig& out) { ReadJSON(r, out); });
  // Only a successful decode is normalised; a failure is returned as it is.
  if (c) normalize(*c);
  return c;
}

Result<FileConfig> loadConfig(const std::string& path) { return settings::LoadFile(path, DefaultConfig, parseConfig); }

// Ignored users are rebuilt from their name keys. Achievements are normalised, and duplicate ids
// are dropped, keeping the first. Then every built-in that is absent is appended. For example,
// "Bob;alice, @Carol BOB" becomes "bob, alice, carol".
void normalize(FileConfig& c) {
  std::string ignored;
  for (const auto& key : SplitLogins(c.IgnoredUsers)) {
    if (!ignored.empty()) ignored += ", ";
    ignored += key;
  }
  c.IgnoredUsers = std::move(ignored);

  std::vector<Achievement> kept;
  std::set<std::string> ids;
  for (auto& a : c.Achievements) {
    normalizeAchievement(a);
    // The id compared here is already trimmed, so " x " after "x" is a duplicate and is dropped.
    if (ids.insert(a.ID).second) kept.push_back(std::move(a));
  }
  // A built-in cannot be removed: it comes back with its own values.
  for (auto& b : Builtins())
    if (ids.insert(b.ID).second) kept.push_back(std::move(b));
  c.Achievements = std::move(kept);

  normalizeLook(c.Look);
  normalizeChat(c.Chat);
}

// The count is checked before any achievement, so 301 entries fail on the count even when one of
// them has no name. Then come the achievements in list order, the font, the title, the command and
// the templates; only the first problem is returned.
Status validate(const FileConfig& c) {
  if (c.Achievements.size() > kMaxAchievements) return Failf("достижений не больше {}", kMaxAchievements);
  for (const auto& a : c.Achievements)
    if (auto st = validateAchievement(a); !st) return st;
  if (!settings::ValidFontName(c.Look.FontFamily))
    return Fail("в названии шрифта только буквы, цифры, пробел, точка, дефис");
  if (CountCodePoints(c.Look.Title) > kMaxTitle) return Fail("заголовок всплывашки длиннее 60 символов");
  // normalize has already removed a leading "!", so this finds a blank, a tab or an inner "!";
  // other white space is not looked for here.
  if (c.Chat.Command.find_first_of(" \t!") != std::string::npos)
    return Fail("команда: одно слово без пробелов и «!»");
  // All three templates share one message, so the text does not say which one is too long.
  for (const auto* t : {&c.Chat.AnnounceTemplate, &c.Chat.ReplyTemplate, &c.Chat.EmptyTemplate})
    if (CountCodePoints(*t) > kMaxTemplate) return Fail("шаблон сообщения длиннее 300 символов");
  return {};
}

Status writeJSONFile(const std::string& path, const ordered_json& value) {
  // 0644 is the file mode given for the written file.
  return settings::WriteFile(path, value, 0644);
}

// The record holds only values (no pointers, no shared lists), so a copy
// shares nothing.
FileConfig cloneConfig(const FileConfig& c) { return c; }

// The id must match exactly, case included ("SUB-3" does not find "sub-3"), and a copy is
// returned.
std::optional<Achievement> byID(const FileConfig& c, std::string_view id) {
  for (const auto& a : c.Achievements)
    if (a.ID == id) return a;
  return std::nullopt;
}

std::vector<std::string> SplitLogins(std::string_view text) {
  // Decoded to UTF-16 so the loop can step by code point; U16_LENGTH advances by 2 over a
  // surrogate pair and by 1 otherwise.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto take = [&](const icu::UnicodeString& piece) {
    // Runs of separators such as ";;" or a trailing "," give empty pieces, which are skipped; a
    // piece whose key is empty is skipped too.
    if (piece.isEmpty()) return;
    std::string utf8;
    piece.toUTF8String(utf8);
    std::string key = nameKey(utf8);
    // seen works on keys, so "BOB" after "Bob" and "ЁЖИК" after "ёжик" are dropped and
    // first-appearance order is kept.
    if (!key.empty() && seen.insert(key).second) out.push_back(std::move(key));
  };
  icu::UnicodeString piece;
  for (int32_t i = 0; i < u.length();) {
    UChar32 cp = u.char32At(i);
    i += U16_LENGTH(cp);
    if (isLoginSeparator(static_cast<char32_t>(cp))) {
      take(piece);
      piece.remove();
    } else {
      piece.append(cp);
    }
  }
  // Takes the piece after the last separator, which the loop never flushes.
  take(piece);
  return out;
}

// Delegates to storage::achNameKey, so the same key form is used here and in the store.
std::string nameKey(std::string_view text) { return storage::achNameKey(text); }

// The donation statistics' donor key: white space collapsed, lower case,
// "ё" read as "е"; unlike a viewer's name key it keeps a leading "@".
static std::string donorKey(std::string_view name) {
  std::string_view t = TrimUnicodeSpace(name);
  std::string key = nameKey(t);
  // nameKey drops a leading "@", so it is put back when the trimmed name starts with one; "@anon"
  // therefore keys as "@anon" and is not in the anonymous list.
  return !t.empty() && t.front() == '@' ? "@" + key : key;
}

bool anonymousDonor(std::string_view name) {
  // The empty entry makes a blank name, or one whose key comes out empty, count as anonymous.
  static const std::string_view kAnonymous[] = {"", "аноним", "анонимно", "anonymous", "anon", "аноним."};
  std::string key = donorKey(name);
  return std::find(std::begin(kAnonymous), std::end(kAnonymous), key) != std::end(kAnonymous);
}

void to_json(ordered_json& j, const Look& l) {
  // ordered_json keeps keys in the order written, and every field is written, including empty
  // strings and false values.
  j = ordered_json{{"title", l.Title},
                   {"position", l.Position},
                   {"durationSec", l.DurationSec},
                   {"sound", l.Sound},
                   {"volume", l.Volume},
                   {"background", l.Background},
                   {"textColor", l.TextColor},
                   {"mutedColor", l.MutedColor},
                   {"plainColor", l.PlainColor},
                   {"bronzeColor", l.BronzeColor},
                   {"silverColor", l.SilverColor},
                   {"goldColor", l.GoldColor},
                   {"fontFamily", l.FontFamily},
                   {"showDescription", l.ShowDescription},
                   {"showRarity", l.ShowRarity}};
}

void to_json(ordered_json& j, const ChatSettings& c) {
  j = ordered_json{{"announce", c.Announce},
                   {"announceTemplate", c.AnnounceTemplate},
                   {"commandEnabled", c.CommandEnabled},
                   {"command", c.Command},
                   {"cooldownSec", c.CooldownSec},
                   {"replyTemplate", c.ReplyTemplate},
                   {"emptyTemplate", c.EmptyTemplate}};
}

void to_json(ordered_json& j, const FileConfig& c) {
  ordered_json list = ordered_json::array();
  for (const auto& a : c.Achievements) list.push_back(ordered_json(a));
  j = ordered_json{{"achievements", std::move(list)},
                   {"look", ordered_json(c.Look)},
                   {"chat", ordered_json(c.Chat)},
                   {"ignoredUsers", c.IgnoredUsers},
                   {"historyDone", c.HistoryDone}};
}

void ReadJSON(const JSONReader& r, Look& out) {
  // Fails for anything but an object; each getter falls back to the current value, which is what
  // lets decoding layer over the defaults.
  r.Expect(JSONKind::Object);
  out.Title = r.Str("title", out.Title);
  out.Position = r.Str("position", out.Position);
  out.DurationSec = r.Int("durationSec", out.DurationSec);
  out.Sound = r.Bool("sound", out.Sound);
  out.Volume = r.Int("volume", out.Volume);
  out.Background = r.Str("background", out.Background);
  out.TextColor = r.Str("textColor", out.TextColor);
  out.MutedColor = r.Str("mutedColor", out.MutedColor);
  out.PlainColor = r.Str("plainColor", out.PlainColor);
  out.BronzeColor = r.Str("bronzeColor", out.BronzeColor);
  out.SilverColor = r.Str("silverColor", out.SilverColor);
  out.GoldColor = r.Str("goldColor", out.GoldColor);
  out.FontFamily = r.Str("fontFamily", out.FontFamily);
  out.ShowDescription = r.Bool("showDescription", out.ShowDescription);
  out.ShowRarity = r.Bool("showRarity", out.ShowRarity);
}

void ReadJSON(const JSONReader& r, ChatSettings& out) {
  r.Expect(JSONKind::Object);
  out.Announce = r.Bool("announce", out.Announce);
  out.AnnounceTemplate = r.Str("announceTemplate", out.AnnounceTemplate);
  out.CommandEnabled = r.Bool("commandEnabled", out.CommandEnabled);
  out.Command = r.Str("command", out.Command);
  out.CooldownSec = r.Int("cooldownSec", out.CooldownSec);
  out.ReplyTemplate = r.Str("replyTemplate", out.ReplyTemplate);
  out.EmptyTemplate = r.Str("emptyTemplate", out.EmptyTemplate);
}

void ReadJSON(const JSONReader& r, FileConfig& out) {
  r.Expect(JSONKind::Object);
  ReadListOver(r, "achievements", out.Achievements);
  ReadJSON(r.Obj("look"), out.Look);
  ReadJSON(r.Obj("chat"), out.Chat);
  out.IgnoredUsers = r.Str("ignoredUsers", out.IgnoredUsers);
  out.HistoryDone = r.Bool("historyDone", out.HistoryDone);
}

}  // namespace qelm::achievements
