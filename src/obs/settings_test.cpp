/*
 * Tests for the code that reads and edits the OBS settings folder: the WebSocket server's settings
 * in config.json or in global.ini, the browser docks kept in user.ini or global.ini, password and
 * dock ID generation, and the check for a running OBS. The OBSFolder fixture points the
 * configuration home at a fresh temporary folder for each test. Each test lays down files there,
 * calls the functions under test, and compares the results and the exact file text. The Running
 * tests start a copy of sleep named obs, so they need a POSIX system with /bin/sleep.
 */
#include "obs/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>

#include "obs/link.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testing/support.h"

namespace qelm::obs {
namespace {

namespace fs = std::filesystem;

// A throw-away configuration folder with (optionally) OBS's folder in it.
class OBSFolder : public ::testing::Test {
 protected:
  // Pointing the configuration home at the temporary folder is what lets the functions under test
  // find Dir() without touching the real user's settings.
  void SetUp() override { tmp_.SetConfigHome(); }
  // The folder OBS keeps its settings in; it does not exist until MakeDir() or
  // WriteWebSocketFile() creates it.
  std::string Dir() const { return tmp_ / "obs-studio"; }
  void MakeDir() { fs::create_directories(Dir()); }
  // The newer layout's file; the tests also place global.ini directly in Dir().
  std::string WebSocketFile() const { return Dir() + "/plugin_config/obs-websocket/config.json"; }
  void WriteWebSocketFile(const std::string& text) {
    // Parent folders are made first so that a test can lay down config.json in an otherwise empty
    // configuration home.
    fs::create_directories(fs::path(WebSocketFile()).parent_path());
    ASSERT_TRUE(platform::WriteFile(WebSocketFile(), text));
  }
  // An absent file reads as "<missing>", so an equality check against expected text fails with a
  // readable value instead of an empty string.
  std::string Read(const std::string& path) const { return platform::ReadFile(path).value_or("<missing>"); }
  // A file rewritten through a temporary file and a rename gets a new inode, so an unchanged inode
  // shows the file was not written at all. If stat fails, st stays zeroed and 0 is returned.
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  }
  qelm::testing::TempDir tmp_;
};

// Prepended to test files to check that the rewritten files keep it at the front.
const std::string kBOM = "\xEF\xBB\xBF";

// A generated password is exactly 16 characters, each taken from kPasswordAlphabet.
bool FromAlphabet(const std::string& pw) {
  return pw.size() == 16 && pw.find_first_not_of(kPasswordAlphabet) == std::string::npos;
}

// A folder without config.json is not an error: it reads as a default LocalServer. Port 70000 is
// out of range, so it comes back as 4455 while the other fields are kept. Text that is not JSON is
// an error.
TEST_F(OBSFolder, ReadLocalServerReportsAMissingFileAndRepairsThePort) {
  MakeDir();
  auto none = ReadLocalServer();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, LocalServer{});

  WriteWebSocketFile(R"({"server_enabled":true,"server_port":70000,"auth_required":true,"server_password":"pw"})");
  auto s = ReadLocalServer();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*s, (LocalServer{true, true, 4455, true, "pw", WebSocketFile()}));

  WriteWebSocketFile("{broken");
  EXPECT_FALSE(ReadLocalServer());
}

