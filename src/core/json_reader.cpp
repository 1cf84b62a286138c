/*
 * Implements a reader that walks a JSON document of either value type and records the first type
 * mismatch instead of throwing. A reader holds a pointer to its value (null for an absent key or a
 * JSON null), a dotted path for messages, and a state shared with every reader derived from it
 * through Member, At, Obj, List, Elements or Members. Check on the root therefore reports the
 * first problem found anywhere below it. Accessors return the caller's default when the value is
 * absent or mismatched, and the lenient flags widen what counts as a match.
 */
#include "core/json_reader.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace qelm {

namespace {

// The white space JSON itself allows between tokens (space, tab, LF, CR),
// around a number written as a string: narrower than TrimSpace on purpose,
// so text that is no JSON number stays none.
std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Only ASCII letters are folded; other bytes must match exactly, so AnyCase lookup does not find
// non-ASCII case variants of a key.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const char* ExpectedName(JSONKind k) {
  switch (k) {
    case JSONKind::String: return "string";
    case JSONKind::Boolean: return "boolean";
    case JSONKind::Integer: return "integer";
    case JSONKind::Number: return "number";
    case JSONKind::Object: return "object";
    case JSONKind::Array: return "array";
    case JSONKind::StringList: return "list of strings";
  }
  return "value";
}

const char* WantName(JSONKind k) {
  switch (k) {
    case JSONKind::String: return "a string";
    case JSONKind::Boolean: return "true or false";
    case JSONKind::Integer: return "a whole number";
    case JSONKind::Number: return "a number";
    case JSONKind::Object: return "an object";
    case JSONKind::Array: return "a list";
    case JSONKind::StringList: return "a list of strings";
  }
  return "a value";
}

// Array and StringList both check only for an array here; AsStrs checks the element types of a
// string list.
template <class J>
bool Matches(const J& v, JSONKind k) {
  switch (k) {
    case JSONKind::String: return v.is_string();
    case JSONKind::Boolean: return v.is_boolean();
    case JSONKind::Integer: return v.is_number_integer();
    case JSONKind::Number: return v.is_number();
    case JSONKind::Object: return v.is_object();
    case JSONKind::Array:
    case JSONKind::StringList: return v.is_array();
  }
  return false;
}

