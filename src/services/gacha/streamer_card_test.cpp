// The streamer's card: the round mask, the portrait cut from the avatar's
// centre and drawn over the seed face, the avatar download from an HTTPS
// peer with its address, status and size rules, and the background task of
// the service: the card personalised once, pictures the streamer chose left
// alone, and a stop during a slow download that ends the task and leaves
// gacha.json as it was.
#include "services/gacha/streamer_card.h"

#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/defaults.h"
#include "core/chat/bus.h"
#include "core/json.h"
#include "platform/platform.h"
#include "services/gacha/service.h"
#include "testing/support.h"

namespace qelm::gacha {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct RGBA {
  uint8_t r, g, b, a;
  bool operator==(const RGBA&) const = default;
};
std::ostream& operator<<(std::ostream& os, const RGBA& c) {
  return os << "rgba(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
}

imaging::RGBAImage Filled(int w, int h, const std::function<RGBA(int, int)>& colour) {
  imaging::RGBAImage img;
  img.Width = w;
  img.Height = h;
  img.Pixels.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      RGBA c = colour(x, y);
      uint8_t* p = &img.Pixels[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  return img;
}
RGBA Pixel(const imaging::RGBAImage& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return {p[0], p[1], p[2], p[3]};
}

constexpr RGBA kRed{255, 0, 0, 255}, kBlue{40, 80, 160, 255}, kGreen{0, 255, 0, 255};

// 300 × 200: red bands of 50 columns on both sides, a mid-blue 200 × 200
// middle with a green spot at its centre. Only the middle may reach the
// portrait.
imaging::RGBAImage BandedAvatar() {
  return Filled(300, 200, [](int x, int y) {
    if (x < 50 || x >= 250) return kRed;
    if (std::abs(x - 150) < 20 && std::abs(y - 100) < 20) return kGreen;
    return kBlue;
  });
}
// A base whose every pixel differs from its neighbours, so a pixel that
// moved or was painted over shows.
imaging::RGBAImage PatternBase(int w, int h) {
  return Filled(w, h, [](int x, int y) { return RGBA{uint8_t(x), uint8_t(y), uint8_t(x + y), 255}; });
}

TEST(StreamerCardMask, DiscWithOnePixelEdge) {
  EXPECT_TRUE(circleMask(0).empty());
  const int r = 132, side = 2 * r;
  const auto mask = circleMask(r);
  ASSERT_EQ(mask.size(), size_t(side * side));
  auto at = [&](int x, int y) { return int(mask[size_t(y) * side + x]); };
  EXPECT_EQ(at(131, 131), 255);
  EXPECT_EQ(at(0, 0), 0);
  EXPECT_EQ(at(side - 1, side - 1), 0);
  // The disc touches the square's sides (nearly opaque at the ends of the
  // middle row and column); the diagonal fades out over at most two pixels.
  EXPECT_GE(at(0, 131), 250);
  EXPECT_GE(at(131, 0), 250);
  int partial = 0;
  for (int i = 0; i < r; ++i) {
    const int v = at(i, i);
    EXPECT_LE(v, at(i + 1, i + 1)) << i;
    partial += v > 0 && v < 255;
    EXPECT_EQ(v, at(side - 1 - i, i)) << "not symmetric at " << i;
  }
  EXPECT_GE(partial, 1);
  EXPECT_LE(partial, 2);
}

TEST(StreamerCardCompose, CentredSquareOfTheAvatarInsideTheCircle) {
  const imaging::RGBAImage base = PatternBase(540, 756);
  auto png = composeStreamerCard(base, BandedAvatar());
  ASSERT_TRUE(png) << png.error().Message();
  auto card = imaging::decodeImage(*png);
  ASSERT_TRUE(card) << card.error().Message();
  ASSERT_EQ(card->Width, 540);
  ASSERT_EQ(card->Height, 756);

  // Centre of the portrait: the avatar's centre.
  EXPECT_EQ(Pixel(*card, 138 + 132, 155 + 132), kGreen);
  // Next to the portrait's left and right ends of its middle row (the
  // ends themselves lie on the smoothed edge) is the square's own edge,
  // blue: a square cut elsewhere, or scaled with samples from beside it,
  // brings red in.
  EXPECT_EQ(Pixel(*card, 138 + 1, 155 + 131), kBlue);
  EXPECT_EQ(Pixel(*card, 138 + 262, 155 + 131), kBlue);
  // Outside the circle, and everywhere off the portrait, the card is the
  // base as it was.
  for (auto [x, y] : std::vector<std::pair<int, int>>{
           {0, 0}, {539, 0}, {0, 755}, {539, 755}, {138, 155}, {401, 418}, {137, 287}, {402, 287}, {270, 154}, {270, 419}})
    EXPECT_EQ(Pixel(*card, x, y), Pixel(base, x, y)) << x << "," << y;
}

TEST(StreamerCardCompose, OddSizesAndBadAvatars) {
  // A base of another size keeps it; the portrait is cut at its edge.
  auto png = composeStreamerCard(PatternBase(300, 300), BandedAvatar());
  ASSERT_TRUE(png) << png.error().Message();
  auto card = imaging::decodeImage(*png);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Width, 300);
  EXPECT_EQ(card->Height, 300);
  EXPECT_EQ(Pixel(*card, 200, 287 - 13), kBlue);

  // A tall avatar is cut to its middle square too.
  auto tall = Filled(100, 180, [](int, int y) { return y < 40 || y >= 140 ? kRed : kBlue; });
  png = composeStreamerCard(PatternBase(540, 756), tall);
  ASSERT_TRUE(png);
  card = imaging::decodeImage(*png);
  ASSERT_TRUE(card);
  EXPECT_EQ(Pixel(*card, 270, 155 + 1), kBlue);
  EXPECT_EQ(Pixel(*card, 270, 155 + 262), kBlue);

  EXPECT_EQ(composeStreamerCard(PatternBase(540, 756), imaging::RGBAImage{}).error().Message(), "avatar has invalid dimensions");
}

TEST(StreamerCardFace, OnlyTheSeedFaceMatches) {
  FileConfig cfg;
  Collection a, b;
  a.Items = {{.ID = "stream_streamer", .Assets = {{"face", std::string(kSeedStreamerFace)}}},
             {.ID = "other", .Assets = {{"face", std::string(kSeedStreamerFace)}}}};
  b.Items = {{.ID = "stream_streamer", .Assets = {{"face", std::string(kSeedStreamerFace)}, {"back", "b.png"}}}};
  cfg.Collections = {a, b};
  FileConfig probe = cfg;
  EXPECT_TRUE(setDefaultStreamerFace(probe, ""));
  EXPECT_EQ(probe, cfg) << "an empty path changes nothing";

  ASSERT_TRUE(setDefaultStreamerFace(cfg, "gacha/stream_streamer/face-0123456789abcdef.png"));
  EXPECT_EQ(cfg.Collections[0].Items[0].Assets["face"], "gacha/stream_streamer/face-0123456789abcdef.png");
  EXPECT_EQ(cfg.Collections[1].Items[0].Assets["face"], "gacha/stream_streamer/face-0123456789abcdef.png");
  EXPECT_EQ(cfg.Collections[1].Items[0].Assets["back"], "b.png");
  EXPECT_EQ(cfg.Collections[0].Items[1].Assets["face"], kSeedStreamerFace) << "another card keeps the seed path";
  // Once pointed elsewhere (or chosen by the streamer), nothing matches.
  EXPECT_FALSE(setDefaultStreamerFace(cfg, ""));
}

// An HTTPS avatar host with a CA made for the test and trusted through
// SSL_CERT_FILE, as the program's client reads it.
class AvatarHost {
 public:
  bool Start(const std::string& routes) {
    if (!pki_.Make("IP:127.0.0.1")) return false;
    setenv("SSL_CERT_FILE", pki_.ca.c_str(), 1);
    return qelm::testing::StartNodePeer(peer_, "avatar_https.js",
                                        {"--cert", pki_.cert, "--key", pki_.key, "--routes", routes}, port_);
  }
  ~AvatarHost() {
    peer_.Stop();
    unsetenv("SSL_CERT_FILE");
  }
  std::string URL(const std::string& path, const std::string& scheme = "https") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string Log() const { return peer_.Output(); }
  qelm::testing::Process& Peer() { return peer_; }
  const qelm::testing::TestPKI& PKI() const { return pki_; }

