// The pictures of announcements: links fetched from a picture host on
// loopback, files of the assets folder, pictures drawn by a stand-in
// drawer, week pictures taken by a stand-in browser that counts its shots,
// the previews the screen shows, and imports into the assets folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/base64.h"
#include "platform/platform.h"
#include "schedule/page.h"
#include "services/announce/peers_test_support.h"
#include "services/announce/service.h"
#include "testing/plugin_fakes.h"

namespace qelm::announce {
namespace {

using namespace std::chrono_literals;
using test::FakeDrawer;
using test::Peer;

// The token is given both to the Telegram peer when it starts and to the "tg" target. It also
// builds the /bot<token>/sendPhoto path whose requests the dead-link test reads back.
constexpr std::string_view kToken = "777:pic-secret";
// Sunday 2026-12-20, 23:45 in Moscow: the next Monday starts in 15 minutes.
const Time kNow = ParseRFC3339("2026-12-20T20:45:00Z").value();

class PicturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peers start before cfg_ is filled, because the webhook target's URL comes from
    // wh_.URL().
    ASSERT_TRUE(tg_.Start("telegram_bot_api.js", {"--token", std::string(kToken)}));
    ASSERT_TRUE(wh_.Start("webhook_receiver.js"));
    ASSERT_TRUE(host_.Start("picture_host.js"));
    // Msg looks up messages by kind in these defaults. An unknown kind gives back an empty
    // Message.
    cfg_ = DefaultConfig();
    cfg_.Targets = {{.ID = "tg", .Kind = "telegram", .Enabled = true, .ChatID = "-1001", .Token = std::string(kToken)},
                    {.ID = "wh", .Kind = "webhook", .Enabled = true, .URL = wh_.URL() + "/hook"}};
    cfg_.Schedule.TimeZone = "Europe/Moscow";
    // The file has to exist before Make. Tests that change cfg_ and then go through SendNow, Tick
    // or Preview call Write again. The weekPicture and attachPicture calls take cfg_ as an
    // argument instead.
    Write();
    svc_ = Make();
  }
  // An ASSERT inside a void helper returns only from the helper, not from the test that called it.
  void Write() { ASSERT_TRUE(writeFile(dir_ / "announce.json", ordered_json(cfg_))); }
  // Put writes into this folder, and every Service from Make points its assets folder here.
  std::string Assets() { return dir_ / "overlays/schedule"; }

  // Every Service built here shares drawer_ and the shot log. Tests build a second service when
  // they need different setters or a config written after SetUp.
  std::shared_ptr<Service> Make() {
    // Telegram calls go to tg_, previews go to wh_, and the sender's clock is pinned to kNow like
    // the service's.
    auto sender = std::make_shared<Sender>(Endpoints{.Telegram = tg_.URL(), .Preview = wh_.URL()}, nullptr,
                                           net::HTTPClient(), [] { return kNow; });
    TextSources src;
    src.Channel = [] { return std::string("Chan"); };
    // Reports live_, so the Preview cases switch between an offline and a live stream by setting
    // it.
    src.Stream = [this] {
      std::lock_guard lock(mu_);
      return chat::StreamState{.Live = live_, .Title = "Стрим дня", .Game = "Doom"};
    };
    src.Current = [] { return TextSources::OpenStream{}; };
    src.PreviewURL = [](const Context&, const std::string& login) { return "https://previews/" + login + ".jpg"; };
    auto svc = Service::New(dir_ / "announce.json", dir_ / "announce-state.json", std::move(src));
    // With the clock standing still, two imports fall in the same millisecond and every week range
    // is worked out from kNow.
    svc->SetClock([] { return kNow; });
    svc->SetSender(sender);
    svc->SetRetryWait(1ms);
    svc->SetAssetsDir(Assets());
    svc->SetDrawer(drawer_);
    // Each call is recorded first, even one that then fails. The answer is "PNG#" plus the count
    // of shots so far, so the returned bytes name the shot that made them: the third call answers
    // "PNG#3".
    svc->SetScreenshot([this](const Context&, std::string_view page, int width, int height) -> Result<std::string> {
      std::lock_guard lock(mu_);
      shots_.push_back({std::string(page), width, height});
      if (browserFails_) return Fail("браузер не запустился");
      return "PNG#" + std::to_string(shots_.size());
    });
    return svc;
  }
  // Creates the assets folder first, so a test may store a file before anything else has made it.
  void Put(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(platform::MkdirAll(Assets()));
    ASSERT_TRUE(platform::WriteFile(Assets() + "/" + name, bytes));
  }
  size_t Shots() {
    std::lock_guard lock(mu_);
    return shots_.size();
  }
  // The week range a page of this plan shows at kNow.
  std::string WeekRange(int offset) {
    schedule::ImageSettings s = cfg_.Image;
    return schedule::WeekData(cfg_.Schedule, s, schedule::WeekStartAt(cfg_.Schedule, kNow, offset), "chan").Week;
  }
  // Copies the first default message of the kind and replaces only ID and Picture. Everything else
  // keeps the default.
  Message Msg(std::string id, std::string kind, std::string picture) {
    for (const auto& m : cfg_.Messages)
      if (m.Kind == kind) {
        Message out = m;
        out.ID = std::move(id);
        out.Picture = std::move(picture);
        return out;
      }
    return {};
  }

