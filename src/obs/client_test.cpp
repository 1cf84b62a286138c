// The client and the OBS operations against the obs-websocket peer in
// testing/peers (real sockets, the published protocol).
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <thread>

#include "obs/client.h"
#include "obs/link.h"
#include "obs/test_support.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::obs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qelm::testing::Process;

// The password the peer is started with in OBSPeer and in the broken-peer cases.
constexpr const char* kPassword = "s3cret-Pass";
// The user-facing text TestConnection is expected to give when OBS rejects the password. It
// replaces the client's "obs: authentication failed".
constexpr const char* kPasswordText =
    "OBS не принял пароль WebSocket. Скопируйте пароль из OBS → Инструменты → Настройки сервера WebSocket → "
    "«Показать данные для подключения» в QELM: Настройки → OBS.";

TEST(AuthResponse, MatchesTheProtocolsPublishedExample) {
  EXPECT_EQ(AuthResponse("supersecretpassword", "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                         "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
            "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
  EXPECT_EQ(JoinHostPort("::1", 4455), "[::1]:4455");
  EXPECT_EQ(NormalizeURL("  HTTP://LocalHost:8080/Overlay/Chat// "), "http://127.0.0.1:8080/overlay/chat");
}

TEST(ReferenceClient, ObsWebsocketJsAgreesWithThePeer) {
  // Runs the named check script from testing/peers; its whole output is printed when it does not
  // report ok.
  auto check = qelm::testing::RunPeerCheck("obs_websocket_check.js");
  EXPECT_TRUE(check.ok) << check.output;
}

class OBSPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the configuration home at the temporary directory, so OBS settings files read during
    // a test are only the ones the test writes.
    tmp_.SetConfigHome();
    // The peer picks its own port and reports it through port_. Its output is the log the tests
    // search for sent messages and close codes.
    ASSERT_TRUE(qelm::testing::StartNodePeer(peer_, "obs_websocket.js", {"--password", kPassword}, port_))
        << peer_.Output();
    conn_ = {"127.0.0.1", port_, kPassword};
    // Shorter than the 10 s and 5 s defaults, so a stalled exchange fails the test quickly.
    opt_.timings = {.request = 3000ms, .handshake = 2000ms};
    opt_.dialLimit = 3000ms;
  }

  // One request on a connection of its own, as OBS would answer it.
  json Ask(const std::string& type, const json& data = nullptr) { return testing::Ask(port_, kPassword, type, data, opt_.timings); }

  // Source names in the order the peer's GetSceneItemList lists them.
  std::vector<std::string> ItemsOf(const std::string& scene) {
    std::vector<std::string> names;
    json list = Ask("GetSceneItemList", {{"sceneName", scene}});
    for (const json& it : list["sceneItems"]) {
      names.push_back(it["sourceName"]);
    }
    return names;
  }

  void WriteLocalSettings(const json& v) {
    // Written where OBS keeps its websocket plugin settings under the config home. The loopback
    // tests rely on the link code reading port and password from here.
    std::string dir = tmp_ / "obs-studio/plugin_config/obs-websocket";
    fs::create_directories(dir);
    ASSERT_TRUE(platform::WriteFile(dir + "/config.json", v.dump()));
  }

  // How many connections the peer has seen.
  int Connections() {
    std::string out = peer_.Output();
    int n = 0;
    // Counts lines beginning with "connection ". Advancing at past each match keeps the search
    // from finding the same one twice.
    for (size_t at = 0; (at = out.find("\nconnection ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  qelm::testing::TempDir tmp_;
  Process peer_;
  int port_ = 0;
  config::OBSConfig conn_;
  LinkOptions opt_;
};

TEST_F(OBSPeer, IdentifiesWithoutEventsAndMatchesAnswersToRequests) {
  // The padded host checks that Dial trims it.
  auto c = Dial(Context().WithTimeout(3s), " 127.0.0.1 ", port_, kPassword, opt_.timings);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->WebSocketVersion, "5.1.0");
  EXPECT_EQ((*c)->OBSVersion, "30.0.0");

  json list;
  ASSERT_TRUE((*c)->Call("GetSceneList", nullptr, &list));
  EXPECT_EQ(list["currentProgramSceneName"], "Scene");

  auto missing = (*c)->Call("SetCurrentProgramScene", {{"sceneName", "Nowhere"}});
  ASSERT_FALSE(missing);
  const RequestError* re = AsRequestError(missing.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Request, "SetCurrentProgramScene");
  EXPECT_EQ(re->Code, kResourceNotFound);
  EXPECT_EQ(missing.error().Message(),
            "obs: SetCurrentProgramScene: No source was found by the name of `Nowhere`. (code 600)");
  EXPECT_EQ((RequestError{"X", 204, ""}).Text(), "obs: X failed (code 204)");
  (void)(*c)->Close();

  std::string out = peer_.Output();
  EXPECT_NE(out.find(R"({"d":{"authentication":")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("eventSubscriptions":0,"rpcVersion":1},"op":1})"), std::string::npos) << out;
  // GetVersion during identify is request "1", GetSceneList is "2", and the failing
  // SetCurrentProgramScene is "3".
  EXPECT_NE(out.find(R"("requestId":"1","requestType":"GetVersion")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("requestId":"3","requestType":"SetCurrentProgramScene")"), std::string::npos) << out;
  // Client::Close must reach the peer as close code 1000 on the first connection.
  EXPECT_TRUE(peer_.WaitForOutput("close 1 1000", 3s)) << peer_.Output();
}

TEST_F(OBSPeer, AWrongOrMissingPasswordFailsOnceWithThePasswordText) {
  // With a wrong password the peer closes with 4009, which identify turns into kind::kAuthFailed.
  auto wrong = TestConnection({.Host = "127.0.0.1", .Port = port_, .Password = "wrong"}, opt_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), kPasswordText);
  EXPECT_TRUE(wrong.error().Is(kind::kAuthFailed));
  ASSERT_TRUE(peer_.WaitForOutput("close 1 4009", 3s)) << peer_.Output();

  // No password against a server that asks for one: nothing is sent.
  auto none = Dial(Context().WithTimeout(3s), "127.0.0.1", port_, "", opt_.timings);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "obs: authentication failed");
  ASSERT_TRUE(peer_.WaitForOutput("close 2 ", 3s)) << peer_.Output();
  // Gives a retry that should not happen time to show up in the peer's log before connections are
  // counted.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Connections(), 2) << "a failed identification must not be retried\n" << peer_.Output();
  // No "recv 2 " line means the second connection never sent a message, because the empty password
  // failed before identify was written.
  EXPECT_EQ(peer_.Output().find("recv 2 "), std::string::npos) << peer_.Output();

  auto ok = TestConnection({.Host = "127.0.0.1", .Port = port_, .Password = kPassword}, opt_);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "Подключено: OBS 30.0.0, obs-websocket 5.1.0.");
}

