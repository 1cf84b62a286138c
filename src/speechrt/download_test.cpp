/*
 * Tests Fetcher, the archive walk and the entry-name rule against archives and byte files served
 * by the hosted test fixture. Each test installs into a folder under tmp_ and checks the resulting
 * tree with Tree and the file modes with Mode. Failure cases then check that the old target and
 * its parent are left exactly as they were, and that nothing lands outside the destination.
 */
#include "speechrt/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/platform.h"
#include "speechrt/testdata/host.h"

namespace qelm::speechrt {
namespace {

namespace fs = std::filesystem;
using testdata::ReadAll;

// Returns the permission bits of the path itself, not of a link's target, or 0 when nothing is
// there.
unsigned Mode(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every path under root, relative, sorted; links shown as "name -> target".
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    // Links are listed with their target and are not followed; folders get a trailing "/".
    if (it->is_symlink()) rel += " -> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class DownloadTest : public testdata::HostedTest<DownloadTest> {
 public:
  // The two byte files are exactly 1 MiB and 1 MiB plus one byte, the edges the cap tests need.
  static constexpr const char* kSets[] = {"archives", "bytes mib1 1048576", "bytes mib1plus 1048577"};
};

TEST_F(DownloadTest, IntoInstallsTarBz2AndZip) {
  Fetcher f;
  int64_t progress = 0;
  f.Progress = [&](int64_t n) { progress += n; };
  std::string parent = tmp_ / "speech";
  ASSERT_TRUE(f.Into(Context(), Pinned("good.tar.bz2"), parent, parent + "/engine", ExtractAll));
  // Progress adds up the downloaded archive bytes, not the unpacked ones.
  EXPECT_EQ(progress, host_->Size("good.tar.bz2"));
  // The plain-name link is made; links with a path, "..", hard links and
  // other types are skipped.
  EXPECT_EQ(Tree(parent), (std::vector<std::string>{"engine/", "engine/lib/", "engine/lib/lib.so -> lib.so.1",
                                                    "engine/lib/lib.so.1", "engine/notes", "engine/tool"}));
  EXPECT_EQ(ReadAll(parent + "/engine/lib/lib.so"), "library\n");
  // tool carries an execute bit in the archive, while notes does not.
  EXPECT_EQ(Mode(parent + "/engine/tool"), 0755u);
  EXPECT_EQ(Mode(parent + "/engine/notes"), 0644u);

  // A second install into the same parent leaves the first one untouched.
  ASSERT_TRUE(f.Into(Context(), Pinned("good.zip"), parent, parent + "/zip", ExtractAll));
  // Zip links and folder entries make nothing; a\..\b is b and ./x is x.
  EXPECT_EQ(Tree(parent + "/zip"), (std::vector<std::string>{"b", "bin/", "bin/run", "data/", "data/secret", "docs/",
                                                             "docs/readme.txt", "x"}));
  EXPECT_EQ(Mode(parent + "/zip/bin/run"), 0755u);
  EXPECT_EQ(Mode(parent + "/zip/data/secret"), 0644u);
  EXPECT_EQ(ReadAll(parent + "/zip/b"), "b by backslash\n");
}

TEST_F(DownloadTest, EvilEntriesLandNowhere) {
  Fetcher f;
  std::string root = tmp_ / "root";
  std::string parent = root + "/a/speech";
  for (const char* name : {"evil.zip", "evil.tar.gz"}) {
    std::string target = parent + "/" + name + ".d";
    ASSERT_TRUE(f.Into(Context(), Pinned(name), parent, target, ExtractAll)) << name;
    // Every hostile entry is dropped and only ok.txt is written, for both zip and tar.
    EXPECT_EQ(Tree(target), std::vector<std::string>{"ok.txt"}) << name;
  }
  // The whole root, not just each target, is checked, so nothing escaped beside or above the
  // targets.
  EXPECT_EQ(Tree(root), (std::vector<std::string>{"a/", "a/speech/", "a/speech/evil.tar.gz.d/",
                                                  "a/speech/evil.tar.gz.d/ok.txt", "a/speech/evil.zip.d/",
                                                  "a/speech/evil.zip.d/ok.txt"}));
  EXPECT_FALSE(fs::exists("/etc/evil"));
}

TEST_F(DownloadTest, FailuresKeepTheOldTarget) {
  std::string parent = tmp_ / "speech";
  std::string target = parent + "/engine";
  fs::create_directories(target);
  platform::WriteFile(target + "/piper", "old engine");

  Download wrongDigest = Pinned("good.tar.bz2");
  // Sixty-four zeros stand for a well-formed pin that does not match the content.
  wrongDigest.SHA256 = std::string(64, '0');
  Download capitals = Pinned("good.tar.bz2");
  // Upper-casing a valid pin makes it fail, because the digest is compared in lower case, exactly.
  for (char& c : capitals.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    Download d;
    int64_t max;
    std::string want;
  };
  const Case cases[] = {
      {"digest", wrongDigest, 0, std::string(kChecksumMismatch)},
      {"digest in capitals", capitals, 0, std::string(kChecksumMismatch)},
      {"404", {host_->URL("missing.tar.gz"), "", 0}, 0, "ответ 404"},
      {"body over the cap", {host_->URL("mib1plus.tar.gz"), "", 0}, 1048576, "файл больше 1 МБ"},
      {"entry over the limit", Pinned("big.tar.gz"), 2 * 1048576, "файл больше 2 МБ"},
      {"unknown archive", Pinned("model.tar.xz"), 0, "неизвестный архив model.tar.xz"},
  };
  // The byte files are served under archive names.
  fs::copy_file(host_->Path("mib1plus"), host_->Path("mib1plus.tar.gz"), fs::copy_options::overwrite_existing);
  for (const auto& c : cases) {
    Fetcher f;
    f.Max = c.max;
    auto st = f.Into(Context(), c.d, parent, target, ExtractAll);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.want) << c.what;
    // After each failure the parent holds only the old engine: no working folder and no ".old-"
    // copy remain.
    EXPECT_EQ(Tree(parent), (std::vector<std::string>{"engine/", "engine/piper"})) << c.what;
    EXPECT_EQ(ReadAll(target + "/piper"), "old engine") << c.what;
  }
}

TEST_F(DownloadTest, GetAcceptsExactlyTheCap) {
  Fetcher f;
  f.Max = 1048576;
  // A body of exactly the cap is accepted in full.
  ASSERT_TRUE(f.Get(Context(), {host_->URL("mib1"), "", 0}, tmp_ / "file"));
  EXPECT_EQ(fs::file_size(tmp_ / "file"), 1048576u);
  auto over = f.Get(Context(), {host_->URL("mib1plus"), "", 0}, tmp_ / "file2");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "файл больше 1 МБ");
}

