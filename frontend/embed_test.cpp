/*
 * Checks that the embedded frontend holds exactly three files: an index page whose markup links a
 * module script and a stylesheet, plus those two assets. The size floor on the script and the
 * colour found in the stylesheet show that built content was embedded.
 */
#include <gtest/gtest.h>

#include <string>

#include "embed_frontend.h"

namespace {

TEST(FrontendEmbed, HoldsThePageAndTheAssetsItLoads) {
  const auto& fs = qelm::embed::frontend();
  ASSERT_EQ(fs.All().size(), 3u);
  auto html = fs.Find("index.html");
  ASSERT_TRUE(html);
  std::string page(*html);
  EXPECT_NE(page.find("<title>qelm-app</title>"), std::string::npos);
  EXPECT_NE(page.find("id=\"app\""), std::string::npos);
  EXPECT_NE(page.find("type=\"module\""), std::string::npos);
  EXPECT_NE(page.find("./assets/app.js"), std::string::npos);
  EXPECT_NE(page.find("./assets/app.css"), std::string::npos);
  auto js = fs.Find("assets/app.js");
  auto css = fs.Find("assets/app.css");
  ASSERT_TRUE(js && css);
  EXPECT_GT(js->size(), 1000u);
  EXPECT_NE(css->find("#10141c"), std::string_view::npos);
}

}  // namespace
