/*
 * Turns arbitrary text into what the Vosk voice can read. voskText lower-cases the text with ICU,
 * splits it into code points and walks them. It keeps Cyrillic letters and basic marks, turns some
 * marks into comma pauses and newlines into full stops, sends digit runs to numberWords and a–z
 * runs to translit, and replaces everything else with a blank. It then collapses the blanks and
 * finishes with tidyPunct. numberWords builds on triple, plural and the scale table.
 */
#include "tts/vosk_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <utility>

namespace qelm::tts {

namespace {

// Indexed by digit. Index 0 is empty, so triple adds nothing for a zero unit; the digit-by-digit
// path in numberWords writes "ноль" itself.
constexpr std::array<const char*, 10> kUnits = {"",      "один",  "два",    "три",    "четыре",
                                                "пять",  "шесть", "семь",   "восемь", "девять"};
// Indexed by n − 10 for n from 10 to 19.
constexpr std::array<const char*, 10> kTeens = {"десять",     "одиннадцать",  "двенадцать",  "тринадцать",
                                                "четырнадцать", "пятнадцать", "шестнадцать", "семнадцать",
                                                "восемнадцать", "девятнадцать"};
// Indexed by the tens digit. Entries 0 and 1 are empty because 10 to 19 go through kTeens.
constexpr std::array<const char*, 10> kTens = {"",         "",          "двадцать",   "тридцать",    "сорок",
                                               "пятьдесят", "шестьдесят", "семьдесят", "восемьдесят", "девяносто"};
constexpr std::array<const char*, 10> kHundreds = {"",          "сто",      "двести",   "триста",    "четыреста",
                                                   "пятьсот",   "шестьсот", "семьсот",  "восемьсот", "девятьсот"};

// forms follow plural()'s order (one, few, many). feminine makes the count before the noun use
// "одна" and "две", as with "тысяча".
struct Scale {
  int64_t value;
  std::array<const char*, 3> forms;
  bool feminine;
};
// Ordered from largest to smallest. numberWords peels off each scale's count in this order and
// keeps the remainder for the next scale.
constexpr std::array<Scale, 3> kScales = {{
    {1'000'000'000, {"миллиард", "миллиарда", "миллиардов"}, false},
    {1'000'000, {"миллион", "миллиона", "миллионов"}, false},
    {1'000, {"тысяча", "тысячи", "тысяч"}, true},
}};

// Tried in order at each position, and the first match wins. "sch" must come before "sh", or "sch"
// would become "ш" followed by "х". Example: "check" gives "ч", "е" and then "ck" as "к", which
// makes "чек".
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kGroups = {{
    {"sch", "щ"}, {"sh", "ш"}, {"ch", "ч"}, {"zh", "ж"}, {"kh", "х"}, {"th", "т"}, {"ph", "ф"},
    {"ya", "я"},  {"yu", "ю"}, {"yo", "ё"}, {"oo", "у"}, {"ee", "и"}, {"ck", "к"},
}};

// Indexed by letter − 'a' and used when no group matches. c, k and q all become "к", j becomes
// "дж" and x becomes "кс".
constexpr std::array<const char*, 26> kLetters = {"а", "б", "к", "д", "е", "ф", "г", "х", "и",  "дж", "к", "л", "м",
                                                  "н", "о", "п", "к", "р", "с", "т", "у", "в", "в", "кс", "и", "з"};

// Encodes one code point as 1 to 4 bytes by range. The Cyrillic letters voskText passes here
// (U+0430 to U+0451) take two bytes each.
void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Skips empty words, so the empty table entries never leave doubled blanks.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (w.empty()) continue;
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Only ASCII whitespace counts as blank; bytes of 0x80 and above never do, so UTF-8 sequences are
// never split.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The 11–14 check on the last two digits comes before the last-digit checks: 111 gives 2, 21 gives
// 0 and 104 gives 1.
int plural(int64_t count) {
  int64_t m100 = count % 100, m10 = count % 10;
  if (m100 >= 11 && m100 <= 14) return 2;
  if (m10 == 1) return 0;
  if (m10 >= 2 && m10 <= 4) return 1;
  return 2;
}

// n must be from 0 to 999, or the table index runs past the end. Example: 512 adds "пятьсот", then
// rest 12 adds "двенадцать" and returns early, since no unit follows a teen.
std::vector<std::string> triple(int n, bool feminine) {
  std::vector<std::string> words;
  if (n / 100 > 0) words.emplace_back(kHundreds[static_cast<size_t>(n / 100)]);
  int rest = n % 100;
  if (rest >= 10 && rest <= 19) {
    words.emplace_back(kTeens[static_cast<size_t>(rest - 10)]);
    return words;
  }
  if (rest >= 20) {
    words.emplace_back(kTens[static_cast<size_t>(rest / 10)]);
    rest %= 10;
  }
  if (rest > 0) {
    if (feminine && rest == 1) words.emplace_back("одна");
    else if (feminine && rest == 2) words.emplace_back("две");
    else words.emplace_back(kUnits[static_cast<size_t>(rest)]);
  }
  return words;
}

std::string numberWords(std::string_view digits) {
  // More than 12 digits, or a leading zero in a longer run, is read digit by digit: "007" gives
  // "ноль ноль семь". At most 12 digits keeps the value below 10^12, so the milliard count is at
  // most 999 and fits triple.
  if (digits.size() > 12 || (digits.size() > 1 && digits.front() == '0')) {
    std::vector<std::string> words;
    for (char d : digits) words.emplace_back(d == '0' ? "ноль" : kUnits[static_cast<size_t>(d - '0')]);
    return Join(words);
  }
  int64_t value = 0;
  for (char d : digits) value = value * 10 + (d - '0');
  // Only the single digit "0" gets here, because longer runs of zeros take the digit-by-digit
  // path.
  if (value == 0) return "ноль";
  std::vector<std::string> words;
  // Example 2024: the thousands count is 2, triple(2, true) gives "две", plural(2) = 1 picks
  // "тысячи", and the remainder 24 gives "двадцать четыре".
  for (const Scale& s : kScales) {
    int64_t count = value / s.value;
    if (count > 0) {
      for (auto& w : triple(static_cast<int>(count), s.feminine)) words.push_back(std::move(w));
      words.emplace_back(s.forms[static_cast<size_t>(plural(count))]);
      value %= s.value;
    }
  }
  // The remainder is below 1000. triple(0) adds nothing, so 1000 ends at "одна тысяча".
  for (auto& w : triple(static_cast<int>(value), false)) words.push_back(std::move(w));
  return Join(words);
}

// Expects a–z only, as voskText passes it. At each position it tries kGroups first, then a single
// letter; any other byte is dropped. Example: "youtube" gives "ё", "у", "т", "у", "б", "е".
std::string translit(std::string_view latin) {
  std::string out;
  size_t i = 0;
  while (i < latin.size()) {
    bool matched = false;
    for (const auto& [from, to] : kGroups) {
      if (latin.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    char c = latin[i++];
    if (c >= 'a' && c <= 'z') out += kLetters[static_cast<size_t>(c - 'a')];
  }
  return out;
}

// The second step removes only the blank directly before each of , . ? !. voskText has already
// collapsed runs of blanks, so one pass per mark is enough. "-" is not in that loop.
std::string tidyPunct(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && std::string_view(".,?!- ").find(text[start]) != std::string_view::npos) ++start;
  std::string s(text.substr(start));
  for (char mark : {',', '.', '?', '!'}) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == ' ' && i + 1 < s.size() && s[i + 1] == mark) continue;
      out.push_back(s[i]);
    }
    s = std::move(out);
  }
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Lower-casing with the root locale also folds Ё to ё and Latin capitals to a–z.
std::string voskText(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::u32string cps;
  // char32At and U16_LENGTH step over surrogate pairs, so an emoji becomes one code point.
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    cps.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }

  std::string out;
  size_t i = 0;
  while (i < cps.size()) {
    char32_t c = cps[i];
    // ё (U+0451) lies outside the а–я range and is checked on its own. Other Cyrillic letters fall
    // through to the blank branch.
    if ((c >= U'а' && c <= U'я') || c == U'ё') {
      AppendUTF8(out, c);
      ++i;
    } else if (c == '.' || c == ',' || c == '?' || c == '!' || c == '-') {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == ':' || c == ';' || c == '(' || c == ')' || c == U'–' || c == U'—') {
      out += ", ";
      ++i;
    } else if (c == '\n') {
      out += ". ";
      ++i;
    } else if (c >= '0' && c <= '9') {
      std::string run;
      while (i < cps.size() && cps[i] >= '0' && cps[i] <= '9') run.push_back(static_cast<char>(cps[i++]));
      // Blanks around the spelled number keep it from fusing with neighbouring letters.
      out += ' ' + numberWords(run) + ' ';
    } else if (c >= 'a' && c <= 'z') {
      std::string run;
      while (i < cps.size() && cps[i] >= 'a' && cps[i] <= 'z') run.push_back(static_cast<char>(cps[i++]));
      out += translit(run);
    } else {
      out.push_back(' ');
      ++i;
    }
  }

  // Collapses every run of blanks to one space and trims both ends before tidyPunct.
  std::string joined;
  size_t p = 0;
  while (p < out.size()) {
    while (p < out.size() && IsBlank(out[p])) ++p;
    size_t q = p;
    while (q < out.size() && !IsBlank(out[q])) ++q;
    if (q > p) {
      if (!joined.empty()) joined += ' ';
      joined.append(out, p, q - p);
    }
    p = q;
  }
  return tidyPunct(joined);
}

}  // namespace qelm::tts
