// The credits service: start, stop and status, saving and excluding, play
// with its hooks and the scene switch, the chat command with its guard,
// imports with the orphan sweep, and the page's routes behind the real
// local server, asked with curl.
#include "services/credits/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "donstats/service.h"
#include "platform/platform.h"
#include "server/server.h"
#include "storage/db.h"
#include "testing/curl.h"
#include "testing/page_routes.h"
#include "testing/plugin_fakes.h"
#include "testing/support.h"

namespace qelm::credits {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bus stand-in, with Say for what a viewer types.
class FakeBus : public qelm::testing::FakePluginBus {
 public:
  // Hands a message to the callback the service registered, as if it came from chat.
  void Say(const chat::Incoming& m) { Deliver(m); }
  // Reads the fake's callback under its lock; true while the service holds a subscription.
  bool Subscribed() {
    std::lock_guard lock(mu);
    return onMessage != nullptr;
  }
};

// Flags are in the order mod, vip, sub, owner, so From("!титры", false, false, false, true) is the
// broadcaster.
chat::Incoming From(std::string text, bool mod = false, bool vip = false, bool sub = false, bool owner = false) {
  chat::Incoming m;
  m.User = "Зритель";
  m.Text = std::move(text);
  m.IsMod = mod;
  m.IsVIP = vip;
  m.IsSub = sub;
  m.IsBroadcaster = owner;
  return m;
}

// Each test gets a temp folder, a database and donstats on a shared fake clock, and a service
// wired to the recording hub and the fake bus.
class CreditsService : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = ParseRFC3339("2026-03-01T20:00:00Z").value();
    db_ = storage::DB::Open(dir_ / "app.db").value();
    // The database and the statistics read the same fake clock as the service, so Advance moves
    // all three.
    db_->SetClock([this] { return Now(); });
    stats_ = std::make_shared<donstats::Service>(
        db_, [](std::string_view, const json&) {}, dir_ / "config/donate-stats.json", nullptr, [this] { return Now(); });
    Make();
  }
  // Builds a new service over the same files, with an empty settings cache, no run state and no
  // last play. Tests call it to reread a file or to reset the chat guard.
  void Make() {
    svc_ = Service::New(rec_, bus_, path_, assets_, Sources{.DB = db_, .Stats = stats_});
    svc_->SetClock([this] { return Now(); });
  }
  // The fake time is guarded by mu_, since it is read through the service's, database's and
  // statistics' clocks.
  Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // Starts from DefaultConfig, not from the saved file, so anything the edit leaves out returns to
  // its default. Save with no edits therefore clears a scene saved earlier.
  void Save(const std::function<void(FileConfig&)>& edit) {
    FileConfig c = DefaultConfig();
    edit(c);
    auto st = svc_->SaveConfig(c);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // One stream begun an hour before the fake now, which is enough for Play(0, ...) to build.
  void Stream() { ASSERT_TRUE(db_->StartStream(Now() - 1h, "twitch", "Стрим")); }
  size_t Plays() { return rec_->Of("credits:play").size(); }

  qelm::testing::TempDir dir_;
  const std::string path_ = dir_ / "config/credits.json";
  const std::string assets_ = dir_ / "overlays/credits";
  std::mutex mu_;
  Time now_{};
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<donstats::Service> stats_;
  std::shared_ptr<qelm::testing::EventRecorder> rec_ = std::make_shared<qelm::testing::EventRecorder>();
  std::shared_ptr<FakeBus> bus_ = std::make_shared<FakeBus>();
  std::shared_ptr<Service> svc_;
};

