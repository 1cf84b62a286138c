/*
 * Renders a template of literal text and {{…}} actions against a tree of Values, escaping each
 * printed value for the spot in an HTML page where it lands. Execute runs three stages: Lex cuts
 * the source into text and action pieces that carry line numbers, Parser nests them into Text,
 * Value, If and Range nodes, and Runner walks those nodes with a current value and a root value.
 * As the output grows, the Runner's Scanner reads only the new characters to learn whether the end
 * of the output is in text, a comment, a tag, an attribute value, a script, a style, or
 * title/textarea text. Escape picks the encoder from that state, while the template's own text is
 * written unescaped.
 */
#include "schedule/tmpl.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "core/json.h"

namespace qelm::schedule::tmpl {

Value Value::Of(bool v) {
  Value x;
  x.kind = Kind::Bool;
  x.b = v;
  return x;
}
Value Value::Of(int64_t v) {
  Value x;
  x.kind = Kind::Int;
  x.i = v;
  return x;
}
Value Value::Of(std::string v, Trust t) {
  Value x;
  x.kind = Kind::String;
  x.s = std::move(v);
  x.trust = t;
  return x;
}
Value Value::List(std::vector<Value> v) {
  Value x;
  x.kind = Kind::List;
  x.list = std::move(v);
  return x;
}
Value Value::Map(std::vector<std::pair<std::string, Value>> v) {
  Value x;
  x.kind = Kind::Map;
  x.map = std::move(v);
  return x;
}
// A linear search in insertion order: with duplicate keys, the first one wins.
const Value* Value::Field(std::string_view name) const {
  for (const auto& [k, v] : map)
    if (k == name) return &v;
  return nullptr;
}
// Null, false, zero and empty strings, lists and maps are false. Everything else is true.
bool Value::Truth() const {
  switch (kind) {
    case Kind::Null: return false;
    case Kind::Bool: return b;
    case Kind::Int: return i != 0;
    case Kind::String: return !s.empty();
    case Kind::List: return !list.empty();
    case Kind::Map: return !map.empty();
  }
  return false;
}

namespace {

using Kind = Value::Kind;
using Trust = Value::Trust;

// ---- parsing ----

struct Arg {
  enum class T { Field, String, Int, Bool } t = T::Field;
  bool root = false;                // "$"
  // With root false and an empty path the argument is ".", and with root true it is "$".
  std::vector<std::string> path;    // empty: the current value itself
  std::string s;
  int64_t i = 0;
  bool b = false;
};

struct Pipe {
  std::string fn;  // "", "not" or "eq"
  std::vector<Arg> args;
};

struct Node {
  enum class T { Text, Value, If, Range } t = T::Text;
  std::string text;
  Pipe pipe;
  int line = 1;
  // An "else if" chain is stored as a single If node in otherwise, so each If has at most two
  // branches.
  std::vector<Node> body, otherwise;
};

struct Action {
  std::string text;  // trimmed body of the braces
  int line;
};

struct Piece {
  bool action = false;
  std::string text;
  int line = 1;
};

// Returns alternating text and action pieces, each holding the line it starts on. "{{- " strips
// the whitespace that ends the text before it, and " -}}" strips the whitespace that follows. Both
// need a space after or before the dash, so "{{-3}}" reads as the number -3. For example, "a \n{{-
// .x -}}\n b" gives "a", ".x" and "b". An action with no closing "}}" is an error.
Result<std::vector<Piece>> Lex(std::string_view name, std::string_view src) {
  std::vector<Piece> out;
  size_t pos = 0;
  int line = 1;
  auto countLines = [&](std::string_view s) { line += static_cast<int>(std::count(s.begin(), s.end(), '\n')); };
  while (pos < src.size()) {
    size_t open = src.find("{{", pos);
    // When no "{{" is left, the rest of the source is the final text piece.
    std::string text(src.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos));
    if (open == std::string_view::npos) {
      out.push_back({false, text, line});
      break;
    }
    size_t inner = open + 2;
    bool trimLeft = inner + 1 < src.size() && src[inner] == '-' && std::isspace(static_cast<unsigned char>(src[inner + 1]));
    if (trimLeft) {
      inner += 1;
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    }
    out.push_back({false, text, line});
    // Newlines are counted on the untrimmed text, so trimming never shifts the line numbers that
    // follow.
    countLines(src.substr(pos, open - pos));
    size_t close = src.find("}}", inner);
    if (close == std::string_view::npos) return Fail(fmt::format("{}:{}: unclosed action", name, line));
    std::string_view body = src.substr(inner, close - inner);
    bool trimRight = body.size() >= 2 && body.back() == '-' && std::isspace(static_cast<unsigned char>(body[body.size() - 2]));
    if (trimRight) body.remove_suffix(1);
    std::string b(body);
    while (!b.empty() && std::isspace(static_cast<unsigned char>(b.back()))) b.pop_back();
    size_t start = 0;
    while (start < b.size() && std::isspace(static_cast<unsigned char>(b[start]))) ++start;
    out.push_back({true, b.substr(start), line});
    countLines(body);
    pos = close + 2;
    // Whitespace skipped after " -}}" still counts toward the line number.
    if (trimRight)
      while (pos < src.size() && std::isspace(static_cast<unsigned char>(src[pos]))) {
        if (src[pos] == '\n') ++line;
        ++pos;
      }
  }
  return out;
}

// Splits an action at whitespace. A quoted string stays one word even with spaces in it, and it is
// stored with a leading '"' as a marker and without its closing quote. \n and \t decode to their
// control characters, and any other escaped character stands for itself, so "a\"b" becomes the
// word "a"b with the marker before it.
Result<std::vector<std::string>> Words(std::string_view s, std::string_view where) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < s.size()) {
    if (std::isspace(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    if (s[i] == '"') {
      std::string lit = "\"";
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '\\' && i < s.size()) {
          char e = s[i++];
          lit += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          continue;
        }
        if (c == '"') {
          closed = true;
          break;
        }
        lit += c;
      }
      if (!closed) return Fail(fmt::format("{}: unterminated quoted string", where));
      w.push_back(lit);
      continue;
    }
    // An unquoted word runs to the next whitespace, so a quote inside it, as in x"y, stays part of
    // the word.
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    w.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return w;
}