  qelm::testing::TempDir dir_;
  Peer tg_, wh_, host_;
  FileConfig cfg_;
  // Every service shares this one drawer, so asked, error and bytes set here apply to all of them.
  // "drawn bytes" is what the dade case expects.
  std::shared_ptr<FakeDrawer> drawer_ = [] {
    auto d = std::make_shared<FakeDrawer>();
    d->bytes = "drawn bytes";
    return d;
  }();
  std::shared_ptr<Service> svc_;
  struct Shot {
    std::string page;
    int width, height;
  };
  std::mutex mu_;
  std::vector<Shot> shots_;
  // browserFails_ makes each later shot fail. live_ is what the Stream callback reports.
  bool browserFails_ = false, live_ = false;
  Context ctx_ = Context::Background().WithTimeout(60s);
};

// References are trimmed, so "  " counts as no choice and " stored.WEBP " finds the file. The mime
// type comes from the served type in lower case, or from the extension in any case: .WEBP gives
// image/webp, and 10 is the length of "webp bytes". A link of exactly 10485760 bytes passes and
// one byte more is refused.
TEST_F(PicturesTest, PictureDataFromLinksAndTheAssetsFolder) {
  Put("stored.WEBP", "webp bytes");
  // This file exists, so refusing it comes from its leading dot, not from a missing file.
  Put(".hidden.png", "hidden");
  // This file exists one level above the assets folder, so refusing "../outside.png" is a name
  // rule. The backslash and "sub/" forms are refused the same way.
  ASSERT_TRUE(platform::WriteFile(dir_ / "overlays/outside.png", "outside"));
  const std::string h = host_.URL();
  struct Case {
    std::string ref, error, mime;
    size_t size = 0;
  };
  // Each row holds the reference and the expected error, which is empty for success. Successful
  // rows then give the mime type and the byte count.
  const Case cases[] = {
      {"  ", "картинка не выбрана"},
      {h + "/missing.png", "ссылка на картинку ответила 404"},
      {h + "/page", "по ссылке не картинка"},
      {h + "/bytes/64?type=IMAGE/PNG;%20charset=binary", "", "image/png", 64},
      {h + "/bytes/10485760", "", "image/png", 10485760},
      {h + "/bytes/10485761", "картинка по ссылке больше 10 МБ"},
      {" stored.WEBP ", "", "image/webp", 10},
      {"gone.png", "файл картинки не найден: gone.png"},
      {"../outside.png", "нет такой картинки"},
      {"sub/stored.WEBP", "нет такой картинки"},
      {"..\\outside.png", "нет такой картинки"},
      {".hidden.png", "нет такой картинки"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto got = svc_->pictureData(ctx_, c.ref);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->second, c.mime);
    EXPECT_EQ(got->first.size(), c.size);
  }
  // Without an assets folder no file name is a picture.
  svc_->SetAssetsDir("");
  auto none = svc_->pictureData(ctx_, "stored.WEBP");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "нет такой картинки");
}

