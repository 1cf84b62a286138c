/*
 * Runs the old build from a temporary install folder with "--install", so it checks a local
 * release peer, downloads, calls Prepare and quits while the updater copy swaps the executable.
 * Results are read from the build's log file, the marker files in the job folder and the installed
 * bytes. Other tests call Prepare, RunUpdaterMode, ApplyJob, RunBroker and the job encoding
 * directly. TearDown waits for every helper process below the temporary folder to end, because the
 * updater and the new version outlive the process that started them.
 */
#include "updates/install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "updates/testdata/fixture.h"

namespace qelm::updates {
namespace {

using namespace qelm::updates::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls every 50ms for up to limit; the updater and the new version run detached, so their
// outcomes appear only after RunInstall has returned.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  return qelm::testing::Eventually(pred, limit, 50ms);
}

// True while a process started from below dir is still running.
bool ProcessesRunUnder(const std::string& dir) {
  // Matches dir anywhere in a process's command line, so a process counts when its executable or
  // any argument, such as a job path, lies below dir.
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string cmd = Slurp(e.path().string() + "/cmdline");
    if (cmd.find(dir) != std::string::npos) return true;
  }
  return false;
}

// The old build installed in a folder of its own, a gateway peer publishing
// the new build, and the stand-in's environment pointing at both.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing can be published until the peer is serving.
    ASSERT_TRUE(peer.Ok());
    oldBytes = Slurp(STANDIN_OLD);
    newBytes = Slurp(STANDIN_NEW);
    fs::create_directories(tmp / "install");
    // The target is a copy of the old build with execute rights, so RunInstall can start it and
    // the updater can later overwrite it.
    fs::copy_file(STANDIN_OLD, target);
    fs::permissions(target, fs::perms(0755));
    // The signer's public key goes into the data folder given by XDG_DATA_HOME, so the builds
    // started here accept releases signed by signer.
    Spit(tmp / "xdg/QELM/release-signing/public.key", signer.PublicKeyBase64() + "\n");
    env = {{"XDG_DATA_HOME", tmp / "xdg"},
           {"STANDIN_LOG", tmp / "log"},
           {"STANDIN_ORIGIN", peer.Origin()},
           {"STANDIN_UPDATES", updates}};
  }
  // Helpers still running would find their folder gone.
  void TearDown() override { EXPECT_TRUE(WaitUntil([&] { return !ProcessesRunUnder(tmp.Path()); }, 10s)); }
  // Relogin marks the release as needing a fresh login, which InstallUpdate records in the
  // relogin-required file.
  void Publish(const std::string& version, const std::string& content, bool relogin = false) {
    peer.PutFile("qelm-" + version, content);
    auto r = Record(peer.Origin(), version, "qelm-" + version, content);
    r.RequiresRelogin = relogin;
    peer.PutLatest(SignedBody(signer, r));
  }
  int RunInstall(std::map<std::string, std::string> extra = {}) {
    auto e = env;
    // insert keeps existing keys, so extra can add variables but cannot replace those from SetUp.
    e.insert(extra.begin(), extra.end());
    qelm::testing::Process app;
    // Gives -1 when the build cannot be started, otherwise its exit code within 30s.
    if (!app.Start({target, "--install"}, e)) return -1;
    return app.Wait(30s);
  }
  std::string Log() { return Slurp(tmp / "log"); }
  // Gives the first "apply-" folder under updates, or "" when none exists; tests that install
  // twice clear updates in between so only one folder can match.
  std::string JobDir() {
    if (!fs::exists(updates)) return "";
    for (auto& e : fs::directory_iterator(updates))
      if (e.path().filename().string().starts_with("apply-")) return e.path().string();
    return "";
  }
  bool Marker(const std::string& name) { return !JobDir().empty() && fs::exists(JobDir() + "/" + name); }
  // Files starting with ".qelm-" in the install folder are leftovers of the swap.
  bool NoStrayFiles() {
    for (auto& e : fs::directory_iterator(tmp / "install"))
      if (e.path().filename().string().starts_with(".qelm-")) return false;
    return true;
  }

  official::testing::TestSigner signer;
  ReleasePeer peer;
  qelm::testing::TempDir tmp;
  std::string target = tmp / "install/qelm";
  std::string updates = tmp / "data/updates";
  std::string oldBytes, newBytes;
  std::map<std::string, std::string> env;
};