// OBS 28 and 29 keep the server's settings in global.ini, newer ones in
// config.json; the newer file wins where both lie.
TEST_F(OBSFolder, ReadLocalServerReadsBothLayoutsTheNewerFirst) {
  // OBS 29's global.ini uses CRLF line ends and begins with kBOM; the section under test follows a
  // [General] section.
  const std::string ini29 = kBOM +
                            "[General]\r\nFirstRun=true\r\n\r\n[OBSWebSocket]\r\nFirstLoad=false\r\n"
                            "ServerEnabled=true\r\nServerPort=4466\r\nAlertsEnabled=false\r\nAuthRequired=true\r\n"
                            "ServerPassword=ini-pw\r\n";
  const std::string json30 = R"({"server_enabled":false,"server_port":4477,"auth_required":true,"server_password":"json-pw"})";
  struct Case {
    const char* name;
    std::optional<std::string> json, ini;
    bool ok;
    // File is set here as a placeholder that the loop replaces with the real path, because the
    // paths depend on the fixture.
    LocalServer want;  // File: "json" or "ini"
  } cases[] = {
      {"only the new file", json30, std::nullopt, true, {true, false, 4477, true, "json-pw", "json"}},
      {"only global.ini", std::nullopt, ini29, true, {true, true, 4466, true, "ini-pw", "ini"}},
      {"both", json30, ini29, true, {true, false, 4477, true, "json-pw", "json"}},
      {"neither", std::nullopt, std::nullopt, true, {}},
      {"global.ini without the section", std::nullopt, "[General]\nFirstRun=true\n", true, {}},
      {"section as OBS reads odd values", std::nullopt,
       "[obswebsocket]\nServerEnabled=1\nServerPort=seventy\nAuthRequired=TRUE\nServerPassword = spaced \n", true,
       {true, true, 4455, true, "spaced", "ini"}},
      {"section with keys absent", std::nullopt, "[OBSWebSocket]\n", true, {true, false, 4455, false, "", "ini"}},
      {"damaged new file", "{\"server_enabled\": tru", ini29, false, {}},
      {"new file not an object", "[1, 2]", std::nullopt, false, {}},
  };
  // global.ini sits directly in Dir(), while config.json sits under plugin_config.
  const std::string ini = Dir() + "/global.ini";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the folder makes each case see only its own files.
    fs::remove_all(Dir());
    MakeDir();
    if (c.json) WriteWebSocketFile(*c.json);
    if (c.ini) ASSERT_TRUE(platform::WriteFile(ini, *c.ini));
    auto got = ReadLocalServer();
    if (!c.ok) {
      ASSERT_FALSE(got);
      // Both a syntax error and valid JSON that is not an object count as damaged settings. A
      // damaged config.json is not passed over in favour of a good global.ini.
      EXPECT_TRUE(got.error().Is(kind::kDamagedSettings)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    LocalServer want = c.want;
    // For example, "json" becomes Dir() + "/plugin_config/obs-websocket/config.json".
    if (want.File == "json") want.File = WebSocketFile();
    if (want.File == "ini") want.File = ini;
    EXPECT_EQ(*got, want);
  }
}

// «Включить сервер в OBS» must reach the file the installed OBS reads, and
// leave both layouts saying the same where both lie.
TEST_F(OBSFolder, EnablingWritesEveryLayoutThisOBSMayRead) {
  const std::string ini = Dir() + "/global.ini";
  const std::string general = "[General]\r\nFirstRun=true\r\n\r\n";
  // The section as it is before enabling: server off, FirstLoad true, with a port and password
  // set.
  const std::string section29 = "[OBSWebSocket]\r\nFirstLoad=true\r\nServerEnabled=false\r\nServerPort=4466\r\n"
                                "AlertsEnabled=false\r\nAuthRequired=true\r\nServerPassword=ini-pw\r\n";
  // The expected result only flips FirstLoad and ServerEnabled; every other line, its order, and
  // the CRLF line ends stay.
  const std::string sectionOn = "[OBSWebSocket]\r\nFirstLoad=false\r\nServerEnabled=true\r\nServerPort=4466\r\n"
                                "AlertsEnabled=false\r\nAuthRequired=true\r\nServerPassword=ini-pw\r\n";
  struct Case {
    const char* name;
    std::optional<std::string> json, ini;
    // Whether config.json exists after enabling: it is created only when global.ini has no section
    // to write into.
    bool jsonAfter;                  // config.json exists afterwards
    std::optional<std::string> iniAfter;  // "*": the section holds the generated password
    int port;
  } cases[] = {
      {"OBS 29: only global.ini's section", std::nullopt, kBOM + general + section29, false, kBOM + general + sectionOn, 4466},
      {"global.ini without the section, no config.json", std::nullopt, kBOM + general, true, "*", 4455},
      {"config.json and global.ini without the section", R"({"server_port":4470})", kBOM + general, true,
       kBOM + general, 4470},
      {"both: the section takes config.json's values", R"({"server_port":4470,"auth_required":true,"server_password":"json-pw"})",
       kBOM + general + section29, true,
       kBOM + general +
           "[OBSWebSocket]\r\nFirstLoad=false\r\nServerEnabled=true\r\nServerPort=4470\r\nAlertsEnabled=false\r\n"
           "AuthRequired=true\r\nServerPassword=json-pw\r\n",
       4470},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    MakeDir();
    if (c.json) WriteWebSocketFile(*c.json);
    // Mode 0644 is set so the test can check that the rewrite keeps the file's permissions.
    if (c.ini) ASSERT_TRUE(platform::WriteFile(ini, *c.ini, 0644));
    auto s = EnableLocalServer();
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_TRUE(s->Found && s->Enabled);
    EXPECT_EQ(s->Port, c.port);
    EXPECT_EQ(fs::exists(WebSocketFile()), c.jsonAfter);
    // With "*", the section is appended without AlertsEnabled and with the default port 4455, plus
    // a password only known after the call.
    if (*c.iniAfter == "*") {
      EXPECT_TRUE(FromAlphabet(s->Password)) << s->Password;
      EXPECT_EQ(Read(ini), kBOM + general + "[OBSWebSocket]\r\nFirstLoad=false\r\nServerEnabled=true\r\n"
                                            "ServerPort=4455\r\nAuthRequired=true\r\nServerPassword=" +
                               s->Password + "\r\n");
    } else {
      EXPECT_EQ(Read(ini), *c.iniAfter);
    }
    // What the card shows afterwards is what OBS now reads.
    auto again = ReadLocalServer();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *s);
    EXPECT_EQ(platform::FileMode(ini).value_or(0), 0644u) << "global.ini keeps OBS's permissions";
    // The rewrite goes through a ".qelm-tmp" file beside the target; none may remain after
    // success.
    EXPECT_FALSE(fs::exists(ini + ".qelm-tmp"));
  }
}