TEST_F(OBSPeer, TheSameOverlayIsCreatedThenUpdatedThenLinkedIntoAnotherScene) {
  OverlayPage page{"Чат", "http://127.0.0.1:8080/overlay/chat", 400, 600};
  auto first = AddOverlay(conn_, page, opt_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Action, "created");
  EXPECT_EQ(first->Scene, "Scene");
  EXPECT_EQ(first->Source, "QELM — Чат");
  EXPECT_EQ(first->Message, "Добавлено в сцену «Scene» как «QELM — Чат», 400 × 600.");

  // The same page under another spelling of its address, with a new size.
  page.URL = "http://localhost:8080/Overlay/Chat/";
  page.Width = 500;
  auto second = AddOverlay(conn_, page, opt_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Action, "updated");
  EXPECT_EQ(second->Message, "Источник «QELM — Чат» уже есть в сцене «Scene», ссылка и размер обновлены.");
  // Read on a separate connection, so the check sees what OBS stored rather than anything
  // AddOverlay reported.
  json settings = Ask("GetInputSettings", {{"inputName", "QELM — Чат"}})["inputSettings"];
  EXPECT_EQ(settings["url"], "http://localhost:8080/Overlay/Chat/");
  EXPECT_EQ(settings["width"], 500);
  EXPECT_EQ(ItemsOf("Scene"), std::vector<std::string>{"QELM — Чат"});

  // With a new scene in the program view, the existing input is linked into it instead of being
  // created again.
  Ask("CreateScene", {{"sceneName", "Second"}});
  Ask("SetCurrentProgramScene", {{"sceneName", "Second"}});
  auto third = AddOverlay(conn_, page, opt_);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(third->Action, "linked");
  EXPECT_EQ(third->Message, "Источник «QELM — Чат» добавлен в сцену «Second».");
  EXPECT_EQ(ItemsOf("Second"), std::vector<std::string>{"QELM — Чат"});
}