TEST_F(InstallTest, SwapsInNewVersionWhichAcknowledges) {
  Publish("2.0.0", newBytes, true);
  ASSERT_EQ(RunInstall(), 0) << Log();
  std::string log = Log();
  EXPECT_NE(log.find("check available=true version=2.0.0 error=\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ask Обновление QELM: QELM будет закрыт и перезапущен для установки обновления. "
                     "Установить обновление сейчас?"),
            std::string::npos)
      << log;
  // "quit" comes right before "install ok <download>": InstallUpdate calls the quit hook before it
  // returns the download path.
  EXPECT_NE(log.find("quit\ninstall ok " + updates + "/qelm-2.0.0-linux-amd64.bin"), std::string::npos) << log;

  // The swap happens only after the application has exited, so the new bytes and the ready marker
  // are awaited.
  ASSERT_TRUE(WaitUntil([&] { return Marker("ready") && Slurp(target) == newBytes; })) << Log();
  EXPECT_EQ(Slurp(target + ".previous"), oldBytes);
  EXPECT_NE(Log().find("ready 2.0.0"), std::string::npos);
  // The ready marker records whether the new version runs elevated; in a run without root it holds
  // {"elevated":false}.
  EXPECT_EQ(Slurp(JobDir() + "/ready"), fmt::format("{{\"elevated\":{}}}", ::geteuid() == 0));
  EXPECT_FALSE(Marker("error.txt")) << Slurp(JobDir() + "/error.txt");
  EXPECT_FALSE(Marker("cancel"));
  EXPECT_TRUE(NoStrayFiles());
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::status(JobDir()).permissions(), fs::perms(0700));

  // The job carries the payload exactly as the gateway signed it.
  auto job = DecodeJob(Slurp(JobDir() + "/job.json"));
  ASSERT_TRUE(job) << job.error().Message();
  auto sent = official::ParseEnvelope(Slurp(peer.Dir() + "/latest.json"));
  EXPECT_EQ(job->Envelope.Payload, sent->Payload);
  // The signed payload has line breaks, so re-serialising it would change its bytes and break the
  // signature.
  EXPECT_NE(sent->Payload.find("\n"), std::string::npos);
  EXPECT_EQ(Slurp(updates + "/relogin-required"), "2.0.0");
  EXPECT_EQ(job->Target, target);
  EXPECT_FALSE(job->RestartViaBroker);
  // A false RestartViaBroker is left out of job.json entirely.
  EXPECT_EQ(Slurp(JobDir() + "/job.json").find("restartViaBroker"), std::string::npos);
}

TEST_F(InstallTest, BrokerStartsNewVersionWhenFolderNeedsAdminRights) {
  Spit(target + ".previous", "an older backup");
  Publish("2.0.0", newBytes);
  int code = RunInstall({{"STANDIN_BROKER", "1"}});
  // Without root, starting the apply step with administrator rights fails: exit code 2, a cancel
  // marker and an untouched target.
  if (::geteuid() != 0) {
    // No elevation here: the install stops before anything is touched.
    EXPECT_EQ(code, 2);
    EXPECT_NE(Log().find("install error starting a process with administrator rights is not supported"),
              std::string::npos)
        << Log();
    EXPECT_TRUE(WaitUntil([&] { return Marker("cancel"); }));
    EXPECT_EQ(Slurp(target), oldBytes);
    return;
  }
  ASSERT_EQ(code, 0) << Log();
  ASSERT_TRUE(WaitUntil([&] { return Marker("finished") && Marker("ready"); })) << Log();
  EXPECT_EQ(Slurp(target), newBytes);
  // The earlier "an older backup" file is overwritten with the old build.
  EXPECT_EQ(Slurp(target + ".previous"), oldBytes);
  for (const char* m : {"broker-ready", "prepared", "launch"}) EXPECT_TRUE(Marker(m)) << m;
  // No restart marker means no rollback took place.
  EXPECT_FALSE(Marker("restart"));
  EXPECT_FALSE(Marker("error.txt")) << Slurp(JobDir() + "/error.txt");
  EXPECT_NE(Slurp(JobDir() + "/job.json").find("\"restartViaBroker\": true"), std::string::npos);
  EXPECT_TRUE(NoStrayFiles());
}

