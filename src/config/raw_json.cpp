/*
 * Turns a settings text into its raw members or elements only after the whole text parses. That
 * way invalid JSON and a value of the wrong kind give different errors.
 */
#include "config/raw_json.h"

#include "core/json.h"

namespace qelm::config::internal {

namespace {

// is is a json member predicate such as is_object; what only fills the error message.
Status Validate(std::string_view text, bool (json::*is)() const noexcept, const char* what) {
  auto v = ParseJSON(text);
  if (!v) return Fail("invalid JSON");
  if (!((*v).*is)()) return Failf("JSON value is not {}", what);
  return {};
}

}  // namespace

Result<std::vector<RawMember>> RawObject(std::string_view text) {
  if (auto st = Validate(text, &json::is_object, "an object"); !st) return Fail(st.error());
  return RawMembers(text);
}

Result<std::vector<std::string_view>> RawArray(std::string_view text) {
  if (auto st = Validate(text, &json::is_array, "an array"); !st) return Fail(st.error());
  return RawElements(text);
}

}  // namespace qelm::config::internal
