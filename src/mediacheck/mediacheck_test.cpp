/*
 * Tests slugs, stored names and Checker::Check against a real local server for a temporary media
 * folder and a Node host on loopback. The Node host serves test links, redirects, error statuses
 * and slow answers. It also keeps a /stats record of hits and of the last request's headers and
 * bytes sent. CheckFixture starts both in SetUp, and tests read the stats after their checks to
 * prove where requests went and how much was sent. A client with that host as proxy lets made-up
 * outside hosts be served on loopback.
 */
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mediacheck/mediacheck.h"
#include "net/proxy.h"
#include "platform/platform.h"
#include "server/server.h"
#include "testing/support.h"

namespace qelm::mediacheck {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using qelm::testing::TempDir;

// The cases cover backslash and slash folders, Cyrillic transliteration and dropped letters with
// no transliteration ("ÉCOLE—Ω" gives "cole"). They also cover runs of punctuation collapsed to
// one '-', and the 40-character cut. The cut never leaves a trailing '-' or half a
// transliteration: 39 'a' plus "!b" gives 39 'a', not "…a-".
TEST(MediaNames, Slug) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Музыка\\Привет, мир!.MP3", "privet-mir"},
      {"Объявление.png", "obyavlenie"},
      {"!!!.png", ""},
      {".png", ""},
      {"Щука_2024 (финал).webm", "schuka-2024-final"},
      {"/home/me/Ёжик в тумане.gif", "ezhik-v-tumane"},
      {"ÉCOLE—Ω.jpg", "cole"},
      {"noext", "noext"},
      {std::string(50, 'a') + ".png", std::string(40, 'a')},
      {std::string(39, 'a') + "ж.png", std::string(39, 'a')},
      {std::string(38, 'a') + "!b.png", std::string(38, 'a') + "-b"},
      {std::string(39, 'a') + "!b.png", std::string(39, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.in), c.want) << c.in;
}

