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
#include <regex>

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
  // Read from stat, so a file replaced through a temporary file and a rename counts as changed
  // even when its bytes and time match.
  ino_t inode;
  timespec mtime;
  std::string data;
  // Equality needs all three parts to match, both seconds and nanoseconds of the time included, so
  // a rewrite with identical bytes still differs.
  bool operator==(const Snapshot& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && data == o.data;
  }
};

// Maps the path of each regular file under root, searched recursively, to its snapshot;
// directories and other entries are skipped, so an added or removed file changes the key set and
// the comparison fails.
std::map<std::string, Snapshot> SnapshotTree(const std::string& root) {
  std::map<std::string, Snapshot> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    // Keyed by the full path text; two trees compare equal only when they hold exactly the same
    // paths and each snapshot matches.
    out[e.path().string()] = {st.st_ino, st.st_mtim, platform::ReadFile(e.path().string()).value()};
  }
  return out;
}

// One plain HTTP/1.1 GET on loopback; the whole answer.
std::string Get(int port, const std::string& path) {
  // Connection: close in the request makes the server end the stream after one answer, so reading
  // to the end of the stream yields exactly that answer.
  auto conn = qelm::testing::ConnectLoopback(port);
  // An unreachable port gives an empty answer, which the callers' check for a leading "HTTP/1.1
  // 200" then rejects.
  if (!conn.Ok()) return "";
  (void)conn.Write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // Returns once the server closes the connection, or after at most 30 seconds.
  return conn.ReadAll(std::chrono::seconds(30));
}

// Each test gets a fresh program home from Program, the data-folder layout derived from it, and a
// free port; settings must be written before Run, because the program reads them at start-up.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The paths are only computed here, not created; a test that needs the folders before the
    // first run makes them itself.
    paths_ = config::PathsUnder(proc_.DataDir());
    port_ = qelm::testing::FreePort();
  }
  // Only httpPort is written, so every other setting starts from the program's defaults; a failed
  // ASSERT inside this helper returns from the helper only, and the test goes on.
  void WritePort() { ASSERT_TRUE(proc_.WriteSettings(EncodeJSON(json{{"httpPort", port_}}))); }
  // Run can be called again after Stop on the same Program, which the second-run and lock tests
  // rely on.
  void Run(const std::vector<std::string>& args = {}) { ASSERT_TRUE(proc_.Start(args)); }
  // Returns the program's exit status; every test expects 0 for a clean shutdown.
  int Stop() { return proc_.Stop(); }

  qelm::testing::Program proc_;
  config::Paths paths_;
  int port_ = 0;
};

// Start-up, one health check, Stop, and then the log must show the start message, each shutdown
// step in sequence, and the closing message.
TEST_F(ProgramTest, ServesUntilSigtermThenShutsDownInOrder) {
  WritePort();
  Run();
  // The program's output is attached, so a failed start-up shows the program's own messages.
  ASSERT_TRUE(qelm::testing::WaitForPort(port_, std::chrono::seconds(10))) << proc_.Output();
  EXPECT_THAT(Get(port_, "/health"), ::testing::StartsWith("HTTP/1.1 200"));
  // The server listens from an early step; each feature seeds its own
  // settings in its later step, so the files come by the end of start-up.
  for (const auto& f : {paths_.AppJSON, paths_.ChatJSON, paths_.GachaJSON, paths_.DBFile})
    EXPECT_TRUE(qelm::testing::Eventually([&] { return platform::Exists(f).value_or(false); },
                                          std::chrono::seconds(10)))
        << f;
  // Only app.json is checked for an exact mode: 0600, owner read and write.
  EXPECT_EQ(platform::FileMode(paths_.AppJSON).value(), 0600u);
  ASSERT_EQ(Stop(), 0) << proc_.Output();

  // The log file holds the same lines as the copy on standard error.
  std::string log = platform::ReadFile(platform::Join(paths_.Root, "logs", "qelm.log")).value_or("");
  // Each step is searched for from where the previous one was found, so a step logged before its
  // predecessor is not found and is reported as out of order.
  size_t at = 0;
  for (const char* step : {"QELM запущен", "stop signal received", "shutdown: cancel background work",
                           "shutdown: stop services", "shutdown: stop server", "shutdown: close database",
                           "shutdown: done", "QELM завершает работу"}) {
    size_t next = log.find(step, at);
    ASSERT_NE(next, std::string::npos) << step << " missing or out of order in:\n" << log;
    at = next;
  }
  // After shutdown nothing accepts connections on the port within 100 ms.
  EXPECT_FALSE(qelm::testing::WaitForPort(port_, std::chrono::milliseconds(100)));
}

