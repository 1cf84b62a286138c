#include "platform/datadir_lock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::platform {
namespace {

TEST(DataDirLockTest, OneHolderAtATimeAndTheFolderIsMadeWhenMissing) {
  qelm::testing::TempDir dir;
  const std::string root = dir / "a/Korvalis";
  auto first = LockDataDir(root);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(IsDir(root).value_or(false));
  EXPECT_EQ(FileMode(root).value() & 0777, 0700u);

  // Another open of the folder is another holder, as another process is.
  auto second = LockDataDir(root);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kDataDirInUse)) << second.error().Message();
  EXPECT_NE(second.error().Message().find(root), std::string::npos) << second.error().Message();

  // Another folder is free; the same one is once the holder is gone.
  EXPECT_TRUE(LockDataDir(dir / "b"));
  first->reset();
  EXPECT_TRUE(LockDataDir(root));
  // Nothing was written into the folder: a read-only one can be locked too.
  EXPECT_TRUE(std::filesystem::is_empty(root));
}

TEST(DataDirLockTest, WhatCannotBeAFolderIsRefused) {
  qelm::testing::TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "file", "x"));
  for (const std::string& root : {std::string(), dir / "file", dir / "file/below"}) {
    auto lock = LockDataDir(root);
    ASSERT_FALSE(lock) << root;
    EXPECT_FALSE(lock.error().Is(kDataDirInUse)) << root;
  }
}

}  // namespace
}  // namespace qelm::platform
