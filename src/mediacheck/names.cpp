/*
 * Turns a file name into a short ASCII slug and splices it into a generated path. Slug drops the
 * directory and the last extension, lowercases with ICU, keeps a-z and digits, spells Russian
 * letters in Latin and folds everything else into single hyphens, stopping at 40 bytes.
 * WithOriginalName calls Slug and puts "--slug" before the generated name's extension, or returns
 * the generated name unchanged when the slug comes out empty.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "mediacheck/mediacheck.h"

namespace qelm::mediacheck {

namespace {

// Byte cap of a slug; the check before each append keeps the output at or under it.
constexpr size_t kMaxSlug = 40;

// Russian lower-case letters in Latin; "ъ" and "ь" write nothing.
const char* Translit(UChar32 c) {
  // Slug lowercases first, so upper-case Cyrillic lands on these cases too; nullptr means the
  // character gets no spelling and becomes a separator.
  switch (c) {
    case U'а': return "a";
    case U'б': return "b";
    case U'в': return "v";
    case U'г': return "g";
    case U'д': return "d";
    case U'е': return "e";
    case U'ё': return "e";
    case U'ж': return "zh";
    case U'з': return "z";
    case U'и': return "i";
    case U'й': return "y";
    case U'к': return "k";
    case U'л': return "l";
    case U'м': return "m";
    case U'н': return "n";
    case U'о': return "o";
    case U'п': return "p";
    case U'р': return "r";
    case U'с': return "s";
    case U'т': return "t";
    case U'у': return "u";
    case U'ф': return "f";
    case U'х': return "h";
    case U'ц': return "ts";
    case U'ч': return "ch";
    case U'ш': return "sh";
    case U'щ': return "sch";
    case U'ъ': return "";
    case U'ы': return "y";
    case U'ь': return "";
    case U'э': return "e";
    case U'ю': return "yu";
    case U'я': return "ya";
    default: return nullptr;
  }
}

}  // namespace

std::string Slug(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? name : name.substr(cut + 1);
  // Only the last extension goes: "clip.final.mp4" becomes "clip.final" and then "clip-final"; a
  // name like ".mp4" leaves nothing.
  if (size_t dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);

  std::string out;
  int32_t i = 0, n = static_cast<int32_t>(base.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i past one code point; malformed UTF-8 gives a negative c, which skips
    // lowercasing, matches no branch and becomes a hyphen.
    U8_NEXT(base.data(), i, n, c);
    if (c >= 0) c = u_tolower(c);
    std::string_view add;
    char ascii[2] = {0, 0};
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      ascii[0] = static_cast<char>(c);
      add = std::string_view(ascii, 1);
    } else if (const char* t = Translit(c); t != nullptr) {
      add = t;
    } else {
      // Runs of separators collapse to one hyphen, and none is written at the start, so only a
      // trailing one can remain.
      if (!out.empty() && out.back() != '-') out.push_back('-');
      continue;
    }
    // A transliteration is never cut: the rest of the name goes instead.
    if (out.size() + add.size() > kMaxSlug) break;
    out.append(add);
  }
  // Trims the trailing hyphen ("Name!" gives "name"); a name with no usable character gives "".
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  return out.substr(b, out.find_last_not_of('-') - b + 1);
}

std::string WithOriginalName(std::string_view generated, std::string_view original) {
  std::string s = Slug(original);
  if (s.empty()) return std::string(generated);
  size_t sep = generated.find_last_of("/\\");
  size_t dot = generated.rfind('.');
  // A dot before the last separator belongs to a directory, so the suffix goes at the end:
  // "out.d/file" becomes "out.d/file--slug", while "out/a1.mp4" with original "Клип 1.mov" becomes
  // "out/a1--klip-1.mp4".
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) dot = generated.size();
  return std::string(generated.substr(0, dot)) + "--" + s + std::string(generated.substr(dot));
}

}  // namespace qelm::mediacheck
