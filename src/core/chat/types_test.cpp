/*
 * Checks the chat value types' JSON forms and the parsers that feed them. OmitRules pins the exact
 * key order of each record and which empty or zero fields are dropped, using the enc helper.
 * StateTextIsTheDocumentsText compares EncodeStateJSON with the generic json route across awkward
 * strings. The remaining tests cover the lenient gateway readers, IRC line and tag parsing, emote
 * ordering by code point, the gif tag and the third-party media cache.
 */
#include "core/chat/types.h"

#include <gtest/gtest.h>

#include "core/chat/irc_message.h"
#include "core/chat/media.h"

namespace qelm::chat {
namespace {

// Converts through ordered_json rather than json, so the dumped key order is the order to_json
// writes it, which the exact-string expectations below rely on.
std::string enc(const auto& v) {
  ordered_json j = v;
  return j.dump();
}

TEST(ChatTypes, OmitRules) {
  OverlayEvent ev{.Kind = "raid", .User = "u"};
  // With only kind and user set, the output still has kind, user, message and system, while the
  // zero numbers, false flags and empty strings that follow are left out.
  EXPECT_EQ(enc(ev), R"({"kind":"raid","user":"u","message":"","system":""})");
  ev.Viewers = 5;
  ev.InGiftBatch = true;
  ev.DonationAmount = 1.5;
  // Once they are nonzero, viewers, inGiftBatch and donationAmount appear after the keys that are
  // always written, in the struct's field order.
  EXPECT_EQ(enc(ev),
            R"({"kind":"raid","user":"u","message":"","system":"","viewers":5,"inGiftBatch":true,"donationAmount":1.5})");

  // State drops nothing: an empty record still writes every key, with chatters as an empty array
  // and transport as an empty string.
  EXPECT_EQ(enc(State{}),
            R"({"viewers":0,"chatterCount":0,"chatters":[],"live":false,"title":"","game":"","uptime":"","gatewayOk":false,"transport":""})");

  StreamState st{.Live = true, .StartedAt = Clock::now(), .Uptime = "5м"};
  // StartedAt is set but missing from the output, while viewers 0 and the empty title and game are
  // written, so StreamState leaves out only the time.
  EXPECT_EQ(enc(st), R"({"live":true,"viewers":0,"title":"","game":"","uptime":"5м"})");

  Incoming in;
  in.Text = "hi";
  std::string plain = enc(in);
  // A plain Incoming omits the empty announcement but writes the absent badge map as an explicit
  // null.
  EXPECT_EQ(plain.find("announcement"), std::string::npos);
  EXPECT_NE(plain.find(R"("badges":null)"), std::string::npos);
  in.Announcement = "blue";
  in.Badges = BadgeMap{{"vip", 1}};
  // The trailing comma in the searched text checks that another key follows badges, rather than
  // badges closing the object.
  EXPECT_NE(enc(in).find(R"("badges":{"vip":1},)"), std::string::npos);
  EXPECT_NE(enc(in).find(R"("announcement":"blue")"), std::string::npos);

  OverlayMessage om{.User = "u", .Message = "m"};
  EXPECT_EQ(enc(om), R"({"user":"u","message":"m","color":"","badges":null,"channel":""})");
  // A mod record keeps duration 0 but drops the empty messageID.
  EXPECT_EQ(enc(OverlayMod{"clear", "", 0, ""}), R"({"kind":"clear","target":"","duration":0})");
  // An emote drops its empty kind and id, but keeps start even when it is 0.
  EXPECT_EQ(enc(MessageEmote{"", "", "Kappa", 0, 4, "https://x", "twitch"}),
            R"({"name":"Kappa","start":0,"end":4,"url":"https://x","provider":"twitch"})");
  // A chatter whose isBot is false has no isBot key.
  EXPECT_EQ(enc(Chatter{"1", "a", "A", false}), R"({"id":"1","login":"a","displayName":"A"})");
}

// The state's text is written without a document; it must be the very text
// the document would give, for every kind of name a chat brings.
TEST(ChatTypes, StateTextIsTheDocumentsText) {
  // Each name fills one state's title, game and uptime, and the names also rotate through chatter
  // id, login and display name, so every string field meets every escaping case.
  const std::vector<std::string> names = {
      "",                          // blank
      "plain_login42",             // the fast path
      "Вера",                      // Cyrillic
      "say \"hi\" \\ back",        // quote and backslash
      "<b>&amp;</b>",              // escaped for pages
      "line\nbreak\ttab\x01",      // control characters
      "sep\xE2\x80\xA8par\xE2\x80\xA9",  // the two JavaScript line separators
      "bad\xFF\xFEutf8",            // not UTF-8: replaced, never thrown
      "\x7F del",
  };
  std::vector<State> states;
  states.push_back(State{});
  // Negative viewers and alternating bot flags exercise the signed-number and boolean paths of the
  // direct writer.
  State full{.Viewers = -3, .ChatterCount = 0, .Live = true, .GatewayOK = true, .Transport = "eventsub"};
  for (size_t i = 0; i < names.size(); ++i) {
    full.Chatters.push_back(Chatter{.ID = names[i], .Login = names[(i + 1) % names.size()],
                                    .DisplayName = names[(i + 2) % names.size()], .IsBot = i % 2 == 1});
  }
  full.ChatterCount = static_cast<int64_t>(full.Chatters.size());
  for (const auto& n : names) {
    State s = full;
    s.Title = n;
    s.Game = n;
    s.Uptime = n;
    states.push_back(std::move(s));
  }
  for (const auto& s : states) {
    SCOPED_TRACE(s.Title);
    // The direct writer must match EncodeJSON of the json form byte for byte; SCOPED_TRACE names
    // the title that differed.
    EXPECT_EQ(EncodeStateJSON(s), EncodeJSON(json(s)));
  }
}

TEST(ChatTypes, ReadsGatewayRecordsLeniently) {
  // The string where viewers expects a number leaves Viewers at 0, and the rest of the record is
  // still read.
  auto ev = OverlayEventFromJSON(json::parse(R"({"kind":"raid","viewers":"x","amount":3,"inGiftBatch":true})"));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Kind, "raid");
  EXPECT_EQ(ev->Viewers, 0);
  EXPECT_EQ(ev->Amount, 3);
  EXPECT_TRUE(ev->InGiftBatch);
  // A value that is not an object is the only failure case.
  EXPECT_FALSE(OverlayEventFromJSON(json("text")));
  // Chatters are read from a nested array, and keys that are missing here, such as viewers, cause
  // no error.
  auto st = StateFromJSON(json::parse(R"({"live":true,"chatters":[{"id":"1","login":"a"}]})"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Live);
  ASSERT_EQ(st->Chatters.size(), 1u);
  EXPECT_EQ(st->Chatters[0].Login, "a");
}

TEST(IrcLines, ParsesTagsPrefixAndTrailing) {
  IrcMessage m;
  // The line has an empty tag value, the escapes \s, \:, \\, \r and \n, a tag with no value, a
  // nick!user@host prefix, and a trailing parameter that itself contains " : ".
  ASSERT_TRUE(ParseIrcLine(
      R"(@badge-info=;badges=broadcaster/1,subscriber/12;display-name=Ann\sB;system-msg=a\:b\\c\sd\r\nx\;flag :ann!ann@ann.tmi.twitch.tv PRIVMSG #chan :hello : world)"
      "\r\n",
      m));
  EXPECT_EQ(m.Command, "PRIVMSG");
  EXPECT_EQ(m.Nick(), "ann");
  EXPECT_EQ(m.Tag("display-name"), "Ann B");
  EXPECT_EQ(m.Tag("system-msg"), "a;b\\c d\r\nx");
  EXPECT_TRUE(m.Tags.contains("flag"));
  EXPECT_EQ(m.Tag("badge-info"), "");
  ASSERT_EQ(m.Params.size(), 2u);
  EXPECT_EQ(m.Params[0], "#chan");
  EXPECT_EQ(m.Params[1], "hello : world");
  // A lone backslash at the very end of a value is dropped.
  EXPECT_EQ(UnescapeTagValue("end\\"), "end");

  ASSERT_TRUE(ParseIrcLine("PING :tmi.twitch.tv", m));
  EXPECT_EQ(m.Command, "PING");
  EXPECT_EQ(m.Trailing(), "tmi.twitch.tv");
  // A line with no tags or prefix still parses; an empty line is rejected.
  EXPECT_FALSE(ParseIrcLine("", m));
}

TEST(IrcLines, EmotesAndBadgesTags) {
  // Each emote id is followed by its list of comma-separated ranges, and emotes are separated by
  // '/'; a repeated id keeps all its ranges in order.
  auto em = ParseEmotesTag("25:0-4,12-16/1902:6-10");
  ASSERT_EQ(em.size(), 2u);
  EXPECT_EQ(em[0].ID, "25");
  EXPECT_EQ(em[0].Positions, (std::vector<std::pair<int64_t, int64_t>>{{0, 4}, {12, 16}}));
  auto badges = ParseBadgesTag("subscriber/12,vip/1,predictions/blue-1");
  EXPECT_EQ(badges["subscriber"], 12);
  // A non-numeric version such as blue-1 becomes 0, and the whole tag is still parsed.
  EXPECT_EQ(badges["predictions"], 0);
  // Entries are trimmed, and entries with no slash or an empty name are skipped; IrcBadges keeps
  // the version as text.
  auto list = IrcBadges(" subscriber/12 ,bad,/x,vip/1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (MessageBadge{"subscriber", "12", "", ""}));
}

TEST(ChatMedia, EmotePositionsCountCodePoints) {
  // "😀 Kappa": the emote starts at code point 2, byte 5.
  std::string text = "😀 Kappa";
  // The range 2-6 covers five code points and gives Kappa; cut by bytes, the same numbers would
  // begin inside the emoji.
  auto emotes = IrcEmotes({{"25", {{2, 6}}}}, text, "");
  auto shown = SortEmotes(text, emotes);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Name, "Kappa");
  EXPECT_EQ(shown[0].URL, TwitchEmoteURL("25"));
}

TEST(ChatMedia, GifTag) {
  // limit 20; an address with "," stays whole; bad entries are skipped.
  auto gifs = ParseGifTag("0-3|g1|https://a/x,y.gif,5-25|g2|https://b,4-6|g3|http://c,7-9|g4", 20);
  // Only one of the four entries survives, and its address keeps the comma it contains.
  ASSERT_EQ(gifs.size(), 1u);
  EXPECT_EQ(gifs[0].URL, "https://a/x,y.gif");
  EXPECT_EQ(gifs[0].Kind, "gif");
  // Blank input gives no entries.
  EXPECT_TRUE(ParseGifTag("  ", 20).empty());
}

TEST(ChatMedia, SortDropsOverlapsAndBadRanges) {
  std::string text = "abcdefgh";
  std::vector<MessageEmote> in{
      {"", "2", "", 3, 5, "u", "twitch"}, {"", "1", "", 0, 3, "u", "twitch"},
      {"", "3", "", 6, 8, "u", "twitch"},  // end beyond the text
      {"", "4", "", 6, 7, "", "twitch"},   // no address
  };
  // Emote 2 shares code point 3 with emote 1 because ranges are inclusive, emote 3 ends past the
  // last index 7, and emote 4 has no URL, so only emote 1 is left, named from text 0..3.
  auto out = SortEmotes(text, in);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ID, "1");
  EXPECT_EQ(out[0].Name, "abcd");
}

TEST(ChatMedia, ThirdPartyWholeWordsOnly) {
  MediaCache cache;
  cache.SetEmotes("1", {{"LUL", MessageEmote{"", "b1", "LUL", 0, 0, "https://bttv/LUL", "bttv"}},
                        {"Kappa", MessageEmote{"", "f1", "Kappa", 0, 0, "https://ffz/K", "ffz"}}});
  std::vector<MessageEmote> twitch{{"", "25", "", 0, 4, TwitchEmoteURL("25"), "twitch"}};
  // Kappa is already a Twitch emote at 0-4, so the ffz Kappa is not added, and "LUL," is not a
  // whole word, so only the last LUL, at 11-13, is added.
  auto out = cache.AddThirdParty("Kappa LUL, LUL", twitch);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Provider, "twitch");
  EXPECT_EQ(out[1].Provider, "bttv");
  EXPECT_EQ(out[1].Start, 11);
  EXPECT_EQ(out[1].End, 13);

  cache.SetBadges("1", {{"subscriber", "12", "https://img/sub12", "Sub"}, {"vip", "1", "", "no image"}});
  // Badges are matched by type and version, and a cached entry with no image leaves URL empty.
  auto filled = cache.FillBadges({{"subscriber", "12", "", ""}, {"vip", "1", "", ""}});
  EXPECT_EQ(filled[0].URL, "https://img/sub12");
  EXPECT_EQ(filled[0].Title, "Sub");
  EXPECT_EQ(filled[1].URL, "");
  // SetBadges on channel "1" makes only that channel fresh; channel "2" was never set, so it is
  // stale.
  EXPECT_FALSE(cache.BadgesStale("1"));
  EXPECT_TRUE(cache.BadgesStale("2"));
}

}  // namespace
}  // namespace qelm::chat