// With no settings file at all, a new config.json is written: keys in alphabetical order,
// four-space indent, and no newline after the closing brace.
TEST_F(OBSFolder, EnablingANewFileWritesOBSsLayoutWithAFreshPassword) {
  MakeDir();
  auto s = EnableLocalServer();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->Found && s->Enabled && s->AuthRequired);
  EXPECT_EQ(s->Port, 4455);
  EXPECT_TRUE(FromAlphabet(s->Password)) << s->Password;
  EXPECT_EQ(Read(WebSocketFile()), "{\n"
                                   "    \"auth_required\": true,\n"
                                   "    \"first_load\": false,\n"
                                   "    \"server_enabled\": true,\n"
                                   "    \"server_password\": \"" +
                                       s->Password +
                                       "\",\n"
                                       "    \"server_port\": 4455\n"
                                       "}");
  // The file holds a password.
  EXPECT_EQ(platform::FileMode(WebSocketFile()).value_or(0), 0600u);
  EXPECT_FALSE(fs::exists(WebSocketFile() + ".qelm-tmp"));
}

// The cases share one folder; each one overwrites config.json with its own "before" text.
TEST_F(OBSFolder, EnablingKeepsWhatTheFileAlreadySays) {
  MakeDir();
  struct Case {
    const char* name;
    std::string before;
    bool auth;
    std::string password;  // "*" : a generated one
    int port;
  };
  const Case cases[] = {
      {"auth off stays off, no password", R"({"auth_required":false,"server_port":4460,"alerts_enabled":true})", false,
       "", 4460},
      {"empty password is replaced", R"({"auth_required":true,"server_password":""})", true, "*", 4455},
      {"set password stays", R"({"auth_required":true,"server_password":"mine"})", true, "mine", 4455},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWebSocketFile(c.before);
    auto s = EnableLocalServer();
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_TRUE(s->Enabled);
    EXPECT_EQ(s->AuthRequired, c.auth);
    EXPECT_EQ(s->Port, c.port);
    // An empty password counts as none and is replaced. Because the new one is then stored, a
    // second enable finds it set and keeps it.
    if (c.password == "*") {
      EXPECT_TRUE(FromAlphabet(s->Password)) << s->Password;
      // Enabling again keeps the generated password.
      auto again = EnableLocalServer();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->Password, s->Password);
    } else {
      EXPECT_EQ(s->Password, c.password);
    }
    auto written = ParseJSON(Read(WebSocketFile()));
    ASSERT_TRUE(written);
    // Every enable writes first_load as false.
    EXPECT_EQ((*written)["first_load"], false);
    if (!c.auth) {
      EXPECT_FALSE(written->contains("server_password"));
      EXPECT_EQ((*written)["alerts_enabled"], true);
    }
  }
}