TEST_F(InstallTest, TamperedFileReplacesNothing) {
  std::string tampered = newBytes;
  // Flips the lowest bit of the middle byte while the signed record carries the hash of the real
  // new build, so the download fails its check before any job folder or backup exists.
  tampered[tampered.size() / 2] ^= 1;
  peer.PutFile("qelm-2.0.0", tampered);
  peer.PutLatest(SignedBody(signer, Record(peer.Origin(), "2.0.0", "qelm-2.0.0", newBytes)));
  EXPECT_EQ(RunInstall(), 2);
  EXPECT_NE(Log().find("install error Повреждённый файл обновления"), std::string::npos) << Log();
  EXPECT_EQ(Slurp(target), oldBytes);
  EXPECT_FALSE(fs::exists(target + ".previous"));
  EXPECT_EQ(JobDir(), "");
  EXPECT_TRUE(NoStrayFiles());
}

TEST_F(InstallTest, NewVersionThatFailsStartupIsRolledBack) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {"never acknowledges", {{"STANDIN_NO_ACK", "1"}, {"STANDIN_ACK_MS", "1500"}}, "new QELM did not finish startup"},
      {"exits early", {{"STANDIN_EXIT_EARLY", "3"}}, "new QELM exited before startup: exit status 3"},
  };
  for (const auto& c : cases) {
    // Clearing updates and the log between cases keeps JobDir and Log limited to this case.
    fs::remove_all(updates);
    fs::remove(tmp / "log");
    Publish("2.0.0", newBytes);
    ASSERT_EQ(RunInstall(c.env), 0) << c.name << Log();
    // The new version logs "ready 2.0.0" and still fails; rollback is proven by the old build
    // logging its start again.
    ASSERT_TRUE(WaitUntil([&] { return Log().find("started 1.0.0") != std::string::npos; })) << c.name << Log();
    EXPECT_NE(Log().find("ready 2.0.0"), std::string::npos) << c.name;
    ASSERT_TRUE(WaitUntil([&] { return Marker("error.txt"); })) << c.name;
    EXPECT_EQ(Slurp(JobDir() + "/error.txt"), c.err) << c.name;
    EXPECT_EQ(Slurp(target), oldBytes) << c.name;
    EXPECT_FALSE(fs::exists(target + ".previous")) << c.name;
    EXPECT_TRUE(NoStrayFiles()) << c.name;
  }
}

// Prepare called from here: the updater (a copy of the old build) checks
// the job and reports back before it would wait for this process to end.
TEST_F(InstallTest, UpdaterRefusesBadJobsBeforeTouchingAnything) {
  // Setting the variables in this process lets the updater copy that Prepare starts inherit them;
  // they stay set for the rest of the test program.
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  Spit(tmp / "dl/new", newBytes);
  auto good = Record(peer.Origin(), "2.0.0", "qelm-2.0.0", newBytes);
  struct Case {
    const char* name;
    official::Release record;
    std::string download;
    std::function<void(official::Envelope&)> spoil;
    std::string err;
  } cases[] = {
      {"older release", Record(peer.Origin(), "0.9.0", "q", newBytes), "new", nullptr, "Updater: release downgrade rejected"},
      {"altered download", good, "altered", nullptr, "Updater: update file signature/hash mismatch"},
      {"wrong origin", Record("https://127.0.0.1:1", "2.0.0", "q", newBytes), "new", nullptr,
       "Updater: release must use the official gateway"},
      {"bad signature", good, "new",
       [](official::Envelope& e) { e.Signature = Base64Encode(std::string(64, 'x')); },
       "Updater: invalid official signature"},
  };
  Spit(tmp / "dl/altered", newBytes + "x");
  for (const auto& c : cases) {
    // dump(2) pretty-prints the payload, so it contains line breaks.
    auto env = signer.Envelop(official::ReleaseJSON(c.record).dump(2));
    if (c.spoil) c.spoil(env);
    // Every case fails inside the updater's checks, whose "Updater:" messages Prepare returns, and
    // the target stays the old build.
    auto job = Prepare(target, tmp / ("dl/" + c.download), updates, env.Payload, env.Signature);
    ASSERT_FALSE(job) << c.name;
    EXPECT_EQ(job.error().Message(), c.err) << c.name;
    EXPECT_EQ(Slurp(target), oldBytes) << c.name;
  }
  EXPECT_FALSE(fs::exists(target + ".previous"));

  // A relative target fails with its own message.
  auto rel = Prepare("install/qelm", tmp / "dl/new", updates, "{}", "");
  EXPECT_EQ(rel.error().Message(), "absolute update paths required");
}

