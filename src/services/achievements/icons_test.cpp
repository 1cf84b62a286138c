// Importing icon pictures into the asset folder, and the sweep after a
// save, on real files, a real pipe and the test's clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "platform/platform.h"
#include "services/achievements/page.h"
#include "services/achievements/service_test_support.h"

namespace qelm::achievements {
namespace {

using namespace std::chrono_literals;

class Icons : public test::ServiceBench {
 protected:
  void SetUp() override {
    ServiceBench::SetUp();
    assets_ = dir_ / "overlays/achievements";
    src_ = dir_ / "chosen";
    ASSERT_TRUE(platform::MkdirAll(src_));
  }
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    if (!platform::Exists(assets_).value()) return out;
    for (const auto& e : std::filesystem::directory_iterator(assets_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Picture(const std::string& name, size_t size) {
    std::string path = src_ + "/" + name;
    std::string data = "\x89PNG\r\n\x1a\n";
    data.resize(size, 'x');
    EXPECT_TRUE(platform::WriteFile(path, data));
    return path;
  }
  std::string Nanos() {
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count());
  }
  // Sets a file's modification time to the test clock's now minus age.
  void Age(const std::string& path, std::chrono::seconds age) {
    auto at = std::chrono::duration_cast<std::chrono::seconds>((Now() - age).time_since_epoch()).count();
    timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  std::string assets_, src_;
};

TEST_F(Icons, ExtensionsAndTheStoredName) {
  Service& s = Make();
  const std::string n = Nanos();
  struct Case {
    std::string file;
    std::string stored;  // empty: refused
  } cases[] = {
      {"a.png", ".png"},   {"b.PNG", ".png"},  {"c.jpg", ".jpg"},    {"d.JPEG", ".jpg"},
      {"e.jpeg", ".jpg"},  {"f.gif", ".gif"},  {"g.Webp", ".webp"},  {"h.bmp", ""},
      {"noext", ""},       {"i.png.svg", ""},  {"j.tar.gz", ""},
  };
  std::map<std::string, int> taken;  // per stored extension
  for (const auto& c : cases) {
    auto icon = s.ImportIcon(Picture(c.file, 64));
    if (c.stored.empty()) {
      ASSERT_FALSE(icon) << c.file;
      EXPECT_EQ(icon.error().Message(), "подойдёт картинка png, jpg, gif или webp") << c.file;
      continue;
    }
    ASSERT_TRUE(icon) << c.file << ": " << icon.error().Message();
    // The clock stands still, so each import takes the next free name.
    const std::string name = "icon-" + std::to_string(std::stoll(n) + taken[c.stored]++) + c.stored;
    EXPECT_EQ(*icon, (Icon{"img:" + name, "/overlay/achievements/asset/" + name})) << c.file;
    EXPECT_TRUE(validIconFile(name));
    EXPECT_EQ(platform::ReadFile(assets_ + "/" + name).value(), platform::ReadFile(src_ + "/" + c.file).value());
  }
  EXPECT_EQ(Stored().size(), 7u);
  // The extension is taken after the last "/" or "\".
  ASSERT_TRUE(platform::MkdirAll(src_ + "/x.png"));
  ASSERT_TRUE(platform::WriteFile(src_ + "/x.png/plain", "x"));
  EXPECT_FALSE(s.ImportIcon(src_ + "/x.png/plain"));
  // The settings are not touched: the screen saves the value itself.
  EXPECT_FALSE(platform::Exists(path_).value());
}

TEST_F(Icons, AnImportNeverOverwritesAFileOfTheSameName) {
  Service& s = Make();
  ASSERT_TRUE(platform::MkdirAll(assets_));
  const std::string taken = assets_ + "/icon-" + Nanos() + ".png";
  ASSERT_TRUE(platform::WriteFile(taken, "earlier picture"));
  auto icon = s.ImportIcon(Picture("new.png", 32));
  ASSERT_TRUE(icon) << icon.error().Message();
  EXPECT_EQ(icon->Value, "img:icon-" + std::to_string(std::stoll(Nanos()) + 1) + ".png");
  EXPECT_EQ(platform::ReadFile(taken).value(), "earlier picture");
}

TEST_F(Icons, TheSizeLimitHoldsWhateverTheSourceSays) {
  // A writer on a pipe whose reader has gone gets EPIPE, not the signal.
  std::signal(SIGPIPE, SIG_IGN);
  Service& s = Make();
  const std::string tooBig = "картинка больше 5 МБ";

  auto exact = s.ImportIcon(Picture("exact.png", 5242880));
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(std::filesystem::file_size(assets_ + "/" + exact->Value.substr(4)), 5242880u);

  auto over = s.ImportIcon(Picture("over.png", 5242881));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), tooBig);
  EXPECT_EQ(Stored().size(), 1u);

