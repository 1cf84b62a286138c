// Importing a counter's files: the refusals, the stored name and picture
// size, the bound on what is copied, names that never collide, and the
// clean-up after imports and saves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <set>

#include "platform/platform.h"
#include "services/counter/assets.h"
#include "services/counter/test_support.h"

namespace qelm::counter {
namespace {

namespace fs = std::filesystem;

// Gives the low n bytes of v, most significant first. For example, be(300, 2) is 0x01 0x2C.
std::string be(uint32_t v, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
// The same bytes as be, lowest first.
std::string le(uint32_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

std::string png(uint32_t w, uint32_t h) {
  // This is the 8-byte signature, the chunk length 13, "IHDR", width and height, then five zero
  // bytes to finish the 13-byte chunk: 33 bytes in all.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be(13, 4) + "IHDR" + be(w, 4) + be(h, 4) + std::string(5, '\0');
}
// A JFIF segment and a table before the frame header, as cameras write.
std::string jpeg(uint32_t w, uint32_t h) {
  // A length of 16 covers the two length bytes, "JFIF\0" and nine zero bytes.
  std::string app0 = std::string("\xFF\xE0", 2) + be(16, 2) + std::string("JFIF\0", 5) + std::string(9, '\0');
  std::string dqt = std::string("\xFF\xDB", 2) + be(4, 2) + std::string(2, '\0');
  // The frame header holds a length of 17 and a precision byte, then the height before the width,
  // as jpegSize reads them.
  std::string sof = std::string("\xFF\xC2", 2) + be(17, 2) + "\x08" + be(h, 2) + be(w, 2) + std::string(10, '\0');
  // The two 0xFF bytes stand in for sof's own first byte, which substr(1) drops, so a fill byte
  // precedes the frame. The walk goes 2 → 20 (after app0) → 26 (after dqt), skips the fill byte at
  // 26, then reads the frame at 27.
  return std::string("\xFF\xD8", 2) + app0 + dqt + std::string("\xFF\xFF", 2) + sof.substr(1);
}
std::string webp(std::string_view chunk, std::string body) {
  // The RIFF size counts "WEBP" (4), the chunk name and length (8) and the body.
  return "RIFF" + le(4 + 8 + body.size(), 4) + "WEBP" + std::string(chunk) + le(body.size(), 4) + body;
}

TEST(CounterPicture, SizeFromTheHeaderOfEachFormat) {
  // Packs width − 1 and height − 1 as webpSize unpacks them, giving 300×200.
  const uint32_t vp8l = (300 - 1) | (200 - 1) << 14;
  struct Case {
    std::string name, head;
    std::optional<std::pair<int64_t, int64_t>> want;
  } cases[] = {
      {"png", png(640, 360), {{640, 360}}},
      {"gif", "GIF89a" + le(120, 2) + le(80, 2) + std::string(3, '\0'), {{120, 80}}},
      {"jpeg after other segments", jpeg(1920, 1080), {{1920, 1080}}},
      {"webp lossy", webp("VP8 ", std::string(3, '\0') + "\x9d\x01\x2a" + le(800, 2) + le(600, 2)), {{800, 600}}},
      {"webp lossless", webp("VP8L", "\x2f" + le(vp8l, 4)), {{300, 200}}},
      {"webp extended", webp("VP8X", std::string(4, '\0') + le(1023, 3) + le(511, 3)), {{1024, 512}}},
      {"png cut short", png(640, 360).substr(0, 20), std::nullopt},
      {"png of zero width", png(0, 360), std::nullopt},
      {"jpeg without a frame", std::string("\xFF\xD8\xFF\xDA", 4) + be(8, 2), std::nullopt},
      {"jpeg whose segment runs out", std::string("\xFF\xD8\xFF\xE0", 4) + be(60000, 2), std::nullopt},
      {"text", "not a picture at all", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = pictureSize(c.head);
    // This is an ASSERT, so a case that wrongly gives no size stops before the dereference below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->Width, c.want->first) << c.name;
      EXPECT_EQ(got->Height, c.want->second) << c.name;
    }
  }
}

class CounterAssets : public test::Bench {
 protected:
  void SetUp() override {
    Bench::SetUp();
    // The tests expect the service from Make to keep each counter's imports in a folder under this
    // path.
    assets_ = dir_ / "overlays/counters";
    ASSERT_TRUE(platform::MkdirAll(dir_ / "src"));
  }
  // Writes a source file under dir_/src and returns its path.
  std::string Source(const std::string& name, std::string_view data) {
    std::string p = dir_ / ("src/" + name);
    EXPECT_TRUE(platform::WriteFile(p, data));
    return p;
  }
  // An error_code is used so that a missing folder gives an empty set instead of throwing.
  std::set<std::string> Files(const std::string& id) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(assets_ + "/" + id, ec)) out.insert(e.path().filename().string());
    return out;
  }
  // The time part an import made now would carry. Ms(delta) gives that number as text, delta
  // milliseconds on.
  int64_t NowMs() { return std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count(); }
  std::string Ms(int64_t delta = 0) { return std::to_string(NowMs() + delta); }

  std::string assets_;
};

TEST_F(CounterAssets, RefusesWhatItCannotStore) {
  auto& svc = Make();
  // The folder "pics.png" lets Source write "pics.png/plain": a real file whose only dot is in its
  // folder's name.
  ASSERT_TRUE(platform::MkdirAll(dir_ / "src/pics.png"));
  struct Case {
    std::string id, kind, file, want;
  } cases[] = {
      {"Deaths", "font", "a.ttf", "неверный id счётчика \"Deaths\""},
      {"../x", "font", "a.ttf", "неверный id счётчика \"../x\""},
      {"deaths", "font", "a.png", "шрифт должен быть ttf, otf, woff или woff2"},
      {"deaths", "font", "ttf", "шрифт должен быть ttf, otf, woff или woff2"},
      {"deaths", "sound", "a.flac", "звук должен быть mp3, wav или ogg"},
      {"deaths", "background", "a.bmp", "картинка должна быть png, jpg, gif или webp"},
      // The dot of a folder is no extension.
      {"deaths", "background", "pics.png/plain", "картинка должна быть png, jpg, gif или webp"},
      {"deaths", "video", "a.mp4", "неизвестный тип файла \"video\""},
  };
  for (const auto& c : cases) {
    auto got = svc.ImportAsset(c.id, c.kind, Source(c.file, "data"));
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error().Message(), c.want) << c.file;
  }
  // Every refusal comes before the asset folder is created.
  EXPECT_FALSE(platform::Exists(assets_).value());
  // A missing file is the open's own error.
  auto missing = svc.ImportAsset("deaths", "font", dir_ / "src/none.ttf");
  ASSERT_FALSE(missing);
  // Only the file's name in the message is checked, not the full text.
  EXPECT_NE(missing.error().Message().find("none.ttf"), std::string::npos) << missing.error().Message();
}

TEST_F(CounterAssets, StoresUnderKindTimeAndSlugWithThePictureSize) {
  auto& svc = Make();
  auto a = svc.ImportAsset("deaths", "background", Source("Sunset.JPEG", jpeg(1920, 1080)));
  ASSERT_TRUE(a) << a.error().Message();
  // The upper-case ".JPEG" is stored as ".jpg" with a lower-case slug, and the size comes from the
  // copied header.
  EXPECT_EQ(*a, (Asset{"background-" + Ms() + "--sunset.jpg", 1920, 1080}));
  EXPECT_EQ(platform::ReadFile(assets_ + "/deaths/" + a->File).value(), jpeg(1920, 1080));
  EXPECT_TRUE(validAssetName(a->File));
  // The mask keeps only the permission bits of the mode.
  EXPECT_EQ(platform::FileMode(assets_ + "/deaths").value() & 0777, 0755u);

  // A picture whose header says nothing still imports; a font has no size.
  Advance(std::chrono::milliseconds(1));
  auto blind = svc.ImportAsset("deaths", "background", Source("noise.png", "not a png"));
  ASSERT_TRUE(blind) << blind.error().Message();
  EXPECT_EQ(*blind, (Asset{"background-" + Ms() + "--noise.png", 0, 0}));
  // A font's bytes are never read for a size, even when they are a PNG.
  auto font = svc.ImportAsset("deaths", "font", Source("Мой Шрифт.TTF", png(10, 10)));
  ASSERT_TRUE(font);
  EXPECT_EQ(font->Width, 0);
  // Only the start and end of a name from a Cyrillic source are checked.
  EXPECT_TRUE(font->File.starts_with("font-" + Ms() + "--")) << font->File;
  EXPECT_TRUE(font->File.ends_with(".ttf")) << font->File;
  // The counter need not be saved: "new-one" is not in the settings.
  EXPECT_TRUE(svc.ImportAsset("new-one", "sound", Source("ding.ogg", "OggS")));
  EXPECT_EQ(Files("new-one").size(), 1u);
}

TEST_F(CounterAssets, TwoImportsInOneMillisecondKeepBothFiles) {
  auto& svc = Make();
  // The clock stands still: the second name must not reuse the first.
  FileConfig cfg = DefaultConfig();
  auto first = svc.ImportAsset("deaths", "sound", Source("ding.mp3", "first"));
  ASSERT_TRUE(first);
  // The first file is saved as the counter's sound, so the second import's clean-up keeps it. An
  // unsaved first file would be pruned, as the last test shows.
  cfg.Counters[0].Timer.OnZero.SoundFile = first->File;
  ASSERT_TRUE(svc.SaveConfig(cfg));
  auto second = svc.ImportAsset("deaths", "sound", Source("ding.mp3", "second"));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(first->File, "sound-" + Ms() + "--ding.mp3");
  // The taken name moved the time part on by one millisecond.
  EXPECT_EQ(second->File, "sound-" + Ms(1) + "--ding.mp3");
  EXPECT_EQ(platform::ReadFile(assets_ + "/deaths/" + first->File).value(), "first");
  EXPECT_EQ(platform::ReadFile(assets_ + "/deaths/" + second->File).value(), "second");
}

TEST_F(CounterAssets, CopiesNoMoreThanTheLimit) {
  auto& svc = Make();
  // Over the limit by its size.
  std::string big = dir_ / "src/big.png";
  ASSERT_TRUE(platform::WriteFile(big, ""));
  // resize_file makes a file one byte over the limit without writing 30 MiB. It is refused by its
  // size before it is opened.
  fs::resize_file(big, kMaxAssetBytes + 1);
  auto tooBig = svc.ImportAsset("deaths", "background", big);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Message(), "файл больше 30 МБ");
  // Exactly the limit is allowed.
  fs::resize_file(big, kMaxAssetBytes);
  auto atLimit = svc.ImportAsset("deaths", "background", big);
  ASSERT_TRUE(atLimit) << atLimit.error().Message();
  EXPECT_EQ(fs::file_size(assets_ + "/deaths/" + atLimit->File), uintmax_t(kMaxAssetBytes));