TEST_F(DownloadTest, FailedFinalMovePutsTheOldTargetBack) {
  // The target lives on another file system than the parent, so the final
  // move fails after the old target was moved aside.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  qelm::testing::TempDir unused;
  // The process id keeps parallel runs apart in the shared /dev/shm.
  std::string target = "/dev/shm/qelm-speech-" + std::to_string(::getpid());
  fs::remove_all(target);
  fs::create_directories(target);
  platform::WriteFile(target + "/piper", "old engine");
  Fetcher f;
  auto st = f.Into(Context(), Pinned("good.tar.bz2"), tmp_ / "speech", target, ExtractAll);
  ASSERT_FALSE(st);
  // The message comes from the failed rename.
  EXPECT_NE(st.error().Message().find("rename"), std::string::npos) << st.error().Message();
  EXPECT_EQ(Tree(target), std::vector<std::string>{"piper"});
  EXPECT_EQ(ReadAll(target + "/piper"), "old engine");
  // The working folder is gone from the download parent too.
  EXPECT_EQ(Tree(tmp_ / "speech"), std::vector<std::string>{});
  std::vector<std::string> shm = Tree("/dev/shm");
  // The old target was moved back, not left under an ".old-" name.
  for (const auto& p : shm) EXPECT_EQ(p.find(".old-"), std::string::npos) << p;
  fs::remove_all(target);
}

TEST_F(DownloadTest, StripTopLiftsASingleFolder) {
  Fetcher f;
  std::string parent = tmp_ / "vosk";
  // top.tar.gz has a single top folder, whose content becomes model itself.
  ASSERT_TRUE(f.Into(Context(), Pinned("top.tar.gz"), parent, parent + "/model", StripTop(ExtractAll)));
  EXPECT_EQ(Tree(parent + "/model"), (std::vector<std::string>{"config.json", "sub/", "sub/file"}));
  // two.tar.gz has two top entries, so they stay as they are.
  ASSERT_TRUE(f.Into(Context(), Pinned("two.tar.gz"), parent, parent + "/two", StripTop(ExtractAll)));
  EXPECT_EQ(Tree(parent + "/two"), (std::vector<std::string>{"one/", "one/file", "two"}));
  // No ".raw" sibling is left in the parent.
  EXPECT_EQ(Tree(parent), (std::vector<std::string>{"model/", "model/config.json", "model/sub/", "model/sub/file",
                                                    "two/", "two/one/", "two/one/file", "two/two"}));
}

TEST(EntryName, Rule) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a/b", "a/b"},       {"./x", "x"},           {"a\\..\\b", "b"},     {"a//b/./c/", "a/b/c"},
      {"../evil", {}},      {"a/../../evil", {}},   {"/etc/evil", {}},     {"..", {}},
      {".", {}},            {"", {}},               {"a/..", {}},          {"\\\\server\\x", {}},
      {"a/b/../c", "a/c"},  {"..a", "..a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanEntryName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qelm::speechrt
