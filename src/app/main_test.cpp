// The program as the streamer (and the updater) starts it.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "config/defaults.h"
#include "config/paths.h"
#include "core/json.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm {
namespace {

using ::testing::HasSubstr;

// What identifies one file version: its inode (an atomic replace makes a
// new one), modification time and bytes.
struct Snapshot {
  ino_t inode;
  timespec mtime;
  std::string data;
  bool operator==(const Snapshot& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && data == o.data;
  }
};

std::map<std::string, Snapshot> SnapshotTree(const std::string& root) {
  std::map<std::string, Snapshot> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    out[e.path().string()] = {st.st_ino, st.st_mtim, platform::ReadFile(e.path().string()).value()};
  }
  return out;
}

// One plain HTTP/1.1 GET on loopback; the whole answer.
std::string Get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = config::PathsUnder(home_ / "Korvalis");
    port_ = qelm::testing::FreePort();
  }
  void WritePort() {
    ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
    ASSERT_TRUE(platform::WriteFile(paths_.AppJSON, EncodeJSON(json{{"httpPort", port_}}), 0600));
  }
  void Run(std::vector<std::string> args = {}) {
    args.insert(args.begin(), qelm::testing::BinaryDir() + "/qelm");
    // Its own runtime folder keeps parallel runs from meeting as one instance.
    ASSERT_TRUE(proc_.Start(args, {{"XDG_CONFIG_HOME", home_.Path()},
                                   {"XDG_RUNTIME_DIR", home_.Path()},
                                   {"QELM_WINDOW", "browser"},
                                   {"QELM_LOG_STDERR", "1"}}));
  }
  // SIGTERM, then the exit code.
  int Stop() {
    ::kill(proc_.Pid(), SIGTERM);
    return proc_.Wait(std::chrono::seconds(10));
  }

  qelm::testing::TempDir home_;
  config::Paths paths_;
  int port_ = 0;
  qelm::testing::Process proc_;
};

TEST_F(ProgramTest, ServesUntilSigtermThenShutsDownInOrder) {
  WritePort();
  Run();
  ASSERT_TRUE(qelm::testing::WaitForPort(port_, std::chrono::seconds(10))) << proc_.Output();
  EXPECT_THAT(Get(port_, "/health"), ::testing::StartsWith("HTTP/1.1 200"));
  for (const auto& f : {paths_.AppJSON, paths_.ChatJSON, paths_.GachaJSON, paths_.DBFile})
    EXPECT_TRUE(platform::Exists(f).value_or(false)) << f;
  EXPECT_EQ(platform::FileMode(paths_.AppJSON).value(), 0600u);
  ASSERT_EQ(Stop(), 0) << proc_.Output();

  // The log file holds the same lines as the copy on standard error.
  std::string log = platform::ReadFile(platform::Join(paths_.Root, "logs", "qelm.log")).value_or("");
  size_t at = 0;
  for (const char* step : {"QELM запущен", "stop signal received", "shutdown: cancel background work",
                           "shutdown: stop services", "shutdown: stop server", "shutdown: close database",
                           "shutdown: done", "QELM завершает работу"}) {
    size_t next = log.find(step, at);
    ASSERT_NE(next, std::string::npos) << step << " missing or out of order in:\n" << log;
    at = next;
  }
  EXPECT_FALSE(qelm::testing::WaitForPort(port_, std::chrono::milliseconds(100)));
}

TEST_F(ProgramTest, FirstRunSeedsTheDataFolderAndSecondRunChangesNoSetting) {
  WritePort();
  Run();
  ASSERT_TRUE(qelm::testing::WaitForPort(port_, std::chrono::seconds(10))) << proc_.Output();
  ASSERT_EQ(Stop(), 0) << proc_.Output();

  EXPECT_EQ(platform::ReadFile(paths_.ChatJSON).value(), config::ReadDefault("defaults/chat.json").value());
  EXPECT_EQ(platform::ReadFile(paths_.GachaJSON).value(), config::ReadDefault("defaults/gacha.json").value());
  auto pictures = config::DefaultsUnder("defaults/gacha-media/");
  ASSERT_EQ(pictures.size(), 13u);
  for (const auto& f : pictures) {
    std::string target =
        platform::Join(paths_.MediaDir, "gacha", f.path.substr(std::string_view("defaults/gacha-media/").size()));
    EXPECT_EQ(platform::ReadFile(target).value_or(""), f.data) << target;
  }

  // Settings and media are written once; only the database and the log
  // change on later runs.
  auto settings = SnapshotTree(paths_.ConfigDir);
  auto media = SnapshotTree(paths_.MediaDir);
  Run();
  ASSERT_TRUE(qelm::testing::WaitForPort(port_, std::chrono::seconds(10))) << proc_.Output();
  ASSERT_EQ(Stop(), 0) << proc_.Output();
  EXPECT_TRUE(SnapshotTree(paths_.ConfigDir) == settings) << "a second run must not touch a setting";
  EXPECT_TRUE(SnapshotTree(paths_.MediaDir) == media);
}

TEST_F(ProgramTest, BrokenSettingsAreReportedAndTheProgramStaysUp) {
  ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
  ASSERT_TRUE(platform::WriteFile(paths_.AppJSON, "{broken"));
  std::string marker = home_ / "ready.json";
  Run({"--qelm-update-ready", marker});
  ASSERT_TRUE(proc_.WaitForOutput("load app config: parse " + paths_.AppJSON, std::chrono::seconds(10)))
      << proc_.Output();
  EXPECT_TRUE(proc_.Running());
  EXPECT_EQ(Stop(), 0) << proc_.Output();
  EXPECT_EQ(platform::ReadFile(paths_.AppJSON).value(), "{broken");
  EXPECT_FALSE(platform::Exists(marker).value_or(true)) << "a failed start-up is not acknowledged";
}

TEST_F(ProgramTest, UpdaterModesNeedExactlyTheJobPath) {
  std::string job = home_ / "no-such-job/job.json";
  Run({"--qelm-apply-update", job});
  EXPECT_EQ(proc_.Wait(std::chrono::seconds(10)), 1);
  EXPECT_THAT(proc_.Output(), ::testing::Not(HasSubstr("QELM запущен")));
  EXPECT_FALSE(proc_.Output().empty());

  // Without its job path the flag starts the application.
  WritePort();
  qelm::testing::Process app;
  ASSERT_TRUE(app.Start({qelm::testing::BinaryDir() + "/qelm", "--qelm-update-broker"},
                        {{"XDG_CONFIG_HOME", home_.Path()}, {"XDG_RUNTIME_DIR", home_.Path()}, {"QELM_WINDOW", "browser"}}));
  EXPECT_TRUE(qelm::testing::WaitForPort(port_, std::chrono::seconds(10))) << app.Output();
  ::kill(app.Pid(), SIGTERM);
  EXPECT_EQ(app.Wait(std::chrono::seconds(10)), 0);
}

TEST_F(ProgramTest, NewVersionAcknowledgesASuccessfulStartUp) {
  WritePort();
  std::string marker = home_ / "ready.json";
  Run({"--qelm-update-ready", marker});
  ASSERT_TRUE(qelm::testing::WaitForPort(port_, std::chrono::seconds(10))) << proc_.Output();
  for (int i = 0; i < 100 && !platform::Exists(marker).value_or(false); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(platform::Exists(marker).value_or(false));
  EXPECT_EQ(Stop(), 0) << proc_.Output();
}

}  // namespace
}  // namespace qelm
