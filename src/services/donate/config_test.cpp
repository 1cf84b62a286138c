// donate.json: the corrections on load, the checks of a save from the
// window, the widget address rules they use, and the file's reading and
// writing.
#include "services/donate/config.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include "donations/format.h"
#include "platform/platform.h"
#include "services/donate/goalkit/goalcore/widget_url.h"
#include "services/donate/goalkit/goalprovider/donationalerts/widget_url.h"
#include "services/donate/goalkit/goalprovider/donatex/widget_url.h"
#include "services/donate/goalkit/registry.h"
#include "services/donate/voice_links.h"
#include "testing/support.h"

namespace qelm::donate {
namespace {

// The domains handed to Validate in these tests, so the expected messages do not depend on the
// program's Domains() or its QELM_ENDPOINT_* overrides.
const SiteDomains kSites{"donatepay.ru", "donationalerts.com", "donatex.gg", "widget.donatepay.ru",
                         "www.donationalerts.com"};

// Follows the same order a load does: start from the defaults, lay the parsed keys over them, then
// correct. A key of the wrong type makes the reader fail the check below.
FileConfig fromText(const std::string& text) {
  auto parsed = ParseJSON(text);
  EXPECT_TRUE(parsed) << text;
  // Starting from the defaults matters because ReadJSON keeps the held value for every absent key.
  FileConfig c = DefaultConfig();
  JSONReader r(*parsed);
  ReadJSON(r, c);
  EXPECT_TRUE(r.Ok()) << r.Err();
  // Corrections run after reading, so each case sees the record as a load would leave it.
  c.normalize();
  return c;
}

// Each case gives only the inner alerts object; the loop wraps it as {"alerts": ...}.
TEST(DonateConfig, NormalisationOfTheAlertFields) {
  struct Case {
    std::string alerts;
    std::function<void(const AlertSettings&)> check;
  };
  std::vector<Case> cases = {
      {R"({"volume": 0})",
       [](const AlertSettings& a) {
         // A volume of 0 is kept. Every untouched field keeps its default, the nested voice
         // included.
         EXPECT_EQ(a.Volume, 0);
         EXPECT_EQ(a.DurationSec, 8);
         EXPECT_EQ(a.Title, "{user} — {amount}");
         EXPECT_TRUE(a.ShowMessage);
         EXPECT_EQ(a.Voice.PiperVoice, "denis");
       }},
      {R"({"durationSec": 0, "fontSize": 0, "voice": {"speed": 0}})",
       [](const AlertSettings& a) {
         // Zero duration, font size and speed count as unset and return to their defaults (8, 32,
         // 1) rather than to the lower bounds.
         EXPECT_EQ(a.DurationSec, 8);
         EXPECT_EQ(a.FontSize, 32);
         EXPECT_EQ(a.Voice.Speed, 1);
       }},
      {R"({"durationSec": 1, "fontSize": 5, "voice": {"speed": 0.2, "volume": 300}})",
       [](const AlertSettings& a) {
         // Non-zero values below range are raised to the bounds: duration 1 becomes 2, font 5
         // becomes 12 and speed 0.2 becomes 0.5. Voice volume 300 is cut to 100.
         EXPECT_EQ(a.DurationSec, 2);
         EXPECT_EQ(a.FontSize, 12);
         EXPECT_EQ(a.Voice.Speed, 0.5);
         EXPECT_EQ(a.Voice.Volume, 100);
       }},
      {R"({"durationSec": 100, "fontSize": 200, "voice": {"speed": 3}, "minAmount": -5})",
       [](const AlertSettings& a) {
         // Values above range are cut to the bounds: 100 becomes 60, 200 becomes 96 and speed 3
         // becomes 2. A negative minAmount becomes 0.
         EXPECT_EQ(a.DurationSec, 60);
         EXPECT_EQ(a.FontSize, 96);
         EXPECT_EQ(a.Voice.Speed, 2);
         EXPECT_EQ(a.MinAmount, 0);
       }},
      {R"({"layout": "Top", "animation": "Slide", "voice": {"engine": "Piper", "piperVoice": "  "}})",
       [](const AlertSettings& a) {
         // Choices are matched case-sensitively, so "Top", "Slide" and "Piper" are unknown and
         // fall back to the defaults. A blank piperVoice returns to "denis".
         EXPECT_EQ(a.Layout, "center");
         EXPECT_EQ(a.Animation, "pop");
         EXPECT_EQ(a.Voice.Engine, "service");
         EXPECT_EQ(a.Voice.PiperVoice, "denis");
       }},
      {R"({"layout": "bottom", "animation": "fade", "voice": {"engine": "vosk"}, "title": "  "})",
       [](const AlertSettings& a) {
         // Known lower-case choices are kept. A title of only spaces reverts to the default
         // template.
         EXPECT_EQ(a.Layout, "bottom");
         EXPECT_EQ(a.Animation, "fade");
         EXPECT_EQ(a.Voice.Engine, "vosk");
         EXPECT_EQ(a.Title, "{user} — {amount}");
       }},
      {R"({"fontFamily": " Fira Sans-2_x.y ", "imageUrl": " /media/donate/a.png "})",
       [](const AlertSettings& a) {
         // Both values are trimmed before they are checked.
         EXPECT_EQ(a.FontFamily, "Fira Sans-2_x.y");
         EXPECT_EQ(a.ImageURL, "/media/donate/a.png");
       }},
      {R"({"fontFamily": "Шрифт 2"})", [](const AlertSettings& a) { EXPECT_EQ(a.FontFamily, "Шрифт 2"); }},
      {R"({"fontFamily": "Tom & Jerry"})", [](const AlertSettings& a) { EXPECT_EQ(a.FontFamily, ""); }},
      {"{\"fontFamily\": \"" + std::string(61, 'a') + "\"}",
       [](const AlertSettings& a) { EXPECT_EQ(a.FontFamily, ""); }},
      {"{\"fontFamily\": \"" + std::string(60, 'a') + "\"}",
       [](const AlertSettings& a) { EXPECT_EQ(a.FontFamily.size(), 60u); }},
  };
  for (const auto& c : cases) {
    // Labels any failure with the input text.
    SCOPED_TRACE(c.alerts);
    c.check(fromText(R"({"alerts": )" + c.alerts + "}").Alerts);
  }
}

TEST(DonateConfig, Colours) {
  // Accepted: "#" followed by 3, 4, 6 or 8 hex digits in either case; surrounding spaces are
  // allowed.
  for (std::string ok : {"#abc", "#abcd", "#aabbcc", "#AABBCCDD", " #aabbcc "}) EXPECT_TRUE(validColor(ok)) << ok;
  // Rejected: no "#", 2 or 5 digits, non-hex digits, empty, and "#" alone.
  for (std::string bad : {"abc", "#ab", "#abcde", "#ggg", "", "#"}) EXPECT_FALSE(validColor(bad)) << bad;
  // The base colour falls back to its default; in a tier the value is removed.
  FileConfig c = fromText(
      R"({"alerts": {"accentColor": "#abcde", "textColor": "#aabbcc",
          "tiers": [{"id": "a", "minAmount": 100, "accentColor": "#abcde", "textColor": "#ABC"}]}})");
  // "#abcde" has five digits, so the base accent goes back to #91AFFF.
  EXPECT_EQ(c.Alerts.AccentColor, "#91AFFF");
  EXPECT_EQ(c.Alerts.TextColor, "#aabbcc");
  // The same bad value in a tier becomes absent, so the tier uses the base colour.
  EXPECT_FALSE(c.Alerts.Tiers[0].Look.AccentColor);
  // The tier colour keeps its case as written.
  EXPECT_EQ(c.Alerts.Tiers[0].Look.TextColor, "#ABC");
}