  // A file that grows after its size was read is stopped by the copy and
  // leaves nothing behind.
  Advance(std::chrono::milliseconds(5));
  std::string growing = Source("growing.wav", "RIFF");
  svc.SetImportHook([&](std::string_view point, const std::string& path) {
    // The source grows 1 MiB past the limit after its size was read. Only copyBounded can catch
    // this.
    if (point == "sized" && path == growing) fs::resize_file(growing, kMaxAssetBytes + (1 << 20));
  });
  auto grown = svc.ImportAsset("deaths", "sound", growing);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().Message(), "файл больше 30 МБ");
  // The refused copy was removed, so no sound file is left.
  for (const auto& f : Files("deaths")) EXPECT_FALSE(f.starts_with("sound-")) << f;

  // A pipe has no size: refused at once, without waiting for a writer.
  std::string pipe = dir_ / "src/pipe.ogg";
  // Opening a FIFO for reading would wait for a writer. file_size fails on it first, and the
  // message names the path.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto piped = svc.ImportAsset("deaths", "sound", pipe);
  ASSERT_FALSE(piped);
  EXPECT_NE(piped.error().Message().find("pipe.ogg"), std::string::npos) << piped.error().Message();
  for (const auto& f : Files("deaths")) EXPECT_FALSE(f.starts_with("sound-")) << f;
}