TEST_F(OBSPeer, ANameTakenByAnotherSourceGivesTheNextNumber) {
  // Both the base name and "(2)" are taken by sources with another URL, so the next free number is
  // 3.
  for (const char* name : {"QELM — Чат", "QELM — Чат (2)"}) {
    Ask("CreateInput", {{"sceneName", "Scene"},
                        {"inputName", name},
                        {"inputKind", "browser_source"},
                        {"inputSettings", {{"url", "http://elsewhere/"}}}});
  }
  auto added = AddOverlay(conn_, {"Чат", "http://127.0.0.1:8080/overlay/chat", 400, 600}, opt_);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->Action, "created");
  EXPECT_EQ(added->Source, "QELM — Чат (3)");

  // Inputs take "(2)" to "(20)" and a scene takes the base name, so every candidate name is in use
  // and AddOverlay must fail with kNoFreeName.
  for (int i = 2; i <= 20; ++i) {
    Ask("CreateInput", {{"sceneName", "Scene"},
                        {"inputName", fmt::format("QELM — Цель ({})", i)},
                        {"inputKind", "text_ft2_source"}});
  }
  Ask("CreateScene", {{"sceneName", "QELM — Цель"}});
  auto full = AddOverlay(conn_, {"Цель", "http://127.0.0.1:8080/overlay/goal", 800, 100}, opt_);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(),
            "OBS не смог добавить источник: имена от «QELM — Цель» до «QELM — Цель (20)» в OBS уже заняты другими "
            "источниками. Удалите или переименуйте лишние в OBS и повторите.");
  EXPECT_TRUE(full.error().Is(kind::kNoFreeName));
}

TEST_F(OBSPeer, StudioModePutsTheSourceIntoThePreviewScene) {
  Ask("CreateScene", {{"sceneName", "Preview"}});
  // In studio mode the target scene is the preview ("Preview"), not the program scene ("Scene"),
  // which must stay empty.
  Ask("SetStudioModeEnabled", {{"studioModeEnabled", true}});
  Ask("SetCurrentPreviewScene", {{"sceneName", "Preview"}});
  auto added = AddOverlay(conn_, {"Гача", "http://127.0.0.1:8080/overlay/gacha", 1920, 1080}, opt_);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->Scene, "Preview");
  EXPECT_EQ(ItemsOf("Preview"), std::vector<std::string>{"QELM — Гача"});
  EXPECT_TRUE(ItemsOf("Scene").empty());
}

TEST_F(OBSPeer, ScenesAreListedTopFirstAndSwitched) {
  Ask("CreateScene", {{"sceneName", "Second"}});
  Ask("CreateScene", {{"sceneName", "Third"}});
  // OBS sends the bottom of its list first.
  std::vector<std::string> wire;
  json list = Ask("GetSceneList");
  for (const json& s : list["scenes"]) wire.push_back(s["sceneName"]);
  EXPECT_EQ(wire, (std::vector<std::string>{"Third", "Second", "Scene"}));

  auto scenes = ListScenes(conn_, opt_);
  ASSERT_TRUE(scenes) << scenes.error().Message();
  EXPECT_EQ(*scenes, (std::vector<std::string>{"Scene", "Second", "Third"}));

  ASSERT_TRUE(SwitchScene(conn_, "Third", opt_));
  EXPECT_EQ(Ask("GetCurrentProgramScene")["currentProgramSceneName"], "Third");
  // A missing scene keeps OBS's code as a RequestError detail even after the link layer rewords
  // the message.
  auto missing = SwitchScene(conn_, "Gone", opt_);
  ASSERT_FALSE(missing);
  ASSERT_NE(AsRequestError(missing.error()), nullptr);
  EXPECT_EQ(AsRequestError(missing.error())->Code, kResourceNotFound);
}

