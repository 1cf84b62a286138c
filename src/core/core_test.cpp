/*
 * Tests the core utilities: the two trimming rules, ASCII and Unicode case changes, error wrapping
 * and quoting, the RFC 3339 and database time forms with their range limits, the JSON encoder,
 * atomic file writes with failures injected at each step, and Context cancellation, deadlines and
 * racing waits.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm {
namespace {

// The two trimming rules side by side: protocol words lose ASCII blanks
// only; text people write loses every Unicode space, and never a byte of a
// letter whose UTF-8 form ends like a space's ("à" is C3 A0, NBSP C2 A0).
TEST(Text, ProtocolAndPeopleTextTrimByTheirOwnRule) {
  struct Case {
    std::string_view in, protocol, people;
  };
  // Each case gives the input, then the TrimSpace result, then the TrimUnicodeSpace result. Zero
  // width space is not trimmed by either rule, and truncated or stray UTF-8 bytes stay untouched.
  const Case cases[] = {
      {" \t\r\n\v\fa b\f", "a b", "a b"},
      {"\u00a0name\u3000", "\u00a0name\u3000", "name"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f x", "\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f x", "x"},
      {"voil\u00e0", "voil\u00e0", "voil\u00e0"},
      {"\u00e0 ", "\u00e0", "\u00e0"},
      {"\u200b zero width is no space \u200b", "\u200b zero width is no space \u200b",
       "\u200b zero width is no space \u200b"},
      {"bad \xe3\x80", "bad \xe3\x80", "bad \xe3\x80"},
      {"\xa0 \xa0", "\xa0 \xa0", "\xa0 \xa0"},
      {" \u3000 ", "\u3000", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.protocol) << c.in;
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.people) << c.in;
  }
}

TEST(Text, LetterCaseAndTrailingCharacters) {
  // AsciiLower and AsciiUpper change only ASCII letters and leave Cyrillic and accented letters as
  // they are; LowerUnicode changes those as well.
  EXPECT_EQ(AsciiLower("Content-TYPE: \u0401\u00c4"), "content-type: \u0401\u00c4");
  EXPECT_EQ(AsciiUpper("post \u0451"), "POST \u0451");
  EXPECT_EQ(LowerUnicode("\u0401\u0416 \u00c4 ABC"), "\u0451\u0436 \u00e4 abc");
  EXPECT_EQ(LowerUnicode("Plain ASCII"), "plain ascii");
  // Every trailing copy of the character is removed, down to an empty string, but a leading one is
  // kept.
  EXPECT_EQ(TrimTrailing("https://host/path//", '/'), "https://host/path");
  EXPECT_EQ(TrimTrailing("///", '/'), "");
  EXPECT_EQ(TrimTrailing("/a", '/'), "/a");
}

TEST(Error, WrapKeepsKindAndDetailReachable) {
  struct HTTPDetail { int status; };
  Error base = Error("net.timeout", "timed out").WithDetail(HTTPDetail{504});
  // Each Wrap adds its text and ": " in front, while the kind and the attached detail stay
  // reachable through both layers; As for a type that was never attached gives null.
  Error top = Wrap("send chat message", Wrap("helix", base));
  EXPECT_EQ(top.Message(), "send chat message: helix: timed out");
  EXPECT_TRUE(top.Is("net.timeout"));
  EXPECT_FALSE(top.Is("other"));
  ASSERT_NE(top.As<HTTPDetail>(), nullptr);
  EXPECT_EQ(top.As<HTTPDetail>()->status, 504);
  EXPECT_EQ(top.As<int>(), nullptr);
}

TEST(Quote, EscapesLikeTheQuotedForm) {
  struct Case { std::string in, out; };
  // Printable Unicode such as Cyrillic and emoji passes through unchanged; control bytes, invalid
  // bytes and the zero width space are escaped.
  const Case cases[] = {
      {"chat", "\"chat\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\t", "\"line\\nnext\\t\""},
      {"Привет", "\"Привет\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"\xff", "\"\\xff\""},
      {"\u200b", "\"\\u200b\""},
      {"\U0001F600", "\"\U0001F600\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(TimeFormat, DatabaseAndJSONForms) {
  // The offset is converted to UTC, so 10:20:30+03:00 becomes 07:20:30. The DB form drops the
  // fraction, the JSON form shortens .500 to .5, and the JSON form can also be written in a given
  // offset.
  auto t = ParseRFC3339("2024-03-05T10:20:30.500+03:00");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(FormatDBTime(*t), "2024-03-05T07:20:30Z");
  EXPECT_EQ(FormatJSONTime(*t), "2024-03-05T07:20:30.5Z");
  EXPECT_EQ(FormatJSONTime(*t, std::chrono::hours(3)), "2024-03-05T10:20:30.5+03:00");
  // The zero time is written as empty in the DB form but as year 1 in the JSON form, and both
  // forms parse back to zero.
  EXPECT_EQ(FormatDBTime(Time{}), "");
  EXPECT_EQ(FormatJSONTime(Time{}), "0001-01-01T00:00:00Z");
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(IsZero(*zero));
  auto empty = ParseDBTime("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(IsZero(*empty));
  // Refused inputs: a date alone, month 13, no zone, an offset without a colon, trailing junk, and
  // 30 February.
  for (const char* bad : {"2024-03-05", "2024-13-05T10:20:30Z", "2024-03-05T10:20:30", "2024-03-05T10:20:30+0300",
                          "2024-03-05T10:20:30Zjunk", "2024-02-30T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

// Time counts nanoseconds since 1970, which reach from 1677 to 2262: a
// service's date beyond that once overflowed into some other time.
TEST(TimeFormat, YearsBeyondWhatTimeHoldsAreRefused) {
  // Dates on both sides of each limit are tried, and a refusal names the range in its message
  // instead of failing as a plain parse error.
  for (const char* far : {"1013-12-17T05:00:00.123Z", "1677-01-01T00:00:00Z", "2262-12-31T00:00:00Z",
                          "6026-12-17T05:00:00Z", "9999-12-31T23:59:59+01:00"}) {
    auto t = ParseRFC3339(far);
    ASSERT_FALSE(t) << far;
    EXPECT_NE(t.error().Message().find("out of range"), std::string::npos) << t.error().Message();
  }
  for (const char* near : {"1678-01-01T00:00:00Z", "2261-12-31T23:59:59.5Z", "2026-12-17T05:00:00Z"}) {
    auto t = ParseRFC3339(near);
    ASSERT_TRUE(t) << near;
    // Accepted dates come back unchanged through FormatJSONTime, including the .5 fraction.
    EXPECT_EQ(FormatJSONTime(*t), near);
  }
}

TEST(JSON, EncoderEscapesMarkupAndWritesFileForm) {
  ordered_json v = {{"b", "<script>&"}, {"a", ordered_json::array()}, {"line", "\u2028"}};
  EXPECT_EQ(EncodeJSON(v), R"({"b":"\u003cscript\u003e\u0026","a":[],"line":"\u2028"})");
  // The file form uses two-space indentation and ends with a newline.
  EXPECT_EQ(EncodeJSONFile(ordered_json{{"k", 1}}), "{\n  \"k\": 1\n}\n");
}

TEST(Platform, AtomicWriteReplacesWholeFileWithMode) {
  testing::TempDir dir;
  std::string path = dir / "app.json";
  ASSERT_TRUE(platform::WriteFileAtomic(path, "old", 0600));
  ASSERT_TRUE(platform::WriteJSONFile(path, ordered_json{{"x", true}}, 0600));
  EXPECT_EQ(*platform::ReadFile(path), "{\n  \"x\": true\n}\n");
  EXPECT_EQ(*platform::FileMode(path), 0600u);
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
  // Exactly one entry in the directory shows that the temporary file was renamed into place or
  // removed.
  EXPECT_EQ(entries, 1);
  auto missing = platform::ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(platform::kNotExist));
}

TEST(Platform, AtomicWriteStoppedAtAnyStepLeavesTheOldFileAlone) {
  testing::TempDir dir;
  std::string path = dir / "donate.json";
  ASSERT_TRUE(platform::WriteFileAtomic(path, "old", 0600));
  for (std::string step : {"write", "rename"}) {
    std::vector<std::string> asked;
    // The hook is called as each named step begins; failing at either step must leave the old
    // content, leave no temporary file, and return the hook's error unchanged.
    auto st = platform::WriteFileAtomic(path, "the new content", 0600, [&](std::string_view s) -> Status {
      asked.emplace_back(s);
      if (s == step) return Fail("disk full");
      return {};
    });
    ASSERT_FALSE(st) << step;
    EXPECT_EQ(st.error().Message(), "disk full");
    EXPECT_EQ(*platform::ReadFile(path), "old") << step;
    // The last step asked is the one that failed, so the write stops there.
    EXPECT_EQ(asked.back(), step);
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
    EXPECT_EQ(entries, 1) << "no temporary file left after a failed " << step;
  }
  // A hook that always succeeds behaves as if there were no hook.
  ASSERT_TRUE(platform::WriteFileAtomic(path, "the new content", 0600, [](std::string_view) { return Status{}; }));
  EXPECT_EQ(*platform::ReadFile(path), "the new content");
  EXPECT_EQ(*platform::FileMode(path), 0600u);
}

TEST(Context, CancelReachesChildrenAndWakesWaits) {
  Context root = Context::Background().WithCancel();
  // The child has its own 30 s deadline, but it still ends when the root is canceled after about
  // 50 ms; the 5 s bound shows it did not sleep the full 10 s.
  Context child = root.WithTimeout(std::chrono::seconds(30));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    root.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.SleepFor(std::chrono::seconds(10)));
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(child.Err());
  // Err checks for cancel before the deadline, so it reports kCanceled here.
  EXPECT_TRUE(child.Err().error().Is(kind::kCanceled));

  Context timed = Context::Background().WithTimeout(std::chrono::milliseconds(20));
  EXPECT_FALSE(timed.SleepFor(std::chrono::seconds(5)));
  EXPECT_TRUE(timed.Err().error().Is(kind::kDeadline));
  EXPECT_FALSE(Context::Background().Done());
}

// A cancel racing a waiter that has just found its condition false must
// still end the wait soon: the canceler holds no lock of the waiter's.
TEST(Context, ACancelRacingTheWaitIsNeverMissed) {
  // Three hundred runs give the cancel many chances to land between the predicate check and the
  // wait; a missed notify costs only one 200 ms slice, well under 5 s.
  for (int i = 0; i < 300; ++i) {
    Context ctx = Context::Background().WithCancel();
    std::mutex mu;
    std::condition_variable_any cv;
    std::atomic<bool> waiting{false};
    std::thread canceler([&] {
      while (!waiting) std::this_thread::yield();
      ctx.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    {
      std::unique_lock lock(mu);
      // waiting is set while the lock is held, so the cancel can arrive at any point inside
      // WaitFor.
      waiting = true;
      EXPECT_FALSE(ctx.WaitFor(cv, lock, std::chrono::hours(1), [] { return false; }));
    }
    canceler.join();
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "run " << i;
  }
}

TEST(Context, DerivedScopesCancelDownwardOnly) {
  using namespace std::chrono_literals;
  enum class Derive { kCancel, kTimeout, kDeadline };
  auto derive = [](const Context& parent, Derive how) {
    switch (how) {
      case Derive::kCancel: return parent.WithCancel();
      case Derive::kTimeout: return parent.WithTimeout(30s);
      case Derive::kDeadline: return parent.WithDeadline(std::chrono::steady_clock::now() + 30s);
    }
    return parent.WithCancel();
  };
  for (Derive how : {Derive::kCancel, Derive::kTimeout, Derive::kDeadline}) {
    SCOPED_TRACE(static_cast<int>(how));
    Context parent = Context::Background().WithCancel();
    // b is a sibling of a, there to show that canceling a does not spread sideways.
    Context a = derive(parent, how), b = derive(parent, how);
    Context grandchild = derive(a, how);
    a.Cancel();  // the child, as a caller canceling on return does
    EXPECT_TRUE(a.Done());
    EXPECT_TRUE(grandchild.Done());
    EXPECT_FALSE(parent.Done());  // never upward
    EXPECT_FALSE(b.Done());       // nor sideways
    parent.Cancel();
    EXPECT_TRUE(b.Done());
    EXPECT_TRUE(b.Err().error().Is(kind::kCanceled));
    // Deriving from a canceled parent gives a canceled child.
    EXPECT_TRUE(derive(parent, how).Done());
  }
  // The deadline is the earlier of both, either way round.
  auto now = std::chrono::steady_clock::now();
  Context near = Context::Background().WithDeadline(now + 1s);
  EXPECT_EQ(*near.WithDeadline(now + 10s).Deadline(), now + 1s);
  EXPECT_EQ(*near.WithDeadline(now + 500ms).Deadline(), now + 500ms);
  EXPECT_EQ(*near.WithCancel().Deadline(), now + 1s);
  // A short child deadline passing leaves the parent running.
  Context child = near.WithTimeout(10ms);
  // SleepFor ends at the child's 10 ms deadline and returns false, although near allows a full
  // second.
  EXPECT_FALSE(child.SleepFor(1s));
  EXPECT_TRUE(child.Err().error().Is(kind::kDeadline));
  EXPECT_FALSE(near.Done());
}

}  // namespace
}  // namespace qelm