TEST_F(CounterAssets, AnImportKeepsTheSavedFileAndTheNewestOfItsKind) {
  auto& svc = Make();
  FileConfig cfg = DefaultConfig();
  auto saved = svc.ImportAsset("deaths", "background", Source("a.png", png(4, 4)));
  auto font = svc.ImportAsset("deaths", "font", Source("f.woff2", "wOF2"));
  ASSERT_TRUE(saved && font);
  cfg.Counters[0].Look.Background = saved->File;
  ASSERT_TRUE(svc.SaveConfig(cfg));
  // Files of other names are no imports and stay.
  ASSERT_TRUE(platform::WriteFile(assets_ + "/deaths/background-notes.txt", "mine"));
  std::string last;
  // Each import prunes the unsaved one before it. Only the saved picture, the last import, the
  // font of the other kind and the notes file remain.
  for (int i = 1; i <= 3; ++i) {
    Advance(std::chrono::milliseconds(10));
    auto a = svc.ImportAsset("deaths", "background", Source("b.png", png(4, 4)));
    ASSERT_TRUE(a);
    last = a->File;
  }
  EXPECT_EQ(Files("deaths"), (std::set<std::string>{saved->File, last, font->File, "background-notes.txt"}));

  // Unsaved, the counter keeps only the newest import of the kind.
  Advance(std::chrono::milliseconds(10));
  auto other = svc.ImportAsset("fresh", "background", Source("c.png", png(4, 4)));
  Advance(std::chrono::milliseconds(10));
  auto newer = svc.ImportAsset("fresh", "background", Source("d.png", png(4, 4)));
  ASSERT_TRUE(other && newer);
  // For a counter with no saved picture, the earlier import is pruned as soon as a newer one
  // lands.
  EXPECT_EQ(Files("fresh"), std::set<std::string>{newer->File});
}

