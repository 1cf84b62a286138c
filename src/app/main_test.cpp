#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "config/defaults.h"
#include "config/paths.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm {
namespace {

// What identifies one file version: its inode (an atomic replace makes a
// new one), modification time and bytes.
struct Snapshot {
  ino_t inode;
  timespec mtime;
  std::string data;
  bool operator==(const Snapshot& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && data == o.data;
  }
};

std::map<std::string, Snapshot> SnapshotTree(const std::string& root) {
  std::map<std::string, Snapshot> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    out[e.path().string()] = {st.st_ino, st.st_mtim, platform::ReadFile(e.path().string()).value()};
  }
  return out;
}

int RunQelm(const std::string& configHome, std::string* output) {
  qelm::testing::Process p;
  EXPECT_TRUE(p.Start({qelm::testing::BinaryDir() + "/qelm"}, {{"XDG_CONFIG_HOME", configHome}}));
  int code = p.Wait(std::chrono::seconds(20));
  *output = p.Output();
  return code;
}

TEST(ProgramTest, FirstRunSeedsTheDataFolderAndSecondRunChangesNothing) {
  qelm::testing::TempDir home;
  std::string out;
  ASSERT_EQ(RunQelm(home.Path(), &out), 0) << out;
  EXPECT_THAT(out, ::testing::HasSubstr("QELM запущен"));

  config::Paths p = config::PathsUnder(home / "Korvalis");
  EXPECT_EQ(platform::ReadFile(p.AppJSON).value(), config::ReadDefault("defaults/app.json").value());
  EXPECT_EQ(platform::FileMode(p.AppJSON).value(), 0600u);
  EXPECT_EQ(platform::ReadFile(p.ChatJSON).value(), config::ReadDefault("defaults/chat.json").value());
  EXPECT_EQ(platform::ReadFile(p.GachaJSON).value(), config::ReadDefault("defaults/gacha.json").value());
  auto pictures = config::DefaultsUnder("defaults/gacha-media/");
  ASSERT_EQ(pictures.size(), 13u);
  for (const auto& f : pictures) {
    std::string target = platform::Join(p.MediaDir, "gacha", f.path.substr(std::string_view("defaults/gacha-media/").size()));
    EXPECT_EQ(platform::ReadFile(target).value_or(""), f.data) << target;
  }
  for (const auto& d : {p.DataDir, p.ChatOverlaysDir, p.GachaOverlaysDir}) EXPECT_TRUE(platform::IsDir(d).value()) << d;

  auto before = SnapshotTree(p.Root);
  EXPECT_EQ(before.size(), 16u);
  ASSERT_EQ(RunQelm(home.Path(), &out), 0) << out;
  EXPECT_TRUE(SnapshotTree(p.Root) == before) << "a second run must not touch any file";
}

TEST(ProgramTest, BrokenSettingsFailStartUp) {
  qelm::testing::TempDir home;
  config::Paths p = config::PathsUnder(home / "Korvalis");
  ASSERT_TRUE(platform::MkdirAll(p.ConfigDir));
  ASSERT_TRUE(platform::WriteFile(p.AppJSON, "{broken"));
  std::string out;
  EXPECT_EQ(RunQelm(home.Path(), &out), 1) << out;
  EXPECT_THAT(out, ::testing::HasSubstr("parse " + p.AppJSON));
  EXPECT_EQ(platform::ReadFile(p.AppJSON).value(), "{broken");
}

}  // namespace
}  // namespace qelm