// A first run copies the bundled defaults into the data folder; a second run, with the same home
// and port, must leave every settings and media file as it found it.
TEST_F(ProgramTest, FirstRunSeedsTheDataFolderAndSecondRunChangesNoSetting) {
  WritePort();
  Run();
  ASSERT_TRUE(qelm::testing::WaitForPort(port_, std::chrono::seconds(10))) << proc_.Output();
  ASSERT_EQ(Stop(), 0) << proc_.Output();

  // The seeded files must equal the embedded defaults byte for byte.
  EXPECT_EQ(platform::ReadFile(paths_.ChatJSON).value(), config::ReadDefault("defaults/chat.json").value());
  EXPECT_EQ(platform::ReadFile(paths_.GachaJSON).value(), config::ReadDefault("defaults/gacha.json").value());
  auto pictures = config::DefaultsUnder("defaults/gacha-media/");
  // Thirteen bundled pictures are expected; changing the set of defaults means changing this
  // count.
  ASSERT_EQ(pictures.size(), 13u);
  for (const auto& f : pictures) {
    std::string target =
        platform::Join(paths_.MediaDir, "gacha", f.path.substr(std::string_view("defaults/gacha-media/").size()));
    // value_or("") turns a missing copy into a mismatch that names the file, instead of an abort.
    EXPECT_EQ(platform::ReadFile(target).value_or(""), f.data) << target;
  }

  // Settings and media are written once; only the database and the log
  // change on later runs.
  auto settings = SnapshotTree(paths_.ConfigDir);
  auto media = SnapshotTree(paths_.MediaDir);
  // The second run uses the same home and port as the first, so it finds the folder the first run
  // seeded.
  Run();
  ASSERT_TRUE(qelm::testing::WaitForPort(port_, std::chrono::seconds(10))) << proc_.Output();
  ASSERT_EQ(Stop(), 0) << proc_.Output();
  // Inode and time also catch a rewrite that left the bytes unchanged.
  EXPECT_TRUE(SnapshotTree(paths_.ConfigDir) == settings) << "a second run must not touch a setting";
  EXPECT_TRUE(SnapshotTree(paths_.MediaDir) == media);
}

// Settings that cannot be parsed are reported and left untouched, and the program keeps running
// without acknowledging the update.
TEST_F(ProgramTest, BrokenSettingsAreReportedAndTheProgramStaysUp) {
  ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
  ASSERT_TRUE(platform::WriteFile(paths_.AppJSON, "{broken"));
  std::string marker = proc_.Home() / "ready.json";
  // The marker path asks the program to acknowledge a successful start-up; the last check expects
  // that it was not written.
  Run({"--qelm-update-ready", marker});
  // The test waits for the error text rather than the port, because it makes no claim about the
  // listener when the settings are broken.
  ASSERT_TRUE(proc_.WaitForOutput("load app config: parse " + paths_.AppJSON, std::chrono::seconds(10)))
      << proc_.Output();
  EXPECT_TRUE(proc_.Running());
  EXPECT_EQ(Stop(), 0) << proc_.Output();
  // The broken file is not replaced by defaults.
  EXPECT_EQ(platform::ReadFile(paths_.AppJSON).value(), "{broken");
  // value_or(true) counts a failed check as the file existing, so only a clear "absent" passes.
  EXPECT_FALSE(platform::Exists(marker).value_or(true)) << "a failed start-up is not acknowledged";
}