TEST_F(CounterAssets, SavingWithoutACounterRemovesItsFolder) {
  auto& svc = Make();
  FileConfig two = DefaultConfig();
  Counter wins = two.Counters[0];
  wins.ID = "wins";
  wins.Name = "Победы";
  wins.Command = "победы";
  two.Counters.push_back(wins);
  ASSERT_TRUE(svc.SaveConfig(two));
  ASSERT_TRUE(svc.ImportAsset("deaths", "font", Source("a.ttf", "x")));
  ASSERT_TRUE(svc.ImportAsset("wins", "font", Source("a.ttf", "x")));
  ASSERT_TRUE(platform::WriteFile(assets_ + "/readme.txt", "stays"));
  // A folder whose name is not an id is never taken for an orphan.
  ASSERT_TRUE(platform::MkdirAll(assets_ + "/Not An Id"));

  // This save drops "wins", so its folder goes. The folder of "deaths" keeps its one font.
  ASSERT_TRUE(svc.SaveConfig(DefaultConfig()));
  EXPECT_FALSE(platform::Exists(assets_ + "/wins").value());
  EXPECT_EQ(Files("deaths").size(), 1u);
  EXPECT_TRUE(platform::Exists(assets_ + "/readme.txt").value());
  EXPECT_TRUE(platform::Exists(assets_ + "/Not An Id").value());

  // A refused save removes nothing.
  ASSERT_TRUE(svc.ImportAsset("wins", "font", Source("a.ttf", "x")));
  FileConfig bad = DefaultConfig();
  bad.Counters[0].Name = "";
  // An empty name makes the save fail, and no folder is removed.
  EXPECT_FALSE(svc.SaveConfig(bad));
  EXPECT_EQ(Files("wins").size(), 1u);
}

TEST(CounterAssetFilters, OneFilterAKind) {
  EXPECT_EQ(AssetFilters("font").Pattern, "*.ttf;*.otf;*.woff;*.woff2");
  EXPECT_EQ(AssetFilters("sound").Name, "Звук (mp3, wav, ogg)");
  EXPECT_EQ(AssetFilters("background").Pattern, "*.png;*.jpg;*.jpeg;*.gif;*.webp");
  EXPECT_EQ(AssetFilters("anything").Name, "Картинка (png, jpg, gif, webp)");
}

}  // namespace
}  // namespace qelm::counter