// A letter or underscore followed by letters, digits or underscores.
bool FieldName(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Reads one word: a quoted string, true or false, a whole integer, "$", ".", or a dotted field
// path such as ".a.b" or "$.a". Any other word is reported as an undefined function.
Result<Arg> ParseArg(const std::string& w, std::string_view where) {
  Arg a;
  if (w.starts_with('"')) {
    a.t = Arg::T::String;
    a.s = w.substr(1);
    return a;
  }
  if (w == "true" || w == "false") {
    a.t = Arg::T::Bool;
    a.b = w == "true";
    return a;
  }
  // A lone "-" is not a number. "-x" is treated as one and then fails, because stoll reads no
  // digits.
  if (!w.empty() && (std::isdigit(static_cast<unsigned char>(w[0])) || (w[0] == '-' && w.size() > 1))) {
    a.t = Arg::T::Int;
    try {
      size_t used = 0;
      // stoll throws on overflow, and the used check rejects trailing characters such as "12ab".
      // Both cases become the same syntax error.
      a.i = std::stoll(w, &used);
      if (used != w.size()) throw std::invalid_argument(w);
    } catch (const std::exception&) {
      return Fail(fmt::format("{}: bad number syntax: {:?}", where, w));
    }
    return a;
  }
  std::string_view rest = w;
  if (rest.starts_with('$')) {
    a.root = true;
    rest.remove_prefix(1);
    if (rest.empty()) return a;
  }
  if (rest == ".") return a;
  if (!rest.starts_with('.')) return Fail(fmt::format("{}: function {:?} not defined", where, w));
  // Each turn removes one dot and takes the name up to the next dot, so ".a." ends on an empty
  // name and fails.
  while (!rest.empty()) {
    rest.remove_prefix(1);
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (!FieldName(part)) return Fail(fmt::format("{}: bad field {:?}", where, w));
    a.path.emplace_back(part);
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot);
  }
  return a;
}

// A pipe is either one argument, or "eq" or "ne" with exactly two arguments, or "not" with exactly
// one. So "eq .a" and ".a .b" are errors, and the fn comment on Pipe leaves out "ne".
Result<Pipe> ParsePipe(std::string_view text, std::string_view where) {
  auto words = Words(text, where);
  if (!words) return std::unexpected(words.error());
  if (words->empty()) return Fail(fmt::format("{}: missing value", where));
  Pipe p;
  size_t from = 0;
  const std::string& head = (*words)[0];
  if (head == "eq" || head == "ne" || head == "not") {
    p.fn = head;
    from = 1;
    size_t want = head == "not" ? 1 : 2;
    if (words->size() - 1 != want)
      return Fail(fmt::format("{}: wrong number of args for {}: want {} got {}", where, head, want, words->size() - 1));
  } else if (words->size() != 1) {
    return Fail(fmt::format("{}: {:?} is not a function", where, head));
  }
  for (size_t i = from; i < words->size(); ++i) {
    auto a = ParseArg((*words)[i], where);
    if (!a) return std::unexpected(a.error());
    p.args.push_back(std::move(*a));
  }
  return p;
}

