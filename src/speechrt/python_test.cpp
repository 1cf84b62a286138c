/*
 * Tests the private Python runtime against a local download host serving fixture archives. The
 * tests cover installing the runtime and packs, the marker text that decides what counts as
 * installed, the refusal of unpinned downloads, and failures on other platforms or with broken
 * runtime archives. Each test gives a Python manager its own build table, packs and the
 * linux/amd64 key, so results do not depend on the machine's platform. The first test also starts
 * a Worker on the installed interpreter to check that a script can import both packs.
 */
#include "speechrt/python.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "speechrt/testdata/host.h"
#include "speechrt/worker.h"

namespace qelm::speechrt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PythonTest : public testdata::HostedTest<PythonTest> {
 public:
  // The one fixture set the shared host makes before this suite runs; every archive and wheel
  // named below comes from it.
  static constexpr const char* kSets[] = {"runtime"};

 protected:
  static BuildTable Builds() { return {{"linux/amd64", Pinned("runtime.tar.gz")}}; }
  static Pack Stub() { return {"stub", {{"linux/amd64", {Pinned("stubpack-1.0-py3-none-any.whl")}}}}; }
  // Two shares stubpack with Stub, so size sums count that wheel once for each pack that lists it.
  static Pack Two() {
    return {"two",
            {{"linux/amd64", {Pinned("otherpack-1.0-py3-none-any.whl"), Pinned("stubpack-1.0-py3-none-any.whl")}}}};
  }

};

// Staging folders left in an install folder, by name prefix or ".old-" infix; the tests expect
// none after an install, whether it succeeded or failed.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".download-") || n.starts_with(".pack-") || n.find(".old-") != std::string::npos)
      out.push_back(n);
  }
  return out;
}

