/*
 * Implements the shared value checks with RE2 patterns, each compiled once in a function-local
 * static, plus the settings file read and write over the platform layer. AssetNames compiles one
 * pattern from its kinds at construction and reuses it for every check.
 */
#include "services/common/settings.h"

#include <re2/re2.h>

#include <filesystem>

#include "core/text.h"
#include "platform/platform.h"

namespace qelm::settings {

namespace {

constexpr size_t kMaxFont = 60;

const RE2& colourPattern() {
  // Exact hex lengths of 3, 4, 6 or 8; with FullMatch a length such as 5 fails.
  static const RE2 re("#([0-9a-fA-F]{3}|[0-9a-fA-F]{4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})");
  return re;
}
// The length is counted apart: a bounded repeat of a Unicode class
// outgrows RE2's automaton.
const RE2& fontPattern() {
  static const RE2 re("[\\p{L}\\p{N} _.-]*");
  return re;
}
const RE2& idPattern() {
  static const RE2 re("[a-z0-9][a-z0-9-]{0,39}");
  return re;
}

}  // namespace

bool ValidColour(std::string_view c) { return RE2::FullMatch(c, colourPattern()); }

bool ValidFontName(std::string_view name) {
  // The 60 code point limit is checked before the pattern.
  return CountCodePoints(name) <= kMaxFont && RE2::FullMatch(name, fontPattern());
}

bool ValidID(std::string_view id) { return RE2::FullMatch(id, idPattern()); }

AssetNames::AssetNames(std::initializer_list<std::string_view> kinds) {
  std::string alternatives;
  for (std::string_view k : kinds) {
    if (!alternatives.empty()) alternatives += '|';
    alternatives += RE2::QuoteMeta(k);
  }
  // Kinds are quoted, so they match literally: kind "img" accepts "img-12.png" and
  // "img-12--my-pic.webp" but not "img-12--My.png".
  re_ = std::make_unique<RE2>("(" + alternatives + ")-[0-9]+(--[a-z0-9]+(-[a-z0-9]+)*)?\\.[a-z0-9]{2,5}");
}

AssetNames::~AssetNames() = default;

bool AssetNames::Valid(std::string_view name) const { return RE2::FullMatch(name, *re_); }

Status WriteFile(const std::string& path, const ordered_json& value, unsigned mode) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto st = platform::MkdirAll(dir, 0755); !st) return st;
  }
  return platform::WriteFileAtomic(path, EncodeJSONFile(value), mode);
}

Result<std::optional<std::string>> ReadText(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  // Only a missing file gives an empty optional; any other read error is returned.
  if (text.error().Is(platform::kNotExist)) return std::optional<std::string>();
  return Fail(text.error());
}

}  // namespace qelm::settings