// Turns the lexed pieces into a node tree through mutual recursion: List collects nodes, and Block
// handles if and range by calling List for each branch. The cursor at is shared by all levels, so
// each piece is read exactly once.
struct Parser {
  std::string_view name;
  std::vector<Piece> pieces;
  size_t at = 0;

  std::string Where(int line) const { return fmt::format("{}:{}", name, line); }

  // Parses nodes until "end" or "else" (returned through stop) or the end.
  Result<std::vector<Node>> List(std::string& stop, int& stopLine, std::string& stopRest) {
    std::vector<Node> nodes;
    while (at < pieces.size()) {
      Piece p = pieces[at++];
      if (!p.action) {
        // Empty text pieces, which trimming or adjacent actions leave behind, produce no node.
        if (!p.text.empty()) nodes.push_back({Node::T::Text, p.text, {}, p.line, {}, {}});
        continue;
      }
      const std::string& a = p.text;
      std::string where = Where(p.line);
      if (a.starts_with("/*")) {
        if (!a.ends_with("*/")) return Fail(where + ": unclosed comment");
        continue;
      }
      // A keyword must be the whole action or be followed by whitespace, so "endx" or "iff" is
      // parsed as a value and then fails as an undefined function.
      auto keyword = [&](std::string_view k) {
        return a == k || (a.starts_with(k) && a.size() > k.size() && std::isspace(static_cast<unsigned char>(a[k.size()])));
      };
      if (keyword("end") || keyword("else")) {
        stop = keyword("end") ? "end" : "else";
        // The text after "else" is kept so Block can spot "else if".
        stopRest = a.substr(stop.size());
        stopLine = p.line;
        if (stop == "end" && !stopRest.empty()) return Fail(where + ": unexpected text after end");
        return nodes;
      }
      if (keyword("if") || keyword("range")) {
        bool isIf = keyword("if");
        auto n = Block(isIf, a.substr(isIf ? 2 : 5), p.line);
        if (!n) return std::unexpected(n.error());
        nodes.push_back(std::move(*n));
        continue;
      }
      if (keyword("with") || keyword("define") || keyword("template") || keyword("block"))
        return Fail(fmt::format("{}: {:?} is not supported", where, a.substr(0, a.find(' '))));
      auto pipe = ParsePipe(a, where);
      if (!pipe) return std::unexpected(pipe.error());
      nodes.push_back({Node::T::Value, {}, std::move(*pipe), p.line, {}, {}});
    }
    stop.clear();
    return nodes;
  }

  // The current block nesting, held here because List and Block recurse into each other.
  int depth = 0;

  Result<Node> Block(bool isIf, std::string_view condition, int line) {
    std::string where = Where(line);
    // A pasted template nests as deep as it likes; the stack does not.
    if (depth >= 100) return Fail(where + ": blocks nested too deeply");
    ++depth;
    // Restores depth on every return path, error returns included.
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth};
    Node n;
    n.t = isIf ? Node::T::If : Node::T::Range;
    n.line = line;
    auto pipe = ParsePipe(condition, where);
    if (!pipe) return std::unexpected(pipe.error());
    n.pipe = std::move(*pipe);
    std::string stop, rest;
    int stopLine = line;
    auto body = List(stop, stopLine, rest);
    if (!body) return std::unexpected(body.error());
    n.body = std::move(*body);
    if (stop.empty()) return Fail(fmt::format("{}: unexpected EOF", Where(line)));
    if (stop == "end") return n;
    size_t k = rest.find_first_not_of(" \t\r\n");
    std::string_view r = k == std::string::npos ? std::string_view{} : std::string_view(rest).substr(k);
    // The inner Block takes the chain's single final end, so "{{if .a}}A{{else if
    // .b}}B{{else}}C{{end}}" closes with one end. A range followed by "else if" does not take this
    // branch and fails on the text after else.
    if (isIf && r.starts_with("if") && (r.size() == 2 || std::isspace(static_cast<unsigned char>(r[2])))) {
      // "else if": the rest is an if of its own that ends with this one.
      auto inner = Block(true, r.substr(2), stopLine);
      if (!inner) return std::unexpected(inner.error());
      n.otherwise.push_back(std::move(*inner));
      return n;
    }
    if (!r.empty()) return Fail(fmt::format("{}: unexpected text after else", Where(stopLine)));
    auto other = List(stop, stopLine, rest);
    if (!other) return std::unexpected(other.error());
    // After else, only end may follow: a second else is an error, and so is running out of input.
    if (stop != "end") return Fail(fmt::format("{}: expected end; found {}", Where(stopLine), stop.empty() ? "EOF" : stop));
    n.otherwise = std::move(*other);
    return n;
  }
};

