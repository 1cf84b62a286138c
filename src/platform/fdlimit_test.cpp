#include "platform/fdlimit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace qelm::platform {
namespace {

// A lowered soft limit comes back up to the hard one, and a limit already
// there stays as it is.
TEST(DescriptorLimit, SoftLimitRisesToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = before;
  low.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = RaiseDescriptorLimit();
  ASSERT_TRUE(raised) << raised.error().Message();
  EXPECT_EQ(*raised, before.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
  auto again = RaiseDescriptorLimit();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, before.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace qelm::platform
