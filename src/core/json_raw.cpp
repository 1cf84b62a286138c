#include "core/json_raw.h"

#include "core/json.h"
#include "core/json_reader.h"

namespace qelm {

namespace {

// The scanner recurses per level; the parser refuses anything deeper than
// kMaxJSONDepth anyway.
constexpr int kMaxDepth = kMaxJSONDepth + 1;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// End of the value starting at i, or npos when the text ends first or is
// plainly not JSON. The full grammar is checked by the parser afterwards.
size_t ScanValue(std::string_view s, size_t i, int depth) {
  if (i >= s.size() || depth > kMaxDepth) return std::string_view::npos;
  char c = s[i];
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') return i + 1;
    }
    return std::string_view::npos;
  }
  if (c == '{' || c == '[') {
    char close = c == '{' ? '}' : ']';
    i = SkipSpace(s, i + 1);
    if (i < s.size() && s[i] == close) return i + 1;
    for (;;) {
      if (c == '{') {
        if (i >= s.size() || s[i] != '"') return std::string_view::npos;
        i = ScanValue(s, i, depth + 1);
        if (i == std::string_view::npos) return i;
        i = SkipSpace(s, i);
        if (i >= s.size() || s[i] != ':') return std::string_view::npos;
        i = SkipSpace(s, i + 1);
      }
      i = ScanValue(s, i, depth + 1);
      if (i == std::string_view::npos) return i;
      i = SkipSpace(s, i);
      if (i >= s.size()) return std::string_view::npos;
      if (s[i] == close) return i + 1;
      if (s[i] != ',') return std::string_view::npos;
      i = SkipSpace(s, i + 1);
    }
  }
  // Numbers and literals run until a delimiter.
  size_t start = i;
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != ':' &&
         s[i] != '"' && s[i] != '[' && s[i] != '{')
    ++i;
  return i == start ? std::string_view::npos : i;
}

// The parser's message without its exception tag and without the text it
// last read, which may be most of a large answer.
Error ShortParseError(const Error& err) {
  std::string msg = err.Message();
  if (msg.starts_with("[json.exception.")) {
    if (size_t close = msg.find("] "); close != std::string::npos) msg.erase(0, close + 2);
  }
  if (size_t last = msg.find("; last read:"); last != std::string::npos) msg.erase(last);
  return Error(msg);
}

}  // namespace

Result<std::string_view> FirstJSONValue(std::string_view text) {
  size_t start = SkipSpace(text, 0);
  size_t end = ScanValue(text, start, 0);
  // A value cut off (or broken) before its end: let the parser say what is
  // wrong with the whole rest.
  std::string_view value = end == std::string_view::npos ? text.substr(start) : text.substr(start, end - start);
  if (value.empty()) return Fail("unexpected end of JSON input");
  auto parsed = ParseJSON(value);
  if (!parsed) return Fail(ShortParseError(parsed.error()));
  if (end == std::string_view::npos) return Fail("unexpected end of JSON input");
  return value;
}

Result<std::vector<RawMember>> RawMembers(std::string_view object) {
  std::vector<RawMember> out;
  size_t i = SkipSpace(object, 0);
  if (i >= object.size() || object[i] != '{') return Fail("not a JSON object");
  i = SkipSpace(object, i + 1);
  if (i < object.size() && object[i] == '}') return out;
  while (i < object.size()) {
    size_t keyEnd = ScanValue(object, i, 1);
    if (keyEnd == std::string_view::npos || object[i] != '"') return Fail("not a JSON object");
    auto key = ParseJSON(object.substr(i, keyEnd - i));
    if (!key || !key->is_string()) return Fail("not a JSON object");
    i = SkipSpace(object, keyEnd);
    if (i >= object.size() || object[i] != ':') return Fail("not a JSON object");
    i = SkipSpace(object, i + 1);
    size_t valueEnd = ScanValue(object, i, 1);
    if (valueEnd == std::string_view::npos) return Fail("not a JSON object");
    out.push_back({std::move(*key->get_ptr<std::string*>()), object.substr(i, valueEnd - i)});
    i = SkipSpace(object, valueEnd);
    if (i < object.size() && object[i] == '}') return out;
    if (i >= object.size() || object[i] != ',') return Fail("not a JSON object");
    i = SkipSpace(object, i + 1);
  }
  return Fail("not a JSON object");
}


Result<std::vector<std::string_view>> RawElements(std::string_view array) {
  std::vector<std::string_view> out;
  size_t i = SkipSpace(array, 0);
  if (i >= array.size() || array[i] != '[') return Fail("not a JSON array");
  i = SkipSpace(array, i + 1);
  if (i < array.size() && array[i] == ']') return out;
  while (i < array.size()) {
    size_t end = ScanValue(array, i, 1);
    if (end == std::string_view::npos) return Fail("not a JSON array");
    out.push_back(array.substr(i, end - i));
    i = SkipSpace(array, end);
    if (i < array.size() && array[i] == ']') return out;
    if (i >= array.size() || array[i] != ',') return Fail("not a JSON array");
    i = SkipSpace(array, i + 1);
  }
  return Fail("not a JSON array");
}

std::string_view RawLookup(const std::vector<RawMember>& members, std::string_view key) {
  std::string_view found;
  for (const auto& m : members)
    if (m.key == key) found = m.raw;
  return found;
}

}  // namespace qelm