TEST(DonateConfig, TierNormalisation) {
  std::vector<AlertTier> tiers;
  // Eleven tiers without ids, with amounts 1100 (i = 0) down to 100 (i = 10).
  for (int i = 0; i < 11; ++i) tiers.push_back({.ID = "", .MinAmount = 1100.0 - i * 100});
  auto out = normalizeTiers(tiers);
  // The list is cut to ten in input order, so the 100 tier is dropped. Sorting ascending then puts
  // 200 first. Ids come from each tier's place before sorting: 200 was tenth, giving "tier10", and
  // 1100 was first, giving "tier1".
  ASSERT_EQ(out.size(), 10u);  // the eleventh is dropped before sorting
  EXPECT_EQ(out.front().MinAmount, 200);
  EXPECT_EQ(out.front().ID, "tier10");
  EXPECT_EQ(out.back().ID, "tier1");

  // Ids: empty and taken ones count up from the tier's place until free.
  out = normalizeTiers({{.ID = "", .MinAmount = 1}, {.ID = "tier1", .MinAmount = 2}, {.ID = " x ", .MinAmount = 3},
                        {.ID = "x", .MinAmount = 4}});
  // Empty id at place 1 gives "tier1". "tier1" is then taken, so place 2 gives "tier2". " x "
  // trims to "x". The second "x" is taken, so place 4 gives "tier4".
  std::vector<std::string> ids;
  for (auto& t : out) ids.push_back(t.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"tier1", "tier2", "x", "tier4"}));

  // Amounts to two decimals, halves away from zero; equal sums keep order.
  out = normalizeTiers({{.ID = "b", .MinAmount = 500.004}, {.ID = "a", .MinAmount = 99.995}, {.ID = "c", .MinAmount = 500},
                        {.ID = "n", .MinAmount = -3}});
  ids.clear();
  // FormatPlain prints whole sums without decimals.
  for (auto& t : out) ids.push_back(t.ID + "=" + donations::FormatPlain(t.MinAmount));
  // -3 becomes 0 and 99.995 rounds to 100. 500.004 rounds to 500, ties with "c" and stays before
  // it.
  EXPECT_EQ(ids, (std::vector<std::string>{"n=0", "a=100", "b=500", "c=500"}));

  // Looks: held, removed or kept as present-but-empty.
  AlertTier t{.ID = "l", .MinAmount = 10};
  // A blank title becomes absent, while a blank imageUrl stays present and empty, meaning no
  // picture.
  t.Look.Title = "  ";
  t.Look.ImageURL = "  ";
  // Trimmed to the bare media path.
  t.Look.SoundURL = " /media/donate/s.mp3 ";
  // Numbers are clamped as in the base settings: volume 150 becomes 100, duration 1 becomes 2,
  // font 500 becomes 96.
  t.Look.Volume = 150;
  t.Look.DurationSec = 1;
  t.Look.FontSize = 500;
  // An unknown animation is removed, so the base animation applies.
  t.Look.Animation = "spin";
  // An explicit false is kept present, switching sound off for this tier.
  t.Look.Sound = false;
  auto l = normalizeTiers({t})[0].Look;
  EXPECT_FALSE(l.Title);
  EXPECT_EQ(l.ImageURL, "");
  EXPECT_EQ(l.SoundURL, "/media/donate/s.mp3");
  EXPECT_EQ(l.Volume, 100);
  EXPECT_EQ(l.DurationSec, 2);
  EXPECT_EQ(l.FontSize, 96);
  EXPECT_FALSE(l.Animation);
  EXPECT_EQ(l.Sound, false);
}

