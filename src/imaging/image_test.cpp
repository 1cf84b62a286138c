// The decoders against pictures written by ImageMagick (a writer
// independent of ours): each format's header and pixels, files cut short,
// unknown formats and headers that claim more pixels than are allowed.
#include "imaging/image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "testing/pictures.h"
#include "testing/support.h"

namespace qelm::imaging {
namespace {

TEST(ImageCodecs, BrokenAndOversizedFilesAreRefusedByTheDecoder) {
  qelm::testing::TempDir dir;
  auto magick = [&](const std::string& name) {
    qelm::testing::Shell("convert -size 20x20 xc:red '" + dir / name + "'");
    return platform::ReadFile(dir / name).value_or("");
  };
  for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
           {"png", magick("ok.png")}, {"jpeg", magick("ok.jpg")}, {"gif", magick("ok.gif")}, {"webp", magick("ok.webp")}}) {
    auto info = readImageInfo(data);
    ASSERT_TRUE(info) << name;
    EXPECT_EQ(info->Format, name);
    EXPECT_EQ(info->Width, 20);
    auto img = decodeImage(data);
    ASSERT_TRUE(img) << name << ": " << img.error().Message();
    const uint8_t* px = img->At(10, 10);
    EXPECT_TRUE(std::abs(px[0] - 255) <= 8 && px[1] <= 8 && px[2] <= 8 && px[3] >= 253)
        << name << ": " << int(px[0]) << "," << int(px[1]) << "," << int(px[2]) << "," << int(px[3]);
    EXPECT_FALSE(decodeImage(data.substr(0, data.size() / 2))) << name << " cut in half";
  }
  EXPECT_EQ(decodeImage("BM....").error().Message(), "image: unknown format");
  // A small file that claims a huge picture is refused before its pixels
  // are allocated.
  std::string huge = qelm::testing::PNGHeaderOnly(10000, 6000);
  EXPECT_EQ(decodeImage(huge).error().Message(), "image is too large to decode: 10000x6000");
}

}  // namespace
}  // namespace qelm::imaging
