// Family names: cleaning, file-name forms, and reading them out of font
// files with FreeType.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <re2/re2.h>

#include "core/text.h"
#include "fonts/fonts.h"
#include "platform/fontdirs.h"

namespace qelm::fonts {

namespace {

// Accepts only lower-case ASCII names of 1 to 101 characters that start with a letter or digit and
// go on with letters, digits, dots, underscores or hyphens. The function-local static compiles the
// pattern once, on first use.
const RE2& FileRule() {
  static const RE2 re("^[a-z0-9][a-z0-9._-]{0,100}$");
  return re;
}
// Matches each run of characters that are not Unicode letters, numbers, space, underscore, dot or
// hyphen. CleanFamily turns every such run into a single space.
const RE2& FamilyJunk() {
  static const RE2 re(R"([^\p{L}\p{N} _.-]+)");
  return re;
}

// Turns the big-endian UTF-16 of an sfnt name record into UTF-8, two bytes per unit. An odd
// trailing byte is dropped. A lead unit followed by a trail unit becomes one code point, e.g. D83D
// DE00 gives U+1F600.
std::string FromUTF16BE(const FT_Byte* p, FT_UInt len) {
  std::string out;
  for (FT_UInt i = 0; i + 1 < len; i += 2) {
    UChar32 c = (p[i] << 8) | p[i + 1];
    // The i + 3 < len test keeps the read of the trail unit inside the record.
    if (U16_IS_LEAD(c) && i + 3 < len) {
      UChar32 lo = (p[i + 2] << 8) | p[i + 3];
      if (U16_IS_TRAIL(lo)) {
        c = U16_GET_SUPPLEMENTARY(c, lo);
        i += 2;
      }
    }
    // A lead with no trail, or a stray trail, becomes U+FFFD, so every surrogate yields a visible
    // replacement character.
    if (U_IS_SURROGATE(c)) c = 0xFFFD;
    char buf[4];
    int32_t n = 0;
    UBool err = false;
    U8_APPEND(buf, n, 4, c, err);
    if (!err) out.append(buf, n);
  }
  return out;
}

// Each Mac Roman byte maps to a BMP character of at most three UTF-8 bytes, so len * 3 + 1 bytes
// is always room enough. Any conversion failure gives an empty string, which FamilyName skips.
std::string FromMacRoman(const FT_Byte* p, FT_UInt len) {
  UErrorCode status = U_ZERO_ERROR;
  std::string out(len * 3 + 1, '\0');
  int32_t n = ucnv_convert("UTF-8", "macintosh", out.data(), static_cast<int32_t>(out.size()),
                           reinterpret_cast<const char*>(p), static_cast<int32_t>(len), &status);
  if (U_FAILURE(status)) return {};
  out.resize(n);
  return out;
}

// The family name (name identifier 1), preferring the Windows English
// record, then any Unicode record, then the Macintosh Roman one.
std::string FamilyName(FT_Face face) {
  // bestScore starts at 0, so records from other platforms or encodings (score 0) are never
  // chosen.
  std::string best;
  int bestScore = 0;
  FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (FT_UInt i = 0; i < count; ++i) {
    FT_SfntName n;
    if (FT_Get_Sfnt_Name(face, i, &n) != 0 || n.name_id != TT_NAME_ID_FONT_FAMILY) continue;
    int score = 0;
    bool utf16 = false;
    if (n.platform_id == TT_PLATFORM_MICROSOFT &&
        (n.encoding_id == TT_MS_ID_UNICODE_CS || n.encoding_id == TT_MS_ID_UCS_4 || n.encoding_id == TT_MS_ID_SYMBOL_CS)) {
      // The ranking is Windows US English 4, other Windows languages 3, Apple Unicode 2, Mac Roman
      // 1.
      score = n.language_id == TT_MS_LANGID_ENGLISH_UNITED_STATES ? 4 : 3;
      utf16 = true;
    } else if (n.platform_id == TT_PLATFORM_APPLE_UNICODE) {
      score = 2;
      utf16 = true;
    } else if (n.platform_id == TT_PLATFORM_MACINTOSH && n.encoding_id == TT_MAC_ID_ROMAN) {
      score = 1;
    }
    // Only a strictly higher score replaces the pick, so among equal scores the first record in
    // table order wins. A record whose text trims to empty leaves bestScore unchanged, so a
    // lower-ranked record can still supply the name.
    if (score <= bestScore) continue;
    std::string text = utf16 ? FromUTF16BE(n.string, n.string_len) : FromMacRoman(n.string, n.string_len);
    text = std::string(TrimUnicodeSpace(text));
    if (text.empty()) continue;
    best = std::move(text);
    bestScore = score;
  }
  return best;
}

// lib stays nullptr when FreeType fails to initialise, and the destructor frees only a library
// that was created. familiesOf makes one per call.
struct Library {
  FT_Library lib = nullptr;
  Library() {
    if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
  }
  ~Library() {
    if (lib != nullptr) FT_Done_FreeType(lib);
  }
};

// Opens one face of the file and reads its name only for sfnt-based faces. Other formats, and
// files that fail to open, give an empty string.
std::string FaceFamily(FT_Library lib, const std::string& path, FT_Long index) {
  FT_Face face = nullptr;
  if (FT_New_Face(lib, path.c_str(), index, &face) != 0) return {};
  std::string name = FT_IS_SFNT(face) ? FamilyName(face) : std::string();
  FT_Done_Face(face);
  return name;
}

// Returns the extension with its dot, lower-cased, e.g. "Font.TTF" gives ".ttf", and is empty when
// there is none.
std::string Extension(const std::filesystem::path& p) { return AsciiLower(p.extension().string()); }

}  // namespace

std::vector<std::string> systemDirs() { return platform::SystemFontDirs(); }

// Junk runs become spaces, then spaces are collapsed and trimmed. For example, "Open_Sans@@Bold  "
// becomes "Open_Sans Bold". Tabs and other whitespace count as junk, so they end up as single
// spaces too.
std::string CleanFamily(std::string_view s) {
  std::string text(s);
  RE2::GlobalReplace(&text, FamilyJunk(), " ");
  std::string joined;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(text, i, j - i);
    }
    i = j;
  }
  // At most 60 code points.
  int32_t at = 0, points = 0;
  // U8_FWD_1 steps one whole code point, so the cut below always falls on a character boundary.
  // Trailing spaces that the cut exposes are trimmed.
  while (at < static_cast<int32_t>(joined.size()) && points < 60) {
    U8_FWD_1(joined.data(), at, static_cast<int32_t>(joined.size()));
    ++points;
  }
  if (at < static_cast<int32_t>(joined.size())) joined = std::string(TrimTrailing(std::string_view(joined).substr(0, at), ' '));
  return joined;
}

