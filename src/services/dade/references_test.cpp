// Importing reference photos from pictures made with ImageMagick (an image
// reader independent of ours): the size they are reduced to, PNG or JPEG by
// transparency, a GIF's first frame, names within one millisecond, the size
// limit to the byte, and headers that claim more pixels than are allowed.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "services/dade/service_test_support.h"
#include "testing/pictures.h"
#include "testing/support.h"

namespace qelm::dade {
namespace {

using qelm::testing::PNGHeaderOnly;
using qelm::testing::Shell;

// The service clock reads now_, so import names and prune cutoffs follow the test's own time.
class DadeReferences : public test::DadeBench {
 protected:
  void SetUp() override {
    DadeBench::SetUp();
    svc_->SetClock([this] { return now_; });
  }
  // Writes an input picture under dir_/in with ImageMagick's convert and returns its path. The
  // output format follows the file's extension.
  std::string Magick(const std::string& name, const std::string& args) {
    std::string p = dir_ / ("in/" + name);
    EXPECT_TRUE(platform::MkdirAll(dir_ / "in"));
    Shell("convert " + args + " '" + p + "'");
    return p;
  }
  // Where this bench's service stores imported photos.
  std::string Stored(const std::string& name) { return dir_ / ("dade-refs/" + name); }
  // Yields "FORMAT WxH " with a trailing space, which every expected string includes.
  std::string Identify(const std::string& path) { return Shell("identify -format '%m %wx%h ' '" + path + "'"); }
  Time now_ = ParseRFC3339("2026-05-01T20:00:00.123Z").value();
  // now_ in Unix milliseconds: the stamp in each name imported at that instant.
  const std::string T = "1777665600123";
};

TEST_F(DadeReferences, ReducedAndStoredByTransparency) {
  struct Case {
    std::string file, args, want, name;  // ImageMagick's format and size of the stored photo; its name
  };
  // All within one millisecond of the clock: the names count per extension.
  const std::vector<Case> cases = {
      {"big.jpg", "-size 4000x3000 gradient:red-blue", "JPEG 1536x1152 ", "ref-" + T + ".jpg"},
      {"tall.png", "-size 1000x3000 xc:green -alpha set -region 40x40+0+0 -alpha transparent", "PNG 512x1536 ",
       "ref-" + T + ".png"},
      {"small.png", "-size 800x600 xc:orange", "JPEG 800x600 ", "ref-" + T + "-2.jpg"},  // opaque PNG: JPEG
      {"pic.webp", "-size 2000x1000 xc:purple", "JPEG 1536x768 ", "ref-" + T + "-3.jpg"},
      {"anim.gif", "-size 30x20 xc:red -size 30x20 xc:blue -loop 0", "JPEG 30x20 ", "ref-" + T + "-4.jpg"},
  };
  // Runs in the listed order, and the expected suffixes depend on it: each import retries from
  // suffix 1 and skips names already taken with its extension.
  for (const auto& c : cases) {
    auto name = svc_->ImportReference(Magick(c.file, c.args));
    ASSERT_TRUE(name) << c.file << ": " << name.error().Message();
    EXPECT_EQ(*name, c.name);
    EXPECT_EQ(Identify(Stored(*name)), c.want) << c.file;
    // Stored photos are created with mode 0644.
    EXPECT_EQ(platform::FileMode(Stored(*name)).value_or(0), 0644u);
  }
  // The GIF's first frame is red.
  std::string pixel = Shell("convert '" + Stored("ref-" + T + "-4.jpg") + "' -depth 8 -crop 1x1+5+5 txt:-");
  // The txt: output prints the pixel's channel values. A red pixel's first value starts with "(25"
  // after JPEG coding, which a blue pixel's would not.
  EXPECT_NE(pixel.find("(25"), std::string::npos) << pixel;
  // Reads back the first stored JPEG. "/9j/" is the base64 form of the bytes every JPEG starts
  // with.
  auto url = svc_->ReferenceDataURL("ref-" + T + ".jpg");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->starts_with("data:image/jpeg;base64,/9j/"));
}

TEST_F(DadeReferences, RefusesWhatIsTooBigOrNoPicture) {
  std::string exact = dir_ / "exact.jpg";
  std::string jpeg = platform::ReadFile(Magick("a.jpg", "-size 10x10 xc:red")).value();
  // 26,214,400 = 25 << 20, exactly the limit. The zero padding after the picture keeps it
  // decodable, so the import passes.
  jpeg.resize(26'214'400, '\0');  // trailing bytes after the picture are ignored by the decoder
  ASSERT_TRUE(platform::WriteFile(exact, jpeg));
  auto ok = svc_->ImportReference(exact);
  EXPECT_TRUE(ok) << "exactly 25 MiB passes: " << ok.error().Message();
  // One byte more is refused by size before anything is read.
  jpeg.push_back('\0');
  ASSERT_TRUE(platform::WriteFile(exact, jpeg));
  EXPECT_EQ(svc_->ImportReference(exact).error().Message(), "файл больше 25 МБ");

  std::string lie = dir_ / "lie.png";
  // A PNG header that declares 30000×30000 with no pixel data. It is refused from the header
  // alone.
  ASSERT_TRUE(platform::WriteFile(lie, PNGHeaderOnly(30000, 30000)));
  auto huge = svc_->ImportReference(lie);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().Message().starts_with("это не картинка PNG, JPEG, WebP или GIF: картинка слишком большая"))
      << huge.error().Message();
  // Just under the plain decoder's own limit but above ours.
  ASSERT_TRUE(platform::WriteFile(lie, PNGHeaderOnly(8000, 6000)));
  // 8000×6000 = 48,000,000 pixels, above the 40,000,000 limit.
  EXPECT_FALSE(svc_->ImportReference(lie));