TEST_F(OBSPeer, ALoopbackHostTakesPortAndPasswordFromOBSsSettings) {
  WriteLocalSettings({{"server_enabled", true}, {"server_port", port_}, {"auth_required", true}, {"server_password", kPassword}});
  // A port of 0 and an empty password make each of these loopback spellings take port and password
  // from the settings file written above.
  for (const char* host : {"", "LocalHost", " 127.0.0.1 "}) {
    SCOPED_TRACE(host);
    auto scenes = ListScenes({host, 0, ""}, opt_);
    EXPECT_TRUE(scenes) << scenes.error().Message();
  }
  OBSSettings view = SettingsView({"", 0, ""});
  // SettingsView over the same blank configuration must reflect the file's values, including the
  // peer's port.
  EXPECT_EQ(view, (OBSSettings{"", 0, "", true, true, port_, true}));

  // An address that is not this computer's name keeps its own port; 127.0.0.2
  // stays on this machine while counting as another host.
  auto other = ListScenes({"127.0.0.2", 0, ""}, opt_);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Message().starts_with("OBS не отвечает на 127.0.0.2:4455. Запустите OBS")) << other.error().Message();

  // A free port has no listener, so the IPv6 dial is refused and the message shows the bracketed
  // address.
  int closed = qelm::testing::FreePort();
  auto v6 = ListScenes({"::1", closed, ""}, opt_);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(),
            fmt::format("OBS не отвечает на [::1]:{}. Запустите OBS и проверьте, что в «Инструменты → Настройки "
                        "сервера WebSocket» включён сервер и порт совпадает.",
                        closed));
}

TEST_F(OBSPeer, ASwitchedOffLocalServerIsAnAnswerForAddingAndAnErrorElsewhere) {
  const std::string serverOff =
      "В OBS выключен сервер WebSocket. Нажмите «Включить сервер в OBS» (OBS должен быть закрыт) или включите его в "
      "OBS: Инструменты → Настройки сервера WebSocket → «Включить сервер WebSocket».";
  const int closedPort = qelm::testing::FreePort();
  const OverlayPage page{"Чат", "http://127.0.0.1:8080/overlay/chat", 400, 600};
  // Settings of either layout that say the server is off.
  auto off = {+[](const std::string& dir) {
                fs::create_directories(dir + "/plugin_config/obs-websocket");
                return platform::WriteFile(dir + "/plugin_config/obs-websocket/config.json", R"({"server_enabled":false})");
              },
              +[](const std::string& dir) {
                fs::create_directories(dir);
                return platform::WriteFile(dir + "/global.ini", "[OBSWebSocket]\nServerEnabled=false\n");
              }};
  // Each round removes the previous layout first, so only one settings file says the server is
  // off.
  for (auto write : off) {
    fs::remove_all(tmp_ / "obs-studio");
    ASSERT_TRUE(write(tmp_ / "obs-studio"));
    config::OBSConfig closed{"", closedPort, ""};
    auto added = AddOverlay(closed, page, opt_);
    ASSERT_TRUE(added) << added.error().Message();
    // For adding, a switched-off server is a successful answer with its own action and no scene or
    // source. Listing scenes reports the same text as an error.
    EXPECT_EQ(added->Action, "server-off");
    EXPECT_EQ(added->Message, serverOff);
    EXPECT_EQ(added->Scene + added->Source, "");
    auto listed = ListScenes(closed, opt_);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().Message(), serverOff);
  }
}