TEST(DonateConfig, GoalAndEventsNormalisation) {
  // "Widget" is not an exact match, so the source falls back to "donations". widgetUrl is only
  // trimmed here; checking it belongs to validation.
  FileConfig c = fromText(R"({"goal": {"design": "  ", "source": "Widget", "target": -1, "collected": -2,
      "currency": " $ ", "widgetUrl": " x "},
      "events": {"cheer": {"title": "  ", "min": -4, "imageUrl": " http://a/b.png "}, "raid": {"enabled": true}}})");
  EXPECT_EQ(c.Goal.Design, "bar-h");
  EXPECT_EQ(c.Goal.Source, "donations");
  EXPECT_EQ(c.Goal.Target, 0);
  EXPECT_EQ(c.Goal.Collected, 0);
  EXPECT_EQ(c.Goal.Currency, "$");
  EXPECT_EQ(c.Goal.WidgetURL, "x");
  // A blank event title takes the default title of that kind.
  EXPECT_EQ(c.Events.Of("cheer").Title, "{user} — {amount} битов!");
  EXPECT_EQ(c.Events.Of("cheer").Min, 0);
  EXPECT_EQ(c.Events.Of("cheer").ImageURL, "http://a/b.png");
  EXPECT_TRUE(c.Events.Of("raid").Enabled);
  // Only "enabled" was given; raid's Min of 1 and its title come from DefaultConfig.
  EXPECT_EQ(c.Events.Of("raid").Min, 1);  // absent keys keep their defaults
  EXPECT_EQ(c.Events.Of("raid").Title, "Рейд! {user} и {amount} зрителей уже здесь!");
}