// The post starts with the live preview in Image, so each row shows whether the kind keeps,
// replaces or clears it. A dead link keeps its address, while a missing file leaves Image empty.
// The dade prompt is trimmed and its placeholders filled, but {link} stays as written. The week
// row gets the first shot's "PNG#1".
TEST_F(PicturesTest, EachPictureKindGivesThePostItsPicture) {
  Put("cat.webp", "webp bytes");
  // The drawer's mime type decides the name: image/jpeg gives "art.jpg". For a link the served
  // type decides it, so image/gif gives "picture.gif".
  drawer_->mime = "image/jpeg";
  struct Case {
    std::string name, picture, file, prompt;
    std::string data, imageName, image;
  };
  const Case cases[] = {
      {"stored webp", "file", "cat.webp", "", "webp bytes", "picture.webp", ""},
      {"link", "file", host_.URL() + "/bytes/8?type=image/gif", "", "\x89PNG\r\n\x1a\n", "picture.gif", ""},
      {"dead link keeps its address", "file", host_.URL() + "/missing.png", "", "", "", host_.URL() + "/missing.png"},
      {"missing file", "file", "gone.png", "", "", "", ""},
      {"dade", "dade", "", " {title} in {game} for {channel} {link} ", "drawn bytes", "art.jpg", ""},
      {"dade without a prompt", "dade", "", "  ", "", "", ""},
      {"week", "week", "", "", "PNG#1", "schedule.png", ""},
      {"twitch keeps the preview", "twitch", "", "", "", "", "https://previews/chan.jpg"},
      {"none clears it", "none", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = Msg("m", "start", c.picture);
    m.PictureFile = c.file;
    m.DadePrompt = c.prompt;
    Post p{.Image = "https://previews/chan.jpg", .Channel = "chan", .Title = "Стрим", .Game = "Doom"};
    svc_->attachPicture(ctx_, std::nullopt, cfg_, m, p);
    EXPECT_EQ(p.ImageData, c.data);
    EXPECT_EQ(p.ImageName, c.imageName);
    EXPECT_EQ(p.Image, c.image);
  }
  // Only the dade row with a prompt reached the drawer. The row whose prompt is only spaces never
  // asked it.
  ASSERT_EQ(drawer_->asked.size(), 1u);
  EXPECT_EQ(drawer_->asked[0].first, "Стрим in Doom for chan {link}");
  EXPECT_EQ(drawer_->asked[0].second, "16:9");

  // A drawer that fails, or none at all, leaves the post without a picture.
  drawer_->error = "нет денег";
  Message m = Msg("m", "start", "dade");
  m.DadePrompt = "кот";
  Post p{.Image = "https://previews/chan.jpg"};
  // On a failed drawing even the preview in Image is dropped, unlike the "twitch" kind.
  svc_->attachPicture(ctx_, std::nullopt, cfg_, m, p);
  EXPECT_TRUE(p.ImageData.empty());
  EXPECT_TRUE(p.Image.empty());
}

// Nothing could be fetched, so each target gets the address instead of bytes. Telegram gets it as
// photo, the webhook as preview, and there is no image field. The host sees a single request for
// both targets.
TEST_F(PicturesTest, ADeadLinkStillReachesTelegramAsAnAddress) {
  const std::string link = host_.URL() + "/missing.png";
  for (auto& m : cfg_.Messages)
    if (m.ID == "start") m.Picture = "file", m.PictureFile = link;
  // SendNow reads the configuration from the file, so the edited cfg_ is written first.
  Write();
  ASSERT_TRUE(svc_->SendNow(ctx_, "start"));
  auto photos = tg_.To("/bot" + std::string(kToken) + "/sendPhoto");
  ASSERT_EQ(photos.size(), 1u) << tg_.Output();
  EXPECT_EQ(photos[0]["json"]["photo"], link);
  auto hooks = wh_.To("/hook");
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0]["json"]["preview"], link);
  EXPECT_FALSE(hooks[0]["json"].contains("image"));
  EXPECT_EQ(host_.To("/missing.png").size(), 1u);  // fetched once for both targets
}