// The bus shows 0 users before Start, 1 while running and 0 after Stop.
TEST_F(CreditsService, StartStopAndStatus) {
  EXPECT_EQ(svc_->Name(), "credits");
  // Stopping what never ran succeeds and still reports.
  EXPECT_TRUE(svc_->Stop());
  ASSERT_EQ(rec_->Of("service:status").size(), 1u);
  EXPECT_EQ(bus_->users, 0);
  ASSERT_TRUE(svc_->Start());
  EXPECT_TRUE(svc_->Status().Running);
  // A second Start is refused with the run state's message and keeps the single bus hold.
  auto again = svc_->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "credits is already running");
  EXPECT_EQ(bus_->users, 1);
  EXPECT_TRUE(bus_->Subscribed());
  // The only credits:stop event comes from this call.
  svc_->StopPlaying();
  ASSERT_TRUE(svc_->Stop());
  EXPECT_FALSE(svc_->Status().Running);
  EXPECT_EQ(bus_->users, 0);
  EXPECT_FALSE(bus_->Subscribed());
  // Only the explicit stop reaches the page: stopping the plugin does not.
  EXPECT_EQ(rec_->Of("credits:stop"), (std::vector<json>{json{{"stop", true}}}));
  // Status serialises as name, running and lastError.
  EXPECT_EQ(json(svc_->Status()), (json{{"name", "credits"}, {"running", false}, {"lastError", ""}}));
  auto m = svc_->Manifest();
  ASSERT_EQ(m.Overlays.size(), 1u);
  EXPECT_EQ(m.Overlays[0], (core::OverlayPage{"credits", "Титры", "/overlay/credits", 1920, 1080}));
  EXPECT_EQ(svc_->OverlaySize("anything"), (core::Size{1920, 1080}));
}

TEST_F(CreditsService, StartFailuresAreRecorded) {
  // A bus failure fails Start, and Status keeps the message with Running false.
  bus_->startError = "no channel";
  auto st = svc_->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(svc_->Status(), (core::ServiceStatus{.Name = "credits", .Running = false, .LastError = "no channel"}));
  bus_->startError.clear();
  ASSERT_TRUE(platform::MkdirAll(dir_ / "config"));
  // An unparsable file fails Start before the run state changes, with the file name as the error's
  // prefix. Make gives a service with no earlier error.
  ASSERT_TRUE(platform::WriteFile(path_, "{"));
  Make();
  st = svc_->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(svc_->Status().LastError.starts_with("credits.json: "));
  EXPECT_FALSE(svc_->Status().Running);
  // A good file later: the read is tried again and the error cleared.
  ASSERT_TRUE(platform::WriteFile(path_, "{}"));
  ASSERT_TRUE(svc_->Start());
  EXPECT_EQ(svc_->Status().LastError, "");
}

TEST_F(CreditsService, SaveAndExclude) {
  FileConfig bad = DefaultConfig();
  // A section repeated by id fails validation, so no file is written and no credits:config event
  // is sent.
  bad.Sections.push_back(bad.Sections[0]);
  auto st = svc_->SaveConfig(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "id раздела \"donors\" повторяется");
  EXPECT_FALSE(platform::Exists(path_).value());
  EXPECT_TRUE(rec_->Of("credits:config").empty());

  // Three adds and one removal are four saves, hence four events. "  @Вася " and "вася" fold to
  // one key, which the later add moves to the end.
  ASSERT_TRUE(svc_->SetExcluded("  @Вася ", true));
  ASSERT_TRUE(svc_->SetExcluded("Петя", true));
  ASSERT_TRUE(svc_->SetExcluded("вася", true));
  EXPECT_EQ(svc_->GetConfig()->Excluded, (std::vector<std::string>{"петя", "вася"}));
  ASSERT_TRUE(svc_->SetExcluded("ПЕТЯ", false));
  EXPECT_EQ(svc_->GetConfig()->Excluded, (std::vector<std::string>{"вася"}));
  EXPECT_EQ(rec_->Of("credits:config").size(), 4u);
  EXPECT_EQ(rec_->Of("credits:config")[0], (json{{"changed", true}}));
  // What was saved is what a fresh service reads.
  Make();
  EXPECT_EQ(svc_->GetConfig()->Excluded, (std::vector<std::string>{"вася"}));
}

