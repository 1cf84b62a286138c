/*
 * Exercises the update Service against a local release peer that serves records signed with a
 * throw-away key, and checks the relogin marker and development key loading. Each test fills hooks
 * and Options, builds a Service, calls StartUpdates and then reads status, checks or installs. It
 * asserts on the peer's request log, the files left under the temporary updates folder, the
 * questions recorded and the quits counted. The Service takes options and hooks by value, so every
 * test sets hooks before constructing it.
 */
#include "updates/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "updates/testdata/fixture.h"

namespace qelm::updates {
namespace {

using namespace qelm::updates::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Shared state for the Service tests: the hooks record what the Service does, and answer is what
// every question returns, "No" unless a test changes it.
class ServiceTest : public ::testing::Test {
 protected:
  // The peer must be running, or every later request would fail for the wrong reason. Installing
  // the signer's public key as the development release key lets records made by SignedBody verify.
  // The question hook joins title, message, the first two buttons, the default and the cancel
  // button with "|", so one string holds the whole dialog.
  void SetUp() override {
    ASSERT_TRUE(peer.Ok());
    official::SetDevelopmentReleaseKey(signer.PublicKeyBase64());
    hooks.broadcast = [this](const UpdateStatus&) { ++broadcasts; };
    hooks.askQuestion = [this](const std::string& title, const std::string& msg, const std::vector<std::string>& b,
                               const std::string& def, const std::string& cancel) -> Result<std::string> {
      asked.push_back(title + "|" + msg + "|" + b[0] + b[1] + "|" + def + cancel);
      return answer;
    };
    hooks.quit = [this] { ++quits; };
  }
  // Left as a development build, the Service makes no check of its own; updatesDir lies in the
  // temporary folder and the origin points the client at the peer.
  ServiceOptions Options() {
    ServiceOptions o;
    o.version = "1.0.0";
    o.updatesDir = tmp / "updates";
    o.originForTests = peer.Origin();
    return o;
  }
  // Counts "request /v1/" in the peer's log, resuming each search one past the last hit, so two
  // logged requests give 2. Downloads under /releases/ are not counted.
  int Requests() {
    std::string out = peer.Requests();
    int n = 0;
    for (size_t at = out.find("request /v1/"); at != std::string::npos; at = out.find("request /v1/", at + 1)) ++n;
    return n;
  }

  official::testing::TestSigner signer;
  ReleasePeer peer;
  qelm::testing::TempDir tmp;
  ServiceHooks hooks;
  std::atomic<int> broadcasts{0};
  std::vector<std::string> asked;
  std::string answer = "No";
  int quits = 0;
};

// Before StartUpdates there is no client, so the status carries the still-starting text, no
// version and Supported false; afterwards the version comes from the options.
TEST_F(ServiceTest, StatusBeforeStartSaysStillStarting) {
  Service svc(Options(), hooks);
  auto st = svc.GetUpdateStatus();
  EXPECT_EQ(st.Error, "Приложение ещё запускается");
  EXPECT_EQ(st.CurrentVersion, "");
  EXPECT_FALSE(st.Supported);
  svc.StartUpdates(Context::Background());
  EXPECT_EQ(svc.GetUpdateStatus().CurrentVersion, "1.0.0");
  EXPECT_EQ(svc.GetUpdateStatus().Error, "");
}

// The development service makes no request on its own within 300 ms, and one explicit check makes
// exactly one. The release service, with a 150 ms period, has to reach four requests within five
// seconds. After cancel and Stop the count must stay flat for 400 ms.
TEST_F(ServiceTest, ReleaseBuildChecksAtOnceAndThenPeriodically) {
  peer.PutLatest(SignedBody(signer, Record(peer.Origin(), "2.0.0", "f", "x")));
  {
    Service dev(Options(), hooks);
    dev.StartUpdates(Context::Background());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Requests(), 0);
    auto [st, err] = dev.CheckForUpdates();
    ASSERT_TRUE(err) << err.error().Message();
    EXPECT_TRUE(st.Available);
    EXPECT_EQ(Requests(), 1);
  }
  auto opt = Options();
  opt.development = false;
  opt.checkEvery = 150ms;
  Service rel(opt, hooks);
  // A cancellable context, cancelled below together with Stop, so that the daily check ends.
  Context bg = Context().WithCancel();
  rel.StartUpdates(bg);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (Requests() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_GE(Requests(), 4);
  EXPECT_TRUE(rel.GetUpdateStatus().Available);
  bg.Cancel();
  rel.Stop();
  int after = Requests();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Requests(), after);
  EXPECT_GE(broadcasts.load(), 8);
}

// With both hooks true, the question gains the sentences about running overlays and unsaved
// changes. The buttons are Yes and No, and No is both default and cancel. Answering No returns an
// empty path, creates no updates folder and does not quit.
TEST_F(ServiceTest, InstallAsksFirstAndDoesNothingOnNo) {
  peer.PutFile("f", "x");
  peer.PutLatest(SignedBody(signer, Record(peer.Origin(), "2.0.0", "f", "x")));
  hooks.anyServiceRunning = [] { return true; };
  hooks.unsavedChanges = [] { return true; };
  Service svc(Options(), hooks);
  svc.StartUpdates(Context::Background());
  ASSERT_TRUE(svc.CheckForUpdates().second);
  auto path = svc.InstallUpdate();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, "");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0],
            "Обновление QELM|QELM будет закрыт и перезапущен для установки обновления. Работающие оверлеи и "
            "обработка событий будут прерваны. Есть несохранённые изменения. Сначала дождитесь сохранения либо "
            "подтвердите их потерю. Установить обновление сейчас?|YesNo|NoNo");
  EXPECT_FALSE(fs::exists(tmp / "updates"));
  EXPECT_EQ(quits, 0);
}