TEST_F(InstallTest, UpdaterGivesUpWhileTheApplicationRuns) {
  // The parent is this test process, which stays alive, so after "prepared" the updater gives up
  // and reports that the application still runs.
  env["STANDIN_PARENT_MS"] = "300";
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  Spit(tmp / "dl/new", newBytes);
  auto rel = signer.Envelop(official::ReleaseJSON(Record(peer.Origin(), "2.0.0", "q", newBytes)).dump());
  auto job = Prepare(target, tmp / "dl/new", updates, rel.Payload, rel.Signature);
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_TRUE(Marker("prepared"));
  ASSERT_TRUE(WaitUntil([&] { return Marker("error.txt"); }, 10s));
  EXPECT_EQ(Slurp(JobDir() + "/error.txt"), "QELM is still running; update cancelled");
  EXPECT_EQ(Slurp(target), oldBytes);
  EXPECT_FALSE(fs::exists(target + ".previous"));
}

TEST(UpdaterMode, OnlyExactlyTwoArgumentsSelectAMode) {
  const char* one[] = {"qelm", "--qelm-update-broker"};
  const char* three[] = {"qelm", "--qelm-apply-update", "/x/job.json", "extra"};
  const char* ready[] = {"qelm", "--qelm-update-ready", "/x/ready"};
  // Only argc of exactly 3 with a mode flag selects a mode; the ready flag is not one.
  EXPECT_EQ(RunUpdaterMode(2, one, "1.0.0"), std::nullopt);
  EXPECT_EQ(RunUpdaterMode(4, three, "1.0.0"), std::nullopt);
  EXPECT_EQ(RunUpdaterMode(3, ready, "1.0.0"), std::nullopt);
  // This test program is no updater beside a job: refused, exit code 1.
  qelm::testing::TempDir tmp;
  Spit(tmp / "job.json", "{}");
  std::string job = tmp / "job.json";
  const char* apply[] = {"qelm", "--qelm-apply-update", job.c_str()};
  // A job without the updater beside it gives exit code 1 and writes no error.txt.
  EXPECT_EQ(RunUpdaterMode(3, apply, "1.0.0"), 1);
  EXPECT_FALSE(fs::exists(tmp / "error.txt"));
  EXPECT_EQ(ApplyJob(job, "1.0.0").error().Message(), "update job must be beside its QELM helper");
  EXPECT_EQ(RunBroker(tmp / "other.json").error().Message(), "update job must be beside its QELM helper");
}

TEST(JobFile, KeepsSignedPayloadVerbatim) {
  // Fields in declaration order: Target, Download, ParentPid, Envelope as payload and signature,
  // Ready, RestartViaBroker; the payload has a line break and HTML entities that must survive
  // unchanged.
  Job job{"/opt/qelm/qelm", "/data/updates/q.bin", 42,
          {"{ \"kind\":\"qelm-release-v1\",\n \"notes\": \"<b>&amp;</b>\" }", "c2ln"}, "/data/updates/apply-x/ready",
          true};
  auto back = DecodeJob(EncodeJob(job));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Envelope.Payload, job.Envelope.Payload);
  EXPECT_EQ(back->Envelope.Signature, "c2ln");
  EXPECT_EQ(back->Target, job.Target);
  EXPECT_EQ(back->ParentPid, 42);
  EXPECT_TRUE(back->RestartViaBroker);
  // A parentPid of the wrong JSON type makes decoding fail.
  EXPECT_FALSE(DecodeJob(R"({"parentPid": "many"})"));
}

}  // namespace
}  // namespace qelm::updates