TEST_F(CreditsService, PlayHooksAndTheSceneSwitch) {
  std::vector<std::string> calls;
  // The hooks and the switcher log their calls, so their order is checked directly.
  svc_->SetBeforePlay([&] { calls.push_back("before"); });
  svc_->SetOnPlay([&] { calls.push_back("played"); });
  std::string sceneErr;
  svc_->SetSceneSwitcher([&](const std::string& scene) -> qelm::Status {
    calls.push_back("scene " + scene);
    if (!sceneErr.empty()) return Fail(sceneErr);
    return {};
  });
  // No stream: the build fails, nothing after it runs.
  auto [none, st0] = svc_->Play(0, true);
  ASSERT_FALSE(st0);
  EXPECT_EQ(st0.error().Message(), "стримов ещё не было");
  // before runs even though the build then fails, because for stream 0 it comes first.
  EXPECT_EQ(calls, (std::vector<std::string>{"before"}));
  EXPECT_EQ(Plays(), 0u);

  Stream();
  Save([](FileConfig& c) { c.Trigger.Scene = "Конец"; });
  calls.clear();
  // The build needs the stream started above, and the play event carries the built stream id.
  auto [c1, st1] = svc_->Play(0, true);
  ASSERT_TRUE(st1) << st1.error().Message();
  EXPECT_EQ(calls, (std::vector<std::string>{"before", "played", "scene Конец"}));
  ASSERT_EQ(Plays(), 1u);
  EXPECT_EQ(rec_->Of("credits:play")[0]["streamId"], c1.StreamID);

  // A past stream: no settling, still counted as played; the switch off.
  calls.clear();
  // A given id skips before, and switchScene=false skips the switcher, while onPlay still runs.
  auto [c2, st2] = svc_->Play(c1.StreamID, false);
  ASSERT_TRUE(st2);
  EXPECT_EQ(calls, (std::vector<std::string>{"played"}));

  // OBS refuses: the page still gets the credits, the caller the error.
  sceneErr = "obs: not connected";
  auto [c3, st3] = svc_->Play(0, true);
  ASSERT_FALSE(st3);
  EXPECT_EQ(st3.error().Message(), "титры запущены, но OBS не переключил сцену: obs: not connected");
  // Three plays in all, because the refused scene switch still sent the event.
  EXPECT_EQ(Plays(), 3u);

  // No scene named: no request.
  Save([](FileConfig&) {});
  calls.clear();
  ASSERT_TRUE(svc_->Play(0, true).second);
  EXPECT_EQ(calls, (std::vector<std::string>{"before", "played"}));
}

// Each case rebuilds the service so an earlier case's play cannot hide this one behind the
// ten-second guard. The recorder is cleared after Start so only this message's plays count.
TEST_F(CreditsService, ChatCommandByRole) {
  Stream();
  struct Case {
    const char* role;
    const char* command;
    chat::Incoming msg;
    bool plays;
  };
  // Upper case and trailing words still match, while no "!" or an extra letter is not the command.
  // A VIP is refused under "mod", and the broadcaster passes under every role. "broadcaster"
  // refuses a moderator, and "vip" takes a moderator but not a subscriber. An empty command
  // ignores everyone, and "end" matches "!END".
  const std::vector<Case> cases = {
      {"mod", "титры", From("!ТИТРЫ сейчас", true), true},
      {"mod", "титры", From("титры", true), false},
      {"mod", "титры", From("!титрыы", true), false},
      {"mod", "титры", From("!титры", false, true), false},
      {"mod", "титры", From("!титры", false, false, false, true), true},
      {"broadcaster", "титры", From("!титры", true), false},
      {"broadcaster", "титры", From("!титры", false, false, false, true), true},
      {"vip", "титры", From("!титры", false, true), true},
      {"vip", "титры", From("!титры", true), true},
      {"vip", "титры", From("!титры", false, false, true), false},
      {"everyone", "титры", From("!титры"), true},
      {"everyone", "", From("!титры", true, true, true, true), false},
      {"everyone", "end", From("!END"), true},
  };
  for (const auto& tc : cases) {
    Make();
    Save([&](FileConfig& c) {
      c.Trigger.Role = tc.role;
      c.Trigger.Command = tc.command;
    });
    ASSERT_TRUE(svc_->Start());
    rec_->Clear();
    bus_->Say(tc.msg);
    EXPECT_EQ(Plays(), tc.plays ? 1u : 0u) << tc.role << " " << tc.msg.Text;
    ASSERT_TRUE(svc_->Stop());
  }
}

