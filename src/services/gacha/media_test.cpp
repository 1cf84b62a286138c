// Card pictures: imports named by content and original name, processed
// PNGs of the exact slot size, slot clearing, stored paths that must stay
// in the media folder, fitting a picture into its slot, the conversion of
// older pictures and the clean-up of folders of deleted cards. Pictures are
// made and read back with ImageMagick, an image reader independent of ours.
#include "services/gacha/media.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <re2/re2.h>

#include "config/defaults.h"
#include "core/base64.h"
#include "platform/platform.h"
#include "services/gacha/publish.h"
#include "services/gacha/service.h"
#include "testing/pictures.h"
#include "testing/support.h"

namespace qelm::gacha {
namespace {

namespace fs = std::filesystem;
using qelm::testing::Shell;

// A picture made by ImageMagick from its arguments ("-size 10x10 xc:red").
std::string Magick(const std::string& path, const std::string& args) {
  // Makes the parent folder, has ImageMagick write the picture, and returns the file's bytes, or
  // "" when none was written.
  EXPECT_TRUE(platform::MkdirAll(path.substr(0, path.find_last_of('/'))));
  Shell("convert " + args + " '" + path + "'");
  return platform::ReadFile(path).value_or("");
}

// Width and height as ImageMagick reads them, e.g. "540x756".
std::string Size(const std::string& path) { return Shell("identify -format '%wx%h' '" + path + "'"); }

struct RGBA {
  // The -1 defaults make a pixel that could not be parsed fail every Near check.
  int r = -1, g = -1, b = -1, a = -1;
};
// One pixel as ImageMagick reads it.
RGBA Pixel(const std::string& path, int x, int y) {
  // Cuts out one pixel and prints it as text; the regex takes the first "(r,g,b,a)" group of that
  // output.
  std::string txt = Shell(fmt::format("convert '{}' -depth 8 -alpha on -crop 1x1+{}+{} +repage txt:-", path, x, y));
  RGBA p;
  RE2::PartialMatch(txt, R"(\((\d+),(\d+),(\d+),(\d+)\))", &p.r, &p.g, &p.b, &p.a);
  return p;
}
// Colour may differ by the tolerance, alpha by at most 2, so a half-transparent edge pixel never
// passes as opaque or clear.
bool Near(RGBA p, RGBA want, int tol = 40) {
  return std::abs(p.r - want.r) <= tol && std::abs(p.g - want.g) <= tol && std::abs(p.b - want.b) <= tol &&
         std::abs(p.a - want.a) <= 2;
}
std::string Show(RGBA p) { return fmt::format("({},{},{},{})", p.r, p.g, p.b, p.a); }

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Listing errors are ignored, so a missing folder gives an empty list; sorted so lists compare
  // in a fixed order.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a fresh temporary folder with the media folder under it; card(id) is a card's
// folder inside it.
class GachaMedia : public ::testing::Test {
 protected:
  std::string media() { return dir_ / "media"; }
  std::string card(const std::string& id) { return dir_ / ("media/gacha/" + id); }
  void Put(const std::string& path, const std::string& data) {
    ASSERT_TRUE(platform::MkdirAll(path.substr(0, path.find_last_of('/'))));
    ASSERT_TRUE(platform::WriteFile(path, data));
  }
  qelm::testing::TempDir dir_;
};

// The slot's older files (a bare "face.png" and an older hash name) go; another slot's file and
// "facet.png", which only shares a prefix, stay.
TEST_F(GachaMedia, AnImportIsNamedByContentAndNameAndReplacesOnlyItsSlot) {
  // An upper-case extension, to show that it is accepted and lower-cased in the stored name.
  std::string photo = Magick(dir_ / "Photo.JPG", "-size 40x30 xc:orange");
  Put(card("tea") + "/face.png", "old");
  Put(card("tea") + "/face-0123456789abcdef.jpg", "older");
  Put(card("tea") + "/back-0123456789abcdef.png", "back");
  Put(card("tea") + "/facet.png", "another slot's prefix");

  auto stored = importAsset(media(), " tea ", "face", dir_ / "Photo.JPG");
  ASSERT_TRUE(stored) << stored.error().Message();
  // The stored name is the slot, the first 16 hex digits of the file's SHA-256, "--" and the
  // lower-cased source name.
  EXPECT_EQ(*stored, "gacha/tea/face-" + sha256Hex(photo).substr(0, 16) + "--photo.jpg");
  EXPECT_EQ(platform::ReadFile(media() + "/" + *stored).value(), photo);
  EXPECT_EQ(platform::FileMode(media() + "/" + *stored).value(), 0644u);
  // substr(10) drops "gacha/tea/", leaving the file name.
  EXPECT_EQ(Names(card("tea")), (std::vector<std::string>{"back-0123456789abcdef.png", stored->substr(10),
                                                          "facet.png"}));

  // A Cyrillic name is transliterated; a name with no letters adds nothing.
  Magick(dir_ / "Кот.png", "-size 4x4 xc:red");
  EXPECT_TRUE(RE2::FullMatch(importAsset(media(), "tea", "image", dir_ / "Кот.png").value(),
                             R"(gacha/tea/image-[0-9a-f]{16}--kot\.png)"));
  Magick(dir_ / "___.gif", "-size 4x4 xc:blue");
  EXPECT_TRUE(RE2::FullMatch(importAsset(media(), "tea", "figure", dir_ / "___.gif").value(),
                             R"(gacha/tea/figure-[0-9a-f]{16}\.gif)"));

  // 9 MiB, over the 8 MiB limit, so stat rejects it before any read.
  Put(dir_ / "big.png", std::string(9 << 20, 'x'));
  Put(dir_ / "pic.bmp", "BM");
  Put(dir_ / "noext", "x");
  ASSERT_TRUE(platform::MkdirAll(dir_ / "folder.png"));
  struct Case {
    std::string media, id, slot, source, want;
  };
  // Each case trips a different check; their order in importAsset decides which message a bad call
  // gets.
  for (const auto& tc : std::vector<Case>{
           {media(), "tea", "face", dir_ / "big.png", "image is larger than 8 MB"},
           {media(), "tea", "face", dir_ / "pic.bmp", R"(unsupported image type ".bmp")"},
           {media(), "tea", "face", dir_ / "noext", R"(unsupported image type "")"},
           {media(), "tea", "face", dir_ / "folder.png", "source is a directory"},
           {media(), "tea", "face", "  ", "source path is required"},
           {media(), "-tea", "face", dir_ / "Photo.JPG", R"(invalid id "-tea")"},
           {media(), std::string(65, 'a'), "face", dir_ / "Photo.JPG", "id is too long"},
           {media(), "tea", " side ", dir_ / "Photo.JPG", R"(unknown asset slot "side")"},
           {media(), "tea", "", dir_ / "Photo.JPG", "slot is required"},
           {"", "tea", "face", dir_ / "Photo.JPG", "media directory is not configured"},
       }) {
    auto r = importAsset(tc.media, tc.id, tc.slot, tc.source);
    ASSERT_FALSE(r) << tc.source;
    EXPECT_EQ(r.error().Message(), tc.want) << tc.source;
  }
  auto missing = importAsset(media(), "tea", "face", dir_ / "gone.png");
  ASSERT_FALSE(missing);
  // A missing source keeps the not-exist kind instead of being a plain message.
  EXPECT_TRUE(missing.error().Is(platform::kNotExist)) << missing.error().Message();
  // The id rule takes letters of any script.
  EXPECT_TRUE(importAsset(media(), "кот_1", "face", dir_ / "Photo.JPG"));
}

// The fault hook fails at the point just before the rename, so the earlier import must stay the
// only file.
TEST_F(GachaMedia, AFailedWriteLeavesThePreviousPictureInPlace) {
  Magick(dir_ / "one.png", "-size 8x8 xc:red");
  Magick(dir_ / "two.png", "-size 8x8 xc:lime");
  auto first = importAsset(media(), "tea", "face", dir_ / "one.png").value();
  std::vector<std::string> points;
  // Records each point it is called at and fails every time.
  MediaFault fail = [&](std::string_view point) -> Status {
    points.emplace_back(point);
    return Fail("disk full");
  };
  auto r = importAsset(media(), "tea", "face", dir_ / "two.png", fail);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk full");
  // Only one point was reached: the write stopped there.
  EXPECT_EQ(points, std::vector<std::string>{"import"});
  // The temporary file was removed and the first picture is untouched.
  EXPECT_EQ(Names(card("tea")), std::vector<std::string>{first.substr(10)});  // no temporary file either

  // The same for a processed picture: nothing under a final name, no
  // temporary file, the earlier picture kept.
  std::string png = Magick(dir_ / "slot.png", "-size 540x756 xc:navy");
  // The processed path fails at its own point before any clearing, so the slot still holds only
  // the first import.
  auto p = saveProcessedAsset(media(), "tea", "face", pngDataURL(png), true, fail);
  ASSERT_FALSE(p);
  EXPECT_EQ(Names(card("tea")), std::vector<std::string>{first.substr(10)});
}

TEST_F(GachaMedia, AProcessedPictureMustBeAPNGOfTheSlotsSize) {
  std::string png = Magick(dir_ / "face.png", "-size 540x756 xc:navy");
  Put(card("tea") + "/face-0123456789abcdef--old.jpg", "old");
  Put(card("tea") + "/back.png", "back");
  // Counts the hook's calls, which is one per file actually written.
  int writes = 0;
  MediaFault count = [&](std::string_view) -> Status {
    ++writes;
    return {};
  };
  auto first = saveProcessedAsset(media(), "tea", "face", pngDataURL(png), true, count);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "gacha/tea/face-" + sha256Hex(png).substr(0, 16) + ".png");
  EXPECT_EQ(platform::ReadFile(media() + "/" + *first).value(), png);
  EXPECT_EQ(Names(card("tea")), (std::vector<std::string>{"back.png", first->substr(10)}));
  struct stat before {};
  ::stat((media() + "/" + *first).c_str(), &before);
  // The same bytes hash to the same name; the file is found, nothing is written, and the counter
  // and inode stay as they were.
  EXPECT_EQ(saveProcessedAsset(media(), "tea", "face", pngDataURL(png), true, count).value(), *first);
  struct stat after {};
  ::stat((media() + "/" + *first).c_str(), &after);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Without clearing, the slot's earlier pictures stay (the conversion).
  std::string other = Magick(dir_ / "other.png", "-size 540x756 xc:teal");
  // With clearOthers false the earlier face stays beside the new one: back.png and two face files
  // make three.
  auto kept = saveProcessedAsset(media(), "tea", "face", pngDataURL(other), false).value();
  EXPECT_EQ(Names(card("tea")).size(), 3u) << kept;

