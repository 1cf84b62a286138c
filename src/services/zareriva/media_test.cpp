/*
 * Exercises ImportMedia and Media against a fresh temporary folder per test. SetUp opens a
 * database there and builds the service with root_/media as the media folder and a channel
 * callback that returns channel_, so a test can switch channel midway. file() writes source files
 * under root_/pick, and stored() lists what landed in the zareriva folder; the list is empty when
 * that folder was never made.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base64.h"
#include "platform/platform.h"
#include "platform/tempdir.h"
#include "services/zareriva/service.h"

namespace qelm::zareriva {
namespace {

namespace fs = std::filesystem;

// A 1×1 PNG.
const std::string kPNG = Base64Decode(
                             "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")
                             .value();

class MediaImport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::TempDir::Make("zareriva-media").value();
    root_ = dir_.Path();
    db_ = storage::DB::Open(root_ + "/qelm.db").value();
    svc_ = Service::New(db_, nullptr, nullptr, root_ + "/zareriva.json", root_ + "/media", [this] { return channel_; });
    ASSERT_TRUE(platform::MkdirAll(root_ + "/pick"));
  }
  std::string file(const std::string& name, std::string_view bytes) {
    std::string p = root_ + "/pick/" + name;
    EXPECT_TRUE(platform::WriteFile(p, bytes));
    return p;
  }
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    if (!fs::exists(root_ + "/media/zareriva")) return out;
    for (const auto& e : fs::directory_iterator(root_ + "/media/zareriva")) out.push_back(e.path().filename().string());
    return out;
  }

  platform::TempDir dir_;
  std::string root_;
  std::string channel_ = "Alpha";
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<Service> svc_;
};

// Same bytes give the same digest and the same address; its length is the prefix, 64 hex digits
// and ".png", lowered from ".PNG".
TEST_F(MediaImport, OnePictureUnderTwoNamesIsOneFileWithTheLaterName) {
  auto first = svc_->ImportMedia(file("cat.PNG", kPNG), "visual");
  ASSERT_TRUE(first) << first.error().Message();
  auto second = svc_->ImportMedia(file("кот.png", kPNG), "visual");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(first->starts_with("/media/zareriva/"));
  EXPECT_TRUE(first->ends_with(".png"));
  EXPECT_EQ(first->size(), std::string("/media/zareriva/").size() + 64 + 4);
  // The second import's temporary file was removed because the digest name already existed.
  ASSERT_EQ(stored().size(), 1u) << "no temporary file stays behind";
  EXPECT_EQ(platform::ReadFile(root_ + "/media/zareriva/" + stored()[0]).value(), kPNG);
  auto media = svc_->Media().value();
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0], (MediaAsset{*first, "кот.png", "image"}));
  channel_ = "beta";
  EXPECT_TRUE(svc_->Media().value().empty()) << "the list is the current channel's";
}

TEST_F(MediaImport, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string name, bytes, slot, want;
  };
  std::string webm = std::string("\x1A\x45\xDF\xA3", 4) + std::string(60, '\0');
  // Each case stops at a different step, in ImportMedia's order: slot, then extension against
  // slot, then content. The empty ".mp3" gets the size message because size is checked before
  // content.
  const Case cases[] = {
      {"a.png", kPNG, "sound", "неизвестный тип медиа"},
      {"a.png", kPNG, "audio", "неподдерживаемый тип файла"},
      {"a.mp3", kPNG, "visual", "неподдерживаемый тип файла"},
      {"a.txt", "text", "visual", "неподдерживаемый тип файла"},
      {"a.mp3", kPNG, "audio", "содержимое файла не соответствует выбранному формату"},
      {"a.ogg", "RIFF....WAVE", "audio", "содержимое файла не соответствует выбранному формату"},
      {"a.wav", "RIFF", "audio", "содержимое файла не соответствует выбранному формату"},
      {"a.mp4", webm, "visual", "содержимое файла не соответствует выбранному формату"},
      {"a.webm", kPNG, "visual", "содержимое файла не соответствует выбранному формату"},
      {"a.mp3", "", "audio", "выберите непустой медиафайл до 256 МБ"},
  };
  for (const auto& c : cases) {
    auto r = svc_->ImportMedia(file(c.name, c.bytes), c.slot);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // A ".jpg" name sends the bytes to imaging::readImageInfo, whose failure is wrapped after the
  // given prefix and ": ".
  auto picture = svc_->ImportMedia(file("b.jpg", "\xFF\xD8\xFF\xE0 not really"), "visual");
  ASSERT_FALSE(picture);
  EXPECT_TRUE(picture.error().Message().starts_with("не удалось прочитать изображение: ")) << picture.error().Message();
  // Every refusal happens before the zareriva folder is made, so stored() finds neither folder nor
  // file.
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(svc_->Media().value().empty());
  // A directory is refused, whether by opening it or by the regular-file check.
  auto dirPick = svc_->ImportMedia(root_ + "/pick", "visual");
  EXPECT_FALSE(dirPick);
}

TEST_F(MediaImport, AudioAndVideoByTheirMagic) {
  struct Case {
    std::string name, bytes, slot, kind;
  };
  // The first byte is 0xFF and the second 0xFB, which is 0xE0 or above, so the frame branch of the
  // ".mp3" check accepts it without "ID3".
  std::string frame = std::string("\xFF\xFB\x90\x64", 4) + std::string(100, '\0');
  const Case cases[] = {
      {"a.mp3", "ID3\x03" + std::string(50, '\0'), "audio", "audio"},
      {"b.mp3", frame, "audio", "audio"},
      {"c.ogg", "OggS" + std::string(50, '\0'), "audio", "audio"},
      {"d.wav", std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(30, '\0'), "audio", "audio"},
      {"e.webm", std::string("\x1A\x45\xDF\xA3", 4) + std::string(50, '\1'), "visual", "video"},
      {"f.mp4", std::string("\0\0\0\x18", 4) + "ftypisom" + std::string(50, '\2'), "visual", "video"},
  };
  for (const auto& c : cases) {
    auto r = svc_->ImportMedia(file(c.name, c.bytes), c.slot);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_TRUE(r->ends_with(mediaExt(c.name))) << *r;
    // The returned address passes the same validMedia check the settings use for that slot.
    EXPECT_TRUE(validMedia(*r, c.slot)) << *r;
  }
  auto media = svc_->Media().value();
  ASSERT_EQ(media.size(), std::size(cases));
  // The test expects Media to list the assets in import order.
  for (size_t i = 0; i < media.size(); ++i) EXPECT_EQ(media[i].Kind, cases[i].kind);
}

TEST_F(MediaImport, TheLimitIsExactly256MiB) {
  // Sparse files: a WAV header, then zeros.
  auto sized = [&](const std::string& name, uint64_t size) {
    // These 16 bytes hold "RIFF" at 0 and "WAVE" at 8, which is enough for the ".wav" check.
    std::string p = file(name, std::string("RIFF\x24\0\0\0WAVEfmt ", 16));
    fs::resize_file(p, size);
    return p;
  };
  // One byte over the limit is refused by the size check before any copy.
  auto over = svc_->ImportMedia(sized("over.wav", 268'435'457), "audio");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "выберите непустой медиафайл до 256 МБ");
  auto exact = svc_->ImportMedia(sized("exact.wav", 268'435'456), "audio");
  ASSERT_TRUE(exact) << exact.error().Message();
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(fs::file_size(root_ + "/media/zareriva/" + stored()[0]), 268'435'456u);
}

}  // namespace
}  // namespace qelm::zareriva