// ---- where in the page the output stands ----

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Lowercases ASCII letters only, byte by byte, using the C locale's tolower.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == prefix;
}

// Script text: whether we are inside a string literal or a comment.
struct JS {
  // The quote character of the open string literal, or 0 when outside any string.
  char quote = 0;
  bool escape = false;
  int comment = 0;  // 1: line, 2: block
  char prev = 0;
  void Feed(char c) {
    if (comment == 1) {
      if (c == '\n') comment = 0;
    } else if (comment == 2) {
      // Resetting c to 0 keeps the closing "/" from pairing with a following "/" as the start of a
      // line comment.
      if (prev == '*' && c == '/') {
        comment = 0;
        c = 0;
      }
    } else if (quote) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'' || c == '`') {
      quote = c;
    } else if (prev == '/' && c == '/') {
      comment = 1;
    } else if (prev == '/' && c == '*') {
      comment = 2;
      c = 0;
    }
    prev = c;
  }
};

// Style text: strings, comments and the insides of url(…).
struct CSS {
  char quote = 0;
  bool escape = false;
  bool comment = false;
  bool inURL = false;
  size_t urlLen = 0;  // characters of the address so far
  std::string tail;   // the last few characters outside strings
  void Feed(char c) {
    if (comment) {
      if (!tail.empty() && tail.back() == '*' && c == '/') {
        comment = false;
        tail.clear();
        return;
      }
      tail = std::string(1, c);
      return;
    }
    if (quote) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == quote) {
        quote = 0;
        return;
      }
      // Characters in a quoted address count toward urlLen, so later values are treated as parts
      // of the address rather than its start.
      if (inURL && c != quote) ++urlLen;
      return;
    }
    if (inURL) {
      if (c == ')') {
        inURL = false;
        tail.clear();
        return;
      }
      // A quote opens a string inside url( only as its first character. Leading whitespace is not
      // counted, so url( "x") still takes the quote.
      if ((c == '"' || c == '\'') && urlLen == 0) {
        quote = c;
        return;
      }
      if (!Space(c) || urlLen > 0) ++urlLen;
      return;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      return;
    }
    if (!tail.empty() && tail.back() == '/' && c == '*') {
      comment = true;
      tail.clear();
      return;
    }
    tail += c;
    if (tail.size() > 4) tail.erase(0, tail.size() - 4);
    if (c == '(' && Lower(tail) == "url(") {
      inURL = true;
      urlLen = 0;
    }
  }
};

// Where the end of the output stands. RCDATA is the text of title or textarea, where markup is not
// recognised.
enum class Ctx { Text, Comment, InTag, AttrValue, Script, Style, RCDATA };
enum class Attr { Plain, URL, Script, Style };

// Expects a lowercased name. Any name beginning with "on" counts as an event handler script.
Attr AttrKind(const std::string& name) {
  if (name.starts_with("on")) return Attr::Script;
  if (name == "style") return Attr::Style;
  static const char* urls[] = {"href", "src", "action", "formaction", "poster", "cite", "background",
                               "longdesc", "usemap", "data", "codebase", "manifest", "xlink:href", "srcset"};
  for (const char* u : urls)
    if (name == u) return Attr::URL;
  return Attr::Plain;
}

// An incremental reader of the page being produced. pos marks how much has been read, so each
// Advance handles only new output, and the JS and CSS trackers follow strings and comments inside
// scripts, styles and attribute values. The ctx and tagSt fields describe the last character read,
// and Escape chooses its encoder from them.
struct Scanner {
  Ctx ctx = Ctx::Text;
  enum class TagSt { Name, Between, AttrName, AfterName, BeforeValue } tagSt = TagSt::Name;
  std::string tag;
  bool closing = false;
  std::string attr;
  char quote = 0;
  size_t valueLen = 0;
  JS js;
  CSS css;
  // Compared without regard to case, and it ends raw text only when followed by whitespace, '>' or
  // '/'.
  std::string rawEnd;  // "</script", "</style" or the RCDATA tag's end
  size_t pos = 0;      // how much of the output has been read