// A failing requireReady refuses install and check with its own message. Without it, an install
// with no check done yet fails with the no-new-version error and asks nothing.
TEST_F(ServiceTest, InstallRefusals) {
  hooks.requireReady = [] { return Status(Fail("app is not initialized")); };
  {
    Service svc(Options(), hooks);
    svc.StartUpdates(Context::Background());
    EXPECT_EQ(svc.InstallUpdate().error().Message(), "app is not initialized");
    EXPECT_EQ(svc.CheckForUpdates().second.error().Message(), "app is not initialized");
  }
  hooks.requireReady = nullptr;
  Service svc(Options(), hooks);
  svc.StartUpdates(Context::Background());
  EXPECT_EQ(svc.InstallUpdate().error().Message(), "Нет новой версии");
  EXPECT_TRUE(asked.empty());
}

// The probe fails after the download, so the error keeps the probe's message and carries an
// InstallFailure with the downloaded file's path, named from version, OS and architecture. The
// service does not quit, and the status still shows the update as available.
TEST_F(ServiceTest, PreparationFailureKeepsDownloadAndStaysOpen) {
  peer.PutFile("f", "x");
  peer.PutLatest(SignedBody(signer, Record(peer.Origin(), "2.0.0", "f", "x")));
  answer = "Yes";
  auto opt = Options();
  opt.prepare.probe = [](const std::string&) -> Status { return Fail("disk on fire"); };
  Service svc(opt, hooks);
  svc.StartUpdates(Context::Background());
  ASSERT_TRUE(svc.CheckForUpdates().second);
  auto path = svc.InstallUpdate();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "disk on fire");
  ASSERT_NE(path.error().As<InstallFailure>(), nullptr);
  EXPECT_EQ(path.error().As<InstallFailure>()->downloadPath, tmp / "updates/qelm-2.0.0-linux-amd64.bin");
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(svc.GetUpdateStatus().Available);
}

// For a platform the installer does not support, the install only downloads the file: there is no
// question and no quit, and the returned path holds the exact bytes served.
TEST_F(ServiceTest, UnsupportedPlatformOnlyDownloads) {
  auto r = Record(peer.Origin(), "2.0.0", "qelm.exe", "win bytes");
  r.OS = "windows";
  peer.PutFile("qelm.exe", "win bytes");
  peer.PutLatest(SignedBody(signer, r));
  auto opt = Options();
  opt.os = "windows";
  Service svc(opt, hooks);
  svc.StartUpdates(Context::Background());
  auto [st, err] = svc.CheckForUpdates();
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_FALSE(st.Supported);
  auto path = svc.InstallUpdate();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, tmp / "updates/qelm-2.0.0-windows-amd64.exe");
  EXPECT_EQ(Slurp(*path), "win bytes");
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(quits, 0);
}

// The marker is written with mode 0600 and is pending for running versions from its own version
// up: 1.9.9 no, 2.0.0 and 2.1.0 yes. Content that is not a version counts as pending for any
// version, and clearing the marker ends it.
TEST(Relogin, MarkerCountsFromItsVersionOn) {
  qelm::testing::TempDir tmp;
  std::string dir = tmp / "updates";
  EXPECT_FALSE(ReloginPending(dir, "1.0.0"));
  MarkRelogin(dir, "2.0.0");
  EXPECT_EQ(fs::status(dir + "/relogin-required").permissions(), fs::perms(0600));
  EXPECT_FALSE(ReloginPending(dir, "1.9.9"));
  EXPECT_TRUE(ReloginPending(dir, "2.0.0"));
  EXPECT_TRUE(ReloginPending(dir, "2.1.0"));
  Spit(dir + "/relogin-required", " not a version \n");
  EXPECT_TRUE(ReloginPending(dir, "1.0.0"));
  ClearRelogin(dir);
  EXPECT_FALSE(ReloginPending(dir, "2.0.0"));
}

// ReadPublicKey trims the surrounding spaces and CRLF and returns "" for invalid or missing files.
TEST(DevelopmentKeys, ReadsAValidKeyFileOnly) {
  qelm::testing::TempDir tmp;
  official::testing::TestSigner signer;
  Spit(tmp / "good", "  " + signer.PublicKeyBase64() + "\r\n");
  Spit(tmp / "bad", "not a key");
  EXPECT_EQ(ReadPublicKey(tmp / "good"), signer.PublicKeyBase64());
  EXPECT_EQ(ReadPublicKey(tmp / "bad"), "");
  EXPECT_EQ(ReadPublicKey(tmp / "missing"), "");

  // With XDG_DATA_HOME pointed at the temporary folder, only a development build takes the key
  // from QELM/release-signing/public.key below it.
  Spit(tmp / "QELM/release-signing/public.key", signer.PublicKeyBase64());
  ::setenv("XDG_DATA_HOME", tmp.Path().c_str(), 1);
  official::SetDevelopmentReleaseKey("");
  LoadDevelopmentKeys(false);
  EXPECT_FALSE(official::ReleasePublicKey());
  LoadDevelopmentKeys(true);
  auto key = official::ReleasePublicKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(Base64Encode(std::string(key->begin(), key->end())), signer.PublicKeyBase64());
}

}  // namespace
}  // namespace qelm::updates