// The slug goes before the last extension of the last path element. The dot in the folder "a.b" is
// no extension, and a name without an extension gets the slug appended.
TEST(MediaNames, WithOriginalName) {
  struct Case {
    std::string generated, original, want;
  } cases[] = {
      {"card-0a1b2c3d.png", "Привет, мир!.png", "card-0a1b2c3d--privet-mir.png"},
      {"card-0a1b2c3d.png", "!!!.png", "card-0a1b2c3d.png"},
      {"alert-1700000000000", "Sound.mp3", "alert-1700000000000--sound"},
      {"media/a.b/alert-17", "Звук.ogg", "media/a.b/alert-17--zvuk"},
      {"alert-1.tar.gz", "x.gz", "alert-1.tar--x.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithOriginalName(c.generated, c.original), c.want) << c.generated;
}

// The local server with a media folder, and a web host on loopback.
struct CheckFixture : ::testing::Test {
  TempDir tmp;
  std::unique_ptr<server::Server> srv;
  std::string base;
  // The Node process that link points to, listening on hostPort.
  qelm::testing::Process host;
  int hostPort = 0;
  std::string link;

  void SetUp() override {
    ASSERT_TRUE(platform::MkdirAll(tmp / "media"));
    // Sixteen bytes: the PNG signature and the start of an IHDR chunk, enough to sniff as PNG and
    // to report a size of 16.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    ASSERT_TRUE(platform::WriteFile(tmp / "media/card-1--kot.png", png));
    ASSERT_TRUE(platform::WriteFile(tmp / "media/page.html", "<html><body>x</body></html>"));
    srv = std::make_unique<server::Server>(0, tmp / "media");
    // /away is a local path whose redirect leaves the local origin for the host's /mp3.
    srv->Mount("/away", [this](server::Request&, server::ResponseWriter& w) {
      server::Redirect(w, "http://127.0.0.1:" + std::to_string(hostPort) + "/mp3", 302);
    });
    srv->Start();
    // The base ends in '/', which the Checker constructor trims.
    base = "http://127.0.0.1:" + std::to_string(srv->Port()) + "/";
    ASSERT_TRUE(qelm::testing::StartNodePeer(host, "media_host.js", {}, hostPort));
    link = "http://127.0.0.1:" + std::to_string(hostPort);
  }
  void TearDown() override {
    if (srv) (void)srv->Shutdown(Context().WithTimeout(3s));
  }
  // A new Checker with the default client for each check.
  Result Check(const std::string& ref, const std::string& kind, const Context& ctx = Context()) {
    return Checker(base).Check(ctx, ref, kind);
  }
  // The host's record of requests, used to see which addresses a check reached.
  json Stats() {
    auto r = net::HTTPClient().Do(Context(), net::HTTPRequest{.url = link + "/stats"});
    EXPECT_TRUE(r);
    return r ? *ParseJSON(r->body) : json();
  }
};

TEST_F(CheckFixture, LocalFiles) {
  // Blanks around a reference are trimmed before it is judged.
  auto ok = Check("  /media/card-1--kot.png ", "image");
  EXPECT_EQ(ok.Level, "ok") << ok.Problem;
  EXPECT_EQ(ok.Source, "file");
  EXPECT_EQ(ok.Type, "image");
  EXPECT_EQ(ok.ContentType, "image/png");
  EXPECT_EQ(ok.Size, 16);  // the Content-Range total of the ranged answer
  EXPECT_EQ(ok.Name, "card-1--kot.png");

  auto missing = Check("/media/absent.png", "image");
  EXPECT_EQ(missing.Level, "bad");
  EXPECT_EQ(missing.Source, "file");
  EXPECT_EQ(missing.Problem, "Файла нет в папке QELM. Его удалили или перенесли: выберите файл заново.");
  // HTML from the media folder gets the missing-file message.
  EXPECT_EQ(Check("/media/page.html", "image").Problem, missing.Problem);

  auto wrong = Check("/media/card-1--kot.png", "sound");
  EXPECT_EQ(wrong.Level, "bad");
  EXPECT_EQ(wrong.Problem, "Это не звук, а картинка. Выберите подходящий файл.");

  // A local reference never leaves the local server.
  auto away = Check("/away", "sound");
  EXPECT_EQ(away.Level, "bad");
  EXPECT_EQ(away.Problem, "QELM не смог открыть файл. Перезапустите QELM или выберите файл заново.");
  // The redirect target on the host was never requested.
  EXPECT_FALSE(Stats()["hits"].contains("127.0.0.1:" + std::to_string(hostPort) + "/mp3"));

  // With nothing listening at the base, a local file is unreachable, with the same message as the
  // refused redirect.
  auto down = Checker("http://127.0.0.1:" + std::to_string(qelm::testing::FreePort())).Check(Context(), "/media/x.png", "");
  EXPECT_EQ(down.Problem, away.Problem);

  auto empty = Check("   ", "image");
  ordered_json j = empty;
  // A blank reference serializes with the fields in declaration order and level "ok".
  EXPECT_EQ(j.dump(), R"({"level":"ok","problem":"","source":"","type":"","contentType":"","size":0,"name":""})");
}

TEST_F(CheckFixture, SizeFromTheAnswersHeaders) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // A server that ignores the range: the size is its Content-Length (whose
  // text was once read after it had gone, which the sanitizer build shows).
  srv->Mount("/whole.png", [png](server::Request&, server::ResponseWriter& w) {
    w.Header().Set("Content-Type", "image/png");
    w.Write(png);
  });
  // A total below zero is no size at all.
  srv->Mount("/negative.png", [png](server::Request&, server::ResponseWriter& w) {
    w.Header().Set("Content-Type", "image/png");
    w.Header().Set("Content-Range", "bytes 0-15/-16");
    w.WriteHeader(206);
    w.Write(png);
  });
  auto whole = Check("/whole.png", "image");
  EXPECT_EQ(whole.Level, "ok") << whole.Problem;
  EXPECT_EQ(whole.Size, 16);
  auto negative = Check("/negative.png", "image");
  EXPECT_EQ(negative.Level, "ok") << negative.Problem;
  // A negative total leaves the size at 0, and Content-Length is not consulted because the answer
  // is 206.
  EXPECT_EQ(negative.Size, 0);
}

TEST_F(CheckFixture, LargeRangedVideoReadsOnlyItsHead) {
  auto started = std::chrono::steady_clock::now();
  // A sound slot accepts MP4 video, so both kinds reach the size warning.
  for (std::string kind : {"video", "sound"}) {
    auto r = Check(link + "/video30", kind);
    EXPECT_EQ(r.Level, "warn") << kind;
    EXPECT_EQ(r.Problem, "Файл большой (30 МБ): OBS будет скачивать его при каждом показе. Надёжнее выбрать файл с диска.");
    EXPECT_EQ(r.Source, "url");
    EXPECT_EQ(r.Type, "video");
    EXPECT_EQ(r.ContentType, "video/mp4");
    EXPECT_EQ(r.Size, 30 << 20);
    EXPECT_EQ(r.Name, "video30");
  }
  // Finishing under 3 s, with fewer bytes sent than the file holds, shows that only the head was
  // read.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  auto stats = Stats();
  EXPECT_EQ(stats["last"]["range"], "bytes=0-4095");
  EXPECT_EQ(stats["last"]["user-agent"], "QELM media check");
  EXPECT_LT(stats["sent"].get<int64_t>(), 30 << 20);
  // A video link in a picture slot is refused by kind before the size is weighed.
  EXPECT_EQ(Check(link + "/video30", "image").Problem, "Это не картинка, а видео. Выберите подходящий файл.");
}

TEST_F(CheckFixture, LinkVerdicts) {
  struct Case {
    std::string path, kind, level, problem;
  } cases[] = {
      {"/mp3", "sound", "ok", ""},
      {"/download?id=7", "visual", "ok", ""},
      {"/page", "image", "bad",
       "По ссылке открывается страница сайта, а не файл. Откройте файл и скопируйте прямую ссылку на него (она обычно "
       "заканчивается на .png, .jpg, .gif или .webp)."},
      {"/page", "sound", "bad",
       "По ссылке открывается страница сайта, а не файл. Откройте файл и скопируйте прямую ссылку на него (она обычно "
       "заканчивается на .mp3, .ogg или .wav)."},
      {"/status/403", "image", "bad", "Сайт не отдаёт файл (ошибка 403): ссылка закрыта или нужен вход на сайт."},
      {"/status/410", "image", "bad", "По ссылке ничего нет (ошибка 410). Файл удалили или адрес с ошибкой."},
      {"/status/503", "image", "bad", "Сайт ответил ошибкой 503."},
      {"/status/200", "", "bad", "Это не медиафайл, а текст. Выберите подходящий файл."},
      {"/loop", "image", "warn", "Не получилось скачать файл по ссылке. Проверьте интернет и адрес."},
  };
  // /status/200 answers text, which kind "" refuses as not media.
  for (const auto& c : cases) {
    auto r = Check(link + c.path, c.kind);
    EXPECT_EQ(r.Level, c.level) << c.path << " " << c.kind;
    EXPECT_EQ(r.Problem, c.problem) << c.path << " " << c.kind;
  }
  auto mp3 = Check(link + "/mp3", "sound");
  EXPECT_EQ(mp3.ContentType, "audio/mpeg");
  EXPECT_EQ(mp3.Type, "audio");
  // The full size from the host exceeds the 4096 bytes requested.
  EXPECT_EQ(mp3.Size, 8192);
  auto named = Check(link + "/download?id=7", "image");
  EXPECT_EQ(named.Name, "cat.png");
  EXPECT_EQ(named.Type, "image");
  // The root path has no last element, so the host names the result.
  EXPECT_EQ(Check(link + "/", "image").Name, "127.0.0.1");
  // The escaped last element is decoded for display.
  EXPECT_EQ(Check(link + "/a/%D0%BA%D0%BE%D1%82.png", "image").Name, "кот.png");

  auto redirected = Check(link + "/redirect?to=/mp3", "sound");
  EXPECT_EQ(redirected.Level, "ok");
  EXPECT_EQ(redirected.ContentType, "audio/mpeg");
  // The ftp redirect is refused by scheme, which shows as the general link failure.
  EXPECT_EQ(Check(link + "/redirect?to=ftp://127.0.0.1/x.mp3", "sound").Problem,
            "Не получилось скачать файл по ссылке. Проверьте интернет и адрес.");
}

TEST_F(CheckFixture, NotADirectLink) {
  for (std::string ref : {"ftp://example.com/a.png", "example.com/a.png", "http://", "http:/a.png", "//example.com/a.png",
                          "http://exa mple.com/a.png", "http://example.com:80x/a.png"}) {
    // Each reference fails ParseURL or the scheme test before any request is made.
    auto r = Check(ref, "image");
    EXPECT_EQ(r.Level, "bad") << ref;
    EXPECT_EQ(r.Problem, "Нужна прямая ссылка, которая начинается с http:// или https://.") << ref;
  }
}

TEST_F(CheckFixture, FailedRequests) {
  // A caller deadline of 300 ms ends the check early, yet the message still quotes the 6 s limit.
  auto slow = Check(link + "/slow", "image", Context().WithTimeout(300ms));
  EXPECT_EQ(slow.Level, "warn");
  EXPECT_EQ(slow.Problem,
            "Ссылка не отвечает (ждали 6 с). Если сайт медленный или выключен, на стриме будет пусто. Надёжнее "
            "выбрать файл с диска.");
  // A refused connection is neither an unknown host nor a timeout, so it gets the general warning.
  auto refused = Check("http://127.0.0.1:" + std::to_string(qelm::testing::FreePort()) + "/a.png", "image");
  EXPECT_EQ(refused.Level, "warn");
  EXPECT_EQ(refused.Problem, "Не получилось скачать файл по ссылке. Проверьте интернет и адрес.");
}

// An outside link (a made-up host reached through a proxy on loopback)
// that redirects into this computer is not followed there.
TEST_F(CheckFixture, OutsideLinkDoesNotLeadInside) {
  net::HTTPClientOptions opts;
  // Every request goes through the loopback host as proxy, so made-up names such as media.example
  // are served there.
  opts.proxy = net::ProxyConfig::FromValues({{"http_proxy", link}});
  Checker checker(base, net::HTTPClient(opts));
  auto outside = checker.Check(Context(), "http://media.example/mp3", "sound");
  EXPECT_EQ(outside.Level, "ok") << outside.Problem;

  // The chain starts at an outside host and this target is on loopback, so the redirect must be
  // refused.
  std::string inside = link + "/mp3?secret";
  auto r = checker.Check(Context(), "http://media.example/redirect?to=" + net::QueryEscape(inside), "sound");
  EXPECT_EQ(r.Level, "warn");
  EXPECT_EQ(r.Problem, "Не получилось скачать файл по ссылке. Проверьте интернет и адрес.");
  auto hits = Stats()["hits"];
  EXPECT_EQ(hits["media.example/mp3"], 1);
  // The hit on media.example/mp3 comes from the first check; the loopback target was never
  // requested.
  EXPECT_FALSE(hits.contains("127.0.0.1:" + std::to_string(hostPort) + "/mp3"));
  // Within the outside world redirects are followed.
  auto onward = checker.Check(Context(), "http://media.example/redirect?to=http://cdn.example/mp3", "sound");
  EXPECT_EQ(onward.Level, "ok") << onward.Problem;
  EXPECT_EQ(Stats()["hits"]["cdn.example/mp3"], 1);
}

}  // namespace
}  // namespace qelm::mediacheck