// Without OBS's settings nothing says the server is off: the refusal says
// what was dialled and what to check, for adding and everywhere else.
TEST_F(OBSPeer, ARefusedDialWithoutOBSsSettingsSaysWhatWasTried) {
  const int closedPort = qelm::testing::FreePort();
  struct Case {
    const char* name;
    config::OBSConfig conn;
    bool damaged;
    std::string want;
  } cases[] = {
      {"nothing stored", {"", 0, ""}, false, "не найдены, поэтому QELM пробовал порт по умолчанию без пароля."},
      {"port and password stored", {"localhost", closedPort, "pw"}, false,
       "не найдены, поэтому QELM пробовал порт из настроек QELM с паролем из настроек QELM."},
      {"damaged settings", {"", closedPort, ""}, true, "не прочитались, поэтому QELM пробовал порт из настроек QELM без пароля."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "obs-studio");
    if (c.damaged) {
      std::string dir = tmp_ / "obs-studio/plugin_config/obs-websocket";
      fs::create_directories(dir);
      ASSERT_TRUE(platform::WriteFile(dir + "/config.json", "{not json"));
    }
    // The expected address uses 4455 when no port is stored, matching Dial's default.
    const std::string addr = fmt::format("127.0.0.1:{}", c.conn.Port == 0 ? 4455 : c.conn.Port);
    const std::string text = fmt::format(
        "OBS не отвечает на {}. Настройки сервера WebSocket OBS на этом компьютере {} Запустите OBS и проверьте в "
        "«Инструменты → Настройки сервера WebSocket», что сервер включён; если порт или пароль там другие, впишите их "
        "в QELM: Настройки → OBS.",
        c.conn.Host == "localhost" ? fmt::format("localhost:{}", c.conn.Port) : addr, c.want);
    // The no-port case dials the real default port, so it cannot run when some other program
    // listens there.
    if (c.conn.Port == 0 && qelm::testing::WaitForPort(4455, 1ms)) GTEST_SKIP() << "something listens on 4455 here";
    auto added = AddOverlay(c.conn, {"Чат", "http://127.0.0.1:8080/overlay/chat", 400, 600}, opt_);
    ASSERT_FALSE(added);
    EXPECT_FALSE(added.error().Is(kind::kServerOff));
    EXPECT_EQ(added.error().Message(), text);
    auto listed = ListScenes(c.conn, opt_);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().Message(), text);
  }
}

TEST(OBSNoBrowserPeer, AnOBSWithoutTheBrowserSourceGetsTheAddressAndSizeToAddByHand) {
  qelm::testing::TempDir tmp;
  tmp.SetConfigHome();
  Process peer;
  int port = 0;
  // The peer offers only image and colour sources, so there is no browser source kind to create.
  ASSERT_TRUE(qelm::testing::StartNodePeer(peer, "obs_websocket.js", {"--kinds", R"(["image_source","color_source"])"}, port))
      << peer.Output();
  auto added = AddOverlay({"127.0.0.1", port, ""}, {"Чат", "http://127.0.0.1:8080/overlay/chat", 400, 600});
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().Is(kind::kNoBrowserSource));
  EXPECT_EQ(added.error().Message(),
            "В этом OBS нет источника «Браузер»: не установлен его плагин браузера (obs-browser), поэтому оверлей в него "
            "не добавить. Установите OBS Studio с этим плагином, затем нажмите «Добавить в OBS» ещё раз или добавьте "
            "источник вручную: «+» → «Браузер», адрес http://127.0.0.1:8080/overlay/chat, ширина 400, высота 600.");
  // Nothing was tried to be made.
  EXPECT_EQ(peer.Output().find("CreateInput"), std::string::npos) << peer.Output();
  // The missing kind is found by GetInputKindList before any CreateInput is attempted.
  EXPECT_NE(peer.Output().find(R"("requestType":"GetInputKindList")"), std::string::npos) << peer.Output();
}