TEST_F(OBSFolder, EnablingRefusesWithoutOBSAndLeavesADamagedFileAlone) {
  // The folder was never made here, so enabling refuses instead of creating Dir().
  auto missing = EnableLocalServer();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kind::kSettingsFolderNotFound));
  EXPECT_EQ(missing.error().Message(), "obs: settings folder not found");
  EXPECT_FALSE(fs::exists(Dir()));

  // Both a syntax error and a non-object are refused, and the file is left byte for byte as it
  // was.
  for (const char* damaged : {"{\"server_enabled\": tru", "[1, 2]"}) {
    WriteWebSocketFile(damaged);
    EXPECT_FALSE(EnableLocalServer());
    EXPECT_EQ(Read(WebSocketFile()), damaged);
  }
}

TEST_F(OBSFolder, EnableWebSocketTexts) {
  // EnableWebSocket gets its "is OBS running" answer from this callback, so the test can pretend
  // either way without starting a process.
  auto notRunning = [] { return Result<bool>(false); };
  // No settings folder exists yet, so the not-found message is expected here.
  auto none = EnableWebSocket(notRunning);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "OBS на этом компьютере не найден. Установите OBS Studio 28 или новее и запустите его хотя бы раз.");

  MakeDir();
  // With OBS running, the settings are not touched, since OBS reads them only when it starts.
  auto running = EnableWebSocket([] { return Result<bool>(true); });
  ASSERT_FALSE(running);
  EXPECT_TRUE(running.error().Message().starts_with("Сначала закройте OBS: настройки сервера OBS читает"));
  EXPECT_FALSE(fs::exists(WebSocketFile()));

  // A failure of the running check is reported with its own message added after the prefix, not
  // treated as "not running".
  auto unknown = EnableWebSocket([]() -> Result<bool> { return Fail("list processes: no /proc"); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "Не удалось проверить, запущен ли OBS: list processes: no /proc");

  auto ok = EnableWebSocket(notRunning);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "Сервер WebSocket в OBS включён. Запустите OBS и нажмите «Добавить в OBS».");
  EXPECT_TRUE(ReadLocalServer()->Enabled);

  // Damaged text in config.json gives a message naming the file and telling the user to let OBS
  // rewrite it.
  WriteWebSocketFile("not json");
  auto damaged = EnableWebSocket(notRunning);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Message(),
            "Не удалось включить сервер WebSocket в настройках OBS: файл " + WebSocketFile() +
                " повреждён. Включите сервер в OBS: Инструменты → Настройки сервера WebSocket — OBS запишет файл "
                "заново.");
}

// 400 passwords of 16 characters give 6400 draws, enough that every character of the alphabet is
// expected to appear at least once.
TEST(GeneratePassword, DrawsEveryCharacterOfTheAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 400; ++i) {
    std::string pw = GeneratePassword();
    ASSERT_TRUE(FromAlphabet(pw)) << pw;
    seen.insert(pw.begin(), pw.end());
  }
  EXPECT_EQ(seen.size(), kPasswordAlphabet.size());
  // Dock IDs are 32 lowercase hex characters, and two calls give different IDs.
  std::string id = NewDockID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, NewDockID());
}

TEST_F(OBSFolder, DocksGoToTheEndOfBasicWindowKeepingBOMAndCRLF) {
  MakeDir();
  const std::string before = kBOM +
                             "[General]\r\nName=Untitled\r\n\r\n"
                             "[BasicWindow]\r\ngeometry=AdnQywADAAA=\r\nDockState=abc\r\n\r\n\r\n"
                             "[Video]\r\nBaseCX=1920\r\n";
  ASSERT_TRUE(platform::WriteFile(Dir() + "/user.ini", before));
  ASSERT_TRUE(platform::WriteFile(Dir() + "/global.ini", "[General]\n"));

  // Title and URL are stored verbatim in the JSON: "&", "<", ">" and non-ASCII letters are not
  // escaped.
  auto res = AddDocks({{"QELM — Панель", "http://127.0.0.1:8080/dock?key=a&b=<1>", "abc"}});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Added, 1);
  EXPECT_EQ(res->Updated, 0);
  EXPECT_EQ(res->Path, Dir() + "/user.ini");
  EXPECT_EQ(Read(Dir() + "/user.ini"),
            kBOM +
                "[General]\r\nName=Untitled\r\n\r\n"
                "[BasicWindow]\r\ngeometry=AdnQywADAAA=\r\nDockState=abc\r\n"
                "ExtraBrowserDocks=[{\"title\":\"QELM — Панель\",\"url\":\"http://127.0.0.1:8080/dock?key=a&b=<1>\","
                "\"uuid\":\"abc\"}]\r\n\r\n\r\n"
                "[Video]\r\nBaseCX=1920\r\n");
  // Only the chosen file changes; global.ini keeps its text.
  EXPECT_EQ(Read(Dir() + "/global.ini"), "[General]\n");
  EXPECT_FALSE(fs::exists(Dir() + "/user.ini.qelm-tmp"));
  EXPECT_EQ(platform::FileMode(Dir() + "/user.ini").value_or(0), 0644u);

  auto listed = ListDocks();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].URL, "http://127.0.0.1:8080/dock?key=a&b=<1>");
}

