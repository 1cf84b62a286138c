#pragma once
// One JSON encoder for everything the system writes: files, HTTP answers,
// hub payloads. It escapes "<", ">", "&", U+2028 and U+2029 inside strings
// (so JSON can sit in a page), keeps other Unicode as is, and indents by
// two spaces when asked.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_fwd.h"

namespace qelm {

struct EncodeOptions {
  int indent = -1;          // -1: compact; 2: the file form
  bool escapeHTML = true;
  bool finalNewline = false;
};

std::string EncodeJSON(const json& v, EncodeOptions opt = {});
std::string EncodeJSON(const ordered_json& v, EncodeOptions opt = {});
// Appends s as a JSON string value, exactly as EncodeJSON (compact, HTML
// escaped) writes it, for encoders that write a large record as text instead
// of building a document first.
void AppendJSONString(std::string& out, std::string_view s);
// The settings-file form: two-space indent and a final newline.
inline std::string EncodeJSONFile(const ordered_json& v) { return EncodeJSON(v, {2, true, true}); }
inline std::string EncodeJSONFile(const json& v) { return EncodeJSON(v, {2, true, true}); }

// Parses text; the error is "<what>" from the parser, without throwing.
Result<json> ParseJSON(std::string_view text);
Result<ordered_json> ParseOrderedJSON(std::string_view text);

}  // namespace qelm