TEST_F(PythonTest, InstallsRuntimeAndPacksAndRunsAScriptWithThem) {
  std::string dir = tmp_ / "python";
  Python py(dir, Builds(), {Stub(), Two()}, "linux/amd64");
  EXPECT_TRUE(py.Supported({"stub", "two"}));
  EXPECT_FALSE(py.Installed({"stub"}));
  // Nothing installed yet: the runtime, otherpack, and stubpack twice, once for stub and once for
  // two.
  EXPECT_EQ(py.MissingSize({"stub", "two"}), host_->Size("runtime.tar.gz") + host_->Size("otherpack-1.0-py3-none-any.whl") +
                                                   2 * host_->Size("stubpack-1.0-py3-none-any.whl"));

  int64_t progress = 0;
  // Progress reports downloaded bytes, which are summed here to compare with file sizes.
  Fetcher f{.Progress = [&](int64_t n) { progress += n; }};
  ASSERT_TRUE(py.Install(Context(), f, {"stub"}));
  // Installing only stub fetches the runtime and one stubpack wheel, so progress equals exactly
  // those two sizes.
  EXPECT_EQ(progress, host_->Size("runtime.tar.gz") + host_->Size("stubpack-1.0-py3-none-any.whl"));
  EXPECT_EQ(py.Exe(), dir + "/runtime/python/bin/python3");
  EXPECT_TRUE(py.Installed({"stub"}));
  EXPECT_FALSE(py.Installed({"stub", "two"}));
  // Runtime present, one of two packs installed: only the other's wheels.
  EXPECT_EQ(py.MissingSize({"stub", "two"}),
            host_->Size("otherpack-1.0-py3-none-any.whl") + host_->Size("stubpack-1.0-py3-none-any.whl"));
  // One wheel gives one digest line, with its final newline.
  EXPECT_EQ(testdata::ReadAll(dir + "/packs/stub/.qelm-pack"), host_->Digest("stubpack-1.0-py3-none-any.whl") + "\n");
  EXPECT_TRUE(fs::exists(dir + "/packs/stub/stubpack/__init__.py"));

  // The runtime and stub are already present, so only pack two is built, with both of its wheels
  // in its own folder.
  ASSERT_TRUE(py.Install(Context(), f, {"stub", "two"}));
  EXPECT_EQ(testdata::ReadAll(dir + "/packs/two/.qelm-pack"),
            host_->Digest("otherpack-1.0-py3-none-any.whl") + "\n" + host_->Digest("stubpack-1.0-py3-none-any.whl") + "\n");
  EXPECT_EQ(py.MissingSize({"stub", "two"}), 0);
  // Every staging folder is gone after the two installs.
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});

  // The command: isolated, UTF-8, unbuffered, in the script's folder, the
  // packs joined with the system's separator.
  std::string script = tmp_ / "engine/stub_worker.py";
  fs::create_directories(tmp_ / "engine");
  fs::copy_file(qelm::testing::SourceDir() + "/testing/peers/stub_worker.py", script);
  platform::Command cmd = py.Command(script, {"stub", "two"}, {"ready"});
  EXPECT_EQ(cmd.path, py.Exe());
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-I", "-X", "utf8", "-u", script, "ready"}));
  EXPECT_EQ(cmd.dir, tmp_ / "engine");
  ASSERT_EQ(cmd.env.size(), 1u);
  EXPECT_EQ(cmd.env[0].first, "QELM_PYTHON_PATH");
  // ':' is the path-list separator on Linux.
  EXPECT_EQ(cmd.env[0].second, dir + "/packs/stub:" + dir + "/packs/two");

  // The runtime's interpreter runs the script, which finds both packs.
  Worker w;
  // The worker starts the interpreter on its first call through this callback.
  w.Start = [&]() -> Result<platform::Command> { return py.Command(script, {"stub", "two"}, {}); };
  for (const char* module : {"stubpack", "otherpack"}) {
    json answer;
    // Each request asks the stub worker to import one module; the 20 s timeout bounds that
    // exchange.
    ASSERT_TRUE(w.Call(Context().WithTimeout(20s), {{"op", "import"}, {"module", module}}, &answer)) << module;
    EXPECT_EQ(answer["name"], module);
    // The script echoes the variable it read, which must match the command's environment.
    EXPECT_EQ(answer["path"], dir + "/packs/stub:" + dir + "/packs/two");
  }
}

TEST_F(PythonTest, FingerprintDecidesWhatCountsAsInstalled) {
  std::string dir = tmp_ / "python";
  Python py(dir, Builds(), {Two()}, "linux/amd64");
  ASSERT_TRUE(py.Install(Context(), Fetcher{}, {"two"}));
  ASSERT_TRUE(py.Installed({"two"}));
  std::string file = dir + "/packs/two/.qelm-pack";
  std::string a = host_->Digest("otherpack-1.0-py3-none-any.whl"), b = host_->Digest("stubpack-1.0-py3-none-any.whl");
  // Reordered digests, a missing final newline and a missing digest each fail the exact
  // comparison.
  for (const std::string& text : {b + "\n" + a + "\n", a + "\n" + b, a + "\n"}) {
    platform::WriteFile(file, text);
    EXPECT_FALSE(py.Installed({"two"})) << text;
  }
  // Only the exact text that Install wrote counts as installed.
  platform::WriteFile(file, a + "\n" + b + "\n");
  EXPECT_TRUE(py.Installed({"two"}));
  // A changed pin makes the installed copy stale.
  Pack changed = Two();
  // Dropping stubpack from pack two changes its pinned list, and so its expected marker.
  changed.Wheels["linux/amd64"].pop_back();
  Python repinned(dir, Builds(), {changed}, "linux/amd64");
  EXPECT_FALSE(repinned.Installed({"two"}));
  // The runtime is present, so only otherpack, the one wheel still pinned, is counted.
  EXPECT_EQ(repinned.MissingSize({"two"}), host_->Size("otherpack-1.0-py3-none-any.whl"));
}

