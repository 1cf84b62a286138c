/*
 * Tests the update client against a local gateway peer. The fixture registers a test signer as the
 * development release key, signs release records with it and publishes them and their files on the
 * peer, and builds clients that point at the peer's origin. Each test drives Check and
 * DownloadRelease, then inspects the returned status, the statuses passed to the change callback,
 * the peer's request log and the files left in the cache folder. The last test calls VerifyFile
 * directly.
 */
#include "updates/client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "updates/testdata/fixture.h"

namespace qelm::updates {
namespace {

using namespace qelm::updates::testing;
namespace fs = std::filesystem;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.Ok());
    // This must run before any Check: the client verifies envelopes with the release key, and the
    // check at the end of the first test relies on ReleasePublicKey accepting this signer's
    // signatures.
    official::SetDevelopmentReleaseKey(signer.PublicKeyBase64());
  }
  // Every client uses the peer through originForTests and appends each status it announces to
  // seen, so tests can count and inspect notifications.
  Client Make(std::string version = "1.0.0") {
    return Client(ClientOptions{.currentVersion = version,
                                .os = "linux",
                                .arch = "amd64",
                                .cache = tmp / "cache",
                                .changed = [this](const UpdateStatus& s) { seen.push_back(s); },
                                .originForTests = peer.Origin()});
  }
  void Publish(const std::string& version, const std::string& content, std::string name = "qelm-new") {
    peer.PutFile(name, content);
    // The file goes up before the record, and the record's size and hash come from the same
    // content, so a later download of this record verifies.
    peer.PutLatest(SignedBody(signer, Record(peer.Origin(), version, name, content)));
  }
  std::vector<std::string> CacheFiles() {
    std::vector<std::string> out;
    // The cache folder may not exist yet, and iterating a missing directory would throw; the check
    // makes that case an empty list.
    if (fs::exists(tmp / "cache"))
      for (auto& e : fs::directory_iterator(tmp / "cache")) out.push_back(e.path().filename().string());
    return out;
  }

  official::testing::TestSigner signer;
  ReleasePeer peer;
  qelm::testing::TempDir tmp;
  std::vector<UpdateStatus> seen;
  // All calls share one context, so each network step is bounded by the same 10 second deadline.
  Context ctx = Context().WithTimeout(std::chrono::seconds(10));
};

TEST_F(ClientTest, ReportsNewerReleaseAndDownloadsIt) {
  Publish("2.0.0", "new program bytes", "qelm-2.0.0.AppImage");
  auto c = Make();
  auto [st, err] = c.Check(ctx);
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_TRUE(st.Available);
  EXPECT_TRUE(st.Supported);
  EXPECT_FALSE(st.Checking);
  EXPECT_EQ(st.Release.Version, "2.0.0");
  EXPECT_EQ(st.Release.Notes, "Исправления <и> улучшения & прочее");
  // A check announces exactly twice: once when it starts (Checking true) and once with the final
  // status.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].Checking);
  EXPECT_FALSE(seen[1].Checking);
  // The query carries the os and arch from the client options, plus signer=release.
  EXPECT_NE(peer.Requests().find("request /v1/releases/latest?os=linux&arch=amd64&signer=release"),
            std::string::npos);

  auto dl = c.DownloadRelease(ctx);
  ASSERT_TRUE(dl) << dl.error().Message();
  // The saved name adds os and arch after the version and keeps the published extension, so
  // "qelm-2.0.0.AppImage" becomes "qelm-2.0.0-linux-amd64.AppImage".
  EXPECT_EQ(dl->path, tmp / "cache/qelm-2.0.0-linux-amd64.AppImage");
  EXPECT_EQ(Slurp(dl->path), "new program bytes");
  EXPECT_EQ(c.Current().DownloadPath, dl->path);
  EXPECT_FALSE(c.Current().Downloading);
  // Only the finished file is left in the cache; no partial or temporary file remains.
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{"qelm-2.0.0-linux-amd64.AppImage"});
  // The envelope handed on is the one signed, byte for byte.
  EXPECT_TRUE(official::Verify(*official::ReleasePublicKey(), dl->envelope.Payload, dl->envelope.Signature));
  auto j = StatusJSON(c.Current());
  // StatusJSON keeps its field order with currentVersion first and leaves out error when it is
  // empty.
  EXPECT_EQ(j.begin().key(), "currentVersion");
  EXPECT_FALSE(j.contains("error"));
}

