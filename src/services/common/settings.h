#pragma once
// What the plugins' settings files have in common: the checks of the values
// their looks share (colours, font names, ids, the names given to imported
// files), reading a file that may not be there yet, decoding it over a
// starting record, and the atomic write that creates the folder first.
// Each plugin keeps its own rules of what a value falls back to.
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"

namespace re2 {
class RE2;
}

namespace qelm::settings {

// "#rgb", "#rgba", "#rrggbb" or "#rrggbbaa", in either case.
bool ValidColour(std::string_view c);
// Up to 60 letters, digits, blanks and "_", ".", "-": a name a page can set
// as a font family without quoting; empty is valid (the page's own font).
bool ValidFontName(std::string_view name);
// A lower-case letter or digit, then up to 39 of these or "-".
bool ValidID(std::string_view id);

// The names a plugin gives the files it imports:
// "<kind>-<number>[--<slug>].<ext>", the kind one of the plugin's own.
class AssetNames {
 public:
  explicit AssetNames(std::initializer_list<std::string_view> kinds);
  ~AssetNames();
  AssetNames(const AssetNames&) = delete;
  AssetNames& operator=(const AssetNames&) = delete;
  bool Valid(std::string_view name) const;

 private:
  std::unique_ptr<re2::RE2> re_;
};

// makeDefault() for a file that is not there (nothing is written), another
// read failure unchanged, else parse(text).
template <class MakeDefault, class Parse>
auto LoadFile(const std::string& path, MakeDefault&& makeDefault, Parse&& parse)
    -> decltype(parse(std::string_view{}));

// text decoded over start by read(reader, record): text that is not JSON
// fails with "<file>: <why>" (the cause kept), a value of the wrong kind
// with "<file>: <what the reader says>". Nothing is normalised here.
template <class T, class Read>
Result<T> Decode(std::string_view text, std::string_view file, T start, Read&& read) {
  auto parsed = ParseJSON(text);
  if (!parsed) return FailWrap(file, parsed.error());
  JSONReader r(*parsed);
  read(r, start);
  if (!r.Ok()) return Fail(Error(std::string(file) + ": " + r.Err()));
  return start;
}

// The JSON form (two-space indent, final newline) through a synced
// temporary file renamed over path, creating the folder (0755) first; the
// file gets mode. A failure leaves the old file and no temporary file.
Status WriteFile(const std::string& path, const ordered_json& value, unsigned mode);

// The text of the file at path; a missing file is std::nullopt.
Result<std::optional<std::string>> ReadText(const std::string& path);

template <class MakeDefault, class Parse>
auto LoadFile(const std::string& path, MakeDefault&& makeDefault, Parse&& parse)
    -> decltype(parse(std::string_view{})) {
  auto text = ReadText(path);
  if (!text) return Fail(text.error());
  if (!*text) return makeDefault();
  return parse(**text);
}

}  // namespace qelm::settings
