#include "config/raw_json.h"

#include "core/json.h"

namespace qelm::config::internal {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// s[i] opens a string; returns the index just past its closing quote.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}

// Returns the index just past the value starting at s[i]. The text has been
// validated, so only strings and nesting need care.
size_t SkipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// Validates text and returns the index of its first non-space byte, which
// must be open.
Result<size_t> Open(std::string_view text, char open, const char* what) {
  if (!json::accept(text)) return Fail("invalid JSON");
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != open) return Failf("JSON value is not {}", what);
  return i;
}

}  // namespace

Result<std::vector<RawMember>> RawObject(std::string_view text) {
  auto start = Open(text, '{', "an object");
  if (!start) return Fail(start.error());
  std::vector<RawMember> out;
  size_t i = SkipSpace(text, *start + 1);
  while (i < text.size() && text[i] != '}') {
    size_t keyEnd = SkipString(text, i);
    auto key = ParseJSON(text.substr(i, keyEnd - i));
    if (!key || !key->is_string()) return Fail("invalid object key");
    i = SkipSpace(text, keyEnd);
    i = SkipSpace(text, i + 1);  // past ':'
    size_t end = SkipValue(text, i);
    out.push_back({key->get<std::string>(), text.substr(i, end - i)});
    i = SkipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
  return out;
}

Result<std::vector<std::string_view>> RawArray(std::string_view text) {
  auto start = Open(text, '[', "an array");
  if (!start) return Fail(start.error());
  std::vector<std::string_view> out;
  size_t i = SkipSpace(text, *start + 1);
  while (i < text.size() && text[i] != ']') {
    size_t end = SkipValue(text, i);
    out.push_back(text.substr(i, end - i));
    i = SkipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
  return out;
}

std::string_view RawLookup(const std::vector<RawMember>& members, std::string_view key) {
  std::string_view found;
  for (const auto& m : members)
    if (m.key == key) found = m.raw;
  return found;
}

}  // namespace qelm::config::internal
