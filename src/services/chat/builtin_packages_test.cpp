// The built-in designs the service lists are the packages the server
// embeds: same fields in the same order, same names and sizes, and every
// file the listing names exists.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "services/chat/styles.h"
#include "testing/support.h"

namespace qelm::chatsvc {
namespace {

TEST(BuiltinPackages, MatchTheEmbeddedPackages) {
  const std::string root = qelm::testing::SourceDir() + "/src/services/chat/static/chat/styles/";
  for (const auto& style : BuiltinStyles()) {
    SCOPED_TRACE(style.ID);
    std::string dir = root + style.ID;
    EXPECT_EQ(loadOverlayFields(dir + "/fields.json"), style.Fields);
    auto man = overlaypkg::ReadManifest(dir);
    ASSERT_TRUE(man && *man);
    EXPECT_EQ((*man)->ID, style.ID);
    EXPECT_EQ((*man)->Name, style.Label);
    EXPECT_EQ((*man)->Width, style.Width);
    EXPECT_EQ((*man)->Height, style.Height);
    for (const std::string& url : {style.HTML, style.CSS, style.Script}) {
      std::string prefix = "/overlay/chat/styles/" + style.ID + "/";
      ASSERT_TRUE(url.starts_with(prefix)) << url;
      EXPECT_TRUE(platform::Exists(dir + "/" + url.substr(prefix.size())).value_or(false)) << url;
    }
  }
  EXPECT_TRUE(platform::Exists(root + "bubbles/img/crown.svg").value_or(false));
  EXPECT_TRUE(platform::Exists(root + "bubbles/img/sword.svg").value_or(false));
}

}  // namespace
}  // namespace qelm::chatsvc