// Each case removes both candidate files first, so the case's "file" field alone decides which
// file AddDocks finds.
TEST_F(OBSFolder, DocksLineIsAppendedOrCreatedWhereThereIsNone) {
  MakeDir();
  struct Case {
    const char* name;
    const char* file;  // nullptr: no settings file at all
    std::string before;
    std::string after;
  };
  const std::string line = R"(ExtraBrowserDocks=[{"title":"T","url":"http://x/","uuid":"u1"}])";
  const Case cases[] = {
      {"no section, no blank line at the end", "global.ini", "[General]\nA=1\n",
       "[General]\nA=1\n\n[BasicWindow]\n" + line + "\n"},
      {"no section, blank line at the end", "global.ini", "[General]\nA=1\n\n",
       "[General]\nA=1\n\n[BasicWindow]\n" + line + "\n"},
      {"existing line replaced in place, header in another case", "global.ini",
       "[basicwindow]\n ExtraBrowserDocks = \nB=2\n", "[basicwindow]\n" + line + "\nB=2\n"},
      {"a new file is user.ini with a byte order mark", nullptr, "", kBOM + "[BasicWindow]\n" + line + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Dir() + "/user.ini");
    fs::remove(Dir() + "/global.ini");
    if (c.file) {
      ASSERT_TRUE(platform::WriteFile(Dir() + "/" + c.file, c.before));
    }
    auto res = AddDocks({{"T", "http://x/", "u1"}});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Path, Dir() + "/" + (c.file ? c.file : "user.ini"));
    EXPECT_EQ(Read(res->Path), c.after);
  }
}

TEST_F(OBSFolder, SameDockAddressUpdatesInPlaceAndAnUnchangedListWritesNothing) {
  MakeDir();
  const std::string path = Dir() + "/user.ini";
  ASSERT_TRUE(platform::WriteFile(
      path, "[BasicWindow]\nExtraBrowserDocks=[{\"title\":\"Old\",\"url\":\"http://localhost:8080/dock/?key=old\","
            "\"uuid\":\"keep-me\",\"extra\":1}]\n"));

  // The first dock has the same address as the stored one, so it updates that entry. The second
  // dock is new.
  auto res = AddDocks({{"QELM", "http://127.0.0.1:8080/dock?key=new", ""}, {"Second", "http://127.0.0.1:8080/x", ""}});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Added, 1);
  EXPECT_EQ(res->Updated, 1);
  auto docks = ListDocks();
  ASSERT_TRUE(docks);
  ASSERT_EQ(docks->size(), 2u);
  // The updated entry keeps its stored uuid but takes the new title and URL. Members the code does
  // not know, such as "extra", are dropped on rewrite.
  EXPECT_EQ((*docks)[0], (Dock{"QELM", "http://127.0.0.1:8080/dock?key=new", "keep-me"}));
  EXPECT_EQ((*docks)[1].Title, "Second");
  EXPECT_EQ((*docks)[1].UUID.size(), 32u);
  EXPECT_EQ(Read(path).find("extra"), std::string::npos);

  // Adding a dock identical to the stored one changes nothing, so the file must not even be
  // rewritten.
  ino_t before = Inode(path);
  auto again = AddDocks({{"QELM", "http://127.0.0.1:8080/dock?key=new", ""}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Added + again->Updated, 0);
  EXPECT_EQ(Inode(path), before);

  EXPECT_TRUE(SameDockAddress("HTTP://localhost:8080/Dock//#frag", "http://127.0.0.1:8080/dock?key=1"));
  EXPECT_FALSE(SameDockAddress("http://127.0.0.1:8080/dock", "http://127.0.0.1:8081/dock"));
}