  // Called at the '>' that ends a tag. A closing tag always returns to Text, while an opening
  // script, style, title or textarea tag switches to raw text until its matching end tag.
  void EndTag() {
    std::string t = Lower(tag);
    ctx = Ctx::Text;
    if (closing) return;
    if (t == "script") {
      ctx = Ctx::Script;
      js = {};
    } else if (t == "style") {
      ctx = Ctx::Style;
      css = {};
    } else if (t == "title" || t == "textarea") {
      ctx = Ctx::RCDATA;
    } else {
      return;
    }
    rawEnd = "</" + t;
  }

  void StartValue() {
    ctx = Ctx::AttrValue;
    valueLen = 0;
    js = {};
    css = {};
  }

  // valueLen counts every character of the value. Only script and style attributes feed their
  // trackers.
  void FeedValue(char c) {
    ++valueLen;
    switch (AttrKind(Lower(attr))) {
      case Attr::Script: js.Feed(c); break;
      case Attr::Style: css.Feed(c); break;
      default: break;
    }
  }

  // Reads the output from pos on; stops early where a decision needs more
  // text than there is.
  void Advance(const std::string& out) {
    while (pos < out.size()) {
      std::string_view rest(out.data() + pos, out.size() - pos);
      char c = rest[0];
      switch (ctx) {
        case Ctx::Text:
          if (c == '<') {
            // A lone '<' at the end of the output cannot be decided yet, so reading stops and
            // resumes once more output arrives.
            if (rest.size() < 2) return;
            if (rest.starts_with("<!--")) {
              ctx = Ctx::Comment;
              pos += 4;
              continue;
            }
            if (rest.size() < 3 && rest[1] == '/') return;
            bool close = rest[1] == '/';
            char first = rest[close ? 2 : 1];
            // Only '<' followed by a letter, or "</" followed by a letter, starts a tag. Text like
            // "a < b" stays text.
            if (std::isalpha(static_cast<unsigned char>(first))) {
              ctx = Ctx::InTag;
              tagSt = TagSt::Name;
              tag.clear();
              closing = close;
              pos += close ? 2 : 1;
              continue;
            }
          }
          ++pos;
          continue;
        case Ctx::Comment:
          if (rest.starts_with("-->")) {
            ctx = Ctx::Text;
            pos += 3;
            continue;
          }
          // A trailing "-" or "--" might begin "-->", so reading waits for more output.
          if (rest.size() < 3 && c == '-') return;
          ++pos;
          continue;
        case Ctx::Script:
        case Ctx::Style:
        case Ctx::RCDATA:
          if (c == '<') {
            // Waits until enough characters follow '<' to compare against the whole end tag plus
            // the character after it.
            if (rest.size() < rawEnd.size() + 1) return;
            if (StartsWithNoCase(rest, rawEnd) &&
                (Space(rest[rawEnd.size()]) || rest[rawEnd.size()] == '>' || rest[rawEnd.size()] == '/')) {
              ctx = Ctx::InTag;
              tagSt = TagSt::Between;
              tag = rawEnd.substr(2);
              closing = true;
              pos += rawEnd.size();
              continue;
            }
          }
          if (ctx == Ctx::Script) js.Feed(c);
          if (ctx == Ctx::Style) css.Feed(c);
          ++pos;
          continue;
        case Ctx::InTag:
          // The character is consumed before the state change, so BeforeValue steps back one place
          // for an unquoted value.
          ++pos;
          // A '>' ends the tag in every tag state, including right after "=" when no value has
          // come yet.
          if (c == '>') {
            EndTag();
            continue;
          }
          switch (tagSt) {
            case TagSt::Name:
              if (Space(c) || c == '/') tagSt = TagSt::Between;
              else tag += c;
              break;
            case TagSt::Between:
              if (!Space(c) && c != '/') {
                attr = std::string(1, c);
                tagSt = TagSt::AttrName;
              }
              break;
            case TagSt::AttrName:
              if (c == '=') tagSt = TagSt::BeforeValue;
              else if (Space(c)) tagSt = TagSt::AfterName;
              else if (c == '/') tagSt = TagSt::Between;
              else attr += c;
              break;
            case TagSt::AfterName:
              if (c == '=') tagSt = TagSt::BeforeValue;
              else if (!Space(c) && c != '/') {
                attr = std::string(1, c);
                tagSt = TagSt::AttrName;
              }
              break;
            case TagSt::BeforeValue:
              if (Space(c)) break;
              StartValue();
              if (c == '"' || c == '\'') {
                quote = c;
              } else {
                quote = 0;
                // Steps back so the first character is read again as part of the value, where it
                // reaches FeedValue and the trackers.
                --pos;  // the first character of an unquoted value
              }
              break;
          }
          continue;
        case Ctx::AttrValue:
          // A quoted value ends only at its own quote. An unquoted value ends at whitespace, or at
          // '>', which also ends the tag.
          if ((quote && c == quote) || (!quote && Space(c))) {
            ctx = Ctx::InTag;
            tagSt = TagSt::Between;
            ++pos;
            continue;
          }
          if (!quote && c == '>') {
            ++pos;
            EndTag();
            continue;
          }
          FeedValue(c);
          ++pos;
          continue;
      }
    }
  }
};

