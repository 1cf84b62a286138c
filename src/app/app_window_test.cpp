#include <gtest/gtest.h>

#include "app/app.h"
#include "app/ops.h"

namespace qelm::app {
namespace {

TEST(AppWindowTest, QuittingAsksOnlyWhileSomethingIsUnsaved) {
  App app;
  int asked = 0;
  auto ask = [&](bool keep) {
    return [&asked, keep] {
      ++asked;
      return keep;
    };
  };
  EXPECT_FALSE(app.beforeClose(ask(true)));
  EXPECT_EQ(asked, 0);

  // The front end sets the flag through the bound operation, before start-up too.
  ASSERT_TRUE(Ops::Table().Invoke(app, "SetUnsavedChanges", json::array({true})));
  EXPECT_TRUE(app.beforeClose(ask(true)));
  EXPECT_FALSE(app.beforeClose(ask(false)));
  EXPECT_EQ(asked, 2);

  ASSERT_TRUE(Ops::Table().Invoke(app, "SetUnsavedChanges", json::array({false})));
  EXPECT_FALSE(app.beforeClose(ask(true)));
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace qelm::app