TEST_F(ClientTest, RefusesRecordsItMustNotTrust) {
  const std::string content = "bytes";
  struct Case {
    const char* name;
    std::function<std::string()> body;
    std::string err;  // empty: only "not the signature/record errors"
  } cases[] = {
      {"bad signature",
       [&] {
         auto env = signer.Envelop(official::ReleaseJSON(Record(peer.Origin(), "2.0.0", "f", content)).dump());
         // A space inserted before the last byte keeps the payload parseable but changes the
         // signed bytes, so only the signature check can reject it.
         env.Payload.insert(env.Payload.size() - 1, " ");
         return official::EncodeEnvelope(env);
       },
       "invalid official signature"},
      {"other signer",
       [&] {
         official::testing::TestSigner other;
         return SignedBody(other, Record(peer.Origin(), "2.0.0", "f", content));
       },
       "invalid official signature"},
      {"wrong origin",
       [&] { return SignedBody(signer, Record("http://127.0.0.1:1", "2.0.0", "f", content)); },
       "release must use the official gateway"},
      {"wrong platform",
       [&] {
         auto r = Record(peer.Origin(), "2.0.0", "f", content);
         r.OS = "windows";
         return SignedBody(signer, r);
       },
       "invalid release metadata"},
      {"bad version",
       [&] { return SignedBody(signer, Record(peer.Origin(), "2.0", "f", content)); },
       "version must be MAJOR.MINOR.PATCH"},
      {"oversized envelope",
       [&] {
         auto r = Record(peer.Origin(), "2.0.0", "f", content);
         // Notes of 200 KiB push the signed body past kMaxEnvelopeBytes (128 KiB), so the check
         // has to fail even though the signature is valid.
         r.Notes = std::string(200 * 1024, 'x');
         return SignedBody(signer, r);
       },
       ""},
      {"not json", [] { return std::string("<html>"); }, ""},
  };
  for (const auto& c : cases) {
    peer.PutLatest(c.body());
    auto client = Make();
    auto [st, err] = client.Check(ctx);
    // A failed check yields a false status; the status struct still comes back with Checking
    // cleared.
    ASSERT_FALSE(err) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(err.error().Message(), c.err) << c.name;
    }
    // The error shown to the front end is the same message as the returned error.
    EXPECT_EQ(st.Error, err.error().Message()) << c.name;
    // The gateway's answer is never echoed back whole.
    EXPECT_LT(st.Error.size(), 200u) << c.name << ": " << st.Error.substr(0, 300);
    EXPECT_FALSE(st.Available) << c.name;
    EXPECT_FALSE(st.Checking) << c.name;
  }
}

TEST_F(ClientTest, OlderOrSameVersionIsNoUpdate) {
  // Both an older and an equal version count as no update: the release still shows in the status,
  // but DownloadRelease refuses it with kNoNewVersion.
  for (const char* v : {"0.9.9", "1.0.0"}) {
    Publish(v, "x");
    auto c = Make();
    auto [st, err] = c.Check(ctx);
    ASSERT_TRUE(err) << v;
    EXPECT_FALSE(st.Available) << v;
    EXPECT_EQ(st.Release.Version, v);
    auto dl = c.DownloadRelease(ctx);
    ASSERT_FALSE(dl);
    EXPECT_EQ(dl.error().Message(), "Нет новой версии");
  }
}