// The instance lock of the runtime folder cannot see a copy started with
// another runtime folder (or none); the data folder's own lock does.
TEST_F(ProgramTest, ASecondCopyOnTheSameDataFolderRunsNothing) {
  WritePort();
  Run();
  ASSERT_TRUE(qelm::testing::WaitForPort(port_, std::chrono::seconds(10))) << proc_.Output();
  auto settingsBefore = platform::ReadFile(paths_.AppJSON).value();
  // Two cases: a different runtime folder, and an empty runtime variable; both must still run into
  // the lock on the data folder.
  for (const char* runtime : {"other", ""}) {
    SCOPED_TRACE(runtime);
    qelm::testing::TempDir otherRuntime;
    qelm::testing::Process second;
    ASSERT_TRUE(second.Start({qelm::testing::BinaryDir() + "/qelm"},
                             proc_.Env({{"XDG_RUNTIME_DIR", *runtime ? otherRuntime.Path() : ""}})));
    // Exit status 1 within 20 seconds: the refusal must not wait on the first copy.
    EXPECT_EQ(second.Wait(std::chrono::seconds(20)), 1) << second.Output();
    EXPECT_THAT(second.Output(), HasSubstr("QELM is already running on the data folder " + paths_.Root));
    // Nothing of the application ran: no window, no start-up, no overlay server.
    EXPECT_THAT(second.Output(), ::testing::Not(HasSubstr("QELM: http")));
    EXPECT_THAT(second.Output(), ::testing::Not(HasSubstr("application started")));
    EXPECT_THAT(second.Output(), ::testing::Not(HasSubstr("overlay server")));
  }
  // The first copy goes on serving, its settings as they were.
  EXPECT_THAT(Get(port_, "/health"), ::testing::StartsWith("HTTP/1.1 200"));
  // The refused copies did not rewrite app.json.
  EXPECT_EQ(platform::ReadFile(paths_.AppJSON).value(), settingsBefore);
  EXPECT_EQ(Stop(), 0) << proc_.Output();
  // Once it is gone the data folder is free again.
  Run();
  // The same port opens again, because the first copy released both the lock and the port.
  EXPECT_TRUE(qelm::testing::WaitForPort(port_, std::chrono::seconds(10))) << proc_.Output();
  EXPECT_EQ(Stop(), 0) << proc_.Output();
}

TEST_F(ProgramTest, UpdaterModesNeedExactlyTheJobPath) {
  std::string job = proc_.Home() / "no-such-job/job.json";
  // A job path that does not exist makes the apply-update mode end with status 1 before the
  // application's start-up message.
  Run({"--qelm-apply-update", job});
  EXPECT_EQ(proc_.Wait(std::chrono::seconds(10)), 1);
  EXPECT_THAT(proc_.Output(), ::testing::Not(HasSubstr("QELM запущен")));
  EXPECT_FALSE(proc_.Output().empty());

  // Without its job path the flag starts the application.
  WritePort();
  qelm::testing::Process app;
  // The flag alone, without its job path, is not taken as an updater mode, so the application
  // starts and listens on the written port.
  ASSERT_TRUE(app.Start({qelm::testing::BinaryDir() + "/qelm", "--qelm-update-broker"}, proc_.Env()));
  EXPECT_TRUE(qelm::testing::WaitForPort(port_, std::chrono::seconds(10))) << app.Output();
  ::kill(app.Pid(), SIGTERM);
  // SIGTERM leads to exit status 0, as in the shutdown test.
  EXPECT_EQ(app.Wait(std::chrono::seconds(10)), 0);
}

TEST_F(ProgramTest, NewVersionAcknowledgesASuccessfulStartUp) {
  WritePort();
  std::string marker = proc_.Home() / "ready.json";
  Run({"--qelm-update-ready", marker});
  ASSERT_TRUE(qelm::testing::WaitForPort(port_, std::chrono::seconds(10))) << proc_.Output();
  // Polls up to 100 times every 20 ms, about two seconds in all, because the marker may appear
  // after the port opens.
  for (int i = 0; i < 100 && !platform::Exists(marker).value_or(false); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(platform::Exists(marker).value_or(false));
  EXPECT_EQ(Stop(), 0) << proc_.Output();
}

// A bound operation through the browser window's call route: the raw reply.
std::string CallRaw(const std::string& url, const std::string& body) {
  std::smatch m;
  // An address with no port or no /app/ part gives an empty reply.
  if (!std::regex_search(url, m, std::regex(R"(:(\d+)(/app/.*))"))) return "";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(m[1].str())));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // "call" is appended directly to the captured path, so the path must already end in its
    // separator.
    std::string req = "POST " + m[2].str() + "call HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body;
    (void)!::write(fd, req.data(), req.size());
    char buf[4096];
    // Reads until the server closes the connection, which Connection: close asks it to do.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Everything after the first blank line is the body; the status line and headers are dropped, so
  // callers see only the JSON.
  auto body_at = out.find("\r\n\r\n");
  return body_at == std::string::npos ? "" : out.substr(body_at + 4);
}