// A repeated request with the same page and size reuses the picture. Any change to the height, the
// design, a slot title or the background produces a new shot. A stream decides which week the page
// shows.
TEST_F(PicturesTest, WeekPicturesAreTakenOncePerPageAndSize) {
  cfg_.Schedule.Slots = {{.ID = "s", .Enabled = true, .Title = "Ночной", .Weekdays = {1, 3}, .Start = "00:30"}};
  auto page = [&] { return shots_.back().page; };
  // The same page and size: one shot however often it is asked for.
  auto a = svc_->weekPicture(ctx_, std::nullopt, cfg_);
  auto b = svc_->weekPicture(ctx_, std::nullopt, cfg_);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "PNG#1");
  EXPECT_EQ(*b, "PNG#1");
  ASSERT_EQ(Shots(), 1u);
  EXPECT_NE(page().find(WeekRange(0)), std::string::npos);

  // Any change of the page or of the size is a new shot.
  cfg_.Image.Height = 1080;
  ASSERT_TRUE(svc_->weekPicture(ctx_, std::nullopt, cfg_));
  EXPECT_EQ(Shots(), 2u);
  EXPECT_EQ(shots_.back().height, 1080);
  cfg_.Image.Design = "photo";  // the look that shows a background
  ASSERT_TRUE(svc_->weekPicture(ctx_, std::nullopt, cfg_));
  EXPECT_EQ(Shots(), 3u);
  cfg_.Schedule.Slots[0].Title = "Дневной";
  ASSERT_TRUE(svc_->weekPicture(ctx_, std::nullopt, cfg_));
  EXPECT_EQ(Shots(), 4u);
  // The background file is stored before it is chosen, so the page can use it.
  Put("bg.png", "background");
  cfg_.Image.Background = "bg.png";
  ASSERT_TRUE(svc_->weekPicture(ctx_, std::nullopt, cfg_));
  EXPECT_EQ(Shots(), 5u);

  // A stream of next week gives next week's page; one of this week, this one.
  auto [next, found] = cfg_.Schedule.Next(kNow);
  ASSERT_TRUE(found);
  ASSERT_TRUE(svc_->weekPicture(ctx_, next, cfg_));
  EXPECT_EQ(Shots(), 6u);
  EXPECT_NE(page().find(WeekRange(1)), std::string::npos);
  // A copy moved to 24 hours before kNow, Saturday 23:45 local, lies in the current week. It gets
  // a new shot with WeekRange(0) even though shot 5 showed this week with the same settings.
  schedule::Occurrence thisWeek = next;
  thisWeek.Start.At = kNow - 24h;
  ASSERT_TRUE(svc_->weekPicture(ctx_, thisWeek, cfg_));
  EXPECT_EQ(Shots(), 7u);
  EXPECT_NE(page().find(WeekRange(0)), std::string::npos);

  // A failed shot keeps the picture taken before it.
  browserFails_ = true;
  auto failed = svc_->weekPicture(ctx_, next, cfg_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "браузер не запустился");
  auto kept = svc_->weekPicture(ctx_, thisWeek, cfg_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "PNG#7");
}