TEST_F(ClientTest, FailedCheckKeepsLastGoodAnswerAnd404ClearsIt) {
  Publish("2.0.0", "x");
  auto c = Make();
  ASSERT_TRUE(c.Check(ctx).second);
  // With the peer answering 500 the check fails, yet the status keeps the release from the earlier
  // good check.
  peer.SetStatus(500);
  auto [st, err] = c.Check(ctx);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "update gateway: HTTP 500");
  EXPECT_TRUE(st.Available);
  EXPECT_EQ(st.Release.Version, "2.0.0");
  // The release found earlier can still be installed.
  EXPECT_TRUE(c.DownloadRelease(ctx));

  peer.SetStatus(0);
  // With no latest record the check succeeds, and the release, availability and error are all
  // cleared.
  peer.RemoveLatest();
  auto [none, ok] = c.Check(ctx);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(none.Available);
  EXPECT_EQ(none.Release, official::Release{});
  EXPECT_TRUE(none.Error.empty());
  EXPECT_EQ(c.DownloadRelease(ctx).error().Message(), "Нет новой версии");
}

TEST_F(ClientTest, DownloadRefusesAlteredFilesAndRedirects) {
  const std::string content = "the real release";
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> serve;
    std::string err;
  } cases[] = {
      {"tampered", [&](const std::string& f) { peer.PutFile(f, "the fake release"); }, "Повреждённый файл обновления"},
      {"one byte longer", [&](const std::string& f) { peer.PutFile(f, content + "!"); }, "Повреждённый файл обновления"},
      {"much longer", [&](const std::string& f) { peer.PutFile(f, content + std::string(1 << 20, 'z')); },
       "Повреждённый файл обновления"},
      {"shorter", [&](const std::string& f) { peer.PutFile(f, content.substr(1)); }, "Повреждённый файл обновления"},
      {"redirect", [&](const std::string& f) { peer.Redirect(f, peer.Origin() + "/releases/elsewhere"); },
       "redirect from official gateway rejected"},
      {"missing", [](const std::string&) {}, "download: HTTP 404"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case publishes its own file name, so one case's served file never answers another
    // case's request.
    std::string file = "case" + std::to_string(n++) + ".msi";
    peer.PutLatest(SignedBody(signer, Record(peer.Origin(), "2.0.0", file, content)));
    // The "one byte longer" case passes only because VerifyFile reads size + 1 bytes; "much
    // longer" shows the extra data is not kept either.
    c.serve(file);
    auto client = Make();
    ASSERT_TRUE(client.Check(ctx).second) << c.name;
    auto dl = client.DownloadRelease(ctx);
    ASSERT_FALSE(dl) << c.name;
    EXPECT_EQ(dl.error().Message(), c.err) << c.name;
    // Every refused download leaves the cache folder empty.
    EXPECT_TRUE(CacheFiles().empty()) << c.name;
  }
  // And a good one under a name of unknown kind ends in ".bin".
  peer.PutLatest(SignedBody(signer, Record(peer.Origin(), "2.0.0", "good.msi", content)));
  peer.PutFile("good.msi", content);
  auto client = Make();
  ASSERT_TRUE(client.Check(ctx).second);
  auto dl = client.DownloadRelease(ctx);
  ASSERT_TRUE(dl) << dl.error().Message();
  // The published name ends in ".msi", so the saved file gets ".bin" instead of the published
  // extension.
  EXPECT_EQ(fs::path(dl->path).filename(), "qelm-2.0.0-linux-amd64.bin");
  // The file kept in the cache still matches the signed record.
  EXPECT_TRUE(VerifyFile(dl->path, client.Current().Release));
}

TEST(VerifyFile, ComparesSizeAndHash) {
  qelm::testing::TempDir tmp;
  Spit(tmp / "f", "abc");
  auto r = Record("http://x", "1.0.0", "f", "abc");
  EXPECT_TRUE(VerifyFile(tmp / "f", r));
  // Same length but a different hash fails.
  r.SHA256 = Sha256Hex("abd");
  EXPECT_EQ(VerifyFile(tmp / "f", r).error().Message(), "update file signature/hash mismatch");
  // A record for "ab" has size 2 against a 3-byte file, so the size comparison fails as well.
  r = Record("http://x", "1.0.0", "f", "ab");
  EXPECT_EQ(VerifyFile(tmp / "f", r).error().Message(), "update file signature/hash mismatch");
  // A file that does not exist yields an error, not a match.
  EXPECT_FALSE(VerifyFile(tmp / "missing", r));
}

}  // namespace
}  // namespace qelm::updates
