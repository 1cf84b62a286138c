#include "core/json.h"

#include <algorithm>

#include "core/json_reader.h"

namespace qelm {

namespace {

// "<", ">" and "&" never occur outside strings in encoder output, so the
// escape can run over the whole text.
std::string EscapeHTML(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

template <class J>
std::string Encode(const J& v, EncodeOptions opt) {
  std::string s = v.dump(opt.indent, ' ', false, J::error_handler_t::replace);
  if (opt.escapeHTML) s = EscapeHTML(std::move(s));
  if (opt.finalNewline) s.push_back('\n');
  return s;
}

// The parser's own message quotes the token it last read, which in a file
// cut short inside a value is that value: a token or a password of a
// settings file would reach the log and the support copy. The message keeps
// where the text broke and what was wrong, never any of the text itself.
std::string SyntaxError(std::string_view what) {
  std::string msg(what);
  if (msg.starts_with("[json.exception.")) {
    if (size_t close = msg.find("] "); close != std::string::npos) msg.erase(0, close + 2);
  }
  if (size_t last = msg.find("; last read:"); last != std::string::npos) msg.erase(last);
  return msg;
}

template <class J>
Result<J> Parse(std::string_view text) {
  // Copying or printing a value recurses once per level, so a message of a
  // hundred thousand nested lists would overflow a thread's stack long after
  // parsing (which does not recurse) succeeded. Anything nested deeper than
  // the limit is dropped while it is read and the whole text refused.
  bool tooDeep = false;
  auto limit = [&tooDeep](int depth, typename J::parse_event_t event, J&) {
    if ((event == J::parse_event_t::object_start ||
         event == J::parse_event_t::array_start) &&
        depth >= kMaxJSONDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  };
  try {
    J v = J::parse(text, limit);
    if (tooDeep)
      return Fail(Error(std::string(kJSONTooDeep), fmt::format("JSON nested deeper than {} levels", kMaxJSONDepth)));
    return v;
  } catch (const typename J::parse_error& e) {
    return Fail(SyntaxError(e.what()));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

std::string EncodeJSON(const json& v, EncodeOptions opt) { return Encode(v, opt); }
std::string EncodeJSON(const ordered_json& v, EncodeOptions opt) { return Encode(v, opt); }
void AppendJSONString(std::string& out, std::string_view s) {
  // Most texts (ids, logins) need no escape at all: copied as they are,
  // without a document value or an encoder run for each.
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  if (!plain) {
    out += EncodeJSON(json(s));
    return;
  }
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

Result<json> ParseJSON(std::string_view text) { return Parse<json>(text); }
Result<ordered_json> ParseOrderedJSON(std::string_view text) { return Parse<ordered_json>(text); }

}  // namespace qelm