TEST_F(ProgramTest, FrontEndKeyNeverReachesTheLogsAndTheDataFolderIsPrivate) {
  ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
  // Out of range: the server falls back to 8080 and says so.
  ASSERT_TRUE(platform::WriteFile(paths_.AppJSON,
                                  EncodeJSON(json{{"httpPort", 70000}, {"twitchOAuth", "oauth:tokenInAppJson123"}}), 0600));
  Run();
  // The window address carries the front-end key after /app/.
  std::string url = proc_.WaitForAddress(std::chrono::seconds(15));
  ASSERT_FALSE(url.empty()) << proc_.Output();
  std::string key = url.substr(url.find("/app/") + 5);
  // Drops the character after the key, the trailing separator, leaving the 32-character key.
  key.pop_back();
  ASSERT_EQ(key.size(), 32u);
  EXPECT_THAT(proc_.Output(), HasSubstr("httpPort is out of range; using the default\" httpPort=70000 default=8080"));

  // Results keep the members in the order the operation gives them.
  std::string info = CallRaw(url, R"({"name":"GetBuildInfo","args":[]})");
  // MatchesRegex must match the whole reply, so the member order and the absence of extra members
  // are both checked.
  EXPECT_THAT(info, ::testing::MatchesRegex(
                        R"(\{"ok":true,"result":\{"version":".*","commit":".*","builtAt":".*","dirty":(true|false),"development":(true|false)\}\})"))
      << info;
  // Writes the support copy (the clipboard itself may be missing here).
  std::string copied = CallRaw(url, R"({"name":"CopyLogs","args":[]})");
  // Only the presence of "ok" is checked, whichever way the clipboard step ends.
  EXPECT_THAT(copied, HasSubstr("\"ok\"")) << copied;
  ASSERT_EQ(Stop(), 0) << proc_.Output();

  std::string logs = platform::Join(paths_.Root, "logs");
  ASSERT_TRUE(platform::Exists(platform::Join(logs, "qelm-logs.txt")).value_or(false));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    ++files;
    std::string text = platform::ReadFile(e.path().string()).value_or("");
    EXPECT_THAT(text, ::testing::Not(HasSubstr(key))) << e.path();
    EXPECT_THAT(text, ::testing::Not(HasSubstr("tokenInAppJson123"))) << e.path();
    // & 077 keeps the group and other permission bits; any one of them set fails.
    EXPECT_EQ(platform::FileMode(e.path().string()).value_or(0) & 077, 0u) << e.path();
  }
  EXPECT_GE(files, 3u);  // qelm.log, crash.log, qelm-logs.txt
  // The address without its key is still in the log, for support.
  std::string log = platform::ReadFile(platform::Join(logs, "qelm.log")).value_or("");
  // The logged address stops right after /app/, so the key is removed before the address is
  // logged.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(msg="window in the browser" url=http://127\.0\.0\.1:\d+/app/\n)")))
      << log;
  // The root of the data folder itself must be exactly 0700.
  EXPECT_EQ(platform::FileMode(paths_.Root).value_or(0), 0700u);
  for (const auto& f : {paths_.AppJSON, paths_.ChatJSON, paths_.DBFile})
    EXPECT_EQ(platform::FileMode(f).value_or(0) & 077, 0u) << f;
}

