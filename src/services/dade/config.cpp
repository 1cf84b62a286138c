// dade.json: keys, defaults, clean-up, checks, reading and writing.
#include "services/dade/config.h"

#include <re2/re2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/chat/text.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "services/common/settings.h"

namespace qelm::dade {

namespace {

constexpr std::array<std::string_view, 5> kTextProviders = {"openrouter", "openai", "anthropic", "gemini", "custom"};
constexpr std::array<std::string_view, 4> kImageProviders = {"openrouter", "openai", "gemini", "sd"};
constexpr std::array<std::string_view, 5> kRoles = {"everyone", "sub", "vip", "mod", "broadcaster"};
constexpr std::array<std::string_view, 4> kQualities = {"low", "medium", "high", "auto"};
constexpr std::array<std::string_view, 3> kAspects = {"1:1", "16:9", "9:16"};
constexpr std::array<std::string_view, 5> kSounds = {"auto", "bell", "tones", "coins", "pop"};
constexpr std::array<std::string_view, 7> kPositions = {"center",      "top",          "bottom",      "top-left",
                                                        "top-right",   "bottom-left",  "bottom-right"};
// Upper bound on references kept after clean-up. It counts only entries that survive the checks,
// because the loop in normalizeReferences compares it with the output size.
constexpr size_t kMaxReferences = 12;
constexpr size_t kMaxReferenceImages = 4;
// Prompts longer than this many code points are cut by cleanPrompt. Code points are counted, not
// bytes, so a Cyrillic prompt may take up to twice as many bytes.
constexpr size_t kMaxPromptChars = 2000;

// Linear search over one of the fixed lists above. It is used to test a configured string against
// its allowed values before falling back to a default.
template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

template <class T>
T clamp(T v, T lo, T hi) {
  return std::min(std::max(v, lo), hi);
}

// "0 or less becomes def, then limited".
int64_t positiveOr(int64_t v, int64_t def, int64_t lo, int64_t hi) { return clamp(v <= 0 ? def : v, lo, hi); }

void trimIn(std::string& s) { s = std::string(TrimUnicodeSpace(s)); }

// The length is counted apart: a bounded repeat of a Unicode class
// outgrows RE2's automaton.
const RE2& modelPattern() {
  // Letters and digits in any script, space and the listed punctuation, any number of times. The
  // empty model name therefore matches, and validate limits the length to 200 code points
  // separately.
  static const RE2 re("[\\p{L}\\p{N} _.:/@+()\\[\\]-]*");
  return re;
}
const RE2& referenceIDPattern() {
  // Only lowercase ASCII letters, digits and dashes, 1 to 40 of them. For example "hero-2" passes,
  // while "Hero" and "" are rejected.
  static const RE2 re("[a-z0-9-]{1,40}");
  return re;
}
const RE2& referencePhotoPattern() {
  // Matches names such as "ref-123.png" or "ref-123-2.jpg". Only png and jpg are accepted here,
  // unlike generated pictures.
  static const RE2 re("ref-[0-9]+(-[0-9]+)?\\.(png|jpg)");
  return re;
}
const RE2& imageNamePattern() {
  // Matches names such as "17-1700.webp": two digit runs joined by a dash, then png, jpg or webp.
  static const RE2 re("[0-9]+-[0-9]+\\.(png|jpg|webp)");
  return re;
}

// An invalid colour is replaced by the default whole; it is never partly repaired.
void fixColour(std::string& c, std::string_view def) {
  if (!settings::ValidColour(c)) c = std::string(def);
}

// ---- one description of every record, for reading and for writing ----

template <class V>
void fields(V& v, Keys& k) {
  v("openrouter", k.OpenRouter);
  v("openai", k.OpenAI);
  v("anthropic", k.Anthropic);
  v("gemini", k.Gemini);
  v("custom", k.Custom);
}
template <class V>
void fields(V& v, Custom& c) {
  v("baseUrl", c.BaseURL);
}
template <class V>
void fields(V& v, SD& s) {
  v("url", s.URL);
  v("steps", s.Steps);
  v("size", s.Size);
  v("negative", s.Negative);
}
template <class V>
void fields(V& v, Route& r) {
  v("provider", r.Provider);
  v("model", r.Model);
  v("imageOnly", r.ImageOnly);
  v("quality", r.Quality);
  v("aspect", r.Aspect);
}
template <class V>
void fields(V& v, Feature& f) {
  v("enabled", f.Enabled);
  v("command", f.Command);
  v("role", f.Role);
  v("cooldownSec", f.CooldownSec);
  v("noApproval", f.NoApproval);
  v("rewardEnabled", f.RewardEnabled);
  v("rewardId", f.RewardID);
  v("rewardTitle", f.RewardTitle);
  v("donationEnabled", f.DonationEnabled);
  v("donationMin", f.DonationMin);
  v("prompt", f.Prompt);
  v("toChat", f.ToChat);
  v("toScreen", f.ToScreen);
  v("voice", f.Voice);
}
template <class V>
void fields(V& v, Summary& s) {
  v("commandEnabled", s.CommandEnabled);
  v("command", s.Command);
  v("minutes", s.Minutes);
  v("toChat", s.ToChat);
  v("prompt", s.Prompt);
}
template <class V>
void fields(V& v, Comment& c) {
  v("enabled", c.Enabled);
  v("minAmount", c.MinAmount);
  v("noApproval", c.NoApproval);
  v("toScreen", c.ToScreen);
  v("toChat", c.ToChat);
  v("prompt", c.Prompt);
}
template <class V>
void fields(V& v, Translate& t) {
  v("enabled", t.Enabled);
  v("toChat", t.ToChat);
  v("minLetters", t.MinLetters);
  v("prompt", t.Prompt);
}
template <class V>
void fields(V& v, Features& f) {
  v("draw", f.Draw);
  v("ask", f.Ask);
  v("fact", f.Fact);
  v("summary", f.Summary);
  v("comment", f.Comment);
  v("translate", f.Translate);
  v("donationDefault", f.DonationDefault);
}
template <class V>
void fields(V& v, Safety& s) {
  v("bannedWords", s.BannedWords);
  v("maxQueue", s.MaxQueue);
  v("maxPrompt", s.MaxPrompt);
  v("budgetStream", s.BudgetStream);
  v("budgetDay", s.BudgetDay);
  v("autoApproveMods", s.AutoApproveMods);
  v("autoApproveVip", s.AutoApproveVip);
  v("replyOnDeny", s.ReplyOnDeny);
}
template <class V>
void fields(V& v, Prices& p) {
  v("text", p.Text);
  v("image", p.Image);
  v("sdImage", p.SDImage);
  v("usdRate", p.USDRate);
}
template <class V>
void fields(V& v, Look& l) {
  v("position", l.Position);
  v("durationSec", l.DurationSec);
  v("textColor", l.TextColor);
  v("accentColor", l.AccentColor);
  v("cardColor", l.CardColor);
  v("fontFamily", l.FontFamily);
  v("fontSize", l.FontSize);
  v("imageHeight", l.ImageHeight);
  v("showCaption", l.ShowCaption);
  v("sound", l.Sound);
  v("volume", l.Volume);
  v("soundName", l.SoundName);
}
template <class V>
void fields(V& v, Reference& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("words", r.Words);
  v("note", r.Note);
  v("images", r.Images);
}
// Reader and Writer both walk these same calls, so the read keys and written keys cannot drift
// apart. With ordered_json the call order is also the key order in the saved file.
template <class V>
void fields(V& v, FileConfig& c) {
  v("keys", c.Keys);
  v("custom", c.Custom);
  v("sd", c.SD);
  v("text", c.Text);
  v("image", c.Image);
  v("features", c.Features);
  v("safety", c.Safety);
  v("prices", c.Prices);
  v("look", c.Look);
  v("references", c.References);
}

// Vectors also satisfy this concept. Reader relies on its non-template vector overloads being the
// better match, and Writer tests the two vector types before Record, so that ordering of the
// branches matters.
template <class T>
concept Record = !std::is_arithmetic_v<T> && !std::is_same_v<T, std::string>;

// Reads over what the record holds: an absent or null member keeps it, a
// value of another type is recorded (and fails the load).
struct Reader {
  JSONReader r;
  void operator()(const char* key, std::string& s) const { s = r.Str(key, s); }
  void operator()(const char* key, bool& b) const { b = r.Bool(key, b); }
  void operator()(const char* key, int64_t& i) const { i = r.Int(key, i); }
  void operator()(const char* key, double& d) const { d = r.Num(key, d); }
  void operator()(const char* key, std::vector<std::string>& list) const {
    // An absent list keeps the previous contents. A present list replaces them entirely; it is not
    // merged, so [] in the file empties the defaults.
    JSONReader l = r.List(key);
    if (!l.Present()) return;
    list.clear();
    for (const JSONReader& e : l.Elements()) list.push_back(e.AsStr());
  }
  void operator()(const char* key, std::vector<Reference>& list) const {
    JSONReader l = r.List(key);
    if (!l.Present()) return;
    list.clear();
    for (const JSONReader& e : l.Elements()) {
      // A non-object element is recorded through Expect. The element is still read and pushed, and
      // its members stay at the Reference defaults.
      e.Expect(JSONKind::Object);
      Reference ref;
      Reader sub{e};
      fields(sub, ref);
      list.push_back(std::move(ref));
    }
  }
  template <Record T>
  void operator()(const char* key, T& rec) const {
    // Nested records are read through a sub-reader over the member object. A missing member
    // therefore leaves every field of rec untouched.
    Reader sub{r.Obj(key)};
    fields(sub, rec);
  }
};

struct Writer {
  ordered_json j = ordered_json::object();
  template <class T>
  void operator()(const char* key, T& v) {
    if constexpr (std::is_same_v<T, std::vector<Reference>>) {
      ordered_json list = ordered_json::array();
      // The copy per element is needed because fields takes a non-const record. ConfigJSON copies
      // the whole config for the same reason.
      for (Reference ref : v) {
        Writer sub;
        fields(sub, ref);
        list.push_back(std::move(sub.j));
      }
      j[key] = std::move(list);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      // An empty list is written as an explicit empty JSON array, so the key is always present in
      // the file.
      j[key] = v.empty() ? ordered_json::array() : ordered_json(v);
    } else if constexpr (Record<T>) {
      Writer sub;
      fields(sub, v);
      j[key] = std::move(sub.j);
    } else {
      j[key] = v;
    }
  }
};

// Only the command, cooldown, donation minimum and outputs differ per feature. Everything else,
// such as Enabled=false and Role "everyone", keeps the Feature defaults.
Feature defaultFeature(std::string_view command, int64_t cooldown, double donationMin, bool toChat, bool toScreen) {
  Feature f;
  f.Command = std::string(command);
  f.CooldownSec = cooldown;
  f.DonationMin = donationMin;
  f.ToChat = toChat;
  f.ToScreen = toScreen;
  return f;
}

void normalizeFeature(Feature& f, std::string_view defaultCommand) {
  // Trimming and dropping one leading '!' come first. For example, " !Нарисуй " becomes "нарисуй",
  // and a command that ends up empty falls back to the feature's default.
  f.Command = normCommand(f.Command);
  if (f.Command.empty()) f.Command = std::string(defaultCommand);
  if (!oneOf(kRoles, f.Role)) f.Role = "everyone";
  // The cooldown is limited to 0..86400 seconds, at most one day. A negative value becomes 0
  // rather than the default.
  f.CooldownSec = clamp<int64_t>(f.CooldownSec, 0, 86400);
  trimIn(f.RewardID);
  trimIn(f.RewardTitle);
  f.DonationMin = clamp(f.DonationMin, 0.0, 10'000'000.0);
  f.Prompt = cleanPrompt(f.Prompt);
}

// Only the shape is checked: an http or https scheme, compared case-insensitively, and a non-empty
// host without whitespace. No name resolution takes place.
bool webAddress(std::string_view url) {
  // scheme "://" host, the host not empty
  size_t colon = url.find("://");
  if (colon == url.npos) return false;
  std::string scheme = AsciiLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority.substr(authority.rfind('@') == authority.npos ? 0 : authority.rfind('@') + 1);
  // This branch handles an IPv6 literal. "[::1]:7860" passes because ']' is found at index 4. "[]"
  // fails because ']' is at index 1, so the literal is empty.
  if (host.starts_with("[")) return host.find(']') > 1 && host.find(']') != host.npos;
  host = host.substr(0, host.find(':'));
  return !host.empty() && host.find_first_of(" \t\r\n") == host.npos;
}

}  // namespace

// ---- keys ----

std::string Keys::get(std::string_view provider) const {
  // Ids are matched exactly and case-sensitively. Any id not listed, "sd" included, yields an
  // empty key.
  if (provider == "openrouter") return OpenRouter;
  if (provider == "openai") return OpenAI;
  if (provider == "anthropic") return Anthropic;
  if (provider == "gemini") return Gemini;
  if (provider == "custom") return Custom;
  return {};
}

Status Keys::set(std::string_view provider, std::string key) {
  // For an unknown provider no key changes and the error names the quoted id.
  if (provider == "openrouter") OpenRouter = std::move(key);
  else if (provider == "openai") OpenAI = std::move(key);
  else if (provider == "anthropic") Anthropic = std::move(key);
  else if (provider == "gemini") Gemini = std::move(key);
  else if (provider == "custom") Custom = std::move(key);
  else return Failf("неизвестная нейросеть {}", Quote(provider));
  return {};
}

// ---- text helpers ----

std::string cut(std::string_view s, size_t n) {
  std::string t(TrimUnicodeSpace(s));
  // Worked case: with n=5 and "abcdefg" (7 code points), the result is "abcd…", which is 5 code
  // points. n=0 returns the trimmed text uncut.
  if (CountCodePoints(t) <= n || n == 0) return t;
  return chat::CutCodePoints(t, n - 1) + "…";
}

std::string normCommand(std::string_view s) {
  std::string_view t = TrimUnicodeSpace(s);
  if (t.starts_with("!")) t.remove_prefix(1);
  return LowerUnicode(t);
}

std::string normalizeWord(std::string_view s) {
  std::string w = LowerUnicode(TrimUnicodeSpace(s));
  std::string out;
  for (size_t i = 0; i < w.size();) {
    // "ё" is two bytes in UTF-8 and folds to "е", so two words differing only in ё/е compare
    // equal. Comparing byte by byte is possible because a UTF-8 lead byte never equals a
    // continuation byte, so no match can start inside another character.
    if (w.compare(i, 2, "ё") == 0) {
      out += "е";
      i += 2;
    } else {
      out.push_back(w[i++]);
    }
  }
  return out;
}

std::string cleanPrompt(std::string_view s) {
  std::string t(TrimUnicodeSpace(s));
  // The text is trimmed again after cutting, so a space at the cut point is removed. The result
  // may therefore be slightly shorter than the limit.
  if (CountCodePoints(t) > kMaxPromptChars) t = std::string(TrimUnicodeSpace(chat::CutCodePoints(t, kMaxPromptChars)));
  return t;
}

std::vector<Reference> normalizeReferences(const std::vector<Reference>& refs) {
  std::vector<Reference> out;
  std::set<std::string> ids;
  for (const Reference& in : refs) {
    if (out.size() >= kMaxReferences) break;
    Reference r;
    r.ID = std::string(TrimUnicodeSpace(in.ID));
    // Because of short-circuiting, an invalid id is never inserted into the set. For a duplicate
    // id the first entry wins and later ones are skipped without using up a reference slot.
    if (!RE2::FullMatch(r.ID, referenceIDPattern()) || !ids.insert(r.ID).second) continue;
    r.Name = cut(in.Name, 60);
    r.Note = cut(in.Note, 300);
    for (const std::string& w : in.Words) {
      std::string word = normalizeWord(w);
      size_t n = CountCodePoints(word);
      // Words are normalized before the duplicate check, so "Ёлка" and "елка" keep one entry.
      // Words shorter than 3 or longer than 40 code points are dropped.
      if (n >= 3 && n <= 40 && std::find(r.Words.begin(), r.Words.end(), word) == r.Words.end())
        r.Words.push_back(std::move(word));
    }
    for (const std::string& img : in.Images) {
      // The limit counts accepted photos only. Non-matching names are skipped and do not use up
      // any of the four places.
      if (r.Images.size() >= kMaxReferenceImages) break;
      if (RE2::FullMatch(img, referencePhotoPattern())) r.Images.push_back(img);
    }
    out.push_back(std::move(r));
  }
  return out;
}

bool validImageName(std::string_view name) { return RE2::FullMatch(name, imageNamePattern()); }
bool validPhotoName(std::string_view name) { return RE2::FullMatch(name, referencePhotoPattern()); }

// ---- the record ----

FileConfig DefaultConfig() {
  FileConfig c;
  c.Image.Quality = "medium";
  c.Image.Aspect = "16:9";
  c.Features.Draw = defaultFeature("нарисуй", 300, 300, false, true);
  c.Features.Ask = defaultFeature("спроси", 120, 100, true, false);
  c.Features.Fact = defaultFeature("факт", 120, 0, true, true);
  return c;
}

void normalize(FileConfig& c) {
  trimIn(c.Custom.BaseURL);
  c.SD.URL = std::string(TrimTrailing(TrimUnicodeSpace(c.SD.URL), '/'));
  if (c.SD.URL.empty()) c.SD.URL = SD{}.URL;
  c.SD.Steps = positiveOr(c.SD.Steps, 25, 1, 150);
  c.SD.Size = positiveOr(c.SD.Size, 768, 256, 2048);
  // The size is rounded down to a multiple of 8, for example 770 → 768. Both clamp bounds are
  // multiples of 8, so the result stays within 256..2048.
  c.SD.Size -= c.SD.Size % 8;
  trimIn(c.SD.Negative);

  // Unknown provider, quality or aspect values fall back to fixed defaults instead of failing the
  // load.
  if (!oneOf(kTextProviders, c.Text.Provider)) c.Text.Provider = "openrouter";
  trimIn(c.Text.Model);
  if (!oneOf(kImageProviders, c.Image.Provider)) c.Image.Provider = "openrouter";
  trimIn(c.Image.Model);
  if (!oneOf(kQualities, c.Image.Quality)) c.Image.Quality = "medium";
  if (!oneOf(kAspects, c.Image.Aspect)) c.Image.Aspect = "16:9";

  Features& f = c.Features;
  normalizeFeature(f.Draw, "нарисуй");
  normalizeFeature(f.Ask, "спроси");
  normalizeFeature(f.Fact, "факт");
  f.Summary.Command = normCommand(f.Summary.Command);
  if (f.Summary.Command.empty()) f.Summary.Command = "пересказ";
  f.Summary.Minutes = positiveOr(f.Summary.Minutes, 15, 1, 180);
  f.Summary.Prompt = cleanPrompt(f.Summary.Prompt);
  f.Comment.MinAmount = clamp(f.Comment.MinAmount, 0.0, 10'000'000.0);
  f.Comment.Prompt = cleanPrompt(f.Comment.Prompt);
  f.Translate.MinLetters = positiveOr(f.Translate.MinLetters, 12, 3, 200);
  f.Translate.Prompt = cleanPrompt(f.Translate.Prompt);
  // Only "draw", "ask" and "none" are kept; anything else becomes "draw".
  if (f.DonationDefault != "draw" && f.DonationDefault != "ask" && f.DonationDefault != "none")
    f.DonationDefault = "draw";

  Safety& s = c.Safety;
  std::vector<std::string> words;
  for (const std::string& w : s.BannedWords) {
    std::string word = normalizeWord(w);
    // Banned words are normalized, then empty ones and repeats are dropped. Order of first
    // appearance is kept.
    if (!word.empty() && std::find(words.begin(), words.end(), word) == words.end()) words.push_back(std::move(word));
  }
  s.BannedWords = std::move(words);
  s.MaxQueue = positiveOr(s.MaxQueue, 10, 1, 100);
  s.MaxPrompt = positiveOr(s.MaxPrompt, 200, 20, 1000);
  s.BudgetStream = clamp(s.BudgetStream, 0.0, 1'000'000.0);
  s.BudgetDay = clamp(s.BudgetDay, 0.0, 1'000'000.0);

  Prices& p = c.Prices;
  p.Text = clamp(p.Text, 0.0, 10'000.0);
  p.Image = clamp(p.Image, 0.0, 10'000.0);
  p.SDImage = clamp(p.SDImage, 0.0, 10'000.0);
  // Only a non-positive rate is replaced. There is no upper bound, unlike the prices above.
  if (p.USDRate <= 0) p.USDRate = 100;

  Look& l = c.Look;
  // Fallbacks come from a fresh Look, so they always match the defaults declared in the header.
  const Look def;
  if (!oneOf(kPositions, l.Position)) l.Position = def.Position;
  l.DurationSec = positiveOr(l.DurationSec, 12, 3, 120);
  fixColour(l.TextColor, def.TextColor);
  fixColour(l.AccentColor, def.AccentColor);
  fixColour(l.CardColor, def.CardColor);
  trimIn(l.FontFamily);
  l.FontSize = positiveOr(l.FontSize, 30, 12, 120);
  l.ImageHeight = positiveOr(l.ImageHeight, 80, 20, 100);
  l.Volume = clamp<int64_t>(l.Volume, 0, 100);
  if (!oneOf(kSounds, l.SoundName)) l.SoundName = def.SoundName;

  c.References = normalizeReferences(c.References);
}

Status validate(const FileConfig& c) {
  // An empty Custom URL passes. After normalize the SD URL is never empty, so it is always
  // shape-checked.
  for (const std::string* url : {&c.Custom.BaseURL, &c.SD.URL}) {
    if (!url->empty() && !webAddress(*url)) return Failf("адрес {}: нужен вид http://127.0.0.1:7860", Quote(*url));
  }
  for (const std::string* model : {&c.Text.Model, &c.Image.Model}) {
    if (CountCodePoints(*model) > 200 || !RE2::FullMatch(*model, modelPattern()))
      return Failf("название модели {} с недопустимыми знаками", Quote(*model));
  }
  const std::array<const std::string*, 4> commands = {&c.Features.Draw.Command, &c.Features.Ask.Command,
                                                      &c.Features.Fact.Command, &c.Features.Summary.Command};
  for (const std::string* cmd : commands) {
    // normCommand removes only one leading '!'. "!!a" therefore keeps "!a" and is rejected here.
    if (cmd->find_first_of(" \t!") != std::string::npos) return Fail("команда: одно слово без пробелов и «!»");
  }
  // Each command is compared with those before it, which makes 6 comparisons for the 4 commands.
  // The summary command counts even when CommandEnabled is false.
  for (size_t i = 0; i < commands.size(); ++i) {
    for (size_t k = 0; k < i; ++k)
      if (*commands[k] == *commands[i]) return Failf("команда !{} указана дважды", *commands[i]);
  }
  if (!settings::ValidFontName(c.Look.FontFamily))
    return Fail("в названии шрифта только буквы, цифры, пробел, точка, дефис");
  return {};
}

ordered_json ConfigJSON(const FileConfig& c) {
  FileConfig copy = c;
  Writer w;
  fields(w, copy);
  return std::move(w.j);
}

Result<FileConfig> parseConfig(std::string_view text) {
  // The decoded members are laid over DefaultConfig(), so keys missing from the file keep their
  // defaults.
  auto c = settings::Decode(text, "dade.json", DefaultConfig(), [](const JSONReader& r, FileConfig& out) {
    r.Expect(JSONKind::Object);
    Reader reader{r};
    fields(reader, out);
  });
  // Only a successful parse is normalized; on failure the error is returned unchanged.
  if (c) normalize(*c);
  return c;
}

Result<FileConfig> loadConfig(const std::string& path) {
  return settings::LoadFile(
      path,
      []() -> Result<FileConfig> {
        FileConfig c = DefaultConfig();
        normalize(c);
        return c;
      },
      parseConfig);
}

// The file holds the streamer's API keys.
Status writeJSONFile(const std::string& path, const ordered_json& value) {
  // Mode 0600 gives read and write to the owner only.
  return settings::WriteFile(path, value, 0600);
}

// Only values, no pointers: a copy shares no storage.
FileConfig cloneConfig(const FileConfig& c) { return c; }

View viewOf(const FileConfig& c) {
  View v{.Config = c};
  // Keys are blanked on the copy after it is made. HasKey below still reads the caller's record c,
  // so it reports which keys are really set.
  v.Config.Keys = Keys{};
  // One entry for each of the five text providers, in kTextProviders order. "sd" is never listed.
  for (std::string_view id : kTextProviders) v.HasKey.emplace_back(std::string(id), !c.Keys.get(id).empty());
  v.Builtin = {{"ask", std::string(kPromptAsk)},
               {"fact", std::string(kPromptFact)},
               {"comment", std::string(kPromptComment)},
               {"translate", std::string(kPromptTranslate)},
               {"summary", std::string(kPromptSummary)}};
  return v;
}

ordered_json ViewJSON(const View& v) {
  ordered_json hasKey = ordered_json::object();
  for (const auto& [id, set] : v.HasKey) hasKey[id] = set;
  ordered_json builtin = ordered_json::object();
  for (const auto& [feature, prompt] : v.Builtin) builtin[feature] = prompt;
  return ordered_json{{"config", ConfigJSON(v.Config)}, {"hasKey", std::move(hasKey)}, {"builtin", std::move(builtin)}};
}

std::string providerName(std::string_view provider) {
  if (provider == "openrouter") return "OpenRouter";
  if (provider == "openai") return "OpenAI";
  if (provider == "anthropic") return "Anthropic (Claude)";
  if (provider == "gemini") return "Google Gemini";
  // "custom" and unknown ids come back unchanged.
  return std::string(provider);
}

Status needKey(std::string_view provider, const FileConfig& c) {
  // The SD and custom providers need no key. An unknown id gets an empty key from get and
  // therefore fails.
  if (provider == "sd" || provider == "custom") return {};
  if (c.Keys.get(provider).empty())
    return Failf("нет ключа для {} — добавьте его на вкладке «Нейросети»", providerName(provider));
  return {};
}

}  // namespace qelm::dade