TEST(DonateConfig, Validation) {
  // The shared ending of every picture or sound link message.
  const std::string linkTail = ": выберите файл или вставьте прямую ссылку http:// или https://";
  struct Case {
    std::string name;
    std::function<void(FileConfig&)> edit;
    std::string want;  // "" passes
  };
  std::vector<Case> cases = {
      {"defaults", [](FileConfig&) {}, ""},
      {"tier of 0", [](FileConfig& c) { c.Alerts.Tiers = {{.ID = "a", .MinAmount = 0}}; },
       "Уровни по сумме: у каждого уровня сумма должна быть больше нуля"},
      {"equal tiers after rounding",
       [](FileConfig& c) { c.Alerts.Tiers = {{.ID = "a", .MinAmount = 500}, {.ID = "b", .MinAmount = 500.004}}; },
       "Уровни по сумме: два уровня от 500 ₽, суммы должны различаться"},
      {"ftp picture", [](FileConfig& c) { c.Alerts.ImageURL = "ftp://host/a.png"; }, "Картинка оповещения" + linkTail},
      {"media path with ..", [](FileConfig& c) { c.Alerts.ImageURL = "/media/donate/../app.json"; },
       "Картинка оповещения" + linkTail},
      {"plain media path and web link",
       [](FileConfig& c) {
         // A plain path under /media/donate/ passes. The scheme check ignores case, so "HTTPS"
         // passes too.
         c.Alerts.ImageURL = "/media/donate/a.png";
         c.Alerts.SoundURL = "HTTPS://host/a.mp3";
       },
       ""},
      {"sound without host", [](FileConfig& c) { c.Alerts.SoundURL = "http://"; }, "Звук оповещения" + linkTail},
      {"tier sound",
       [](FileConfig& c) {
         // The message names the tier by its amount with a non-breaking space as thousands
         // separator: 1500 prints as "1 500".
         AlertTier t{.ID = "a", .MinAmount = 1500};
         // An empty picture passes. The sound path outside /media/donate/ is what fails.
         t.Look.ImageURL = "";
         t.Look.SoundURL = "/media/other/s.mp3";
         c.Alerts.Tiers = {t};
       },
       "Уровень от 1\u00a0500 ₽, звук" + linkTail},
      {"donatepay link",
       [](FileConfig& c) { c.Alerts.Voice.DonatePayWidgetURL = "https://widget.donatepay.ru/widget/abc"; },
       "Ссылка виджета DonatePay: нужна ссылка виджета оповещений вида https://widget.donatepay.ru/alert-box/widget/…"},
      {"good donatepay link",
       [](FileConfig& c) { c.Alerts.Voice.DonatePayWidgetURL = "https://widget.donatepay.ru/alert-box/widget/ab_C-1"; },
       ""},
      {"donationalerts link",
       [](FileConfig& c) { c.Alerts.Voice.DonationAlertsWidgetURL = "https://www.donationalerts.com/widget/alerts"; },
       "Ссылка виджета DonationAlerts: нужна ссылка виджета оповещений вида "
       "https://www.donationalerts.com/widget/alerts?…token=…"},
      {"event sound",
       [](FileConfig& c) { c.Events.Of("resub").SoundURL = "file:///x.mp3"; },
       "Продление подписки, звук" + linkTail},
      {"goal widget ignored with the donations source",
       [](FileConfig& c) { c.Goal.WidgetURL = "https://example.com/x"; }, ""},
      {"goal widget with the widget source",
       [](FileConfig& c) {
         // The goal widget link is checked only with the "widget" source; the case above passes
         // the same link under "donations".
         c.Goal.Source = "widget";
         c.Goal.WidgetURL = "https://example.com/x";
       },
       "Ссылка виджета цели: нужна ссылка виджета сбора DonationAlerts (…/widget/goal/ID?token=…) или DonateX "
       "(…/widgets/donation-goal/…)"},
      {"good goal widget",
       [](FileConfig& c) {
         // A DonationAlerts goal link with a numeric id and a token passes.
         c.Goal.Source = "widget";
         c.Goal.WidgetURL = "https://www.donationalerts.com/widget/goal/123?token=abc";
       },
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from fresh defaults, is corrected, then validated. An ok status is compared
    // as "".
    FileConfig c = DefaultConfig();
    tc.edit(c);
    c.normalize();
    auto st = Validate(c, kSites);
    EXPECT_EQ(st ? "" : st.error().Message(), tc.want);
  }
}

TEST(DonateConfig, WidgetAddresses) {
  // Hosts given to DetectFromWidgetURL directly, independent of kSites.
  goalcore::Sites sites{"donatex.gg", "donationalerts.com"};
  const goalcore::Registry& reg = *goalkit::DefaultProviders();
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string url;
    std::string want;  // provider id, or the error text
  };
  std::vector<Case> cases = {
      {"", "widgetUrl is required"},
      {"   ", "widgetUrl is required"},
      {"https://donatex.gg/widgets/donation-goal/YOUR_WIDGET_TOKEN", "widgetUrl is required"},
      {"ftp://donatex.gg/widgets/donation-goal/" + uuid, "widget URL must use http or https"},
      {"https://example.com/widget/goal/1?token=a", "unsupported widget URL: expected donationalerts.com or donatex.gg"},
      {"https://notdonatex.gg/widgets/donation-goal/" + uuid,
       "unsupported widget URL: expected donationalerts.com or donatex.gg"},
      {"https://app.donatex.gg:8443/x/Widgets/Donation-Goal/" + std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),
       "donatex"},
      {"https://donatex.gg/widgets/donations/" + uuid,
       "DonateX alerts widget is not supported; use /widgets/donation-goal/{id}"},
      {"https://donatex.gg/widgets/donation-goal/123", "widget URL must contain /widgets/donation-goal/{id}"},
      {"https://www.donationalerts.com/widget/goal/42?token=t0k", "donationalerts"},
      {"https://www.donationalerts.com/widget/goal/0?token=t0k", "invalid goal id in widget URL"},
      {"https://www.donationalerts.com/widget/goal/99999999999999999999?token=t", "invalid goal id in widget URL"},
      {"https://www.donationalerts.com/widget/goal/42?token=%20", "widget URL must contain ?token= parameter"},
      {"https://www.donationalerts.com/widget/alerts?token=t", "widget URL must contain /widget/goal/{id}"},
  };
  for (const auto& c : cases) {
    // Yields the provider id on success or the error text on failure.
    auto got = goalcore::DetectFromWidgetURL(c.url, reg, sites);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.url;
  }
  // For DonateX the parsed id is the uuid segment itself.
  EXPECT_EQ(*donatex::ParseWidgetURL("https://donatex.gg/widgets/donation-goal/" + uuid), uuid);
  // Surrounding spaces are ignored and the first token is used. The "+" signs around abc do not
  // reach the result, and the second token is ignored.
  auto da = donationalerts::ParseWidgetURL(" https://www.donationalerts.com/widget/goal/42?token=+abc+&token=x ");
  ASSERT_TRUE(da);
  EXPECT_EQ(da->GoalID, 42);
  EXPECT_EQ(da->Token, "abc");

  // A trailing slash after the token is accepted.
  EXPECT_EQ(donatePayWidgetToken("https://widget.donatepay.ru/alert-box/widget/tok_1/", "donatepay.ru"), "tok_1");
  // An extra path segment, a dot in the token, or a host outside donatepay.ru all give "".
  EXPECT_EQ(donatePayWidgetToken("https://widget.donatepay.ru/alert-box/widget/a/b", "donatepay.ru"), "");
  EXPECT_EQ(donatePayWidgetToken("https://widget.donatepay.ru/alert-box/widget/a.b", "donatepay.ru"), "");
  EXPECT_EQ(donatePayWidgetToken("https://evil.example/alert-box/widget/tok", "donatepay.ru"), "");
  // The token is found among other query parameters.
  EXPECT_EQ(donationAlertsWidgetToken("https://www.donationalerts.com/widget/alerts?group_id=1&token=Ab-9",
                                      "donationalerts.com"),
            "Ab-9");
  // A 257-character token is refused.
  EXPECT_EQ(donationAlertsWidgetToken("https://www.donationalerts.com/widget/alerts?token=" + std::string(257, 'a'),
                                      "donationalerts.com"),
            "");
}