  std::string text = dir_ / "note.png";
  ASSERT_TRUE(platform::WriteFile(text, "not a picture at all"));
  EXPECT_EQ(svc_->ImportReference(text).error().Message(), "это не картинка PNG, JPEG, WebP или GIF");
  // A missing file fails at the size check.
  EXPECT_FALSE(svc_->ImportReference(dir_ / "missing.png"));
  size_t stored = 0;
  // The single 10×10 import at exactly the limit is the only stored file; refusals leave nothing
  // behind.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ / "dade-refs")) ++stored;
  EXPECT_EQ(stored, 1u) << "only the one good import is stored";
}

TEST_F(DadeReferences, ASaveDeletesOnlyUnusedPhotosOlderThanAnHour) {
  // pruneReferences compares real file modification times with now_, so the clock starts at the
  // real time.
  now_ = Clock::now();  // the files' times are the real ones
  auto kept = svc_->ImportReference(Magick("a.png", "-size 10x10 xc:red"));
  // A new millisecond gives the second import its own stamp.
  now_ += std::chrono::milliseconds(1);
  auto dropped = svc_->ImportReference(Magick("b.png", "-size 10x10 xc:blue"));
  ASSERT_TRUE(kept && dropped);
  // Not a valid photo name, so pruning must leave it alone.
  ASSERT_TRUE(platform::WriteFile(Stored("notes.txt"), "mine"));
  auto save = [&] {
    FileConfig c = DefaultConfig();
    c.References = {{.ID = "cat", .Name = "Кот", .Words = {"кот"}, .Images = {*kept}}};
    auto st = svc_->SaveConfig(c);
    ASSERT_TRUE(st) << st.error().Message();
  };
  // The first save happens at real time. dropped is unused but less than an hour old, so it stays.
  save();
  EXPECT_TRUE(platform::Exists(Stored(*dropped)).value()) << "a fresh import outlives the save";
  // 61 minutes later the unused photo is past the cutoff. The used one and notes.txt remain.
  now_ += std::chrono::minutes(61);
  save();
  EXPECT_FALSE(platform::Exists(Stored(*dropped)).value());
  EXPECT_TRUE(platform::Exists(Stored(*kept)).value());
  EXPECT_TRUE(platform::Exists(Stored("notes.txt")).value()) << "other files are never touched";
}

TEST_F(DadeReferences, WhetherTheImageModelTakesPhotos) {
  struct Case {
    std::string provider, model, key;
    bool supported, verified;
    std::string messageStart;
  };
  // sd and an empty model are answered locally. The Gemini and OpenAI cases fetch the model and
  // then judge it by name. The "models/" case checks the stripping.
  const std::vector<Case> cases = {
      {"sd", "zeta", "", false, true, "Stable Diffusion на этом компьютере рисует только по тексту"},
      {"openrouter", "", "", false, false, "Модель для картинок не выбрана."},
      {"gemini", "models/gemini-2.5-flash-image", "gk", true, false, "Модель есть в Gemini API."},
      {"gemini", "gemini-2.5-flash", "gk", false, false, "Эта модель Gemini не рисует."},
      {"openai", "gpt-image-1", "ok", true, false, "Модель есть в вашем аккаунте OpenAI."},
      {"openai", "dall-e-3", "ok", false, false, "Модель есть в аккаунте OpenAI, но"},
  };
  for (const auto& c : cases) {
    auto cfg = svc_->config().value();
    cfg.Image.Provider = c.provider;
    cfg.Image.Model = c.model;
    ASSERT_TRUE(svc_->SaveConfig(cfg));
    // Keys are set only for providers that need one.
    if (!c.key.empty()) ASSERT_TRUE(svc_->SetKey(c.provider, c.key));
    auto r = svc_->CheckReferences();
    ASSERT_TRUE(r) << c.provider << " " << c.model << ": " << r.error().Message();
    EXPECT_EQ(r->Supported, c.supported) << c.provider << " " << c.model;
    EXPECT_EQ(r->Verified, c.verified) << c.provider << " " << c.model;
    EXPECT_TRUE(r->Message.starts_with(c.messageStart)) << r->Message;
    // The reported model is the configured name as given, with any "models/" prefix kept.
    EXPECT_EQ(r->Model, c.model);
  }
  auto cfg = svc_->config().value();
  cfg.Image.Provider = "gemini";
  cfg.Image.Model = "gemini-nothing";
  ASSERT_TRUE(svc_->SaveConfig(cfg));
  EXPECT_FALSE(svc_->CheckReferences()) << "a model the service does not know is an error";
  // An empty key makes needKey fail before any request.
  ASSERT_TRUE(svc_->SetKey("gemini", ""));
  EXPECT_EQ(svc_->CheckReferences().error().Message(), "нет ключа для Google Gemini — добавьте его на вкладке «Нейросети»");
}