// Only the before message stays enabled, and it uses the week picture. At 23:45 on Sunday, the
// stream it announces belongs to next week.
TEST_F(PicturesTest, ABeforeMessageForNextWeekCarriesNextWeeksPicture) {
  // Monday 00:30, 45 minutes after the Sunday evening the clock shows.
  cfg_.Schedule.Slots = {{.ID = "s", .Enabled = true, .Title = "Ночной", .Weekdays = {1}, .Start = "00:30"}};
  for (auto& m : cfg_.Messages) {
    m.Enabled = m.Kind == "before";
    if (m.Kind == "before") m.Picture = "week";
  }
  // Erasing the first target drops "tg", so only the webhook receives the post.
  cfg_.Targets.erase(cfg_.Targets.begin());
  Write();
  svc_->Tick(ctx_);
  auto hooks = wh_.To("/hook");
  ASSERT_EQ(hooks.size(), 1u) << wh_.Output();
  EXPECT_EQ(hooks[0]["json"]["event"], "before");
  // The webhook body carries the uploaded bytes base64-encoded in "image", and they decode to the
  // single shot "PNG#1".
  EXPECT_EQ(Base64Decode(hooks[0]["json"]["image"].get<std::string>()).value(), "PNG#1");
  ASSERT_EQ(Shots(), 1u);
  EXPECT_NE(shots_[0].page.find(WeekRange(1)), std::string::npos) << WeekRange(1);
  EXPECT_EQ(shots_[0].page.find(WeekRange(0)), std::string::npos);
}

// Preview fills Image and Note from the message and from live_. A stored file comes back as a
// base64 data URL, while a link is returned as written. A file name the folder refuses becomes the
// note. The week row gets this test's first shot.
TEST_F(PicturesTest, PreviewsCarryTheirNotes) {
  Put("cat.png", "png bytes");
  struct Case {
    std::string name;
    Message m;
    bool live = false;
    std::string image, note;
  };
  // Sets the picture file and the dade prompt on a copy of the message.
  auto with = [&](Message m, std::string file, std::string prompt = "") {
    m.PictureFile = std::move(file);
    m.DadePrompt = std::move(prompt);
    return m;
  };
  const std::string offline = "Стрим сейчас не идёт: название, игра и время подставятся при отправке.";
  const Case cases[] = {
      {"start offline, twitch", Msg("start", "start", "twitch"), false, "",
       offline + " Кадр из Twitch появится в посте, когда стрим идёт."},
      {"start live, twitch", Msg("start", "start", "twitch"), true, "https://previews/chan.jpg", ""},
      {"reminder offline", Msg("r", "reminder", "none"), false, "", offline},
      {"end offline", Msg("end", "end", "none"), false, "", ""},
      {"twitch before a stream is none", Msg("b", "before", "twitch"), true, "",
       "В расписании нет ближайшего стрима, поэтому подставлен пример."},
      {"no file", with(Msg("s", "start", "file"), ""), true, "", "Картинка не выбрана."},
      {"a link is shown as it is", with(Msg("s", "start", "file"), "https://pics/x.png"), true, "https://pics/x.png", ""},
      {"stored file", with(Msg("s", "start", "file"), "cat.png"), true, "data:image/png;base64," + Base64Encode("png bytes"),
       ""},
      {"missing file", with(Msg("s", "start", "file"), "../cat.png"), true, "", "нет такой картинки"},
      {"dade without a prompt", with(Msg("s", "start", "dade"), "", " "), true, "", "Напишите, что нарисовать «Музе»."},
      {"dade without a sample", with(Msg("s", "start", "dade"), "", "кот"), true, "",
       "«Duva» нарисует картинку при отправке. Чтобы увидеть, какой она будет, нажмите «Нарисовать пример» (это платно)."},
      {"week", Msg("s", "start", "week"), true, "data:image/png;base64," + Base64Encode("PNG#1"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    live_ = c.live;
    auto got = svc_->Preview(ctx_, c.m);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Image, c.image);
    EXPECT_EQ(got->Note, c.note);
  }
  // The dade rows end with a note and never ask the drawer, not even the one with a prompt.
  EXPECT_EQ(drawer_->asked.size(), 0u);  // a preview never draws

  // A failing browser becomes a note; the text still comes.
  browserFails_ = true;
  cfg_.Image.Height = 1000;
  Write();
  auto svc = Make();
  auto week = svc->Preview(ctx_, Msg("s", "start", "week"));
  ASSERT_TRUE(week);
  // The browser's error follows a fixed prefix in the note, and the post text is still produced.
  EXPECT_EQ(week->Note, "Картинку недели не удалось снять: браузер не запустился");
  EXPECT_FALSE(week->Text.empty());
}

TEST_F(PicturesTest, ABeforePreviewWithoutAPlannedStreamShowsASample) {
  // The defaults have no slots yet, so there is no planned stream and the preview fills in sample
  // title and game.
  Message m = Msg("before-60", "before", "none");
  m.AfterMin = 30;
  m.Text = "{title} / {game} / {start}";
  auto got = svc_->Preview(ctx_, m);
  ASSERT_TRUE(got) << got.error().Message();
  // 23:45 and 30 minutes, on the whole minute, in the plan's zone.
  EXPECT_EQ(got->Text, "Название стрима / Игра / 00:15");
  EXPECT_EQ(got->Note, "В расписании нет ближайшего стрима, поэтому подставлен пример.");

  // With a stream in the plan, that stream.
  cfg_.Schedule.Slots = {{.ID = "s", .Enabled = true, .Title = "Ночной", .Game = "Doom", .Weekdays = {1}, .Start = "00:30"}};
  Write();
  // A fresh service reads the file that was just written.
  got = Make()->Preview(ctx_, m);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text, "Ночной / Doom / 00:30");
  EXPECT_EQ(got->Note, "");
}