// The guard is measured on the fake clock: 9s after a play the command is dropped, and at 10s it
// plays.
TEST_F(CreditsService, TenSecondsAfterAnyPlayThatGotPastTheBuild) {
  ASSERT_TRUE(svc_->Start());
  // A failed build (no stream yet) starts no guard, and its error shows.
  bus_->Say(From("!титры", true));
  // The build error reaches Status through setError, with no play counted.
  EXPECT_EQ(svc_->Status().LastError, "стримов ещё не было");
  Stream();
  bus_->Say(From("!титры", true));
  EXPECT_EQ(Plays(), 1u);
  Advance(9s);
  bus_->Say(From("!титры", true));
  EXPECT_EQ(Plays(), 1u);
  Advance(1s);
  bus_->Say(From("!титры", true));
  EXPECT_EQ(Plays(), 2u);
  // A play from the screen counts as well.
  Advance(20s);
  // This screen play is the third. The command 5s later falls inside its guard, so the count stays
  // at 3.
  ASSERT_TRUE(svc_->Play(0, true).second);
  Advance(5s);
  bus_->Say(From("!титры", true));
  EXPECT_EQ(Plays(), 3u);
}

TEST_F(CreditsService, AssetLinksAndURLs) {
  // AssetLink wants http or https, in either case, with a host. ftp, an empty host and a bare name
  // are not links.
  EXPECT_TRUE(AssetLink("https://cdn.example.com/bg.mp4"));
  EXPECT_TRUE(AssetLink("HTTP://example.com/a"));
  EXPECT_FALSE(AssetLink("ftp://example.com/a"));
  EXPECT_FALSE(AssetLink("http:///a"));
  EXPECT_FALSE(AssetLink("background-1.png"));
  EXPECT_EQ(AssetURL("https://cdn.example.com/bg.mp4"), "https://cdn.example.com/bg.mp4");
  EXPECT_EQ(AssetURL("music-1.mp3"), "/overlay/credits/asset/music-1.mp3");
}

TEST_F(CreditsService, ImportByKindAndExtension) {
  // The sources live under in/, next to a folder whose name has a dot, for the separator rule.
  ASSERT_TRUE(platform::MkdirAll(dir_ / "in/a.folder"));
  auto file = [&](const std::string& name) {
    std::string p = dir_ / ("in/" + name);
    EXPECT_TRUE(platform::WriteFile(p, "data"));
    return p;
  };
  struct Case {
    const char* kind;
    std::string path;
    std::string err;     // empty: imported
    std::string prefix;  // of the stored name
    std::string suffix;
    bool video;
  };
  // Extensions are matched after lowering. Stored names start with the kind, and the one for "My
  // Song.MP3" ends with "--my-song.mp3". flac is not music, mp3 is not a background, "video" is
  // not a kind, and a backslash after the last dot leaves no extension.
  const std::vector<Case> cases = {
      {"background", file("Фото.JPEG"), "", "background-", ".jpeg", false},
      {"background", file("clip.WEBM"), "", "background-", ".webm", true},
      {"music", file("My Song.MP3"), "", "music-", "--my-song.mp3", false},
      {"music", file("song.flac"), "подойдёт музыка mp3, ogg, wav или m4a", "", "", false},
      {"background", file("song.mp3"), "подойдёт картинка (png, jpg, gif, webp) или видео (mp4, webm)", "", "", false},
      {"video", file("clip.mp4"), "неизвестный тип файла \"video\"", "", "", false},
      {"background", dir_ / "in/a.folder\\noext", "подойдёт картинка (png, jpg, gif, webp) или видео (mp4, webm)", "",
       "", false},
  };
  for (const auto& tc : cases) {
    auto a = svc_->ImportAsset(tc.kind, tc.path);
    if (!tc.err.empty()) {
      ASSERT_FALSE(a) << tc.path;
      EXPECT_EQ(a.error().Message(), tc.err);
      continue;
    }
    ASSERT_TRUE(a) << tc.path << ": " << a.error().Message();
    EXPECT_TRUE(a->File.starts_with(tc.prefix)) << a->File;
    EXPECT_TRUE(a->File.ends_with(tc.suffix)) << a->File;
    EXPECT_TRUE(validAssetName(a->File)) << a->File;
    EXPECT_EQ(a->Video, tc.video);
    // The stored copy holds the source's bytes.
    EXPECT_EQ(platform::ReadFile(assets_ + "/" + a->File).value(), "data");
  }
  // A missing source is the open error, unchanged.
  EXPECT_FALSE(svc_->ImportAsset("music", dir_ / "in/none.mp3"));
}

