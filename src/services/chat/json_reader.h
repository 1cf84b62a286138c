/*
 * Reader wraps one JSON object and the dotted path that leads to it; each typed method writes a
 * key into its out-parameter only when the key is present, not null and of the expected type,
 * otherwise the caller's default stays. A wrong type records "<path.key>: want <kind>", but only
 * the first such error is kept, so a caller can read every key and check err() once at the end. A
 * nested object gets its own Reader with a longer path and hands its error up through adopt.
 */
#pragma once
// A reader of settings objects by type, shared by chat.json and package
// manifests: the first mistyped key is remembered with its dotted path, so
// a damaged file names what is wrong in it.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json.h"

namespace qelm::chatsvc::detail {

class Reader {
 public:
  Reader(const json& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  const json* find(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // For example, path "donations" and key "showInOverlay" give "donations.showInOverlay"; at the
  // top level, where the path is empty, the key stands alone.
  std::string where(std::string_view key) const { return path_.empty() ? std::string(key) : path_ + "." + std::string(key); }

  void str(std::string_view key, std::string& out) {
    if (const json* v = find(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else bad(key, "a string");
    }
  }
  void boolean(std::string_view key, bool& out) {
    if (const json* v = find(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else bad(key, "true or false");
    }
  }
  void integer(std::string_view key, int64_t& out) {
    if (const json* v = find(key)) {
      // An unsigned value above INT64_MAX is refused instead of wrapping to a negative number; a
      // value such as 1.5 is not an integer and fails as well.
      if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX))
        out = v->get<int64_t>();
      else bad(key, "a whole number");
    }
  }
  void number(std::string_view key, double& out) {
    if (const json* v = find(key)) {
      if (v->is_number()) out = v->get<double>();
      else bad(key, "a number");
    }
  }
  void strings(std::string_view key, std::map<std::string, std::string>& out) {
    if (const json* v = find(key)) {
      if (!v->is_object()) return bad(key, "an object");
      for (const auto& [k, val] : v->items()) {
        // Null entries are skipped; the first entry that is not a string ends the read, so entries
        // copied before it stay in out.
        if (val.is_null()) continue;
        if (!val.is_string()) return bad(std::string(key) + "." + k, "a string");
        out[k] = val.get<std::string>();
      }
    }
  }
  // The object under key, or nullptr (a missing or null key).
  const json* object(std::string_view key) {
    const json* v = find(key);
    if (v && !v->is_object()) {
      bad(key, "an object");
      return nullptr;
    }
    return v;
  }
  const json* array(std::string_view key) {
    const json* v = find(key);
    if (v && !v->is_array()) {
      bad(key, "a list");
      return nullptr;
    }
    return v;
  }

  void bad(std::string_view key, std::string_view want) {
    if (err_.empty()) err_ = fmt::format("{}: want {}", where(key), want);
  }
  void adopt(const Reader& inner) {
    if (err_.empty()) err_ = inner.err_;
  }
  const std::string& err() const { return err_; }

 private:
  const json& obj_;
  std::string path_;
  std::string err_;
};

}  // namespace qelm::chatsvc::detail