TEST(OBSSilentPeer, ConnectingGivesUpAtTheLimit) {
  qelm::testing::TempDir tmp;
  tmp.SetConfigHome();
  Process peer;
  int port = 0;
  // A silent peer accepts the connection but never sends the hello, so only the dial limit can end
  // the attempt.
  ASSERT_TRUE(qelm::testing::StartNodePeer(peer, "obs_websocket.js", {"--silent"}, port)) << peer.Output();
  // The limit covers the WebSocket's opening too, and a refused or stalled
  // opening is "not answering" rather than this time-out: the limit leaves
  // the loopback peer room to open under any load, while staying below the
  // 5 s handshake time-out and the 6 s default that would end it otherwise.
  const auto limit = 2000ms;
  auto start = std::chrono::steady_clock::now();
  auto c = DialConfigured({"127.0.0.1", port, ""}, {.dialLimit = limit});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  // The elapsed time is at least the limit and below the 5 s handshake timeout, so the limit, not
  // the handshake timeout, ended the attempt.
  EXPECT_GE(took, limit);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(c.error().Message(),
            fmt::format("OBS на 127.0.0.1:{} не ответил за 2 с: на этом порту, возможно, не OBS, или OBS завис. "
                        "Проверьте порт в OBS: Инструменты → Настройки сервера WebSocket, и перезапустите OBS.",
                        port));
  // The user-facing text must not leak the internal deadline wording.
  EXPECT_EQ(c.error().Message().find("deadline"), std::string::npos);
}