// The clock stands still: two imports in one millisecond get two files,
// neither overwriting the other.
TEST_F(CreditsService, ImportsInOneMillisecondDoNotCollide) {
  // The clock never advances here, so every import uses the same millisecond. a and b copy the
  // same source and must still get two names.
  ASSERT_TRUE(platform::WriteFile(dir_ / "a.mp3", "first"));
  ASSERT_TRUE(platform::WriteFile(dir_ / "b.mp3", "second"));
  auto a = svc_->ImportAsset("music", dir_ / "a.mp3");
  auto b = svc_->ImportAsset("music", dir_ / "a.mp3");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->File, b->File);
  auto c = svc_->ImportAsset("music", dir_ / "b.mp3");
  ASSERT_TRUE(c);
  // Each copy holds its own source's bytes, so the exclusive create overwrote nothing.
  EXPECT_EQ(platform::ReadFile(assets_ + "/" + a->File).value(), "first");
  EXPECT_EQ(platform::ReadFile(assets_ + "/" + c->File).value(), "second");
}

// Counts the folder's entries; a missing folder gives 0.
size_t filesIn(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

TEST_F(CreditsService, OversizeImportsAreRefusedAndLeaveNoFile) {
  const std::string tooBig = "файл больше 200 МБ";
  // A file that says its size: refused before anything is copied.
  {
    std::string p = dir_ / "big.mp3";
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate makes a sparse file one byte over the limit without writing it out. fstat reports
    // that size, so the import fails before copying.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxAssetBytes + 1)), 0);
    ::close(fd);
    auto a = svc_->ImportAsset("music", p);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), tooBig);
  }
  // A pipe has no size to read beforehand: the copy itself stops it.
  {
    std::string p = dir_ / "pipe.mp3";
    // For a FIFO, fstat shows no regular file, so only the byte count during the copy can refuse
    // it. The writer thread feeds limit+1 bytes in 1 MiB chunks and stops on the first failed
    // write.
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    std::jthread writer([p] {
      int fd = ::open(p.c_str(), O_WRONLY);
      if (fd < 0) return;
      std::vector<char> chunk(1 << 20, 'x');
      uint64_t left = kMaxAssetBytes + 1;
      while (left > 0) {
        size_t n = std::min<uint64_t>(left, chunk.size());
        ssize_t w = ::write(fd, chunk.data(), n);
        if (w <= 0) break;
        left -= static_cast<uint64_t>(w);
      }
      ::close(fd);
    });
    auto a = svc_->ImportAsset("music", p);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), tooBig);
  }
  // Neither refusal left a file behind, because the partial pipe copy was unlinked.
  EXPECT_EQ(filesIn(assets_), 0u);
  // Exactly the limit is still a file.
  {
    std::string p = dir_ / "edge.mp3";
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Exactly kMaxAssetBytes passes both checks, since each uses a strict greater-than.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxAssetBytes)), 0);
    ::close(fd);
    auto a = svc_->ImportAsset("music", p);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(fs::file_size(assets_ + "/" + a->File), kMaxAssetBytes);
  }
}