 private:
  qelm::testing::TestPKI pki_;
  qelm::testing::Process peer_;
  int port_ = 0;
};

TEST(StreamerCardDownload, AddressStatusAndSizeRules) {
  qelm::testing::TempDir dir;
  auto avatar = imaging::encodePNG(BandedAvatar());
  ASSERT_TRUE(avatar);
  // A real picture of exactly the limit: the PNG with bytes after its end,
  // which decoders ignore.
  std::string exact = *avatar + std::string(kMaxAvatarBytes - avatar->size(), '\0');
  ASSERT_TRUE(platform::WriteFile(dir / "a.png", *avatar));
  ASSERT_TRUE(platform::WriteFile(dir / "exact.png", exact));
  AvatarHost host;
  ASSERT_TRUE(host.Start(json{{"/a.png", {{"file", dir / "a.png"}}},
                              {"/exact.png", {{"file", dir / "exact.png"}}},
                              {"/over.png", {{"size", kMaxAvatarBytes + 1}}},
                              {"/junk.png", {{"size", 100}}},
                              {"/gone.png", {{"status", 404}}}}
                             .dump()))
      << host.Log();

  auto ok = downloadAvatar(Context::Background(), "  " + host.URL("/a.png") + "\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Width, 300);
  EXPECT_EQ(ok->Height, 200);
  ok = downloadAvatar(Context::Background(), host.URL("/exact.png"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Width, 300);

  struct Case {
    std::string address, error;
  };
  const Case cases[] = {
      {host.URL("/refused.png", "http"), "channel has no avatar"},
      {host.URL("/refused.png", "ftp"), "channel has no avatar"},
      {"https:///refused.png", "channel has no avatar"},
      {"/refused.png", "channel has no avatar"},
      {"", "channel has no avatar"},
      {host.URL("/gone.png"), "avatar download: 404 Not Found"},
      {host.URL("/over.png"), "avatar is too large"},
  };
  for (const auto& c : cases) {
    auto r = downloadAvatar(Context::Background(), c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().Message(), c.error) << c.address;
  }
  auto junk = downloadAvatar(Context::Background(), host.URL("/junk.png"));
  ASSERT_FALSE(junk);
  EXPECT_NE(junk.error().Message(), "avatar is too large");
  EXPECT_THAT(host.Log(), ::testing::Not(HasSubstr("/refused.png"))) << "a refused address was requested";
}


// The service over a bus whose Helix is a local peer that names the
// channel's avatar on the HTTPS host; the seed settings and seed face.
class StreamerCardTask : public ::testing::Test {
 protected:
  void SetUp() override {
    configPath_ = dir_ / "gacha.json";
    mediaDir_ = dir_ / "media";
    ASSERT_TRUE(platform::WriteFile(configPath_, config::ReadDefault("defaults/gacha.json").value()));
    ASSERT_TRUE(platform::MkdirAll(mediaDir_ + "/gacha/stream_streamer"));
    ASSERT_TRUE(platform::WriteFile(SeedFacePath(),
                                    config::ReadDefault("defaults/gacha-media/stream_streamer/face.png").value()));
    auto avatar = imaging::encodePNG(BandedAvatar());
    ASSERT_TRUE(avatar);
    ASSERT_TRUE(platform::WriteFile(dir_ / "avatar.png", *avatar));
  }
  void TearDown() override {
    if (svc_) (void)svc_->Stop();
  }

  // The avatar host with its routes, Helix naming avatarPath on it (over
  // plain http when it begins with "http:"), and the service.
  void StartAll(const json& routes, const std::string& avatarPath) {
    ASSERT_TRUE(host_.Start(routes.dump())) << host_.Log();
    const std::string url =
        avatarPath.starts_with("http:") ? host_.URL(avatarPath.substr(5), "http") : host_.URL(avatarPath);
    json users = {{"method", "GET"},
                  {"path", "/helix/users"},
                  {"times", 0},
                  {"body", {{"data", {{{"id", "77"}, {"login", "chan"}, {"display_name", "Chan"},
                                       {"profile_image_url", url}}}}}}};
    ASSERT_TRUE(qelm::testing::StartNodePeer(helix_, "twitch_helix.js", {"--responses", json::array({users}).dump()},
                                             helixPort_));
    chat::BusOptions o;
    o.Twitch.Helix = "http://127.0.0.1:" + std::to_string(helixPort_);
    o.Twitch.OAuth = o.Twitch.Helix;
    bus_ = std::make_shared<chat::Bus>(
        nullptr, nullptr,
        [] {
          config::AppConfig c;
          c.TwitchChannel = "#Chan";
          c.TwitchUser = "chan";
          c.TwitchOAuth = "oauth:tok";
          c.TwitchClientID = "client";
          return c;
        },
        nullptr, o);
    bus_->SkipNetworkStart();
    svc_ = Service::New(nullptr, nullptr, bus_, configPath_, mediaDir_, dir_ / "overlays");
  }
  std::string SeedFacePath() const { return mediaDir_ + "/" + std::string(kSeedStreamerFace); }
  std::string File() const { return platform::ReadFile(configPath_).value_or(""); }
  std::vector<std::string> Faces() const {
    std::vector<std::string> out;
    const FileConfig cfg = ParseConfig(File()).value();
    for (const auto& c : cfg.Collections)
      for (const auto& i : c.Items)
        if (i.ID == kStreamerCardID) out.push_back(i.Assets.at("face"));
    return out;
  }
  std::vector<std::string> StoredPortraits() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(mediaDir_ + "/gacha/stream_streamer"))
      if (e.path().filename() != "face.png") out.push_back(e.path().filename());
    return out;
  }
  size_t Count(const qelm::testing::Process& p, const std::string& text) const {
    std::string out = p.Output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  qelm::testing::TempDir dir_;
  std::string configPath_, mediaDir_;
  AvatarHost host_;
  qelm::testing::Process helix_;
  int helixPort_ = 0;
  std::shared_ptr<chat::Bus> bus_;
  std::shared_ptr<Service> svc_;
};

TEST_F(StreamerCardTask, TheSeedCardGetsThePortraitOnce) {
  StartAll(json{{"/avatar.png", {{"file", dir_ / "avatar.png"}}}}, "/avatar.png");

  ASSERT_TRUE(svc_->Start());
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Faces().at(0) != kSeedStreamerFace; }, 10s)) << host_.Log();
  const auto faces = Faces();
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_TRUE(std::regex_match(faces[0], std::regex(R"(gacha/stream_streamer/face-[0-9a-f]{16}\.png)"))) << faces[0];
  auto card = imaging::decodeImage(platform::ReadFile(mediaDir_ + "/" + faces[0]).value());
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Width, 540);
  EXPECT_EQ(card->Height, 756);
  EXPECT_EQ(Pixel(*card, 270, 287), kGreen);
  auto seed = imaging::decodeImage(platform::ReadFile(SeedFacePath()).value());
  ASSERT_TRUE(seed) << "the seed face stays";
  EXPECT_EQ(Pixel(*card, 0, 0), Pixel(*seed, 0, 0));
  EXPECT_EQ(Pixel(*card, 539, 755), Pixel(*seed, 539, 755));
  EXPECT_EQ(Count(host_.Peer(), "request GET /avatar.png"), 1u);

  // Later starts find no seed face and ask nobody.
  ASSERT_TRUE(svc_->Stop());
  ASSERT_TRUE(svc_->personalizeStreamerCard(Context::Background()));
  EXPECT_EQ(Count(host_.Peer(), "request GET /avatar.png"), 1u);
  EXPECT_EQ(Count(helix_, "/helix/users"), 1u) << helix_.Output();
  EXPECT_EQ(StoredPortraits().size(), 1u);
}

