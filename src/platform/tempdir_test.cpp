/*
 * Tests TempDir against real folders under a per-test parent. It checks mode 0700 and that a
 * filled tree is removed when the object ends, and that ownership passes through moves and
 * Release. It also checks the TMPDIR fallback and the exact error message of Make.
 */
#include "platform/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::platform {
namespace {

namespace fs = std::filesystem;

// A folder with files and sub-folders in it, as an import leaves its work.
void Fill(const TempDir& d) {
  // A failed ASSERT in a void helper returns only from Fill, and the calling test goes on.
  ASSERT_TRUE(MkdirAll(d / "a/b"));
  ASSERT_TRUE(WriteFile(d / "a/b/c.txt", "x"));
  ASSERT_TRUE(WriteFile(d / "top.txt", "y"));
}

TEST(TempDir, IsPrivateAndGoesWithEverythingInIt) {
  qelm::testing::TempDir parent;
  std::string path;
  {
    auto d = TempDir::Make(".import-", parent.Path());
    ASSERT_TRUE(d) << d.error().Message();
    path = d->Path();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(parent.Path()));
    EXPECT_TRUE(fs::path(path).filename().string().starts_with(".import-"));
    EXPECT_EQ(FileMode(path).value_or(0), 0700u);
    Fill(*d);
  }
  EXPECT_FALSE(fs::exists(path));
  // Nothing else, such as a leftover sibling, was created in parent.
  EXPECT_TRUE(fs::is_empty(parent.Path()));
}

// Ownership moves with the object; a released folder is the caller's.
TEST(TempDir, MovedOrReleasedFoldersAreRemovedOnceOrKept) {
  qelm::testing::TempDir parent;
  auto made = TempDir::Make("w-", parent.Path());
  ASSERT_TRUE(made);
  const std::string first = made->Path();
  std::optional<TempDir> moved(std::move(*made));
  // The moved-from TempDir in made is replaced; its path is empty, so its removal does nothing and
  // first survives.
  made = TempDir::Make("w-", parent.Path());  // the moved-from object had nothing to remove
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(first));
  *made = std::move(*moved);  // the folder it held goes, the moved one stays
  EXPECT_EQ(made->Path(), first);
  // Only first remains in parent, because the move-assignment removed the second folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(parent.Path()), fs::directory_iterator()), 1);
  moved.reset();
  EXPECT_TRUE(fs::is_directory(first));

  std::string kept = made->Release();
  EXPECT_EQ(kept, first);
  EXPECT_TRUE(made->Path().empty());
  *made = TempDir();
  EXPECT_TRUE(fs::is_directory(kept));
}

TEST(TempDir, DefaultsToTheSystemTemporaryFolderAndReportsFailures) {
  qelm::testing::TempDir root;
  {
    qelm::testing::ScopedEnv tmp("TMPDIR", root.Path());
    EXPECT_EQ(TempRoot(), root.Path());
    auto d = TempDir::Make("qelm-x-");
    ASSERT_TRUE(d);
    EXPECT_EQ(fs::path(d->Path()).parent_path(), fs::path(root.Path()));
  }
  // An empty TMPDIR and an unset one both fall back to /tmp.
  for (const std::optional<std::string>& unset : {std::optional<std::string>(""), std::optional<std::string>()}) {
    qelm::testing::ScopedEnv tmp("TMPDIR", unset);
    EXPECT_EQ(TempRoot(), "/tmp");
  }

  auto bad = TempDir::Make("x-", root / "missing");
  ASSERT_FALSE(bad);
  // The message names the template as it was given, because mkdtemp may have overwritten the X
  // characters.
  EXPECT_EQ(bad.error().Message(), "mkdir " + (root / "missing") + "/x-XXXXXX: No such file or directory");
  EXPECT_TRUE(fs::is_empty(root.Path()));
}

}  // namespace
}  // namespace qelm::platform
