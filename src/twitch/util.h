#pragma once
// Small readers for Twitch's JSON: a missing or null member reads as its
// zero value, a member of the wrong type throws json::type_error (callers
// turn that into a decode failure).
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"

namespace qelm::twitch {

inline const json* Member(const json& j, const char* key) {
  if (!j.is_object()) {
    if (j.is_null()) return nullptr;
    throw json::type_error::create(302, "expected an object", &j);
  }
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

inline std::string Str(const json& j, const char* key) {
  const json* m = Member(j, key);
  return m ? m->get<std::string>() : std::string();
}

inline bool Bool(const json& j, const char* key) {
  const json* m = Member(j, key);
  return m ? m->get<bool>() : false;
}

template <class T>
T Int(const json& j, const char* key) {
  const json* m = Member(j, key);
  if (m == nullptr) return T{};
  if (!m->is_number()) throw json::type_error::create(302, std::string("member ") + key + " is not a number", m);
  return m->get<T>();
}

inline const json& List(const json& j, const char* key) {
  static const json empty = json::array();
  const json* m = Member(j, key);
  if (m == nullptr) return empty;
  if (!m->is_array()) throw json::type_error::create(302, std::string("member ") + key + " is not a list", m);
  return *m;
}

inline const json& Object(const json& j, const char* key) {
  static const json empty = json::object();
  const json* m = Member(j, key);
  if (m == nullptr) return empty;
  if (!m->is_object()) throw json::type_error::create(302, std::string("member ") + key + " is not an object", m);
  return *m;
}

inline std::vector<std::string> StrList(const json& j, const char* key) {
  std::vector<std::string> out;
  for (const json& v : List(j, key)) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace qelm::twitch
