#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include "core/timefmt.h"

namespace qelm::buildinfo {
namespace {

TEST(BuildInfo, ComposesStampedAndCheckoutValues) {
  const std::string rev(40, 'a');
  struct Case {
    const char* name;
    BuildValues in;
    BuildInfo want;
  } cases[] = {
      {"release build with explicit values",
       {R"({"Info":{"productVersion":"1.5.4"}})", "0123456789abcdef0123456789abcdef01234567", "2026-01-02T03:04:05Z",
        "false", "release", rev, "true"},
       {"1.5.4", "0123456789abcdef0123456789abcdef01234567", "2026-01-02T03:04:05Z", false, false}},
      {"checkout fills what the build left empty",
       {R"({"Info":{"productVersion":"1.0.0"}})", "", "t", "", "dev", rev, "true"},
       {"1.0.0", rev, "t", true, true}},
      {"no checkout information",
       {R"({"Info":{"productVersion":"1.0.0"}})", "", "t", "", "", "", ""},
       {"1.0.0", "", "t", false, true}},
      {"unparsable project information", {R"({"Info":)", "", "t", "true", "release", "", ""}, {"", "", "t", true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildInfo got = Compose(c.in);
    EXPECT_EQ(got.version, c.want.version);
    EXPECT_EQ(got.commit, c.want.commit);
    EXPECT_EQ(got.builtAt, c.want.builtAt);
    EXPECT_EQ(got.dirty, c.want.dirty);
    EXPECT_EQ(got.development, c.want.development);
  }
}

TEST(BuildInfo, RunningBuildIsStamped) {
  BuildInfo b = GetBuildInfo();
  EXPECT_FALSE(b.version.empty());
  EXPECT_TRUE(ParseRFC3339(b.builtAt).has_value()) << b.builtAt;
  if (!b.commit.empty()) {
    EXPECT_EQ(b.commit.size(), 40u);
  }
  EXPECT_EQ(EncodeJSON(ToJSON({"1.5.4", "c", "t", true, false})),
            R"({"version":"1.5.4","commit":"c","builtAt":"t","dirty":true,"development":false})");
}

}  // namespace
}  // namespace qelm::buildinfo