// The sample file name comes from the message ID. "Start №1" gives "sample-start1.png" because the
// space and "№" are dropped and the rest is lower-cased. In the last check, "  Ёж_Start-2!" loses
// its Cyrillic letters, underscore and "!" and keeps its hyphen.
TEST_F(PicturesTest, ADrawnSampleIsKeptAndThenPreviewed) {
  Message m = Msg("Start №1", "start", "none");
  m.DadePrompt = "кот играет в {game}";
  live_ = true;

  struct Refusal {
    std::string name, error;
    std::function<void(Service&, Message&)> set;
  };
  const Refusal refusals[] = {
      {"no drawer", "«Duva» недоступна", [](Service& s, Message&) { s.SetDrawer(nullptr); }},
      {"no folder", "нет папки плагина", [](Service& s, Message&) { s.SetAssetsDir(""); }},
      {"no prompt", "напишите, что нарисовать", [](Service&, Message& x) { x.DadePrompt = " \n"; }},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto svc = Make();
    Message x = m;
    r.set(*svc, x);
    auto got = svc->DrawSample(ctx_, x);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), r.error);
  }
  // The drawer's error comes back unchanged, and no sample file is left behind.
  drawer_->error = "нет денег";
  auto poor = svc_->DrawSample(ctx_, m);
  ASSERT_FALSE(poor);
  EXPECT_EQ(poor.error().Message(), "нет денег");
  EXPECT_FALSE(std::filesystem::exists(Assets() + "/sample-start1.png"));

  drawer_->error.clear();
  drawer_->bytes = "sample one";
  auto drawn = svc_->DrawSample(ctx_, m);
  ASSERT_TRUE(drawn) << drawn.error().Message();
  EXPECT_EQ(platform::ReadFile(Assets() + "/sample-start1.png").value(), "sample one");
  // The sample is readable by all and writable only by its owner.
  EXPECT_EQ(platform::FileMode(Assets() + "/sample-start1.png").value() & 0777, 0644u);
  // The stream is live, so {game} is filled from its "Doom" before the prompt reaches the drawer.
  EXPECT_EQ(drawer_->asked.back().first, "кот играет в Doom");
  EXPECT_EQ(drawer_->asked.back().second, "16:9");
  EXPECT_EQ(drawn->Image, "data:image/png;base64," + Base64Encode("sample one"));
  EXPECT_EQ(drawn->Note, "Это пример: к каждому посту «Duva» рисует новую картинку.");

  // A new sample replaces the old one; the preview shows it from then on.
  drawer_->bytes = "sample two";
  ASSERT_TRUE(svc_->DrawSample(ctx_, m));
  m.Picture = "dade";
  auto shown = svc_->Preview(ctx_, m);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Image, "data:image/png;base64," + Base64Encode("sample two"));
  EXPECT_EQ(sampleName("  Ёж_Start-2!"), "sample-start-2.png");
}