TEST_F(ProgramTest, LeftoversOfInterruptedWritesGoAtStart) {
  WritePort();
  ASSERT_TRUE(platform::MkdirAll(paths_.DataDir));
  // Leftovers the start-up must remove: dot-prefixed names ending in .tmp- and eight hexadecimal
  // characters, and a plain window.json.tmp.
  std::vector<std::string> stale = {platform::Join(paths_.ConfigDir, ".app.json.tmp-0a1b2c3d"),
                                    platform::Join(paths_.ConfigDir, ".overlay-sizes.json.tmp-deadbeef"),
                                    platform::Join(paths_.ConfigDir, "window.json.tmp"),
                                    platform::Join(paths_.DataDir, ".donations.json.tmp-12345678")};
  // Near misses that must survive: a suffix that is not eight hexadecimal characters, a name
  // without the leading dot, and a file in the media folder.
  std::vector<std::string> kept = {platform::Join(paths_.ConfigDir, ".app.json.tmp-notours"),
                                   platform::Join(paths_.ConfigDir, "notes.tmp-12345678"),
                                   platform::Join(paths_.MediaDir, "clip.mp3")};
  ASSERT_TRUE(platform::MkdirAll(paths_.MediaDir));
  for (const auto& f : stale) ASSERT_TRUE(platform::WriteFile(f, R"({"twitchOAuth":"oauth:leftover"})", 0600));
  for (const auto& f : kept) ASSERT_TRUE(platform::WriteFile(f, "mine", 0600));
  // A link with our naming is not followed to what it names.
  std::string target = proc_.Home() / "elsewhere.txt";
  ASSERT_TRUE(platform::WriteFile(target, "elsewhere"));
  // A link named like a leftover that points outside the data folder; the file it points to must
  // keep its contents.
  ASSERT_EQ(::symlink(target.c_str(), platform::Join(paths_.ConfigDir, ".chat.json.tmp-00000000").c_str()), 0);
  Run();
  ASSERT_TRUE(qelm::testing::WaitForPort(port_, std::chrono::seconds(10))) << proc_.Output();
  ASSERT_EQ(Stop(), 0) << proc_.Output();
  for (const auto& f : stale) EXPECT_FALSE(platform::Exists(f).value_or(true)) << f;
  for (const auto& f : kept) EXPECT_EQ(platform::ReadFile(f).value_or(""), "mine") << f;
  // The target is unchanged, so the cleanup did not write through the link.
  EXPECT_EQ(platform::ReadFile(target).value_or(""), "elsewhere");
  EXPECT_THAT(proc_.Output(), HasSubstr("removed a stale temporary file"));
}

TEST_F(ProgramTest, SecondLaunchNeverRunsWhileTheFirstHoldsTheLock) {
  WritePort();
  Run();
  ASSERT_TRUE(qelm::testing::WaitForPort(port_, std::chrono::seconds(10))) << proc_.Output();
  // The environment is copied so the later copies point at the same data folder.
  std::map<std::string, std::string> env = proc_.Env();
  // A hung first copy: the lock is held, nobody answers.
  ASSERT_EQ(::kill(proc_.Pid(), SIGSTOP), 0);
  qelm::testing::Process second;
  ASSERT_TRUE(second.Start({qelm::testing::BinaryDir() + "/qelm"}, env));
  // Exit status 1 within 30 seconds: the second copy must give up rather than wait on the frozen
  // one.
  EXPECT_EQ(second.Wait(std::chrono::seconds(30)), 1) << second.Output();
  EXPECT_THAT(second.Output(), HasSubstr("QELM is already running"));
  for (const char* started : {"QELM: http", "startup", "window in the browser"})
    EXPECT_THAT(second.Output(), ::testing::Not(HasSubstr(started))) << second.Output();
  // Resumed before the third launch, so the first copy can answer.
  ASSERT_EQ(::kill(proc_.Pid(), SIGCONT), 0);

  // An answering first copy is asked to show itself.
  qelm::testing::Process third;
  ASSERT_TRUE(third.Start({qelm::testing::BinaryDir() + "/qelm"}, env));
  // Exit status 0: asking the running copy to show itself counts as success.
  EXPECT_EQ(third.Wait(std::chrono::seconds(20)), 0) << third.Output();
  EXPECT_THAT(third.Output(), HasSubstr("asked it to show its window"));
  EXPECT_THAT(Get(port_, "/health"), ::testing::StartsWith("HTTP/1.1 200"));
  ASSERT_EQ(Stop(), 0) << proc_.Output();
}

}  // namespace
}  // namespace qelm
