#pragma once
// The one way to read JSON that others wrote: settings files, peers, pages,
// the front end's arguments. Nothing here throws. A value of the wrong type
// reads as the default the caller gives, and the first such mistake is kept
// with the path of its key, so a caller can refuse the input with a message
// that names what is wrong ("requestStatus.result: expected boolean, got
// string") or, where the data is known to be loose, go on with the defaults.
//
//   JSONReader r(*parsed);
//   JSONReader status = r.Member("d").Member("requestStatus");
//   bool ok = status.Bool("result");
//   if (!r.Ok()) return Fail(r.Err());
//
// A reader points into the value it was made from, which must outlive it
// and every reader taken from it. Readers taken from one root share its
// error, so checking the root checks them all. A reader is used by one
// thread at a time.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace qelm {

// How deep arrays and objects may nest in text that ParseJSON and
// ParseOrderedJSON accept; far beyond any real message. Every parse of text
// from outside goes through those two, so nothing nested deeper is ever
// built (copying or printing such a value recurses once per level).
inline constexpr int kMaxJSONDepth = 128;
// The kind of their error for such text ("JSON nested deeper than 128
// levels"); test with err.Is(kJSONTooDeep).
inline constexpr std::string_view kJSONTooDeep = "json.too_deep";

// How a mistyped value is described. Settings files of the chat service have
// always said "want a string"; everything else says "expected string, got
// number".
enum class JSONWording { Expected, Want };

// How member keys are matched. AnyCase is for a peer that has changed the
// letter case of its keys over time: an exact match wins, else the first key
// equal in ASCII letter case.
enum class JSONKeys { Exact, AnyCase };

// The documented lenient forms, for peers and files known to write a value
// in more than one way. Combine with |.
enum JSONLenient : unsigned {
  kJSONStrict = 0,
  // A number or boolean where a string is wanted reads as its JSON text
  // (ids that some services send as numbers).
  kJSONScalarAsText = 1u << 0,
  // A string holding a number (with optional blanks around it) where a
  // number is wanted.
  kJSONTextAsNumber = 1u << 1,
  // A number with a fraction where a whole number is wanted reads truncated.
  kJSONFractionAsInt = 1u << 2,
  // The strings "true" and "false" where a boolean is wanted.
  kJSONTextAsBool = 1u << 3,
  // A whole number beyond the range of int64_t reads as the nearest end
  // instead of being refused.
  kJSONSaturate = 1u << 4,
};

// What a value was expected to be, for error messages.
enum class JSONKind { String, Boolean, Integer, Number, Object, Array, StringList };

// J is json, or ordered_json where the members' order matters to the reader.
template <class J>
class BasicJSONReader {
 public:
  using Kind = JSONKind;

  // A reader of v; path names v in messages ("" for a whole document).
  explicit BasicJSONReader(const J& v, std::string path = {}, JSONWording wording = JSONWording::Expected,
                           JSONKeys keys = JSONKeys::Exact);

  // The value read, or nullptr when it is absent or null.
  const J* Value() const { return v_; }
  bool Present() const { return v_ != nullptr; }
  bool IsObject() const { return v_ != nullptr && v_->is_object(); }
  bool IsArray() const { return v_ != nullptr && v_->is_array(); }
  bool IsString() const { return v_ != nullptr && v_->is_string(); }
  bool IsNumber() const { return v_ != nullptr && v_->is_number(); }
  const std::string& Path() const { return path_; }

  // The value itself. An absent or null value reads as def without error;
  // a value of another type reads as def and is recorded.
  std::string AsStr(std::string def = {}, unsigned lenient = kJSONStrict) const;
  bool AsBool(bool def = false, unsigned lenient = kJSONStrict) const;
  int64_t AsInt(int64_t def = 0, unsigned lenient = kJSONStrict) const;
  double AsNum(double def = 0, unsigned lenient = kJSONStrict) const;
  // Any value as text: a string as it is, null as "", anything else as its
  // compact JSON text. Never an error.
  std::string AsText() const;
  // A list whose elements are strings (null elements read as "").
  std::vector<std::string> AsStrs() const;
  // An object whose members are strings (null members are left out).
  std::map<std::string, std::string> AsStrMap() const;