  std::string jpeg = Magick(dir_ / "x.jpg", "-size 540x756 xc:navy");
  struct Case {
    std::string slot, url, want;
  };
  // Each case fails at a different check; the 11,200,000-character one is refused from its length
  // alone, before decoding.
  for (const auto& tc : std::vector<Case>{
           {"face", pngDataURL(Magick(dir_ / "short.png", "-size 540x755 xc:navy")),
            R"(processed image for slot "face" must be 540x756, got 540x755)"},
           {"figure", pngDataURL(png), R"(processed image for slot "figure" must be 336x440, got 540x756)"},
           {"face", "data:image/jpeg;base64," + Base64Encode(jpeg), "processed image must be a PNG data URL"},
           {"face", "DATA:image/png;base64," + Base64Encode(png), "processed image must be a PNG data URL"},
           {"face", "data:image/png;base64,@@@@", "decode processed image: illegal base64 data"},
           {"face", pngDataURL(jpeg), "decode processed PNG: not a PNG file"},
           {"face", "data:image/png;base64," + std::string(11'200'000, 'A'), "image is larger than 8 MB"},
           {"side", pngDataURL(png), R"(unknown asset slot "side")"},
       }) {
    auto r = saveProcessedAsset(media(), "tea", tc.slot, tc.url, true);
    ASSERT_FALSE(r) << tc.want;
    EXPECT_EQ(r.error().Message(), tc.want);
  }
  // A PNG whose header is right and whose pixels are cut off.
  std::string cut = png.substr(0, png.size() / 2);
  // Half a PNG keeps a readable header, so only the full decode fails.
  auto r = saveProcessedAsset(media(), "tea", "face", pngDataURL(cut), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("decode processed PNG: ")) << r.error().Message();
}

TEST_F(GachaMedia, ClearingASlotTouchesNoOtherSlot) {
  // A card with no folder yet is nothing to clear.
  EXPECT_TRUE(clearAsset(media(), "nobody", "face"));  // no folder yet
  EXPECT_TRUE(clearAsset("", "tea", "face"));           // no media folder: nothing to do
  // Names equal to the slot or starting "face." or "face-" are the slot's; "facet.png", other
  // slots' files and a folder named like the slot stay.
  for (const char* n : {"face", "face.png", "face-1.jpg", "facet.png", "back-1.png", "image.png"})
    Put(card("tea") + "/" + n, "x");
  ASSERT_TRUE(platform::MkdirAll(card("tea") + "/face-dir"));
  ASSERT_TRUE(clearAsset(media(), "tea", "face"));
  EXPECT_EQ(Names(card("tea")), (std::vector<std::string>{"back-1.png", "face-dir", "facet.png", "image.png"}));
  // Bad slots and ids are reported even with a media folder that exists.
  EXPECT_EQ(clearAsset(media(), "tea", "side").error().Message(), R"(unknown asset slot "side")");
  EXPECT_EQ(clearAsset(media(), "", "face").error().Message(), "id is required");
}

TEST(GachaMediaPaths, AStoredPathResolvesOnlyInsideTheMediaFolder) {
  struct Case {
    std::string stored, path, error;
  };
  // Backslashes, spaces, "." and ".." inside the folder resolve; empty, web, absolute, drive and
  // climbing paths are refused. The folder "/m/" loses its trailing "/".
  for (const auto& tc : std::vector<Case>{
           {"gacha/a/face.png", "/m/gacha/a/face.png", ""},
           {" gacha\\a\\face.png ", "/m/gacha/a/face.png", ""},
           {"gacha/../gacha/./a.png", "/m/gacha/a.png", ""},
           {"", "", "asset is not a local media file"},
           {"https://example.com/x.png", "", "asset is not a local media file"},
           {"/etc/passwd", "", "asset is not a local media file"},
           {"C:\\x.png", "", "asset is not a local media file"},
           {"../../config/app.json", "", "asset path escapes media directory"},
           {"gacha/../../x.png", "", "asset path escapes media directory"},
       }) {
    auto p = localMediaAssetPath("/m/", tc.stored);
    if (tc.error.empty()) {
      EXPECT_EQ(p.value_or("error"), tc.path) << tc.stored;
    } else {
      ASSERT_FALSE(p) << tc.stored;
      EXPECT_EQ(p.error().Message(), tc.error) << tc.stored;
    }
  }
  EXPECT_EQ(localMediaAssetPath("", "gacha/a.png").error().Message(), "media directory is not configured");
}

TEST_F(GachaMedia, APictureIsFittedIntoItsSlot) {
  auto render = [&](const std::string& name, const std::string& args, const std::string& slot) {
    auto img = imaging::decodeImage(Magick(dir_ / name, args));
    EXPECT_TRUE(img) << name << ": " << (img ? "" : img.error().Message());
    if (!img) return std::string();
    auto png = renderAssetPNG(*img, slot);
    EXPECT_TRUE(png) << name;
    std::string out = dir_ / (name + ".out.png");
    EXPECT_TRUE(platform::WriteFile(out, png.value_or("")));
    return out;
  };
  // Opaque red, opaque blue, and the transparent black the canvas starts as.
  const RGBA red{255, 0, 0, 255}, blue{0, 0, 255, 255}, clear{0, 0, 0, 0};

  // Cover: 1080 × 1080 scales to 756 × 756 and loses 108 columns a side;
  // the red band (216 columns, 151 once scaled) shows its last 43.
  std::string face = render("square.jpg", "-size 1080x1080 xc:blue -fill red -draw 'rectangle 0,0 215,1079'", "face");
  // The red band is 216 columns, 151 once scaled by 756/1080; cutting 108 leaves columns 0 to 42
  // red, so 38 is red and 50 blue.
  EXPECT_EQ(Size(face), "540x756");
  for (auto [x, y, want] : std::vector<std::tuple<int, int, RGBA>>{
           {0, 0, red}, {38, 378, red}, {50, 378, blue}, {539, 755, blue}, {0, 755, red}, {539, 0, blue}})
    EXPECT_TRUE(Near(Pixel(face, x, y), want)) << x << "," << y << " " << Show(Pixel(face, x, y));

  // Contain: 100 × 50 becomes 336 × 168 with 136 clear rows above and below.
  std::string fig = render("wide.png", "-size 100x50 xc:red", "figure");
  EXPECT_EQ(Size(fig), "336x440");
  // Rows 136 to 303 hold the 168 scaled rows; rows 135 and 304 lie just outside and stay clear.
  for (auto [x, y, want] : std::vector<std::tuple<int, int, RGBA>>{{168, 135, clear},
                                                                     {168, 136, red},
                                                                     {0, 200, red},
                                                                     {335, 200, red},
                                                                     {168, 303, red},
                                                                     {168, 304, clear},
                                                                     {0, 0, clear}})
    EXPECT_TRUE(Near(Pixel(fig, x, y), want, 2)) << x << "," << y << " " << Show(Pixel(fig, x, y));

  // A square into the square slot fills it; a tall one into the card
  // slot is centred between columns that stay clear; GIF and WebP decode.
  std::string sq = render("sq.webp", "-size 1024x1024 xc:blue", "image");
  // The square fills the square slot exactly, with no clear edge.
  EXPECT_EQ(Size(sq), "512x512");
  EXPECT_TRUE(Near(Pixel(sq, 0, 0), blue, 4) && Near(Pixel(sq, 511, 511), blue, 4)) << Show(Pixel(sq, 0, 0));
  // 10 × 100 in figure: height rules with factor 440/100, giving 44 × 440 at x0 = 146, so column
  // 168 is red and column 100 clear.
  std::string tall = render("tall.gif", "-size 10x100 xc:red", "figure");
  EXPECT_TRUE(Near(Pixel(tall, 168, 220), red, 2) && Near(Pixel(tall, 100, 220), clear, 2))
      << Show(Pixel(tall, 168, 220)) << Show(Pixel(tall, 100, 220));

  // Zero width and height fail the dimension check.
  imaging::RGBAImage empty;
  EXPECT_EQ(renderAssetPNG(empty, "face").error().Message(), "image has invalid dimensions");
  // Valid pixels, but the slot is checked first, so the slot's error is reported.
  imaging::RGBAImage one{1, 1, {0, 0, 0, 255}};
  EXPECT_EQ(renderAssetPNG(one, "side").error().Message(), R"(asset slot "side" does not support processed images)");
}

// ---- with the service: the conversion and the clean-up after a save ----

FileConfig OneCollection(const std::string& style, std::vector<Item> items, const std::string& cardBack = "") {
  // Starts from the default settings and keeps one collection with the given style, card back and
  // cards, and no reveal.
  FileConfig c = ParseConfig(config::ReadDefault("defaults/gacha.json").value()).value();
  c.Collections.resize(1);
  c.Collections[0].Style = style;
  c.Collections[0].Reveal.clear();
  c.Collections[0].CardBack = cardBack;
  c.Collections[0].Items = std::move(items);
  return c;
}

// Tea's JPEG face is converted; its back is already a PNG of the slot's size and is skipped; the
// shared 270 × 378 back is converted for cup. Cup's web face and lost's missing face fail, and the
// "neon" collection is left as it was.
TEST_F(GachaMedia, TheConversionMakesSlotSizedPNGsAndSavesBeforeDeleting) {
  Magick(card("tea") + "/face.jpg", "-size 1080x1080 xc:red");
  std::string ready = Magick(card("tea") + "/back-ready.png", "-size 540x756 xc:blue");
  Magick(card("shared") + "/back.png", "-size 270x378 xc:green");
  Magick(card("pack") + "/face.jpg", "-size 30x30 xc:red");
  Item tea{"tea", "Чай", "common", 0, "", {{"face", "gacha/tea/face.jpg"}, {"back", "gacha/tea/back-ready.png"}}};
  Item cup{"cup", "Кружка", "common", 0, "", {{"face", "https://example.com/c.png"}, {"back", "gacha/shared/back.png"}}};
  Item lost{"lost", "Пропажа", "common", 0, "", {{"face", "gacha/lost/face.png"}, {"image", "gacha/lost/other.png"}}};
  FileConfig cfg = OneCollection("cards", {tea, cup, lost}, "gacha/shared/back.png");
  Collection pack = OneCollection("neon", {Item{"pack", "П", "common", 0, "", {{"face", "gacha/pack/face.jpg"}}}})
                        .Collections[0];
  pack.ID = "neon_pack";
  pack.Rewards.clear();
  pack.Donation.reset();
  cfg.Collections.push_back(pack);
  std::string configPath = dir_ / "gacha.json";
  ASSERT_TRUE(platform::WriteFile(configPath, EncodeJSONFile(ordered_json(cfg))));
  auto svc = Service::New(nullptr, nullptr, nullptr, configPath, media(), dir_ / "overlays");

  auto [res, st] = svc->MigrateLegacyAssets();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(res.Converted, 2);
  EXPECT_EQ(res.Skipped, 1);
  // Both failures are counted, and the run still succeeds and saves.
  EXPECT_EQ(res.Failed, 2);
  std::sort(res.Errors.begin(), res.Errors.end());
  ASSERT_EQ(res.Errors.size(), 2u);
  EXPECT_EQ(res.Errors[0].rfind("Пример / Кружка / face: asset is not a local media file", 0), 0u)
      << res.Errors[0];
  EXPECT_TRUE(res.Errors[1].starts_with("Пример / Пропажа / face: ")) << res.Errors[1];
  // find at 1 means the JSON begins "{" and then these keys in this order, with errors present.
  EXPECT_EQ(ordered_json(res).dump().find("\"converted\":2,\"skipped\":1,\"failed\":2,\"errors\""), 1u);

  auto saved = svc->loadConfig().value();
  const auto& items = saved.Collections[0].Items;
  std::string teaFace = items[0].Assets.at("face");
  EXPECT_TRUE(RE2::FullMatch(teaFace, R"(gacha/tea/face-[0-9a-f]{16}\.png)")) << teaFace;
  EXPECT_EQ(Size(media() + "/" + teaFace), "540x756");
  EXPECT_EQ(items[0].Assets.at("back"), "gacha/tea/back-ready.png");
  std::string cupBack = items[1].Assets.at("back");
  EXPECT_TRUE(cupBack.starts_with("gacha/cup/back-")) << cupBack;
  EXPECT_EQ(items[1].Assets.at("face"), "https://example.com/c.png");
  // "image" is not a slot of "cards", so it was never looked at.
  EXPECT_EQ(items[2].Assets.at("image"), "gacha/lost/other.png");  // not a slot of "cards"
  // The converted original went; the back the collection shares stays;
  // the package collection was not touched.
  EXPECT_FALSE(platform::Exists(card("tea") + "/face.jpg").value());
  // Still the collection's card back, so it is in use and stays even though cup's copy was
  // converted.
  EXPECT_TRUE(platform::Exists(card("shared") + "/back.png").value());
  EXPECT_EQ(saved.Collections[1].Items[0].Assets.at("face"), "gacha/pack/face.jpg");
  EXPECT_TRUE(platform::Exists(card("pack") + "/face.jpg").value());

  // A second run finds nothing more to convert and saves nothing.
  auto again = svc->MigrateLegacyAssets();
  // Tea's face and back and cup's back are now PNGs of the slot's size: three skips and no save.
  EXPECT_EQ(again.first.Converted, 0);
  EXPECT_EQ(again.first.Skipped, 3);
}

// When SaveConfig fails, nothing already converted may be removed and the settings on disk keep
// the old path.
TEST_F(GachaMedia, TheConversionKeepsTheOldFilesWhenTheSaveFails) {
  Magick(card("tea") + "/face.jpg", "-size 100x100 xc:red");
  FileConfig cfg = OneCollection("cards", {Item{"tea", "Чай", "common", 0, "", {{"face", "gacha/tea/face.jpg"}}}});
  // Two collections binding one reward: the file reads, but no save passes.
  Collection twin = cfg.Collections[0];
  twin.ID = "twin";
  twin.Items.clear();
  // Both collections bind the same reward, which no save accepts, but loading the file still
  // works.
  cfg.Collections[0].Rewards = {{"rw", 1}};
  twin.Rewards = {{"rw", 1}};
  cfg.Collections.push_back(twin);
  std::string configPath = dir_ / "gacha.json";
  ASSERT_TRUE(platform::WriteFile(configPath, EncodeJSONFile(ordered_json(cfg))));
  auto svc = Service::New(nullptr, nullptr, nullptr, configPath, media(), dir_ / "overlays");
  auto [res, st] = svc->MigrateLegacyAssets();
  ASSERT_FALSE(st);
  // The conversion itself worked before the save failed, so it is counted.
  EXPECT_EQ(res.Converted, 1);
  EXPECT_TRUE(platform::Exists(card("tea") + "/face.jpg").value());
  EXPECT_EQ(svc->loadConfig().value().Collections[0].Items[0].Assets.at("face"), "gacha/tea/face.jpg");
}

// SaveConfig runs the clean-up: a card's folder and the card back's folder stay, other folders go,
// and loose files stay.
TEST_F(GachaMedia, SavingTheSettingsDeletesTheFoldersOfDeletedCards) {
  for (const char* f : {"tea/face.png", "gone/face.png", "collection_back/back.png", "loose.png"})
    Put(media() + "/gacha/" + f, "x");
  // A card back written with backslashes and an id with spaces around it still name their folders.
  FileConfig cfg = OneCollection("cards", {Item{" tea ", "Чай", "common", 0, "", {}}}, "gacha\\collection_back\\back.png");
  std::string configPath = dir_ / "gacha.json";
  ASSERT_TRUE(platform::WriteFile(configPath, EncodeJSONFile(ordered_json(cfg))));
  auto svc = Service::New(nullptr, nullptr, nullptr, configPath, media(), dir_ / "overlays");
  ASSERT_TRUE(svc->SaveConfig(cfg));
  // "gone" went; the loose file in "gacha" stayed.
  EXPECT_EQ(Names(media() + "/gacha"), (std::vector<std::string>{"collection_back", "loose.png", "tea"}));

  // A card back path of another shape names no folder.
  cfg.Collections[0].CardBack = "gacha/collection_back/sub/back.png";
  ASSERT_TRUE(svc->SaveConfig(cfg));
  // A card back one level deeper names no folder, so collection_back went too.
  EXPECT_EQ(Names(media() + "/gacha"), (std::vector<std::string>{"loose.png", "tea"}));
}

}  // namespace
}  // namespace qelm::gacha