// A peer that breaks the protocol in one member: each case must end as an
// error naming that member, returned to a plain thread (an exception there
// would end the process).
TEST(OBSBrokenPeer, AMistypedMemberIsAnErrorNamingItNeverAnException) {
  struct Case {
    // With "--answers" the fields replace the peer's answer to SetCurrentProgramScene; with
    // "--hello" they replace members of the hello.
    const char* flag;  // "--answers" (for SetCurrentProgramScene) or "--hello"
    json fields;
    const char* want;
  } cases[] = {
      {"--answers", {{"requestStatus", {{"result", "true"}}}}, "requestStatus.result: expected boolean, got string"},
      {"--answers", {{"requestStatus", "ok"}}, "requestStatus: expected object, got string"},
      {"--answers", {{"requestStatus", {{"result", false}, {"code", "600"}}}}, "requestStatus.code: expected integer, got string"},
      {"--answers", {{"requestStatus", {{"result", false}, {"code", 600}, {"comment", 7}}}},
       "requestStatus.comment: expected string, got number"},
      {"--answers", {{"deep", 100000}}, "JSON nested deeper than 128 levels"},
      {"--hello", {{"obsWebSocketVersion", 5}}, "obsWebSocketVersion: expected string, got number"},
      {"--hello", {{"authentication", "none"}}, "authentication: expected object, got string"},
      {"--hello", {{"authentication", {{"salt", 5}, {"challenge", "c"}}}}, "authentication.salt: expected string, got number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    qelm::testing::TempDir tmp;
    tmp.SetConfigHome();
    Process peer;
    int port = 0;
    // "--answers" expects a map from request type to fields, so the fields are wrapped under the
    // request name; hello fields are passed as they are.
    json arg = std::string(c.flag) == "--answers" ? json{{"SetCurrentProgramScene", c.fields}} : c.fields;
    ASSERT_TRUE(qelm::testing::StartNodePeer(peer, "obs_websocket.js", {"--password", kPassword, c.flag, arg.dump()}, port))
        << peer.Output();
    LinkOptions opt;
    opt.timings = {.request = 3000ms, .handshake = 2000ms};
    opt.dialLimit = 3000ms;
    Status got;
    // Run on a bare std::thread: an exception escaping there would call std::terminate, so the
    // test fails loudly if any case throws.
    std::thread caller([&] { got = SwitchScene({"127.0.0.1", port, kPassword}, "Scene", opt); });
    caller.join();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
  }
}

// Latin words of a text other than the names the streamer sees in OBS's own
// menus; empty for a text that is Russian throughout.
std::vector<std::string> ForeignWords(const std::string& text) {
  // Words allowed in the Russian texts because they are names, not English prose.
  static const std::set<std::string> kNames = {"OBS", "QELM", "Studio", "WebSocket", "obs-browser"};
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty() && !kNames.contains(word)) out.push_back(word);
    word.clear();
  };
  for (char ch : text) {
    // A hyphen only continues a word already begun, so "obs-browser" stays one word. Bytes of
    // Cyrillic letters are not alphabetic to isalpha in the default C locale, so they only split
    // words.
    if (std::isalpha(static_cast<unsigned char>(ch)) || (ch == '-' && !word.empty())) {
      word.push_back(ch);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// Every status code of obs-websocket the program's requests can meet gets a
// Russian text of its own that says what to do, and keeps the code.
TEST(RequestFailureText, EveryCodeIsRussianAndSaysWhatToDo) {
  // Request type and status code pairs the program's requests can receive. Each pair must get its
  // own text, so the same code under another request must still differ.
  const std::vector<std::pair<std::string, int>> met = {
      {"GetInputList", 204},  {"CreateInput", 207},    {"GetCurrentPreviewScene", 506},
      {"GetSceneItemId", 600}, {"SetCurrentProgramScene", 600}, {"CreateInput", 601},
      {"CreateInput", 602},   {"CreateInput", 603},    {"SetInputSettings", 604},
      {"CreateInput", 605},   {"SetInputSettings", 606}, {"CreateInput", 607},
      {"CreateInput", 700},   {"CreateSceneItem", 701}, {"CreateInput", 702},
      {"CreateInput", 703},   {"CreateInput", 999},
  };
  std::set<std::string> seen;
  for (const auto& [request, code] : met) {
    SCOPED_TRACE(fmt::format("{} {}", request, code));
    // The English comment from OBS must not reach the text; ForeignWords would catch it.
    const std::string text = RequestFailureText({request, code, "Some English comment from OBS."});
    // The code stays visible at the end, as in " (код 600).".
    EXPECT_TRUE(text.ends_with(fmt::format(" (код {}).", code))) << text;
    EXPECT_EQ(ForeignWords(text), std::vector<std::string>{}) << text;
    // A sentence that tells what to do, not only what went wrong.
    EXPECT_TRUE(text.find(". ") != std::string::npos) << text;
    // insert returns false for a text already seen, which means two codes share one text.
    EXPECT_TRUE(seen.insert(text).second) << "the same text as another code: " << text;
  }
  EXPECT_EQ(RequestFailureText({"SetCurrentProgramScene", 600, ""}),
            "в OBS нет сцены с таким названием. Проверьте, что сцена есть в OBS и названа так же, как в QELM (код 600).");
}

TEST(OBSRefusingPeer, ARefusedRequestReachesTheStreamerInRussianWithoutOBSsComment) {
  qelm::testing::TempDir tmp;
  tmp.SetConfigHome();
  Process peer;
  int port = 0;
  // CreateInput is refused with code 702 and an English comment; SetCurrentProgramScene is refused
  // with 207 and no comment.
  json answers = {{"CreateInput", {{"requestStatus", {{"result", false}, {"code", 702}, {"comment", "Failed to create the input."}}}}},
                  {"SetCurrentProgramScene", {{"requestStatus", {{"result", false}, {"code", 207}}}}}};
  ASSERT_TRUE(qelm::testing::StartNodePeer(peer, "obs_websocket.js", {"--answers", answers.dump()}, port)) << peer.Output();
  config::OBSConfig conn{"127.0.0.1", port, ""};
  auto added = AddOverlay(conn, {"Чат", "http://127.0.0.1:8080/overlay/chat", 400, 600});
  ASSERT_FALSE(added);
  // The message is the "could not add a source" prefix followed by the same text a comment-less
  // failure gets, so OBS's comment is dropped.
  EXPECT_EQ(added.error().Message(), "OBS не смог добавить источник: " + RequestFailureText({"CreateInput", 702, ""}));
  ASSERT_NE(AsRequestError(added.error()), nullptr);
  EXPECT_EQ(AsRequestError(added.error())->Code, 702);

  auto switched = SwitchScene(conn, "Scene");
  ASSERT_FALSE(switched);
  // The 207 text tells the streamer OBS is still starting or already closing, and to wait and
  // retry.
  EXPECT_EQ(switched.error().Message(),
            "OBS не переключился на сцену «Scene»: OBS ещё запускается или уже закрывается. Дождитесь, пока окно OBS "
            "откроется, и повторите (код 207).");
}

}  // namespace
}  // namespace qelm::obs