// A name must match FileRule, contain no "..", and end in .ttf, .otf, .woff or .woff2. So "a.ttf"
// passes, while "a..ttf", "A.ttf" and "sub/a.ttf" fail.
bool validFile(std::string_view name) {
  if (!RE2::FullMatch(name, FileRule()) || name.find("..") != std::string_view::npos) return false;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = AsciiLower(name.substr(dot));
  return ext == ".ttf" || ext == ".otf" || ext == ".woff" || ext == ".woff2";
}

// Lower-cases the text, turns space, hyphen, dot and underscore into '-', keeps ASCII letters and
// digits, and drops everything else, including malformed UTF-8 (c < 0). Outer hyphens are then
// stripped and the result is cut to 40 bytes. For example, "Noto Sans_JP" gives "noto-sans-jp",
// and "  ÉÉ " leaves nothing, so it gives "font".
std::string slug(std::string_view family) {
  std::string out;
  int32_t i = 0, n = static_cast<int32_t>(family.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(family.data(), i, n, c);
    if (c < 0) continue;
    c = u_tolower(c);
    if (c == ' ' || c == '-' || c == '.' || c == '_') {
      out.push_back('-');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    }
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "font";
  out = out.substr(b, out.find_last_not_of('-') - b + 1);
  if (out.size() > 40) out.resize(40);
  return out;
}

// A collection (.ttc/.otc) is first opened with face index -1, which only fills num_faces; then
// each face is read by its index. Any other file is read as face 0. Faces that fail or have no
// name are left out, and duplicate names are kept.
std::vector<std::string> familiesOf(const std::string& path) {
  Library ft;
  if (ft.lib == nullptr) return {};
  std::string ext = Extension(path);
  std::vector<std::string> names;
  if (ext == ".ttc" || ext == ".otc") {
    FT_Face probe = nullptr;
    if (FT_New_Face(ft.lib, path.c_str(), -1, &probe) != 0) return {};
    FT_Long count = probe->num_faces;
    FT_Done_Face(probe);
    for (FT_Long i = 0; i < count; ++i) {
      if (std::string name = FaceFamily(ft.lib, path, i); !name.empty()) names.push_back(std::move(name));
    }
    return names;
  }
  if (std::string name = FaceFamily(ft.lib, path, 0); !name.empty()) names.push_back(std::move(name));
  return names;
}

namespace {

// Every font file below dir, folders and files in name order; unreadable
// entries are skipped and linked folders are not entered.
void Walk(const std::filesystem::path& dir, const std::stop_token& stop, std::map<std::string, std::string>& byKey) {
  namespace fs = std::filesystem;
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // A listing error ends the loop quietly, but the entries already read are still processed.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // Sorting by file name makes the walk order, and so the spelling kept for each key, the same on
  // every run.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    if (stop.stop_requested()) return;
    std::error_code typeErr;
    // Linked folders are not entered, so a link that points back up the tree cannot make the
    // recursion endless.
    if (e.is_directory(typeErr) && !e.is_symlink(typeErr)) {
      Walk(e.path(), stop, byKey);
      continue;
    }
    if (!e.is_regular_file(typeErr)) continue;
    std::string ext = Extension(e.path());
    // Only these four extensions are opened; web fonts are not scanned.
    if (ext != ".ttf" && ext != ".ttc" && ext != ".otf" && ext != ".otc") continue;
    for (auto& name : familiesOf(e.path().string())) {
      // Family names that begin with '.' or '@' are left out of the list.
      if (name.starts_with('.') || name.starts_with('@')) continue;
      std::string key;
      icu::UnicodeString::fromUTF8(name).toLower().toUTF8String(key);
      // try_emplace keeps the first spelling seen for a lower-cased key. If "Arial" is found
      // before "ARIAL", the list shows "Arial".
      byKey.try_emplace(std::move(key), std::move(name));
    }
  }
}

}  // namespace

// Folders are walked in the order given and share one map, so an earlier folder's spelling wins.
// The result is ordered by lower-cased name. A stop request returns an empty list, never a partial
// one.
std::vector<std::string> scanFamilies(const std::vector<std::string>& dirs, const std::stop_token& stop) {
  std::map<std::string, std::string> byKey;  // lower-cased name -> first spelling, sorted by the key
  for (const auto& dir : dirs) Walk(dir, stop, byKey);
  if (stop.stop_requested()) return {};
  std::vector<std::string> out;
  out.reserve(byKey.size());
  for (auto& [key, name] : byKey) out.push_back(std::move(name));
  return out;
}

}  // namespace qelm::fonts