TEST_F(DadeReferences, ADrawingLoadsTheMatchedPhotosAndFailsWithoutThem) {
  auto photo = svc_->ImportReference(Magick("cat.png", "-size 10x10 xc:red"));
  ASSERT_TRUE(photo);
  Reference cat{.ID = "cat", .Name = "Кот", .Words = {"кот"}, .Images = {*photo}};
  // ref-1.jpg was never imported, so loading it must fail.
  Reference gone{.ID = "dog", .Name = "Пёс", .Words = {"пёс"}, .Images = {"ref-1.jpg"}};
  auto loaded = svc_->referenceImages({cat});
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->at(0).MIME, "image/jpeg");
  // The first missing photo fails the whole call, naming both the file and its reference.
  EXPECT_EQ(svc_->referenceImages({cat, gone}).error().Message(), "фото «ref-1.jpg» для референса «Пёс» не найдено");

  auto cfg = svc_->config().value();
  cfg.Image.Provider = "openrouter";
  cfg.Image.Model = "google/gemini-2.5-flash-image";
  cfg.References = {cat, gone};
  ASSERT_TRUE(svc_->SaveConfig(cfg));
  ASSERT_TRUE(svc_->SetKey("openrouter", "or-key"));
  // "пёс" begins with gone's word, so drawFor tries to load its photos and fails before any
  // provider call.
  auto drawn = svc_->DrawImage(Context(), "пёс на луне", "1:1");
  ASSERT_FALSE(drawn) << "the matched reference's photo is missing";
  EXPECT_EQ(drawn.error().Message(), "фото «ref-1.jpg» для референса «Пёс» не найдено");
  // "луна" matches no reference, so the drawing goes ahead with no photos.
  auto plain = svc_->DrawImage(Context(), "луна", "1:1");
  EXPECT_TRUE(plain) << plain.error().Message();
}

TEST(DadeFit, SizesAndAlphaSampling) {
  struct Case {
    int w, h, wantW, wantH;
  };
  // 5000×2 shows the short side clamped to 1. 1536×1536 is exactly at the limit and comes back
  // unchanged.
  for (const Case& c : std::vector<Case>{{4000, 3000, 1536, 1152}, {1000, 3000, 512, 1536}, {800, 600, 800, 600},
                                          {5000, 2, 1536, 1}, {1536, 1536, 1536, 1536}}) {
    imaging::RGBAImage img{.Width = c.w, .Height = c.h,
                         .Pixels = std::vector<uint8_t>(static_cast<size_t>(c.w) * c.h * 4, 0xff)};
    auto out = fitImage(img, 1536);
    EXPECT_EQ(out.Width, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(out.Height, c.wantH) << c.w << "x" << c.h;
    // Fully opaque pixels stay at 0xff alpha after resizing.
    EXPECT_FALSE(hasAlpha(out));
  }
  imaging::RGBAImage img{.Width = 8, .Height = 8, .Pixels = std::vector<uint8_t>(8 * 8 * 4, 0xff)};
  // (y*8+x)*4+3 is the alpha byte of pixel (x,y). (1,1) lies off the four-step grid that hasAlpha
  // samples.
  img.Pixels[(1 * 8 + 1) * 4 + 3] = 0;  // not on the sampled grid
  EXPECT_FALSE(hasAlpha(img));
  // (4,4) lies on the grid, and even 0xfe counts as transparency.
  img.Pixels[(4 * 8 + 4) * 4 + 3] = 0xfe;
  EXPECT_TRUE(hasAlpha(img));
}

}  // namespace
}  // namespace qelm::dade