// ---- escapers ----

std::string Plain(const Value& v) {
  // The text form of a value: null prints "<no value>", a list prints "[1 2]" and a map prints
  // "map[a:1 b:2]".
  switch (v.kind) {
    case Kind::Null: return "<no value>";
    case Kind::Bool: return v.b ? "true" : "false";
    case Kind::Int: return std::to_string(v.i);
    case Kind::String: return v.s;
    case Kind::List: {
      std::string out = "[";
      for (size_t i = 0; i < v.list.size(); ++i) out += (i ? " " : "") + Plain(v.list[i]);
      return out + "]";
    }
    case Kind::Map: {
      std::string out = "map[";
      for (size_t i = 0; i < v.map.size(); ++i) out += (i ? " " : "") + v.map[i].first + ":" + Plain(v.map[i].second);
      return out + "]";
    }
  }
  return {};
}

ordered_json ToJSON(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.b;
    case Kind::Int: return v.i;
    case Kind::String: return v.s;
    case Kind::List: {
      ordered_json a = ordered_json::array();
      for (const auto& x : v.list) a.push_back(ToJSON(x));
      return a;
    }
    case Kind::Map: {
      ordered_json o = ordered_json::object();
      for (const auto& [k, x] : v.map) o[k] = ToJSON(x);
      return o;
    }
  }
  return nullptr;
}

// Replaces the five markup characters with entities and NUL with U+FFFD. For an unquoted attribute
// value, whitespace, '=' and '`' also become numeric references, so a space becomes "&#32;" and
// the value cannot end early.
std::string EscapeHTML(std::string_view s, bool forUnquoted = false) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default:
        if (forUnquoted && (Space(c) || c == '=' || c == '`')) out += fmt::format("&#{};", static_cast<int>(c));
        else out += c;
    }
  }
  return out;
}

// Inside a script's string literal.
std::string EscapeJSString(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // U+2028 and U+2029, which are E2 80 A8 and E2 80 A9 in UTF-8, end lines in JavaScript source,
    // so they are written as escapes.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    if (c < 0x20 || c == '\\' || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>' || c == '&' || c == '/' ||
        c == '+' || c == '=')
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Outside strings in a script: the value as a literal (with spaces around,
// so it never runs into the code beside it).
std::string JSLiteral(const Value& v) { return " " + EncodeJSON(ToJSON(v)) + " "; }

// Keeps letters, digits and -._~ and encodes every other byte as lowercase %xx, so "a b" becomes
// "a%20b". With keepReserved, the reserved punctuation and any existing %XX triple are kept, so a
// whole address keeps its structure.
std::string PercentEncode(std::string_view s, bool keepReserved) {
  static const std::string_view reserved = "!#$&*+,/:;=?@[]";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (keepReserved && reserved.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (keepReserved && c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += '%';  // already encoded
    } else {
      out += fmt::format("%{:02x}", static_cast<unsigned>(c));
    }
  }
  return out;
}

// A whole address from outside: only the web's and mail's schemes (and
// relative addresses) pass; anything else could run script.
std::string FilterURL(std::string_view s) {
  size_t colon = s.find(':');
  size_t other = s.find_first_of("/?#");
  // The scheme is the text before the first ':', but only when no '/', '?' or '#' comes before
  // that colon. So "javascript:x" is refused, while "/a:b" is a relative address and passes.
  if (colon != std::string_view::npos && (other == std::string_view::npos || colon < other)) {
    std::string scheme = Lower(s.substr(0, colon));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return "#ZgotmplZ";
  }
  return PercentEncode(s, true);
}

// A string marked as a trusted URL is only encoded. Any other value is filtered by scheme when it
// begins the address. Inside an address every reserved character is encoded, so "a&b" becomes
// "a%26b" and cannot add a query parameter.
std::string URLPart(const Value& v, bool atStart) {
  if (v.kind == Kind::String && v.trust == Trust::URL) return PercentEncode(v.s, true);
  std::string s = Plain(v);
  return atStart ? FilterURL(s) : PercentEncode(s, false);
}

// A CSS value from outside: plain words, numbers, colours and lengths only.
std::string CSSValue(const Value& v) {
  if (v.kind == Kind::String && v.trust == Trust::CSS) return v.s;
  std::string s = Plain(v);
  // For example "#fff" and "10px" pass, while "red;x" or anything containing "url" or "expression"
  // in any case becomes "ZgotmplZ".
  bool ok = std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '#' || c == '%' || c == '.' || c == ',' ||
           c == '-' || c == '_';
  });
  std::string low = Lower(s);
  if (!ok || low.find("expression") != std::string::npos || low.find("url") != std::string::npos) return "ZgotmplZ";
  return s;
}

