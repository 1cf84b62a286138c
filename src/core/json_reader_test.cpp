// The reader that never throws, and the depth limit of ParseJSON.
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "core/json.h"
#include "core/json_raw.h"

namespace qelm {
namespace {

// A failed parse marks the test failed, naming the text, and gives null, so the case goes on
// reading instead of crashing.
json Parsed(std::string_view text) {
  auto v = ParseJSON(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json();
}

// Each case pairs a document with reads against its root and the exact first mistake those reads
// must leave.
TEST(JSONReader, WrongTypesReadAsTheDefaultAndTheFirstMistakeIsKeptWithItsPath) {
  // Every getter against every JSON type it does not take.
  struct Case {
    const char* doc;
    std::function<void(const JSONReader&)> read;
    const char* want;
  } cases[] = {
      {R"({"a":5})", [](const JSONReader& r) { EXPECT_EQ(r.Str("a", "dflt"), "dflt"); }, "a: expected string, got number"},
      {R"({"a":{"b":[1]}})", [](const JSONReader& r) { EXPECT_EQ(r.Member("a").Str("b"), ""); }, "a.b: expected string, got array"},
      {R"({"a":"true"})", [](const JSONReader& r) { EXPECT_TRUE(r.Bool("a", true)); }, "a: expected boolean, got string"},
      {R"({"a":1})", [](const JSONReader& r) { EXPECT_FALSE(r.Bool("a")); }, "a: expected boolean, got number"},
      {R"({"a":"7"})", [](const JSONReader& r) { EXPECT_EQ(r.Int("a", 3), 3); }, "a: expected integer, got string"},
      {R"({"a":7.5})", [](const JSONReader& r) { EXPECT_EQ(r.Int("a"), 0); }, "a: expected integer, got number"},
      {R"({"a":18446744073709551615})", [](const JSONReader& r) { EXPECT_EQ(r.Int("a"), 0); },
       "a: expected integer, got number"},
      {R"({"a":true})", [](const JSONReader& r) { EXPECT_EQ(r.Num("a", 2.5), 2.5); }, "a: expected number, got boolean"},
      {R"({"a":[]})", [](const JSONReader& r) { EXPECT_FALSE(r.Obj("a").Present()); }, "a: expected object, got array"},
      {R"({"a":{}})", [](const JSONReader& r) { EXPECT_EQ(r.List("a").Size(), 0u); }, "a: expected array, got object"},
      {R"({"a":["x",1]})", [](const JSONReader& r) { EXPECT_TRUE(r.Strs("a").empty()); },
       "a: expected list of strings, got array"},
      {R"({"a":[{"b":1},{"b":"x"}]})",
       [](const JSONReader& r) {
         // Element 0 reads cleanly. Element 1's string is recorded with its index in the path.
         for (const JSONReader& e : r.List("a").Elements()) (void)e.Int("b");
       },
       "a[1].b: expected integer, got string"},
      {R"({"m":{"k":"v","n":2}})", [](const JSONReader& r) { EXPECT_EQ(r.Member("m").AsStrMap().size(), 1u); },
       "m.n: expected string, got number"},
      // Members of something that is no object.
      {R"("text")", [](const JSONReader& r) { EXPECT_EQ(r.Str("a"), ""); }, "expected object, got string"},
      {R"({"d":[1]})", [](const JSONReader& r) { EXPECT_EQ(r.Member("d").Member("x").Str("y"), ""); },
       "d: expected object, got array"},
      // Only the first mistake is kept.
      {R"({"a":1,"b":2})",
       [](const JSONReader& r) {
         (void)r.Str("a");
         (void)r.Str("b");
       },
       "a: expected string, got number"},
  };
  // A fresh root per case, so no mistake carries from one case into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    json v = Parsed(c.doc);
    JSONReader r(v);
    c.read(r);
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(r.Err(), c.want);
    // Asserting stops the loop before error() is taken from a Status that holds none.
    ASSERT_FALSE(r.Check());
    EXPECT_EQ(r.Check().error().Message(), c.want);
  }
}

TEST(JSONReader, AbsentAndNullReadAsTheDefaultWithoutAMistake) {
  // Null members, a null member inside an object and a null list element.
  json v = Parsed(R"({"n":null,"o":{"x":null},"l":[null,"s"]})");
  JSONReader r(v);
  EXPECT_EQ(r.Str("missing", "d"), "d");
  EXPECT_EQ(r.Str("n", "d"), "d");
  EXPECT_EQ(r.Int("n", 4), 4);
  EXPECT_TRUE(r.Bool("n", true));
  // Members of an absent reader stay absent and record nothing.
  EXPECT_EQ(r.Member("missing").Member("deeper").Str("x"), "");
  EXPECT_EQ(r.Obj("o").Str("x", "d"), "d");
  EXPECT_EQ(r.Strs("l"), (std::vector<std::string>{"", "s"}));
  // A null element is present in the list but reads as absent.
  EXPECT_FALSE(r.List("l").At(0).Present());
  EXPECT_TRUE(r.Ok()) << r.Err();
  JSONReader none(json(nullptr));
  EXPECT_EQ(none.Str("a"), "");
  // An absent value has no elements and is not recorded as a mistake.
  EXPECT_EQ(none.Size(), 0u);
  EXPECT_TRUE(none.Ok());
}

// Every read before Ok() here uses its flag, so none is recorded.
TEST(JSONReader, LenientFormsAreTakenOnlyWhenAsked) {
  json v = Parsed(R"({"id":12345,"flag":"true","n":" 42 ","f":"2.5","frac":7.9,"big":18446744073709551615,"neg":"-3",
                      "bad":"12abc","inf":"Infinity"})");
  JSONReader r(v);
  EXPECT_EQ(r.Str("id", {}, kJSONScalarAsText), "12345");
  EXPECT_TRUE(r.Bool("flag", false, kJSONTextAsBool));
  // The blanks around " 42 " are allowed.
  EXPECT_EQ(r.Int("n", 0, kJSONTextAsNumber), 42);
  EXPECT_EQ(r.Int("neg", 0, kJSONTextAsNumber), -3);
  EXPECT_EQ(r.Num("f", 0, kJSONTextAsNumber), 2.5);
  // "2.5" needs both flags: text to number, then truncation to 2.
  EXPECT_EQ(r.Int("f", 0, kJSONTextAsNumber | kJSONFractionAsInt), 2);
  EXPECT_EQ(r.Int("frac", 0, kJSONFractionAsInt), 7);
  // 18446744073709551615 is above the largest int64_t, so it reads as that largest value.
  EXPECT_EQ(r.Int("big", 0, kJSONSaturate), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(r.Member("id").AsText(), "12345");
  EXPECT_TRUE(r.Ok()) << r.Err();
  // Trailing letters make "12abc" no number even with the flag, so the default 1 comes back and
  // the string is recorded.
  EXPECT_EQ(r.Num("bad", 1, kJSONTextAsNumber), 1);
  EXPECT_EQ(r.Err(), "bad: expected number, got string");
  // A second root, because r already keeps a mistake and later ones would not show.
  JSONReader r2(v);
  EXPECT_EQ(r2.Num("inf", 1, kJSONTextAsNumber), 1);
  EXPECT_FALSE(r2.Ok());
}

TEST(JSONReader, TheChatSettingsWordingSaysWhatIsWanted) {
  json v = Parsed(R"({"commands":[{"cooldownSec":"10"}]})");
  JSONReader r(v, "", JSONWording::Want);
  for (const JSONReader& e : r.List("commands").Elements()) (void)e.Int("cooldownSec");
  // The Want wording names only what is wanted, with no "got" part.
  EXPECT_EQ(r.Err(), "commands[0].cooldownSec: want a whole number");
  json empty = Parsed("[]");
  JSONReader list(empty, "", JSONWording::Want);
  EXPECT_FALSE(list.Expect(JSONKind::Object));
  // A root with an empty path gives a message without a "path: " prefix.
  EXPECT_EQ(list.Err(), "want an object");
}

TEST(JSONReader, OrderedValuesKeepTheirMemberOrder) {
  auto v = ParseOrderedJSON(R"({"z":1,"a":2,"m":"x"})");
  ASSERT_TRUE(v);
  OrderedJSONReader r(*v);
  std::string keys;
  for (const auto& [k, m] : r.Members()) keys += k;
  // The keys come back in the order the text wrote them.
  EXPECT_EQ(keys, "zam");
  EXPECT_EQ(r.Str("z"), "");
  EXPECT_EQ(r.Err(), "z: expected string, got number");
}

// Nested(3) is "[[[]]]".
std::string Nested(int levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(ParseJSON, RefusesNestingBeyondTheLimitWithoutBuildingIt) {
  // The limit is inclusive: exactly kMaxJSONDepth levels parse.
  EXPECT_TRUE(ParseJSON(Nested(kMaxJSONDepth)));
  EXPECT_TRUE(ParseOrderedJSON(Nested(kMaxJSONDepth)));
  std::string objects;
  // The integer 1 nested in kMaxJSONDepth objects. The texts below wrap it once more, making one
  // level too many.
  for (int i = 0; i < kMaxJSONDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kMaxJSONDepth, '}');
  EXPECT_TRUE(ParseJSON(objects));
  // A hundred thousand levels is what overflowed a thread's stack when the
  // parsed value was copied; it must now be refused whole.
  for (const std::string& text : {Nested(kMaxJSONDepth + 1), Nested(100000), R"({"x":)" + objects + "}",
                                  R"({"ok":true,"data":)" + Nested(100000) + "}"}) {
    // Both parsers refuse each text with the same message, including deep nesting under an
    // otherwise valid member.
    auto v = ParseJSON(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "JSON nested deeper than 128 levels");
    auto o = ParseOrderedJSON(text);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Message(), "JSON nested deeper than 128 levels");
  }
  // Broken text still says what the parser found.
  auto broken = ParseJSON("[1,");
  // Incomplete text fails with the parser's own message, not the depth one.
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message(), "JSON nested deeper than 128 levels");
}

TEST(RawJSON, MembersAndElementsAreTheBytesAsWritten) {
  // A duplicate key stays a separate member, in the order written.
  auto members = RawMembers(R"( {"a" : [ 1,2 ], "b":{"c":"}"}, "a":null} )");
  ASSERT_TRUE(members) << members.error().Message();
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].raw, "[ 1,2 ]");
  // A brace inside a string does not end the member's value.
  EXPECT_EQ((*members)[1].raw, R"({"c":"}"})");
  // The later of the two "a" members is the one found.
  EXPECT_EQ(RawLookup(*members, "a"), "null");
  // An absent key gives an empty view.
  EXPECT_EQ(RawLookup(*members, "zz"), "");
  auto elements = RawElements(R"([ "x" , {"y":[]}, 3 ])");
  ASSERT_TRUE(elements);
  EXPECT_EQ(*elements, (std::vector<std::string_view>{R"("x")", R"({"y":[]})", "3"}));
  // Each function fails on the other container kind.
  EXPECT_FALSE(RawMembers("[1]"));
  EXPECT_FALSE(RawElements("{}"));
  // Only the first complete value is returned; trailing text is ignored.
  auto first = FirstJSONValue(R"(  {"a":1} trailing)");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"a":1})");
  // Fails on 100000 levels of nesting.
  EXPECT_FALSE(FirstJSONValue(Nested(100000)));
}

}  // namespace
}  // namespace qelm
