/*
 * Checks and fills in the schedule picture's settings: whether a name may serve as a background
 * image and which MIME type it has, whether text forms a valid design id, the fallbacks for
 * missing or out-of-range settings, and the settings' JSON form in both directions. Both name
 * checks go through Extension, and Normalize uses DesignID only to check the saved design's
 * spelling.
 */
#include "schedule/image.h"

#include "core/text.h"

namespace qelm::schedule {

namespace {

// Bounds for the picture's width and height in Normalize; a side outside 320..4000 gets that
// side's own default, so each side is checked separately.
constexpr int64_t kMinSide = 320, kMaxSide = 4000;

// Cuts the name after its last slash or backslash, then takes from the last dot on, lower-cased
// and keeping the dot: "img/Sun.PNG" gives ".png", "a.tar.gz" gives ".gz", and "v2.d/file" gives
// "" because the directory part is gone before the dot is looked for.
std::string Extension(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string{} : AsciiLower(name.substr(dot));
}

}  // namespace

// Only a bare file name passes: no path separators and no leading dot, so ".png" alone fails even
// though its extension is allowed.
bool BackgroundName(std::string_view name) {
  if (name.empty() || name.starts_with('.') || name.find_first_of("/\\") != std::string_view::npos) return false;
  const std::string ext = Extension(name);
  return ext == ".gif" || ext == ".jpg" || ext == ".png" || ext == ".jpeg" || ext == ".webp";
}

// Any extension not listed, or none at all, falls back to image/png.
std::string ImageMIME(std::string_view name) {
  const std::string ext = Extension(name);
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  return "image/png";
}

// Trims and lower-cases first, so " My-Design " becomes "my-design"; the 64 limit counts bytes
// after lowering, and a non-ASCII letter still fails because its bytes are outside a-z.
Result<std::string> DesignID(std::string_view text) {
  std::string id = LowerUnicode(TrimUnicodeSpace(text));
  if (id.empty() || id.size() > 64) return Fail("у дизайна нужен id до 64 символов");
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return Fail("id дизайна " + Quote(id) + ": только латиница, цифры, - и _");
  }
  // A leading "-" or "_" is refused even though both are allowed later in the id.
  if (id.front() == '-' || id.front() == '_') return Fail("id дизайна " + Quote(id) + ": только латиница, цифры, - и _");
  return id;
}

// Only the design id's form is checked, not whether such a design exists.
void ImageSettings::Normalize() {
  if (!DesignID(Design)) Design = "night";
  if (Accent.empty()) Accent = "#9146ff";
  if (Width < kMinSide || Width > kMaxSide) Width = 1080;
  if (Height < kMinSide || Height > kMaxSide) Height = 1350;
  // A heading made only of spaces counts as empty and is replaced.
  if (TrimUnicodeSpace(Heading).empty()) Heading = "Расписание стримов";
}

// The keys match the ones ReadJSON reads, so a written value reads back into the same fields.
void to_json(ordered_json& j, const ImageSettings& s) {
  j = ordered_json{{"design", s.Design},     {"heading", s.Heading},   {"footer", s.Footer},
                   {"accent", s.Accent},     {"background", s.Background}, {"hideZone", s.HideZone},
                   {"showOff", s.ShowOff},   {"width", s.Width},       {"height", s.Height},
                   {"html", s.HTML},         {"dadePrompt", s.DadePrompt}};
}

// Each field's current value is the fallback for a missing key; width and height are not
// range-checked here, only in Normalize.
void ReadJSON(const JSONReader& r, ImageSettings& out) {
  r.Expect(JSONKind::Object);
  out.Design = r.Str("design", out.Design);
  out.Heading = r.Str("heading", out.Heading);
  out.Footer = r.Str("footer", out.Footer);
  out.Accent = r.Str("accent", out.Accent);
  out.Background = r.Str("background", out.Background);
  out.HideZone = r.Bool("hideZone", out.HideZone);
  out.ShowOff = r.Bool("showOff", out.ShowOff);
  out.Width = r.Int("width", out.Width, kJSONSaturate);
  out.Height = r.Int("height", out.Height, kJSONSaturate);
  out.HTML = r.Str("html", out.HTML);
  out.DadePrompt = r.Str("dadePrompt", out.DadePrompt);
}

}  // namespace qelm::schedule