std::string CSSString(std::string_view s) {
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Bytes of 0x80 and above are kept whole, so UTF-8 text passes. Other characters become a hex
    // escape with a space after it, so '"' becomes "\22 ".
    if (c >= 0x80 || std::isalnum(c) || c == ' ' || c == '-' || c == '_' || c == '.' || c == ',') out += ch;
    else out += fmt::format("\\{:x} ", static_cast<unsigned>(c));
  }
  return out;
}

std::string CSSPart(const CSS& css, const Value& v) {
  // Nothing is written inside a style comment.
  if (css.comment) return {};
  // A url( is treated as an address. urlLen 0 means the value starts the address and gets the
  // scheme check.
  if (css.inURL) return URLPart(v, css.urlLen == 0);
  if (css.quote) return CSSString(Plain(v));
  return CSSValue(v);
}

std::string ScriptPart(const JS& js, const Value& v) {
  // Nothing is written inside a script comment.
  if (js.comment) return {};
  if (js.quote) return EscapeJSString(Plain(v));
  if (v.kind == Kind::String && v.trust == Trust::Script) return v.s;
  // Outside a string, a value is written as a JSON literal, so the string "x" lands as a quoted
  // string and never as code.
  return JSLiteral(v);
}

Result<std::string> Escape(const Scanner& sc, const Value& v, int line, std::string_view name) {
  switch (sc.ctx) {
    case Ctx::Text:
    case Ctx::RCDATA: return EscapeHTML(Plain(v));
    case Ctx::Comment: return std::string{};
    // A value inside a tag is allowed only right after "=". The scanner copy starts an unquoted
    // value, so `<a href={{.u}}>` goes through the URL filter and then unquoted HTML escaping.
    case Ctx::InTag: {
      if (sc.tagSt != Scanner::TagSt::BeforeValue)
        return Fail(fmt::format("{}:{}: a value inside a tag, outside an attribute's value", name, line));
      // Right after "=": the value is an unquoted attribute value.
      Scanner value = sc;
      value.StartValue();
      value.quote = 0;
      return Escape(value, v, line, name);
    }
    case Ctx::Script: return ScriptPart(sc.js, v);
    case Ctx::Style: return CSSPart(sc.css, v);
    case Ctx::AttrValue: {
      std::string inner;
      switch (AttrKind(Lower(sc.attr))) {
        case Attr::Plain: inner = Plain(v); break;
        case Attr::URL: inner = URLPart(v, sc.valueLen == 0); break;
        case Attr::Script: inner = ScriptPart(sc.js, v); break;
        case Attr::Style: inner = CSSPart(sc.css, v); break;
      }
      // The attribute's own encoding runs first, then HTML escaping, because the browser decodes
      // entities before it reads the URL, script or style.
      return EscapeHTML(inner, sc.quote == 0);
    }
  }
  return std::string{};
}

// ---- running ----

struct Runner {
  std::string_view name;
  const Value& root;
  std::string out;
  Scanner scan;
  int depth = 0;

  // Literals become fresh Values. A field path must meet a map at every step, and a missing key is
  // an error rather than null. The value found is returned by copy.
  Result<Value> Eval(const Arg& a, const Value& dot, int line) {
    switch (a.t) {
      case Arg::T::String: return Value::Of(a.s);
      case Arg::T::Int: return Value::Of(a.i);
      case Arg::T::Bool: return Value::Of(a.b);
      case Arg::T::Field: break;
    }
    const Value* v = a.root ? &root : &dot;
    for (const auto& f : a.path) {
      if (v->kind != Kind::Map)
        return Fail(fmt::format("{}:{}: can't evaluate field {} in a value of this kind", name, line, f));
      const Value* next = v->Field(f);
      if (!next) return Fail(fmt::format("{}:{}: can't evaluate field {}", name, line, f));
      v = next;
    }
    return *v;
  }