// An import is named from its prefix, the clock's milliseconds, "--", and the source name
// transliterated, lower-cased and joined with hyphens. For example, "Котик на диване.JPEG" becomes
// "post-<ms>--kotik-na-divane.jpeg". A name already taken gets a different one, and the earlier
// file is left as it was.
TEST_F(PicturesTest, ImportsKeepTheNameRuleAndNeverReplaceOrCutAFile) {
  const std::string src = dir_ / "Котик на диване.JPEG";
  ASSERT_TRUE(platform::WriteFile(src, "jpeg bytes"));
  const std::string ms = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kNow.time_since_epoch()).count());

  auto first = svc_->ImportPicture(src);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "post-" + ms + "--kotik-na-divane.jpeg");
  EXPECT_EQ(platform::ReadFile(Assets() + "/" + *first).value(), "jpeg bytes");

  // The same millisecond again (the clock stands still here): a free name,
  // and the first file stays as it was.
  ASSERT_TRUE(platform::WriteFile(src, "other bytes"));
  auto second = svc_->ImportPicture(src);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(platform::ReadFile(Assets() + "/" + *first).value(), "jpeg bytes");
  EXPECT_EQ(platform::ReadFile(Assets() + "/" + *second).value(), "other bytes");

  // This call comes before any such file exists, so it has to fail.
  auto bg = svc_->ImportBackground(dir_ / "фон.png");
  ASSERT_FALSE(bg);  // no such file
  ASSERT_TRUE(platform::WriteFile(dir_ / "Фон.png", "png"));
  bg = svc_->ImportBackground(dir_ / "Фон.png");
  ASSERT_TRUE(bg) << bg.error().Message();
  // A background import follows the same name rule with the "background-" prefix: "Фон.png"
  // becomes "fon.png".
  EXPECT_EQ(*bg, "background-" + ms + "--fon.png");

  auto count = [&] {
    return std::distance(std::filesystem::directory_iterator(Assets()), std::filesystem::directory_iterator());
  };
  const auto files = count();
  // Too large by one byte, or not a picture: refused, nothing written.
  const std::string big = dir_ / "big.png";
  {
    std::ofstream out(big, std::ios::binary);
    out.seekp(kMaxImport);
    out.put('x');
  }
  ASSERT_EQ(std::filesystem::file_size(big), static_cast<uintmax_t>(kMaxImport + 1));
  auto tooBig = svc_->ImportPicture(big);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Message(), "картинка больше 30 МБ: выберите файл поменьше");
  ASSERT_TRUE(platform::WriteFile(dir_ / "pic.bmp", "BM"));
  auto bmp = svc_->ImportPicture(dir_ / "pic.bmp");
  ASSERT_FALSE(bmp);
  EXPECT_EQ(bmp.error().Message(), "нужна картинка PNG, JPG, WEBP или GIF");
  // Neither refused import left a file in the assets folder.
  EXPECT_EQ(count(), files);

  // With no assets folder, an import is refused before the source is looked at, even though it is
  // an acceptable picture.
  svc_->SetAssetsDir("");
  auto noFolder = svc_->ImportPicture(src);
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().Message(), "нет папки плагина");
}

}  // namespace
}  // namespace qelm::announce