TEST_F(OBSFolder, ADamagedDockValueIsAnErrorAndNothingIsWritten) {
  const std::string path = Dir() + "/user.ini";
  // Before the folder exists, listing reports the missing folder. With the folder but no file, it
  // gives an empty list.
  EXPECT_TRUE(ListDocks().error().Is(kind::kSettingsFolderNotFound));
  MakeDir();
  auto empty = ListDocks();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A dock value that is not valid JSON stops both listing and adding, and AddDocks leaves the
  // file as it was.
  const std::string damaged = "[BasicWindow]\nExtraBrowserDocks=[{\"title\":\n";
  ASSERT_TRUE(platform::WriteFile(path, damaged));
  auto listed = ListDocks();
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Message().starts_with("obs: ExtraBrowserDocks is not valid JSON: "));
  EXPECT_FALSE(AddDocks({{"T", "http://x/", ""}}));
  EXPECT_EQ(Read(path), damaged);
}

TEST(Running, KnowsOBSByItsExecutableName) {
  // Names match regardless of letter case, but only obs itself, obs.exe, obs32.exe and obs64.exe.
  // Longer names that merely start with "obs" are not OBS.
  for (const char* name : {"obs64.exe", "OBS64.EXE", "obs32.exe", "obs.exe", "obs"}) EXPECT_TRUE(IsOBSProcessName(name)) << name;
  for (const char* name : {"obsidian", "obs-ffmpeg-mux", "qelm.exe", ""}) EXPECT_FALSE(IsOBSProcessName(name)) << name;

  // A program whose file is called obs counts as OBS while it runs.
  qelm::testing::TempDir tmp;
  // A copy of sleep named obs stands in for a running OBS; the argument keeps it alive for 30
  // seconds.
  fs::copy_file("/bin/sleep", tmp / "obs");
  auto child = platform::ChildProcess::Start(tmp / "obs", {"30"});
  ASSERT_TRUE(child) << child.error().Message();
  auto running = Running();
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_TRUE(*running);
  (void)child->Kill();
}

// A running obs counts only if its settings folder, from XDG_CONFIG_HOME or else HOME/.config, is
// ours. A trailing slash does not matter. A relative or absent folder cannot be compared, so that
// obs is counted.
TEST(Running, CountsOnlyAnOBSThatKeepsItsSettingsInOurFolder) {
  qelm::testing::TempDir tmp;
  fs::copy_file("/bin/sleep", tmp / "obs");
  const std::string ours = tmp / "home/.config";
  fs::create_directories(ours);
  struct Case {
    const char* name;
    std::optional<std::string> xdg, home;
    bool counted;
  };
  const Case cases[] = {
      {"our folder", ours, tmp / "elsewhere", true},
      {"our folder spelled with a slash more", ours + "/", std::nullopt, true},
      {"our folder by way of $HOME", std::nullopt, tmp / "home", true},
      {"a relative folder, so not known", std::string("cfg"), tmp / "elsewhere", true},
      {"no folder named at all", std::nullopt, std::nullopt, true},
      {"a second OBS with a folder of its own", tmp / "other/.config", tmp / "other", false},
      {"a folder of its own by way of $HOME", std::nullopt, tmp / "other", false},
  };
  for (const Case& c : cases) {
    std::optional<platform::ChildProcess> child;
    {
      // The environment the OBS starts with; the check runs with ours.
      qelm::testing::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
      qelm::testing::ScopedEnv home("HOME", c.home);
      // The scoped variables end with the block, so the child starts with the case's environment
      // while the check below runs with ours.
      auto started = platform::ChildProcess::Start(tmp / "obs", {"30"});
      ASSERT_TRUE(started) << started.error().Message();
      child.emplace(std::move(*started));
    }
    // Our own folder is named explicitly, so the comparison does not depend on the test runner's
    // environment.
    qelm::testing::ScopedEnv xdg("XDG_CONFIG_HOME", ours);
    auto running = Running();
    // Collected at once: no finished obs is left for the next case.
    (void)child->Kill();
    (void)child->Wait();
    ASSERT_TRUE(running) << running.error().Message();
    EXPECT_EQ(*running, c.counted) << c.name;
  }
}

}  // namespace
}  // namespace qelm::obs