  Result<Value> Run(const Pipe& p, const Value& dot, int line) {
    std::vector<Value> args;
    for (const auto& a : p.args) {
      auto v = Eval(a, dot, line);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    // With no function, the pipe's single argument is the result.
    if (p.fn.empty()) return args[0];
    if (p.fn == "not") return Value::Of(!args[0].Truth());
    const Value &x = args[0], &y = args[1];
    auto basic = [](const Value& v) { return v.kind != Kind::List && v.kind != Kind::Map; };
    if (!basic(x) || !basic(y)) return Fail(fmt::format("{}:{}: error calling {}: incomparable types", name, line, p.fn));
    if (x.kind != y.kind)
      return Fail(fmt::format("{}:{}: error calling {}: incompatible types for comparison", name, line, p.fn));
    // Compares all three scalar fields at once, which works only when the fields a kind leaves
    // unused hold their defaults. Trust is not compared, and two nulls are equal.
    bool same = x.b == y.b && x.i == y.i && x.s == y.s;
    return Value::Of(p.fn == "eq" ? same : !same);
  }

  // Advancing after each append keeps the scanner's context current for the next value.
  Status Emit(std::string_view text) {
    out += text;
    scan.Advance(out);
    return {};
  }

  Status Walk(const std::vector<Node>& nodes, const Value& dot) {
    // Each nested Walk, whether an if branch or a range item, adds one level, and more than 100
    // levels is an error.
    if (++depth > 100) return Fail(fmt::format("{}: templates nested too deeply", name));
    for (const auto& n : nodes) {
      switch (n.t) {
        // Template text is written as it stands, without escaping.
        case Node::T::Text: Emit(n.text); break;
        case Node::T::Value: {
          auto v = Run(n.pipe, dot, n.line);
          if (!v) return std::unexpected(v.error());
          scan.Advance(out);
          // The encoder depends on the context at the end of the output so far, so the same value
          // prints differently in text, an href or a script.
          auto s = Escape(scan, *v, n.line, name);
          if (!s) return std::unexpected(s.error());
          Emit(*s);
          break;
        }
        case Node::T::If: {
          auto v = Run(n.pipe, dot, n.line);
          if (!v) return std::unexpected(v.error());
          if (auto st = Walk(v->Truth() ? n.body : n.otherwise, dot); !st) return st;
          break;
        }
        case Node::T::Range: {
          auto v = Run(n.pipe, dot, n.line);
          if (!v) return std::unexpected(v.error());
          // Null is treated as an empty list and runs the else branch. Any other non-list value is
          // an error.
          if (v->kind != Kind::List && v->kind != Kind::Null)
            return Fail(fmt::format("{}:{}: range can't iterate over {}", name, n.line, Plain(*v)));
          if (v->list.empty()) {
            if (auto st = Walk(n.otherwise, dot); !st) return st;
            break;
          }
          // Each item becomes dot for the body, while "$" still names the root.
          for (const auto& item : v->list)
            if (auto st = Walk(n.body, item); !st) return st;
          break;
        }
      }
    }
    --depth;
    return {};
  }
};

}  // namespace

// Renders text with data as both the root and the first dot. Errors carry "name:line". The first
// lexing, parsing or running error stops the whole run, and no partial output is returned.
Result<std::string> Execute(std::string_view name, std::string_view text, const Value& data) {
  auto pieces = Lex(name, text);
  if (!pieces) return std::unexpected(pieces.error());
  Parser p{name, std::move(*pieces)};
  std::string stop, rest;
  int stopLine = 0;
  auto nodes = p.List(stop, stopLine, rest);
  if (!nodes) return std::unexpected(nodes.error());
  // A top-level end or else with no block to close is an error. The doubled braces print
  // literally, as in "name:3: unexpected {{else}}".
  if (!stop.empty()) return Fail(fmt::format("{}:{}: unexpected {{{{{}}}}}", name, stopLine, stop));
  Runner r{name, data};
  if (auto st = r.Walk(*nodes, data); !st) return std::unexpected(st.error());
  return std::move(r.out);
}

}  // namespace qelm::schedule::tmpl
