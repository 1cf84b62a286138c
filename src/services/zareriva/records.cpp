// zareriva.json and the stored payloads: defaults, JSON forms, the media
// rules and the checks.
#include "services/zareriva/records.h"

#include <openssl/rand.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <filesystem>
#include <set>

#include "core/text.h"
#include "platform/platform.h"

namespace qelm::zareriva {

namespace {

// Each key falls back to the field's current value, so a key missing from the JSON keeps the
// Presentation default; for example, a look without "fontSize" keeps 36.
void readLook(const JSONReader& r, Presentation& p) {
  p.Visual = r.Str("visual", p.Visual);
  p.Audio = r.Str("audio", p.Audio);
  p.Layout = r.Str("layout", p.Layout);
  p.DurationSec = r.Int("durationSec", p.DurationSec);
  p.VideoVolume = r.Int("videoVolume", p.VideoVolume);
  p.AudioVolume = r.Int("audioVolume", p.AudioVolume);
  p.FontSize = r.Int("fontSize", p.FontSize);
}

// Writes the key only when v is set, so an unset override leaves no key and reads back unset.
template <class T>
void optional(ordered_json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// The inverse of optional(): an absent key leaves out untouched, and a present one is read as text
// for string fields and as an integer otherwise.
template <class T>
void readOptional(const JSONReader& r, std::string_view key, std::optional<T>& out) {
  JSONReader m = r.Member(key);
  if (!m.Present()) return;
  if constexpr (std::is_same_v<T, std::string>)
    out = m.AsStr();
  else
    out = m.AsInt();
}

// Accepts one plain file name after kMediaPrefix: empty names, any "..", slashes of both kinds and
// the characters %, ?, # and : are refused, so "a/b.png" and "../x.png" fail.
bool allowedInStoredName(std::string_view rest) {
  if (rest.empty() || rest.find("..") != std::string_view::npos) return false;
  for (char c : rest)
    if (c == '/' || c == '\\' || c == '%' || c == '?' || c == '#' || c == ':') return false;
  return true;
}

// The path of an http(s) address with a host name; nothing for anything else.
std::optional<std::string_view> webPath(std::string_view v) {
  // The scheme is lower-cased before comparing, so "HTTPS:" counts too; without "//" right after
  // the colon the value is not treated as a web address.
  auto colon = v.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = AsciiLower(v.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = v.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Everything up to the last "@" is dropped; for "u@[h]:80" the brackets then yield host "h", and
  // for "h:80" the port is cut at the colon.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    host = close == std::string_view::npos ? std::string_view{} : host.substr(1, close - 1);
  } else if (auto c = host.find(':'); c != std::string_view::npos) {
    host = host.substr(0, c);
  }
  if (host.empty()) return std::nullopt;
  // A host with no path gives an empty path, whose kind is "" and so fits no slot.
  if (end == std::string_view::npos) return std::string_view{};
  std::string_view path = rest.substr(end);
  // The query and fragment are cut, so a path ending "/clip.mp4?t=3" is judged by ".mp4".
  path = path.substr(0, path.find_first_of("?#"));
  return path;
}

bool kindFits(std::string_view kind, std::string_view slot) {
  if (slot == "visual") return kind == "image" || kind == "video";
  if (slot == "audio") return kind == "audio";
  return false;
}

}  // namespace

// Trimming comes before lower-casing, so "  #Alpha " becomes "alpha". Only one "#" is dropped, so
// "##a" becomes "#a", which validateConfig refuses because it does not normalize to itself.
std::string normalizeChannel(std::string_view name) {
  std::string s = LowerUnicode(TrimUnicodeSpace(name));
  if (s.starts_with('#')) s.erase(0, 1);
  return s;
}

// base is taken by value, so the caller's look is untouched; only set fields replace, and a set
// empty string still clears Visual or Audio.
Presentation applyOverride(Presentation base, const LookOverride& o) {
  if (o.Visual) base.Visual = *o.Visual;
  if (o.Audio) base.Audio = *o.Audio;
  if (o.Layout) base.Layout = *o.Layout;
  if (o.DurationSec) base.DurationSec = *o.DurationSec;
  if (o.VideoVolume) base.VideoVolume = *o.VideoVolume;
  if (o.AudioVolume) base.AudioVolume = *o.AudioVolume;
  if (o.FontSize) base.FontSize = *o.FontSize;
  return base;
}

// Every other field keeps its member default: command "цитата" enabled, no auto-approve, no
// rewards and the default look.
ChannelConfig defaultEntry(std::string channel) {
  ChannelConfig c;
  c.Channel = std::move(channel);
  return c;
}

void to_json(ordered_json& j, const Presentation& p) {
  j = ordered_json{{"visual", p.Visual},           {"audio", p.Audio},
                   {"layout", p.Layout},           {"durationSec", p.DurationSec},
                   {"videoVolume", p.VideoVolume}, {"audioVolume", p.AudioVolume},
                   {"fontSize", p.FontSize}};
}
// Starts from an empty object, so an override with nothing set is written as an empty object.
void to_json(ordered_json& j, const LookOverride& o) {
  j = ordered_json::object();
  optional(j, "visual", o.Visual);
  optional(j, "audio", o.Audio);
  optional(j, "layout", o.Layout);
  optional(j, "durationSec", o.DurationSec);
  optional(j, "videoVolume", o.VideoVolume);
  optional(j, "audioVolume", o.AudioVolume);
  optional(j, "fontSize", o.FontSize);
}
void to_json(ordered_json& j, const RewardBinding& b) {
  ordered_json look;
  to_json(look, b.Look);
  j = ordered_json{{"id", b.ID},         {"rewardId", b.RewardID}, {"title", b.Title}, {"action", b.Action},
                   {"textMode", b.TextMode}, {"text", b.Text},         {"look", look}};
}
// Rewards become an array even when empty, so the written entry always has a "rewards" list.
void to_json(ordered_json& j, const ChannelConfig& c) {
  ordered_json look, rewards = ordered_json::array();
  to_json(look, c.Look);
  for (const auto& b : c.Rewards) {
    ordered_json e;
    to_json(e, b);
    rewards.push_back(std::move(e));
  }
  j = ordered_json{{"channel", c.Channel}, {"autoApprove", c.AutoApprove}, {"commandEnabled", c.CommandEnabled},
                   {"command", c.Command}, {"look", look},                 {"rewards", rewards}};
}
void to_json(ordered_json& j, const Quote& q) {
  ordered_json look;
  to_json(look, q.Look);
  j = ordered_json{{"id", q.ID},         {"text", q.Text},           {"author", q.Author},
                   {"submittedBy", q.SubmittedBy}, {"userId", q.UserID}, {"source", q.Source},
                   {"status", q.Status}, {"createdAt", q.CreatedAt}, {"look", look}};
}
void to_json(ordered_json& j, const PlaybackJob& p) {
  ordered_json look;
  to_json(look, p.Look);
  j = ordered_json{{"id", p.ID},
                   {"text", p.Text},
                   {"author", p.Author},
                   {"user", p.User},
                   {"quoteId", p.QuoteID},
                   {"look", look},
                   {"status", p.Status},
                   {"error", p.Error},
                   {"createdAt", p.CreatedAt},
                   {"redemptionId", p.RedemptionID},
                   {"attempt", p.Attempt}};
}
void to_json(ordered_json& j, const Receipt& r) {
  j = ordered_json{{"id", r.ID},     {"rewardId", r.RewardID}, {"ready", r.Ready},
                   {"done", r.Done}, {"error", r.Error},       {"retryAt", r.RetryAt}};
}
void to_json(ordered_json& j, const PauseState& s) { j = ordered_json{{"paused", s.Paused}}; }
void to_json(ordered_json& j, const MediaAsset& a) {
  j = ordered_json{{"url", a.URL}, {"name", a.Name}, {"kind", a.Kind}};
}

void ReadJSON(const JSONReader& r, Presentation& p) { readLook(r, p); }
// A non-object leaves every field unset; unlike readLook, absent keys stay unset instead of taking
// defaults.
void ReadJSON(const JSONReader& r, LookOverride& o) {
  if (!r.Expect(JSONKind::Object)) return;
  readOptional(r, "visual", o.Visual);
  readOptional(r, "audio", o.Audio);
  readOptional(r, "layout", o.Layout);
  readOptional(r, "durationSec", o.DurationSec);
  readOptional(r, "videoVolume", o.VideoVolume);
  readOptional(r, "audioVolume", o.AudioVolume);
  readOptional(r, "fontSize", o.FontSize);
}
void ReadJSON(const JSONReader& r, RewardBinding& b) {
  b.ID = r.Str("id");
  b.RewardID = r.Str("rewardId");
  b.Title = r.Str("title");
  b.Action = r.Str("action");
  b.TextMode = r.Str("textMode");
  b.Text = r.Str("text");
  readLook(r.Obj("look"), b.Look);
}
void ReadJSON(const JSONReader& r, ChannelConfig& c) {
  c.Channel = r.Str("channel");
  c.AutoApprove = r.Bool("autoApprove");
  c.CommandEnabled = r.Bool("commandEnabled");
  c.Command = r.Str("command");
  readLook(r.Obj("look"), c.Look);
  // Cleared before reading, so none of c's earlier rewards remain beside those read.
  c.Rewards.clear();
  ReadListOver(r, "rewards", c.Rewards);
}
void ReadJSON(const JSONReader& r, Quote& q) {
  q.ID = r.Str("id");
  q.Text = r.Str("text");
  q.Author = r.Str("author");
  q.SubmittedBy = r.Str("submittedBy");
  q.UserID = r.Str("userId");
  q.Source = r.Str("source");
  q.Status = r.Str("status");
  q.CreatedAt = r.Str("createdAt");
  // Only quotes keep their look as a LookOverride; the other records read a full Presentation
  // through readLook.
  ReadJSON(r.Obj("look"), q.Look);
}
void ReadJSON(const JSONReader& r, PlaybackJob& p) {
  p.ID = r.Str("id");
  p.Text = r.Str("text");
  p.Author = r.Str("author");
  p.User = r.Str("user");
  p.QuoteID = r.Str("quoteId");
  readLook(r.Obj("look"), p.Look);
  p.Status = r.Str("status");
  p.Error = r.Str("error");
  p.CreatedAt = r.Str("createdAt");
  p.RedemptionID = r.Str("redemptionId");
  p.Attempt = r.Str("attempt");
}
void ReadJSON(const JSONReader& r, Receipt& rc) {
  rc.ID = r.Str("id");
  rc.RewardID = r.Str("rewardId");
  rc.Ready = r.Bool("ready");
  rc.Done = r.Bool("done");
  rc.Error = r.Str("error");
  rc.RetryAt = r.Int("retryAt");
}
void ReadJSON(const JSONReader& r, PauseState& s) { s.Paused = r.Bool("paused"); }
void ReadJSON(const JSONReader& r, MediaAsset& a) {
  a.URL = r.Str("url");
  a.Name = r.Str("name");
  a.Kind = r.Str("kind");
}

// The extension is searched only after the last slash or backslash, so "dir.v2/file" has none and
// "a.tar.GZ" gives ".gz"; a name like ".png" gives ".png".
std::string mediaExt(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return LowerUnicode(base.substr(dot));
}

// Takes a whole name or path and compares its extension with the ten listed; ".jpeg" and ".jpg"
// both map to image, and anything else gives "".
std::string mediaKind(std::string_view name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 10> kinds = {{{".png", "image"},
                                                                                       {".gif", "image"},
                                                                                       {".jpg", "image"},
                                                                                       {".jpeg", "image"},
                                                                                       {".webp", "image"},
                                                                                       {".mp4", "video"},
                                                                                       {".webm", "video"},
                                                                                       {".mp3", "audio"},
                                                                                       {".ogg", "audio"},
                                                                                       {".wav", "audio"}}};
  std::string ext = mediaExt(name);
  for (const auto& [e, k] : kinds)
    if (e == ext) return std::string(k);
  return "";
}

bool validMedia(std::string_view value, std::string_view slot) {
  // An empty value means no media was chosen and fits any slot.
  if (value.empty()) return true;
  // A web address is judged by its path's extension alone; an http(s) address without a path
  // fails.
  if (auto path = webPath(value)) return kindFits(mediaKind(*path), slot);
  if (!value.starts_with(kMediaPrefix)) return false;
  std::string_view rest = value.substr(kMediaPrefix.size());
  // A stored address must be kMediaPrefix plus one plain name: "/media/zareriva/ab.mp4" passes for
  // "visual", while "/media/zareriva/../x.png" fails on the "..".
  return allowedInStoredName(rest) && kindFits(mediaKind(rest), slot);
}

// Returns the first failing check in source order; every range bound is inclusive, so 1 and 600
// seconds both pass.
Status validateLook(const Presentation& p) {
  if (!validMedia(p.Visual, "visual") || !validMedia(p.Audio, "audio"))
    return Fail("выберите медиафайл подходящего типа или прямую ссылку на файл (.png, .gif, .mp4, .webm, .mp3…)");
  if (p.Layout != "background" && p.Layout != "top" && p.Layout != "bottom")
    return Fail("неизвестное расположение медиа");
  if (p.DurationSec < 1 || p.DurationSec > 600) return Fail("длительность должна быть от 1 до 600 секунд");
  if (p.VideoVolume < 0 || p.VideoVolume > 100 || p.AudioVolume < 0 || p.AudioVolume > 100)
    return Fail("громкость должна быть от 0 до 100");
  if (p.FontSize < 12 || p.FontSize > 120) return Fail("размер текста должен быть от 12 до 120");
  return {};
}

namespace {

bool commandCharsAllowed(std::string_view cmd) {
  int32_t i = 0, n = static_cast<int32_t>(cmd.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT decodes one code point and advances i, setting c negative on ill-formed UTF-8, which
    // refuses the command.
    U8_NEXT(cmd.data(), i, n, c);
    if (c < 0) return false;
    // Any Unicode letter or decimal digit passes, plus "_": "цитата" and "q_2" pass, while "a-b"
    // fails on "-".
    bool letter = (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0;
    bool digit = u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
    if (!letter && !digit && c != '_') return false;
  }
  return true;
}

}  // namespace

// Stops at the first failure. Channel names must be non-empty, already normalized and unique;
// binding ids and reward ids need only be unique within one channel, since both sets restart per
// channel.
Status validateConfig(const std::vector<ChannelConfig>& channels) {
  std::set<std::string> seenChannels;
  for (const auto& c : channels) {
    if (c.Channel.empty() || c.Channel != normalizeChannel(c.Channel) || !seenChannels.insert(c.Channel).second)
      return Fail("некорректный или повторяющийся канал");
    if (auto st = validateLook(c.Look); !st) return st;
    // Gives its own message for "!" and whitespace before commandCharsAllowed, which would also
    // refuse them.
    if (c.Command.empty() || c.Command.find_first_of("! \t\r\n") != std::string::npos)
      return Fail("укажите команду одним словом без !");
    if (!commandCharsAllowed(c.Command)) return Fail("команда содержит недопустимый символ");
    std::set<std::string> ids, rewards;
    for (const auto& b : c.Rewards) {
      if (b.ID.empty() || ids.contains(b.ID) || b.RewardID.empty() || rewards.contains(b.RewardID))
        return Fail("укажите уникальную награду для каждого действия");
      ids.insert(b.ID);
      rewards.insert(b.RewardID);
      // For the two quote actions, the look and text are not checked.
      if (b.Action == "addQuote" || b.Action == "randomQuote") continue;
      if (b.Action != "media") return Fail("неизвестное действие награды");
      if (auto st = validateLook(b.Look); !st) return st;
      if (b.TextMode != "fixed" && b.TextMode != "viewer") return Fail("неизвестный источник текста");
      // A "viewer" binding may have neither media nor text; a "fixed" one needs media or text that
      // is not only white space.
      if (b.Look.Visual.empty() && b.Look.Audio.empty() && TrimUnicodeSpace(b.Text).empty() &&
          b.TextMode != "viewer")
        return Fail("добавьте текст или медиа к награде");
      // Counted in code points, not bytes, so 2000 Cyrillic letters pass even though they take
      // 4000 bytes.
      if (CountCodePoints(b.Text) > 2000) return Fail("текст награды длиннее 2000 символов");
    }
  }
  return {};
}

// Reads every channel entry first, then fails with the reader's error if one was recorded, then
// validates, so a file that parses but breaks a rule also fails to load.
Result<std::vector<ChannelConfig>> loadConfig(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) {
    if (text.error().Is(platform::kNotExist)) return std::vector<ChannelConfig>{};
    return Fail(text.error());
  }
  auto parsed = ParseJSON(*text);
  if (!parsed) return FailWrap("zareriva.json", parsed.error());
  JSONReader r(*parsed);
  // A top-level non-object is recorded as a mismatch rather than returned at once; the failure
  // shows at the r.Ok() check.
  if (!parsed->is_object()) r.Mismatch(JSONKind::Object);
  std::vector<ChannelConfig> out;
  for (const JSONReader& el : r.List("channels").Elements()) {
    ChannelConfig c;
    ReadJSON(el, c);
    out.push_back(std::move(c));
  }
  if (!r.Ok()) return FailWrap("zareriva.json", Error(r.Err()));
  if (auto st = validateConfig(out); !st) return Fail(st.error());
  return out;
}

Status saveConfig(const std::string& path, const std::vector<ChannelConfig>& channels) {
  // Validation comes before anything is written, so an invalid list never reaches the file and the
  // old file stays as it was.
  if (auto st = validateConfig(channels); !st) return st;
  ordered_json list = ordered_json::array();
  for (const auto& c : channels) {
    ordered_json e;
    to_json(e, c);
    list.push_back(std::move(e));
  }
  ordered_json doc{{"channels", list}};
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty())
    if (auto st = platform::MkdirAll(dir, 0755); !st) return st;
  return platform::WriteFileAtomic(path, doc.dump(2), 0600);
}

std::string id() {
  std::array<unsigned char, 16> raw{};
  // The process cannot name anything without its random source: a failure
  // there is no state to go on from.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : raw) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

Result<size_t> randomIndex(size_t n) {
  if (n == 0) return Fail("empty draw");
  // Rejection sampling keeps every index equally likely.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % n);
  // limit is the largest multiple of n not above UINT64_MAX, so values below it fall into each
  // residue equally often. For n = 2, UINT64_MAX is odd, limit is UINT64_MAX - 1, and the two
  // values from limit upward are drawn again.
  for (;;) {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) return Fail("secure random source failed");
    if (v < limit) return static_cast<size_t>(v % n);
  }
}

}  // namespace qelm::zareriva
