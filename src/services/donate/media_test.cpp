// Importing alert media: names from the content, the kinds and extensions,
// the size limit, and an earlier file left whole by a failed re-import.
#include "services/donate/media.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::donate {
namespace {

// A failed write is recorded through EXPECT, but the path is still returned so the test can go on.
std::string write(const testing::TempDir& dir, const std::string& name, const std::string& data) {
  std::string p = dir / name;
  EXPECT_TRUE(platform::WriteFile(p, data));
  return p;
}

// Counts regular files only, so a leftover temporary file would raise the count.
size_t filesIn(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

TEST(DonateMedia, PatternsByKind) {
  EXPECT_EQ(MediaPatterns("image"), "*.png;*.jpg;*.jpeg;*.gif;*.webp");
  EXPECT_EQ(MediaPatterns("sound"), "*.mp3;*.wav;*.ogg");
  // An unknown kind gives an empty pattern.
  EXPECT_EQ(MediaPatterns("video"), "");
}

TEST(DonateMedia, StoresByDigestWithTheOriginalName) {
  testing::TempDir dir;
  std::string media = dir / "media";
  std::string src = write(dir, "Photo.PNG", "picture bytes");
  auto a = ImportMediaFile(media, "image", src);
  ASSERT_TRUE(a) << a.error().Message();
  // sha256("picture bytes") starts with these 16 digits.
  EXPECT_TRUE(std::regex_match(*a, std::regex("/media/donate/image-[0-9a-f]{16}--photo\\.png"))) << *a;
  // Maps the returned address back to the file on disk.
  std::string stored = media + "/donate/" + a->substr(std::string("/media/donate/").size());
  EXPECT_EQ(*platform::ReadFile(stored), "picture bytes");
  struct stat st{};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  // Only the permission bits are compared with 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The same file again: the same address and still one file; under another
  // name, a second file with the same digest part.
  EXPECT_EQ(*ImportMediaFile(media, "image", src), *a);
  // Re-importing the same file leaves exactly one file.
  EXPECT_EQ(filesIn(media + "/donate"), 1u);
  auto b = ImportMediaFile(media, "image", write(dir, "other.png", "picture bytes"));
  ASSERT_TRUE(b);
  // 36 characters cover "/media/donate/image-" (20) plus the 16 digest digits, which are the same
  // for identical content.
  EXPECT_EQ(b->substr(0, 36), a->substr(0, 36));
  EXPECT_EQ(filesIn(media + "/donate"), 2u);
}

TEST(DonateMedia, RefusedBeforeAnythingIsWritten) {
  testing::TempDir dir;
  std::string media = dir / "media";
  std::string big = dir / "big.mp3";
  {
    auto f = ::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // ftruncate makes the file one byte over the limit without writing any data, so the size check
    // alone refuses it.
    ASSERT_EQ(::ftruncate(::fileno(f), kMaxMediaBytes + 1), 0);
    ::fclose(f);
  }
  struct Case {
    std::string kind, path, error;
  } cases[] = {
      {"video", write(dir, "a.png", "x"), "неизвестный тип файла \"video\""},
      {"image", write(dir, "noext", "x"), "поддерживаются файлы .png, .jpg, .jpeg, .gif, .webp"},
      {"sound", write(dir, "a.flac", "x"), "поддерживаются файлы .mp3, .wav, .ogg"},
      {"sound", big, "файл больше 20 МБ"},
  };
  for (const auto& c : cases) {
    auto r = ImportMediaFile(media, c.kind, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // None of the refusals created the donate folder, because every check runs before MkdirAll.
  EXPECT_FALSE(std::filesystem::exists(media + "/donate"));
  // Exactly 20 MiB passes.
  ASSERT_EQ(::truncate(big.c_str(), kMaxMediaBytes), 0);
  EXPECT_TRUE(ImportMediaFile(media, "sound", big));
}

TEST(DonateMedia, FailedReimportLeavesTheEarlierFileWhole) {
  testing::TempDir dir;
  std::string media = dir / "media";
  std::string src = write(dir, "pic.png", "first content");
  auto a = ImportMediaFile(media, "image", src);
  ASSERT_TRUE(a);
  std::string stored = media + "/donate/" + a->substr(std::string("/media/donate/").size());
  // The fault callback receives step names; each pass fails a different step.
  for (std::string step : {"write", "rename"}) {
    // Returns an error only for the step under test and lets every other step through.
    auto r = ImportMediaFile(media, "image", src, [&](std::string_view s) -> Status {
      if (s == step) {
        // A partial write under the stored name would show here.
        return Fail("injected " + step + " failure");
      }
      return {};
    });
    ASSERT_FALSE(r) << step;
    EXPECT_EQ(r.error().Message(), "injected " + step + " failure");
    // The earlier content is still in place after the failed re-import.
    EXPECT_EQ(*platform::ReadFile(stored), "first content") << step;
    EXPECT_EQ(filesIn(media + "/donate"), 1u) << step;  // no temporary left
  }
}

}  // namespace
}  // namespace qelm::donate
