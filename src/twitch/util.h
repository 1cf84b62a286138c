#pragma once
// Small readers for Twitch's JSON over the core reader: a missing or null
// member reads as its zero value, and so does a member of the wrong type,
// which is recorded in the reader. A decoder makes one root reader of an
// answer and checks it at the end (Decode below), so the answer's first
// mistake becomes the decode error, with its key path.
#include <limits>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "core/text.h"

namespace qelm::twitch {

inline JSONReader Member(const JSONReader& j, const char* key) { return j.Member(key); }

inline std::string Str(const JSONReader& j, const char* key) { return j.Str(key); }

inline bool Bool(const JSONReader& j, const char* key) { return j.Bool(key); }

// Twitch sends whole numbers; a fraction is truncated and a number beyond
// T's range reads as its nearest end.
template <class T>
T Int(const JSONReader& j, const char* key) {
  int64_t v = j.Int(key, 0, kJSONFractionAsInt | kJSONSaturate);
  if (v < static_cast<int64_t>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v > static_cast<int64_t>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

inline std::vector<JSONReader> List(const JSONReader& j, const char* key) { return j.List(key).Elements(); }

inline JSONReader Object(const JSONReader& j, const char* key) { return j.Obj(key); }

inline std::vector<std::string> StrList(const JSONReader& j, const char* key) { return j.Strs(key); }

// Runs a decoder over the reader of answer, giving its result or the
// answer's first mistake.
template <class T, class F>
Result<T> Decode(const json& answer, F f) {
  JSONReader r(answer);
  T v = f(r);
  if (!r.Ok()) return Fail(r.Err());
  return v;
}

}  // namespace qelm::twitch