class DonateConfigFile : public ::testing::Test {
 protected:
  // The file sits in a config folder that does not exist at the start.
  std::string path() const { return dir_ / "config/donate.json"; }
  // Lists the config folder, without "." and "..", so tests can check that no ".donate-*.json"
  // temporary is left.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    DIR* d = opendir((dir_ / "config").c_str());
    // No folder gives an empty list, as in the missing-file case.
    if (!d) return out;
    while (auto* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    // readdir order is unspecified, so the list is sorted before comparing.
    std::sort(out.begin(), out.end());
    return out;
  }
  qelm::testing::TempDir dir_;
};

TEST_F(DonateConfigFile, MissingEmptyAndDamagedFiles) {
  // A missing file loads as the corrected defaults.
  auto c = loadConfig(path());
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, [] {
    FileConfig d = DefaultConfig();
    d.normalize();
    return d;
  }());
  // Loading creates neither the file nor the folder.
  EXPECT_TRUE(names().empty());  // nothing written

  ASSERT_TRUE(platform::MkdirAll(dir_ / "config"));
  // Empty text, cut-off JSON, a string for a number and an object for the tiers list all report
  // the same "damaged" prefix.
  for (std::string text : {"", "{", R"({"alerts": {"volume": "loud"}})", R"({"alerts": {"tiers": {}}})"}) {
    ASSERT_TRUE(platform::WriteFile(path(), text));
    auto bad = loadConfig(path());
    ASSERT_FALSE(bad) << text;
    EXPECT_TRUE(bad.error().Message().starts_with("donate.json повреждён: ")) << bad.error().Message();
  }
}