  // A member of this object. An absent or null member, or any member of an
  // absent value, is an absent reader; a value that is no object is
  // recorded (once) and gives absent members.
  BasicJSONReader Member(std::string_view key) const;
  bool Has(std::string_view key) const;
  // The member when it is an object (or absent); another type is recorded.
  BasicJSONReader Obj(std::string_view key) const;
  // The member when it is a list (or absent); another type is recorded.
  BasicJSONReader List(std::string_view key) const;

  // Shorthands for Member(key).AsX(...).
  std::string Str(std::string_view key, std::string def = {}, unsigned lenient = kJSONStrict) const {
    return Member(key).AsStr(std::move(def), lenient);
  }
  bool Bool(std::string_view key, bool def = false, unsigned lenient = kJSONStrict) const {
    return Member(key).AsBool(def, lenient);
  }
  int64_t Int(std::string_view key, int64_t def = 0, unsigned lenient = kJSONStrict) const {
    return Member(key).AsInt(def, lenient);
  }
  double Num(std::string_view key, double def = 0, unsigned lenient = kJSONStrict) const {
    return Member(key).AsNum(def, lenient);
  }
  std::vector<std::string> Strs(std::string_view key) const { return Member(key).AsStrs(); }

  // The elements of a list (empty for an absent value; another type is
  // recorded), each named "<path>[i]".
  size_t Size() const;
  BasicJSONReader At(size_t i) const;
  std::vector<BasicJSONReader> Elements() const;
  // The members of an object in the value's order, each named "<path>.<key>".
  std::vector<std::pair<std::string, BasicJSONReader>> Members() const;

  // Checks the value's kind without reading it: false (recorded) when it is
  // present and of another kind; true when it is absent or matches.
  bool Expect(Kind want) const;

  // The first mistake of this reader's family.
  bool Ok() const { return state_->err.empty(); }
  const std::string& Err() const { return state_->err; }
  // Ok() as a Status.
  Status Check() const;
  // Records a mistake of the caller's own at this value ("<path>: <what>"),
  // unless one is already kept.
  void Bad(std::string_view what) const;
  // Records that this value should have been of kind want.
  void Mismatch(Kind want) const;

 private:
  struct State {
    std::string err;
    JSONWording wording;
    JSONKeys keys;
  };
  BasicJSONReader(const J* v, std::string path, std::shared_ptr<State> state)
      : v_(v), path_(std::move(path)), state_(std::move(state)) {}
  std::string memberPath(std::string_view key) const;

  const J* v_;
  std::string path_;
  std::shared_ptr<State> state_;
};

// A T read from v through its ReadJSON(const JSONReader&, T&), found by
// argument-dependent lookup: the value, or v's first mistake.
template <class T>
Result<T> ReadAs(const json& v) {
  BasicJSONReader<json> r(v);
  T out{};
  ReadJSON(r, out);
  if (!r.Ok()) return Fail(r.Err());
  return out;
}

// A settings list that, when the file has it, replaces the defaults
// already in out (a missing or null list keeps them), each element read
// through its ReadJSON(const JSONReader&, T&) over a default T.
template <class J, class T>
void ReadListOver(const BasicJSONReader<J>& r, std::string_view key, std::vector<T>& out) {
  BasicJSONReader<J> list = r.List(key);
  if (!list.Present()) return;
  out.clear();
  for (const BasicJSONReader<J>& el : list.Elements()) {
    T item{};
    ReadJSON(el, item);
    out.push_back(std::move(item));
  }
}

extern template class BasicJSONReader<json>;
extern template class BasicJSONReader<ordered_json>;
using JSONReader = BasicJSONReader<json>;
using OrderedJSONReader = BasicJSONReader<ordered_json>;

}  // namespace qelm