TEST_F(PythonTest, RefusesWhatIsNotPinnedBeforeFetchingIt) {
  std::string dir = tmp_ / "python";
  // The host logs every path it is asked for; only the requests from this point on are checked.
  size_t seen = host_->Asked().size();
  Download unpinned = Pinned("otherpack-1.0-py3-none-any.whl");
  unpinned.SHA256.clear();
  // The pinned wheel comes first, so it is fetched before the unpinned one is reached.
  Pack loose{"loose", {{"linux/amd64", {Pinned("stubpack-1.0-py3-none-any.whl"), unpinned}}}};
  Python py(dir, Builds(), {loose}, "linux/amd64");
  auto st = py.Install(Context(), Fetcher{}, {"loose"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "пакеты loose не скачались: пакет " + unpinned.URL + " не закреплён хешем");
  std::string asked = host_->Asked().substr(seen);
  EXPECT_NE(asked.find("/stubpack-1.0-py3-none-any.whl"), std::string::npos);
  EXPECT_EQ(asked.find("/otherpack-1.0-py3-none-any.whl"), std::string::npos);
  // The failed pack leaves neither a pack folder nor a staging folder.
  EXPECT_FALSE(fs::exists(dir + "/packs/loose"));
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});

  // A runtime build without a digest is never fetched either.
  BuildTable loosebuild = Builds();
  loosebuild["linux/amd64"].SHA256.clear();
  // A fresh folder, because the first part already installed a runtime in dir and the runtime
  // would not be fetched again.
  Python noPin(tmp_ / "python2", loosebuild, {Stub()}, "linux/amd64");
  auto rt = noPin.Install(Context(), Fetcher{}, {"stub"});
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().Message(), "Python не скачался: сборка Python не закреплена хешем");

  // A wheel that does not match its pin fails with its file name.
  Pack bad{"bad", {{"linux/amd64", {{host_->URL("stubpack-1.0-py3-none-any.whl"), std::string(64, 'a'), 1}}}}};
  // This reuses dir, whose runtime is present, so only the wheel is fetched.
  Python badPy(dir, Builds(), {bad}, "linux/amd64");
  auto b = badPy.Install(Context(), Fetcher{}, {"bad"});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(),
            "пакеты bad не скачались: stubpack-1.0-py3-none-any.whl: " + std::string(kChecksumMismatch));
}

TEST_F(PythonTest, OtherPlatformsAndBrokenRuntimes) {
  // The table has only a Windows build but the key is Linux, so Install refuses before any
  // download.
  Python win(tmp_ / "p1", {{"windows/amd64", Pinned("runtime.tar.gz")}}, {Stub()}, "linux/amd64");
  EXPECT_FALSE(win.Supported({"stub"}));
  auto st = win.Install(Context(), Fetcher{}, {"stub"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "локальный движок работает только в Windows (64-бит)");

  Python noWheels(tmp_ / "p2", Builds(), {{"stub", {{"windows/amd64", {Pinned("stubpack-1.0-py3-none-any.whl")}}}}},
                  "linux/amd64");
  EXPECT_FALSE(noWheels.Supported({"stub"}));
  // With no packs named, only the runtime build matters.
  EXPECT_TRUE(noWheels.Supported({}));

  // A runtime archive without the interpreter.
  Python empty(tmp_ / "p3", {{"linux/amd64", Pinned("stubpack-1.0-py3-none-any.whl")}}, {Stub()}, "linux/amd64");
  auto e = empty.Install(Context(), Fetcher{}, {"stub"});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "в архиве Python нет python");

  // A file the host lacks; the failure carries the host's 404 answer.
  Python missing(tmp_ / "p4", {{"linux/amd64", {host_->URL("nope.tar.gz"), std::string(64, 'a'), 1}}}, {Stub()},
                 "linux/amd64");
  auto m = missing.Install(Context(), Fetcher{}, {"stub"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "Python не скачался: ответ 404");
}

}  // namespace
}  // namespace qelm::speechrt
