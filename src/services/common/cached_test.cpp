// A kept settings record: read once, a failed read kept for no one, a
// saved record in place of what was read.
#include "services/common/cached.h"

#include <gtest/gtest.h>

#include <string>

namespace qelm::plugin {
namespace {

TEST(Cached, ReadOnceAFailureIsNotKeptAndASaveReplaces) {
  Cached<std::string> kept;
  int reads = 0;
  Result<std::string> next = Fail("settings.json: broken");
  auto load = [&] {
    ++reads;
    return next;
  };
  EXPECT_EQ(kept.Get(load).error().Message(), "settings.json: broken");
  next = std::string("first");
  EXPECT_EQ(kept.Get(load).value(), "first");
  next = std::string("second");
  EXPECT_EQ(kept.Get(load).value(), "first");
  EXPECT_EQ(reads, 2);

  kept.Set("saved");
  EXPECT_EQ(kept.Get(load).value(), "saved");
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace qelm::plugin