// The whole text as a number of type T, or nothing.
template <class T>
std::optional<T> NumberText(std::string_view text) {
  // Trims JSON blanks and one leading plus sign, which from_chars would refuse. For example, " +42
  // " becomes "42" and reads as 42, while "42x" fails because ptr stops before the end.
  std::string_view s = TrimBlanks(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if constexpr (std::is_floating_point_v<T>) {
    // from_chars reads "inf" and "nan" for floating types, so they are refused here and only
    // finite numbers pass.
    if (!std::isfinite(v)) return std::nullopt;
  }
  return v;
}

// Clamps at plus or minus 2^63 before the cast, because converting a double outside int64_t's
// range is undefined. For example, 1e19 yields INT64_MAX, and -3.7 truncates toward zero to -3.
int64_t Truncate(double d) {
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

// A JSON null is stored as an absent value, so it reads as the default, just like a missing key.
template <class J>
BasicJSONReader<J>::BasicJSONReader(const J& v, std::string path, JSONWording wording, JSONKeys keys)
    : v_(v.is_null() ? nullptr : &v), path_(std::move(path)), state_(std::make_shared<State>(State{{}, wording, keys})) {}

template <class J>
std::string BasicJSONReader<J>::memberPath(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  std::string p = path_;
  p += '.';
  p += key;
  return p;
}

template <class J>
void BasicJSONReader<J>::Bad(std::string_view what) const {
  // Only the first problem is kept; later mismatches from any reader sharing this state are
  // ignored.
  if (!state_->err.empty()) return;
  state_->err = path_.empty() ? std::string(what) : fmt::format("{}: {}", path_, what);
}

template <class J>
void BasicJSONReader<J>::Mismatch(Kind want) const {
  if (state_->wording == JSONWording::Want) {
    Bad(fmt::format("want {}", WantName(want)));
  } else {
    Bad(fmt::format("expected {}, got {}", ExpectedName(want), v_ ? v_->type_name() : "null"));
  }
}

template <class J>
bool BasicJSONReader<J>::Expect(Kind want) const {
  // An absent value passes, so a missing key is not an error; only a value of the wrong type is.
  if (v_ == nullptr || Matches(*v_, want)) return true;
  Mismatch(want);
  return false;
}

template <class J>
Status BasicJSONReader<J>::Check() const {
  if (state_->err.empty()) return {};
  return Fail(state_->err);
}

template <class J>
std::string BasicJSONReader<J>::AsStr(std::string def, unsigned lenient) const {
  if (v_ == nullptr) return def;
  if (const auto* s = v_->template get_ptr<const typename J::string_t*>()) return *s;
  // With kJSONScalarAsText, a number or boolean comes back as its JSON text: 1.5 gives "1.5", and
  // true gives "true".
  if ((lenient & kJSONScalarAsText) && (v_->is_number() || v_->is_boolean())) return v_->dump();
  Mismatch(Kind::String);
  return def;
}

template <class J>
bool BasicJSONReader<J>::AsBool(bool def, unsigned lenient) const {
  if (v_ == nullptr) return def;
  if (const auto* b = v_->template get_ptr<const typename J::boolean_t*>()) return *b;
  if (lenient & kJSONTextAsBool) {
    if (const auto* s = v_->template get_ptr<const typename J::string_t*>()) {
      // Only lowercase "true" or "false" are accepted after trimming; "True" or "1" still
      // mismatch.
      std::string_view t = TrimBlanks(*s);
      if (t == "true") return true;
      if (t == "false") return false;
    }
  }
  Mismatch(Kind::Boolean);
  return def;
}

template <class J>
int64_t BasicJSONReader<J>::AsInt(int64_t def, unsigned lenient) const {
  if (v_ == nullptr) return def;
  // nlohmann counts an unsigned number as an integer too: ask for it first.
  if (const auto* u = v_->template get_ptr<const typename J::number_unsigned_t*>()) {
    // A value above INT64_MAX falls through to the mismatch unless kJSONSaturate clamps it to
    // INT64_MAX.
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(*u);
    if (lenient & kJSONSaturate) return std::numeric_limits<int64_t>::max();
  } else if (const auto* i = v_->template get_ptr<const typename J::number_integer_t*>()) {
    return *i;
  } else if (const auto* f = v_->template get_ptr<const typename J::number_float_t*>()) {
    // A float is accepted only with kJSONFractionAsInt and is truncated toward zero: 2.9 gives 2,
    // while NaN or infinity still mismatch.
    if ((lenient & kJSONFractionAsInt) && std::isfinite(*f)) return Truncate(*f);
  } else if (const auto* s = v_->template get_ptr<const typename J::string_t*>(); s && (lenient & kJSONTextAsNumber)) {
    // A numeric string is tried as a whole number first, then as a decimal with
    // kJSONFractionAsInt. For example, "7.5" gives 7 with that flag and mismatches without it.
    if (auto n = NumberText<int64_t>(*s)) return *n;
    if (lenient & kJSONFractionAsInt) {
      if (auto d = NumberText<double>(*s)) return Truncate(*d);
    }
  }
  Mismatch(Kind::Integer);
  return def;
}

template <class J>
double BasicJSONReader<J>::AsNum(double def, unsigned lenient) const {
  if (v_ == nullptr) return def;
  if (const auto* f = v_->template get_ptr<const typename J::number_float_t*>()) return *f;
  if (const auto* u = v_->template get_ptr<const typename J::number_unsigned_t*>()) return static_cast<double>(*u);
  if (const auto* i = v_->template get_ptr<const typename J::number_integer_t*>()) return static_cast<double>(*i);
  if (const auto* s = v_->template get_ptr<const typename J::string_t*>(); s && (lenient & kJSONTextAsNumber)) {
    if (auto d = NumberText<double>(*s)) return *d;
  }
  Mismatch(Kind::Number);
  return def;
}

template <class J>
std::string BasicJSONReader<J>::AsText() const {
  if (v_ == nullptr) return {};
  if (const auto* s = v_->template get_ptr<const typename J::string_t*>()) return *s;
  // Any other value gives its compact JSON text; invalid UTF-8 inside it is replaced rather than
  // thrown.
  return v_->dump(-1, ' ', false, J::error_handler_t::replace);
}

template <class J>
std::vector<std::string> BasicJSONReader<J>::AsStrs() const {
  std::vector<std::string> out;
  if (v_ == nullptr) return out;
  if (!v_->is_array()) {
    Mismatch(Kind::StringList);
    return out;
  }
  for (const J& e : *v_) {
    // A null element becomes an empty string. Any other non-string element records one mismatch
    // and empties the whole result.
    if (e.is_null()) {
      out.emplace_back();
    } else if (const auto* s = e.template get_ptr<const typename J::string_t*>()) {
      out.push_back(*s);
    } else {
      Mismatch(Kind::StringList);
      return {};
    }
  }
  return out;
}

template <class J>
std::map<std::string, std::string> BasicJSONReader<J>::AsStrMap() const {
  std::map<std::string, std::string> out;
  for (const auto& [key, member] : Members()) {
    // Null members are skipped. A non-string member records a mismatch at its own path, and the
    // remaining members are still read.
    if (!member.Present()) continue;
    if (!member.IsString()) {
      member.Mismatch(Kind::String);
      continue;
    }
    out[key] = member.AsStr();
  }
  return out;
}

template <class J>
BasicJSONReader<J> BasicJSONReader<J>::Member(std::string_view key) const {
  const J* found = nullptr;
  if (v_ != nullptr) {
    if (!v_->is_object()) {
      Mismatch(Kind::Object);
    } else if (auto it = v_->find(key); it != v_->end()) {
      found = &*it;
    } else if (state_->keys == JSONKeys::AnyCase) {
      for (auto m = v_->begin(); m != v_->end(); ++m) {
        if (EqualFold(m.key(), key)) {
          found = &*m;
          break;
        }
      }
    }
    // A member whose value is null is treated as absent, so reading it yields defaults rather than
    // a mismatch.
    if (found != nullptr && found->is_null()) found = nullptr;
  }
  return BasicJSONReader(found, memberPath(key), state_);
}

template <class J>
bool BasicJSONReader<J>::Has(std::string_view key) const {
  // Unlike Member, Has matches exact keys only and counts a key holding null as present.
  return v_ != nullptr && v_->is_object() && v_->contains(key);
}

template <class J>
BasicJSONReader<J> BasicJSONReader<J>::Obj(std::string_view key) const {
  BasicJSONReader m = Member(key);
  // On a wrong type the child is made absent, so reads below it return defaults and add no second
  // error.
  if (!m.Expect(Kind::Object)) m.v_ = nullptr;
  return m;
}

template <class J>
BasicJSONReader<J> BasicJSONReader<J>::List(std::string_view key) const {
  BasicJSONReader m = Member(key);
  if (!m.Expect(Kind::Array)) m.v_ = nullptr;
  return m;
}

template <class J>
size_t BasicJSONReader<J>::Size() const {
  if (v_ == nullptr) return 0;
  if (!v_->is_array()) {
    Mismatch(Kind::Array);
    return 0;
  }
  return v_->size();
}

template <class J>
BasicJSONReader<J> BasicJSONReader<J>::At(size_t i) const {
  const J* e = nullptr;
  // An index past the end yields an absent reader without any error; only a value that is not an
  // array records a mismatch. The child's path appends the index, as in "items[3]".
  if (v_ != nullptr && v_->is_array() && i < v_->size()) {
    e = &(*v_)[i];
    if (e->is_null()) e = nullptr;
  } else if (v_ != nullptr && !v_->is_array()) {
    Mismatch(Kind::Array);
  }
  return BasicJSONReader(e, fmt::format("{}[{}]", path_, i), state_);
}

template <class J>
std::vector<BasicJSONReader<J>> BasicJSONReader<J>::Elements() const {
  std::vector<BasicJSONReader> out;
  size_t n = Size();
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(At(i));
  return out;
}

template <class J>
std::vector<std::pair<std::string, BasicJSONReader<J>>> BasicJSONReader<J>::Members() const {
  std::vector<std::pair<std::string, BasicJSONReader>> out;
  if (v_ == nullptr) return out;
  if (!v_->is_object()) {
    Mismatch(Kind::Object);
    return out;
  }
  for (auto it = v_->begin(); it != v_->end(); ++it) {
    // Members come in the document's own order: sorted by key for json, insertion order for
    // ordered_json.
    const J* m = it->is_null() ? nullptr : &*it;
    out.emplace_back(it.key(), BasicJSONReader(m, memberPath(it.key()), state_));
  }
  return out;
}

template class BasicJSONReader<json>;
template class BasicJSONReader<ordered_json>;

}  // namespace qelm