TEST_F(StreamerCardTask, FailuresChangeNothing) {
  struct Case {
    std::string name, avatarPath;
    std::function<void()> setup;
    std::string error;  // empty: success without a request
    bool asksHelix = true;
  };
  StartAll(json{{"/avatar.png", {{"file", dir_ / "avatar.png"}}}}, "/avatar.png");
  const std::string seedFile = File();
  const Case cases[] = {
      {"a face the streamer chose", "/avatar.png",
       [&] {
         FileConfig cfg = ParseConfig(seedFile).value();
         for (auto& i : cfg.Collections[0].Items)
           if (i.ID == kStreamerCardID) i.Assets["face"] = "gacha/stream_streamer/face-0123456789abcdef--me.png";
         ASSERT_TRUE(platform::WriteFile(configPath_, EncodeJSONFile(ordered_json(cfg))));
       },
       "", false},
      {"a base of another size", "/avatar.png",
       [&] {
         auto small = imaging::encodePNG(PatternBase(300, 300));
         ASSERT_TRUE(platform::WriteFile(SeedFacePath(), small.value()));
       },
       "must be 540x756, got 300x300"},
      {"no base picture", "/avatar.png", [&] { ASSERT_TRUE(platform::Remove(SeedFacePath())); }, "face.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::WriteFile(configPath_, seedFile));
    ASSERT_TRUE(platform::WriteFile(SeedFacePath(),
                                    config::ReadDefault("defaults/gacha-media/stream_streamer/face.png").value()));
    c.setup();
    const std::string before = File();
    const size_t asked = Count(helix_, "/helix/users");
    auto st = svc_->personalizeStreamerCard(Context::Background());
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    }
    EXPECT_EQ(Count(helix_, "/helix/users") - asked, c.asksHelix ? 1u : 0u);
    EXPECT_EQ(File(), before);
    EXPECT_TRUE(StoredPortraits().empty());
  }
  EXPECT_EQ(Count(host_.Peer(), "request GET /avatar.png"), 2u) << host_.Log();
}

