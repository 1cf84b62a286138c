/*
 * Table-driven unit tests that pin the behaviour of the chat rules and of the Unicode text helpers
 * they rely on. Each case pairs an input with its exact expected output, and the streamed <<
 * message names the input that failed. The cases cover edges as well as aliases: empty strings,
 * no-break and em spaces, out-of-range and overflowing placeholder numbers, and times before the
 * start.
 */
#include "core/chat/rules.h"

#include <gtest/gtest.h>

#include "core/chat/text.h"

namespace qelm::chat {
namespace {

TEST(ChatRules, CanonicalKind) {
  // Trim strips the Unicode spaces U+00A0 and U+2003, and Lower folds non-ASCII capitals, so the
  // unknown kind comes back as "ádd".
  const std::pair<const char*, const char*> cases[] = {
      {"  CHANNEL.RAID ", "raid"},
      {"SUB", "subscribe"},
      {"channel.subscription.message", "resub"},
      {"anonsubmysterygift", "subgift"},
      {"bitsbadgetier", "cheer"},
      {"stream.online", "online"},
      {"channel.channel_points_automatic_reward_redemption.add", "redemption"},
      {"watch-streak", "watch_streak"},
      {"Donation", "donation"},
      {"viewermilestone", "viewermilestone"},
      {"\u00a0Ádd\u2003", "ádd"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalKind(in), want) << in;
}

TEST(ChatRules, ParseCommand) {
  // Only an ASCII space separates name from arguments. A tab or no-break space after the name
  // fails the whole parse, while a no-break space before the '!' is trimmed away.
  struct Case {
    const char* text;
    const char* name;
    const char* args;
    bool ok;
  } cases[] = {
      {"!Roll  2d6 ", "roll", "2d6", true},
      {"! roll", "roll", "", true},
      {"\u00a0!ПРИВЕТ мир", "привет", "мир", true},
      {"!", "", "", false},
      {"hi !roll", "", "", false},
      {"!roll\targs", "", "", false},
      {"!roll\u00a0x", "", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    auto got = ParseCommand(c.text);
    EXPECT_EQ(got.OK, c.ok) << c.text;
    EXPECT_EQ(got.Name, c.name) << c.text;
    EXPECT_EQ(got.Args, c.args) << c.text;
  }
}

TEST(ChatRules, NormalizeCommandName) {
  EXPECT_EQ(NormalizeCommandName(" !HeLLo"), "hello");
  // Only the first '!' goes, and trimming has already happened, so the space after it stays.
  EXPECT_EQ(NormalizeCommandName("!!x"), "!x");
  EXPECT_EQ(NormalizeCommandName("! x"), " x");
}

TEST(ChatRules, AllowedByPermission) {
  Incoming mod, sub, vip, caster, anyone;
  mod.IsMod = true;
  sub.IsSub = true;
  vip.IsVIP = true;
  caster.IsBroadcaster = true;
  // Permission names are trimmed and case-folded, so "VIP " means vip.
  EXPECT_TRUE(AllowedByPermission("VIP ", mod));
  EXPECT_FALSE(AllowedByPermission("VIP ", sub));
  EXPECT_TRUE(AllowedByPermission("vip", caster));
  EXPECT_FALSE(AllowedByPermission("mod", vip));
  EXPECT_TRUE(AllowedByPermission("sub", vip));
  EXPECT_FALSE(AllowedByPermission("sub", anyone));
  EXPECT_TRUE(AllowedByPermission("owner", anyone));
  EXPECT_TRUE(AllowedByPermission("", anyone));
}

TEST(ChatRules, Render) {
  Vars v;
  v.User = "Ann";
  // ArgsRaw keeps the inner no-break space, while Args splits on it into two words.
  v = v.WithCommandArgs("  a\u00a0 b ");
  EXPECT_EQ(v.ArgsRaw, "a\u00a0 b");
  EXPECT_EQ(v.Args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Render("{user} {1} [{args}]", v), "Ann a [a\u00a0 b]");
  // With two arguments, {3} and {0} are out of range and the 23-digit number overflows int64; each
  // one is consumed and yields nothing.
  EXPECT_EQ(Render("x{3}y{0}z{99999999999999999999999}", v), "xyz");
  EXPECT_EQ(Render("{User} {unknown} {", v), "{User} {unknown} {");

  // A substituted value is not rescanned for names, but {N} still applies.
  Vars w = Vars{}.WithCommandArgs("first");
  w.User = "{user}{1}";
  EXPECT_EQ(Render("{user}", w), "{user}first");

  Vars money;
  money.Amount = 7;
  // With AmountText empty, the integer is printed, and an empty currency renders as nothing.
  EXPECT_EQ(Render("{amount}{currency}", money), "7");
  money.AmountText = "1 500,50";
  money.Currency = "₽";
  EXPECT_EQ(Render("{amount} {currency}", money), "1 500,50 ₽");
  Vars neg;
  neg.Months = -3;
  neg.ChatViewers = 12;
  // Integers print as stored, so a negative stays negative and an unset count gives 0.
  EXPECT_EQ(Render("{months}/{chat_viewers}/{raid_viewers}", neg), "-3/12/0");
}

TEST(ChatRules, FormatUptime) {
  Time start = Clock::now();
  using namespace std::chrono;
  EXPECT_EQ(FormatUptime(start, start + minutes(59) + seconds(59)), "59м");
  EXPECT_EQ(FormatUptime(start, start + hours(2) + minutes(5)), "2ч 5м");
  EXPECT_EQ(FormatUptime(start, start + hours(26)), "26ч 0м");
  EXPECT_EQ(FormatUptime(start, start - minutes(1)), "");
  EXPECT_EQ(FormatUptime(Time{}, start), "");
}

TEST(ChatRules, KnownBotsAndAnnouncementColors) {
  EXPECT_TRUE(IsKnownChatBot(" NightBot "));
  EXPECT_TRUE(IsKnownChatBot("qelmapp"));
  EXPECT_FALSE(IsKnownChatBot(""));
  EXPECT_FALSE(IsKnownChatBot("viewer"));
  EXPECT_EQ(AnnouncementColor(" BLUE"), "blue");
  EXPECT_EQ(AnnouncementColor("PRIMARY"), "primary");
  EXPECT_EQ(AnnouncementColor("red"), "primary");
}

TEST(ChatText, UnicodeTrimAndLower) {
  EXPECT_EQ(Trim("\u0085\u00a0\t x \u3000"), "x");
  EXPECT_EQ(Lower("ÄÖÜ ПРИВЕТ İ"), "äöü привет i̇");
  // This counts code points, not bytes: the emoji is four UTF-8 bytes but counts once.
  EXPECT_EQ(CodePoints("a😀b").size(), 3u);
}

}  // namespace
}  // namespace qelm::chat