TEST_F(CreditsService, SaveSweepsOrphansAfterTheirGrace) {
  ASSERT_TRUE(platform::MkdirAll(assets_));
  // put backdates a file's access and modification times to Now minus age, on the fake clock the
  // sweep also reads.
  auto put = [&](const std::string& name, std::chrono::minutes age) {
    std::string p = assets_ + "/" + name;
    ASSERT_TRUE(platform::WriteFile(p, "x"));
    auto secs = std::chrono::duration_cast<std::chrono::seconds>((Now() - age).time_since_epoch()).count();
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  put("background-1.png", 60min);  // saved below
  put("music-2.mp3", 60min);       // saved below
  put("background-3.png", 11min);  // an old import never saved
  put("music-4--song.mp3", 9min);  // an import not saved yet
  put("notes.txt", 600min);        // not an asset name
  // This save sweeps with a 10-minute grace. The 11-minute unsaved import goes; the 9-minute one
  // and the non-asset name stay.
  Save([](FileConfig& c) {
    c.Look.Background = "background-1.png";
    c.Look.Music = "music-2.mp3";
  });
  for (const char* kept : {"background-1.png", "music-2.mp3", "music-4--song.mp3", "notes.txt"})
    EXPECT_TRUE(fs::exists(assets_ + "/" + kept)) << kept;
  EXPECT_FALSE(fs::exists(assets_ + "/background-3.png"));
  // Later, unsaved still: gone at the next save.
  Advance(2min);
  Save([](FileConfig& c) { c.Look.Background = "background-1.png"; });
  EXPECT_FALSE(fs::exists(assets_ + "/music-4--song.mp3"));
  EXPECT_FALSE(fs::exists(assets_ + "/music-2.mp3"));
  EXPECT_TRUE(fs::exists(assets_ + "/background-1.png"));
}

// Serves the service's handler under /overlay/credits through the real local server, asked with
// curl.
class CreditsRoutes : public CreditsService {
 protected:
  void SetUp() override {
    CreditsService::SetUp();
    page_ = std::make_unique<qelm::testing::PageServer>("/overlay/credits", svc_->Handler());
  }
  qelm::testing::CurlResult Get(const std::string& path, std::vector<std::string> extra = {}) {
    return page_->Get(path, std::move(extra));
  }
  std::unique_ptr<qelm::testing::PageServer> page_;
};

TEST_F(CreditsRoutes, PageFilesMethodsAndNotFound) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string type;  // empty: not checked
    std::string body;  // prefix; empty: not checked
  };
  // The page root, with or without a slash, and index.html give the HTML. credits.html asked by
  // name is 404. POST is 405 even on existing routes, and -I sends HEAD, which gets a 200 with the
  // same content type.
  const std::vector<Case> cases = {
      {{}, "/overlay/credits", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {{}, "/overlay/credits/", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {{}, "/overlay/credits/index.html", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {{}, "/overlay/credits/credits.js", 200, "text/javascript; charset=utf-8", ""},
      {{}, "/overlay/credits/credits.css", 200, "text/css; charset=utf-8", ""},
      {{}, "/overlay/credits/credits.html", 404, "", "404 page not found\n"},
      {{}, "/overlay/credits/nothing", 404, "", "404 page not found\n"},
      {{"-X", "POST"}, "/overlay/credits/config", 405, "", "method not allowed\n"},
      {{"-X", "POST"}, "/overlay/credits", 405, "", "method not allowed\n"},
      {{"-I"}, "/overlay/credits/credits.js", 200, "text/javascript; charset=utf-8", ""},
  };
  for (const auto& tc : cases) {
    auto r = Get(tc.path, tc.args);
    EXPECT_EQ(r.status, tc.status) << tc.path;
    if (!tc.type.empty()) {
      EXPECT_EQ(r.Header("content-type"), tc.type) << tc.path;
      EXPECT_EQ(r.Header("cache-control"), "no-cache") << tc.path;
    }
    if (!tc.body.empty()) {
      EXPECT_EQ(r.body.substr(0, tc.body.size()), tc.body) << tc.path;
    }
  }
}

TEST_F(CreditsRoutes, ConfigIsBuiltForEachRequest) {
  Stream();
  // The settings mix a link background, kept as it is, with a stored music name, which becomes an
  // asset URL.
  Save([](FileConfig& c) {
    c.Look.Background = "https://cdn.example.com/bg.webm";
    c.Look.BackgroundKind = "video";
    c.Look.Music = "music-5.mp3";
    c.Trigger.Scene = "Конец";
  });
  auto r = Get("/overlay/credits/config");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("cache-control"), "no-cache");
  json j = json::parse(r.body);
  EXPECT_EQ(j["backgroundUrl"], "https://cdn.example.com/bg.webm");
  EXPECT_EQ(j["musicUrl"], "/overlay/credits/asset/music-5.mp3");
  EXPECT_EQ(j["scene"], "Конец");
  EXPECT_EQ(j["onVisible"], true);
  EXPECT_EQ(j["look"]["backgroundKind"], "video");
  // Nothing has happened on the stream yet, so there are no sections.
  EXPECT_TRUE(j["credits"]["sections"].empty());
  // A new chatter shows at the next request, with no save between.
  ASSERT_TRUE(db_->InsertChatMessage("", "Новичок", "", "привет", "", "{}"));
  j = json::parse(Get("/overlay/credits/config").body);
  ASSERT_EQ(j["credits"]["sections"].size(), 2u);
  EXPECT_EQ(j["credits"]["sections"][0]["items"][0]["name"], "Новичок");

}

// A broken file makes the config route answer 500 with the read error. Asset requests then fail
// the settings check and get 404. A plain server, mounted at the route's slash form, is used here.
TEST_F(CreditsRoutes, UnreadableSettingsAnswer500) {
  ASSERT_TRUE(platform::MkdirAll(dir_ / "config"));
  ASSERT_TRUE(platform::WriteFile(path_, "{"));
  Make();
  auto srv = std::make_shared<server::Server>(0, "");
  ASSERT_TRUE(srv->Mount("/overlay/credits/", svc_->Handler()));
  srv->Start([](const Error& e) { ADD_FAILURE() << e.Message(); });
  auto r = qelm::testing::Curl({"http://" + srv->Addr() + "/overlay/credits/config"});
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("credits.json: ")) << r.body;
  r = qelm::testing::Curl({"http://" + srv->Addr() + "/overlay/credits/asset/music-1.mp3"});
  EXPECT_EQ(r.status, 404);
  (void)srv->Shutdown(Context::Background().WithTimeout(3s));
}