TEST_F(StreamerCardTask, AnHttpAvatarIsRefusedUnsent) {
  StartAll(json{{"/avatar.png", {{"file", dir_ / "avatar.png"}}}}, "http:/avatar.png");
  const std::string before = File();
  auto st = svc_->personalizeStreamerCard(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "channel has no avatar");
  EXPECT_EQ(Count(helix_, "/helix/users"), 1u);
  EXPECT_EQ(Count(host_.Peer(), "request"), 0u) << host_.Log();
  EXPECT_EQ(File(), before);
}

TEST_F(StreamerCardTask, StopAndShutDownEndASlowDownload) {
  StartAll(json{{"/slow.png", {{"file", dir_ / "avatar.png"}, {"stallMs", 30000}}}}, "/slow.png");
  const std::string before = File();

  ASSERT_TRUE(svc_->Start());
  ASSERT_TRUE(host_.Peer().WaitForOutput("request GET /slow.png", 10s)) << host_.Log();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc_->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "stop waited for the download";
  EXPECT_TRUE(qelm::testing::Eventually([&] { return Count(host_.Peer(), "aborted /slow.png") == 1; }, 5s))
      << host_.Log();

  // The same at shut-down: the service goes away while a download hangs.
  ASSERT_TRUE(svc_->Start());
  ASSERT_TRUE(qelm::testing::Eventually([&] { return Count(host_.Peer(), "request GET /slow.png") == 2; }, 10s))
      << host_.Log();
  t0 = std::chrono::steady_clock::now();
  svc_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(qelm::testing::Eventually([&] { return Count(host_.Peer(), "aborted /slow.png") == 2; }, 5s))
      << host_.Log();

  EXPECT_EQ(File(), before);
  EXPECT_TRUE(StoredPortraits().empty());
  EXPECT_EQ(Count(host_.Peer(), "sent /slow.png"), 0u);
}

}  // namespace
}  // namespace qelm::gacha
