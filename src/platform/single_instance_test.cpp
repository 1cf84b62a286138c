#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::platform {
namespace {

TEST(SingleInstanceTest, SecondCopyKnocksAndStepsAside) {
  qelm::testing::TempDir dir;
  std::atomic<int> shown{0};
  auto first = AcquireInstance("qelm-test", [&] { ++shown; }, dir.Path());
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ(FileMode(dir / "qelm-test.sock").value() & 0077, 0u);

  for (int i = 1; i <= 2; ++i) {
    auto second = AcquireInstance("qelm-test", {}, dir.Path());
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(*second, nullptr);
    EXPECT_TRUE(
        qelm::testing::Eventually([&] { return shown == i; }, std::chrono::seconds(2), std::chrono::milliseconds(10)));
  }

  // Another identity is another instance.
  auto other = AcquireInstance("qelm-test-smoke-0123456789abcdef", {}, dir.Path());
  ASSERT_TRUE(other);
  EXPECT_NE(*other, nullptr);

  // Once the first is gone, the next launch is the first again, even though
  // the old socket's file might have been left behind by a crash.
  first->reset();
  ASSERT_TRUE(WriteFile(dir / "qelm-test.sock", ""));
  auto again = AcquireInstance("qelm-test", {}, dir.Path());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_NE(*again, nullptr);
}

TEST(SingleInstanceTest, IdentityMustBeAPlainName) {
  qelm::testing::TempDir dir;
  for (std::string id : {"", "../x", "a/b", ".hidden"}) EXPECT_FALSE(AcquireInstance(id, {}, dir.Path())) << id;
}

}  // namespace
}  // namespace qelm::platform