  // A pipe has no size to read first: the copy itself must stop it.
  const std::string fifo = src_ + "/stream.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<int64_t> written{0};
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    std::string chunk(64 * 1024, 'z');
    // Keeps writing until the reader closes its end.
    for (;;) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n <= 0) break;
      written += n;
    }
    ::close(fd);
  });
  auto piped = s.ImportIcon(fifo);
  writer.join();
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().Message(), tooBig);
  EXPECT_GT(written.load(), 5242880);
  EXPECT_EQ(Stored().size(), 1u) << "the cut copy is deleted";

  // A pipe that ends within the limit is a picture like any other.
  std::thread small([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    (void)!::write(fd, "\x89PNG small", 10);
    ::close(fd);
  });
  auto fine = s.ImportIcon(fifo);
  small.join();
  ASSERT_TRUE(fine) << fine.error().Message();
  EXPECT_EQ(platform::ReadFile(assets_ + "/" + fine->Value.substr(4)).value(), "\x89PNG small");
}

TEST_F(Icons, AFailedCopyLeavesNothing) {
  Service& s = Make();
  // Opens, but every read fails (it is a folder).
  ASSERT_TRUE(platform::MkdirAll(src_ + "/folder.png"));
  auto r = s.ImportIcon(src_ + "/folder.png");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("read"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(Stored().empty());

  auto missing = s.ImportIcon(src_ + "/missing.png");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("missing.png"), std::string::npos) << missing.error().Message();

  // The asset folder cannot be made: a file stands in its place.
  ASSERT_TRUE(platform::RemoveAll(assets_));
  ASSERT_TRUE(platform::WriteFile(assets_, "not a folder"));
  EXPECT_FALSE(s.ImportIcon(Picture("ok.png", 10)));
}

TEST_F(Icons, ASaveSweepsUnusedIconsOnceTheyAreTenMinutesOld) {
  Service& s = Make();
  ASSERT_TRUE(platform::MkdirAll(assets_));
  struct File {
    std::string name;
    std::chrono::seconds age;
  } files[] = {
      {"icon-1.png", 3600s},   // named by a disabled achievement
      {"icon-2.png", 600s},    // unused, exactly ten minutes old
      {"icon-3.jpg", 599s},    // unused, just imported
      {"notes.txt", 86400s},   // not an icon name
      {"icon-4.jpeg", 86400s}, // not a stored form either
      {"icon-5.gif", 86400s},  // unused, old
  };
  for (const auto& f : files) {
    ASSERT_TRUE(platform::WriteFile(assets_ + "/" + f.name, "x"));
    Age(assets_ + "/" + f.name, f.age);
  }
  FileConfig cfg = DefaultConfig();
  cfg.Achievements.push_back({.ID = "pic", .Name = "Картинка", .Icon = "img:icon-1.png", .Metric = "messages",
                              .Threshold = 1, .Enabled = false});
  ASSERT_TRUE(s.SaveConfig(cfg));
  EXPECT_EQ(Stored(), (std::vector<std::string>{"icon-1.png", "icon-3.jpg", "icon-4.jpeg", "notes.txt"}));

  // A second later the fresh one is old enough, and with the achievement
  // gone its picture goes too.
  Advance(1s);
  cfg.Achievements.pop_back();
  ASSERT_TRUE(s.SaveConfig(cfg));
  EXPECT_EQ(Stored(), (std::vector<std::string>{"icon-4.jpeg", "notes.txt"}));
}

TEST_F(Icons, AnImportSurvivesTheSaveThatFollowsIt) {
  Service& s = Make();
  auto icon = s.ImportIcon(Picture("p.png", 16));
  ASSERT_TRUE(icon);
  // Its time on disk is the real clock's; the test clock lies in 2026, so
  // say the import happened a minute ago by that clock.
  Age(assets_ + "/" + icon->Value.substr(4), 60s);
  ASSERT_TRUE(s.SaveConfig(DefaultConfig()));
  EXPECT_EQ(Stored(), std::vector<std::string>{icon->Value.substr(4)});
}

}  // namespace
}  // namespace qelm::achievements