TEST_F(CreditsRoutes, OnlyTheSavedBackgroundAndMusicAreServed) {
  ASSERT_TRUE(platform::MkdirAll(assets_));
  for (const char* name : {"background-1.png", "music-2.mp3", "music-3.mp3"})
    ASSERT_TRUE(platform::WriteFile(assets_ + "/" + name, std::string("file ") + name));
  Save([](FileConfig& c) {
    c.Look.Background = "background-1.png";
    c.Look.Music = "music-2.mp3";
  });
  auto r = Get("/overlay/credits/asset/background-1.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "file background-1.png");
  EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.Header("cache-control"), "no-cache");
  // Byte ranges, as a video or audio element asks.
  r = Get("/overlay/credits/asset/music-2.mp3", {"-H", "Range: bytes=5-"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "music-2.mp3");
  // An unsaved name, an empty name and a name under a folder all get 404.
  for (const char* path : {"/overlay/credits/asset/music-3.mp3", "/overlay/credits/asset/", "/overlay/credits/asset/x/music-2.mp3"})
    EXPECT_EQ(Get(path).status, 404) << path;
  // The server sends a path with ".." to its clean form before any route.
  for (const char* path : {"/overlay/credits/asset/../credits.json", "/overlay/credits/asset/%2e%2e/%2e%2e/%2e%2e/config/credits.json"}) {
    auto r = Get(path);
    // Whatever the status, the body must not be the settings file, whose content would hold
    // "sections".
    EXPECT_NE(r.status, 200) << path;
    EXPECT_EQ(r.body.find("sections"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace qelm::credits