TEST_F(DonateConfigFile, SaveWritesThePrivateFileForm) {
  FileConfig c = DefaultConfig();
  // The tier carries one present look key, an empty imageUrl.
  AlertTier t{.ID = "big", .Enabled = true, .MinAmount = 1000};
  t.Look.ImageURL = "";
  c.Alerts.Tiers = {t};
  // The sum is 0.30000000000000004; neither normalize nor saving rounds it.
  c.Goal.Collected = 0.1 + 0.2;
  c.normalize();
  ASSERT_TRUE(saveConfig(path(), c));
  EXPECT_EQ(*platform::FileMode(path()), 0600u);
  std::string text = *platform::ReadFile(path());
  // Keys are written in file order with a two-space indent. Number writes minAmount 0 as 0, not
  // 0.0.
  EXPECT_TRUE(text.starts_with("{\n  \"alerts\": {\n    \"minAmount\": 0,\n    \"durationSec\": 8,"));
  EXPECT_TRUE(text.ends_with("}\n"));
  // Absent look keys are not written; present empty ones are.
  EXPECT_NE(text.find("\"minAmount\": 1000,\n        \"imageUrl\": \"\"\n      }"), std::string::npos) << text;
  EXPECT_NE(text.find("\"collected\": 0.30000000000000004"), std::string::npos);  // the rounding is the caller's
  // The empty Looks object is left out entirely.
  EXPECT_EQ(text.find("looks"), std::string::npos);
  auto back = loadConfig(path());
  ASSERT_TRUE(back);
  // What is saved reads back as the same record.
  EXPECT_EQ(*back, c);
  // Only the file remains; the temporary was renamed over it.
  EXPECT_EQ(names(), std::vector<std::string>{"donate.json"});
}

TEST_F(DonateConfigFile, FailedSavesLeaveTheOldFileAndNoTemporary) {
  FileConfig c = DefaultConfig();
  c.normalize();
  // A first good save provides the old content that failed saves must keep.
  ASSERT_TRUE(saveConfig(path(), c));
  std::string before = *platform::ReadFile(path());
  c.Alerts.Title = "changed";
  for (std::string step : {"write", "rename"}) {
    // Fails only the named step and lets every other step pass.
    SaveFault fault = [step](std::string_view s) -> Status {
      if (s == step) return Fail("disk full");
      return {};
    };
    auto st = saveConfig(path(), c, fault);
    ASSERT_FALSE(st) << step;
    EXPECT_EQ(st.error().Message(), "disk full");
    // The old text is unchanged byte for byte and no temporary is left behind.
    EXPECT_EQ(*platform::ReadFile(path()), before);
    EXPECT_EQ(names(), std::vector<std::string>{"donate.json"});
  }
  // A folder in the file's place makes the real rename fail.
  ASSERT_TRUE(platform::Remove(path()));
  // With a folder in the file's place the real rename fails. The only entry is that folder, named
  // donate.json.
  ASSERT_TRUE(platform::MkdirAll(path() + "/keep"));
  EXPECT_FALSE(saveConfig(path(), c));
  EXPECT_EQ(names(), std::vector<std::string>{"donate.json"});
}

}  // namespace
}  // namespace qelm::donate
