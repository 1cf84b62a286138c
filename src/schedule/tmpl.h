#pragma once
// A small template language for schedule pages, in double braces:
// "{{.Field}}" and "{{.A.B}}" (and "{{$.Field}}" for the top value),
// "{{if P}}…{{else if P}}…{{else}}…{{end}}" with P a value, "not X" or
// "eq X Y", "{{range .List}}…{{else}}…{{end}}", "{{/* comment */}}" and
// the "{{-" / "-}}" trims of surrounding white space.
//
// Every value is escaped for the place of the page where it lands: HTML
// text, an attribute, a URL, CSS, a script (as a literal, or inside a
// string). A value marked trusted for its own kind (CSS, URL, script) is
// written as it is there; anywhere else it is escaped like any text.
// Streamers paste templates from anywhere, so a template that places a
// value inside a tag's name or attribute list fails instead of guessing.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qelm::schedule::tmpl {

struct Value {
  enum class Kind { Null, Bool, Int, String, List, Map };
  enum class Trust { None, CSS, URL, Script };
  Kind kind = Kind::Null;
  Trust trust = Trust::None;
  bool b = false;
  int64_t i = 0;
  std::string s;
  std::vector<Value> list;
  std::vector<std::pair<std::string, Value>> map;

  static Value Of(bool v);
  static Value Of(int64_t v);
  static Value Of(std::string v, Trust t = Trust::None);
  // Text, never the bool a pointer would otherwise become.
  static Value Of(const char* v, Trust t = Trust::None) { return Of(std::string(v), t); }
  static Value List(std::vector<Value> v);
  static Value Map(std::vector<std::pair<std::string, Value>> v);
  const Value* Field(std::string_view name) const;
  bool Truth() const;
};

// Parses and runs the template named name over data. Errors are in the
// engine's own words: "<name>:<line>: <what>".
Result<std::string> Execute(std::string_view name, std::string_view text, const Value& data);

}  // namespace qelm::schedule::tmpl
