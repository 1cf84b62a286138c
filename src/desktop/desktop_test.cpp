/*
 * Tests the desktop shell's pieces without a real window: reading, writing and tracking the saved
 * window size, the single-instance identity, the close question, framework log lines, the page
 * bridge's call envelopes and asset lookup. Code that talks to a window runs against FakeWindow,
 * whose scripted geometry list and dialog answer drive each case. Files go to a per-test temporary
 * directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/window_kinds.h"
#include "desktop/bridge.h"
#include "desktop/fake_window_test.h"
#include "desktop/shell.h"
#include "desktop/window_state.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::desktop {
namespace {

using ::testing::HasSubstr;

// Bad JSON or a non-object gives the 1024x768 default. A non-number width falls back to 1024, and
// a fractional height is cut to its integer part (1000.7 to 1000). Sizes out of range are brought
// back, e.g. 500 wide becomes 1024, 20000 high becomes 7680 and -5 high becomes 768.
TEST(WindowStateTest, LoadClampsAndFallsBack) {
  qelm::testing::TempDir dir;
  std::string path = dir / "window.json";
  struct Case {
    const char* file;  // nullptr: no file
    WindowState want;
  } cases[] = {
      {nullptr, {1024, 768, false}},
      {"{broken", {1024, 768, false}},
      {"[1,2]", {1024, 768, false}},
      {R"({"width": 500, "height": 20000})", {1024, 7680, false}},
      {R"({"width": 1600, "height": 900, "maximised": true})", {1600, 900, true}},
      {R"({"width": 99999999999, "height": -5})", {7680, 768, false}},
      {R"({"width": "wide", "height": 1000.7})", {1024, 1000, false}},
  };
  for (const auto& c : cases) {
    // The first pass runs before any file exists, so Remove must report success for a missing file
    // too.
    ASSERT_TRUE(platform::Remove(path));
    if (c.file) {
      ASSERT_TRUE(platform::WriteFile(path, c.file));
    }
    // The streamed text names the failing case, "(none)" for the missing file.
    EXPECT_EQ(loadWindowState(path), c.want) << (c.file ? c.file : "(none)");
  }
  // An empty path yields the default without touching any file.
  EXPECT_EQ(loadWindowState(""), (WindowState{1024, 768, false}));
}

TEST(WindowStateTest, SaveWritesTheRecordAndRenamesItIntoPlace) {
  qelm::testing::TempDir dir;
  // The "config" directory does not exist yet, so saving must create it.
  std::string path = dir / "config/window.json";
  ASSERT_TRUE(saveWindowState(path, {1280, 800, false}));
  // A false maximised flag is left out of the record; the layout is two-space indented with a
  // trailing newline.
  EXPECT_EQ(platform::ReadFile(path).value(), "{\n  \"width\": 1280,\n  \"height\": 800\n}\n");
  // The record goes to a ".tmp" sibling first and is renamed over the target, so after success it
  // has mode 0644 and no temporary file remains.
  EXPECT_EQ(platform::FileMode(path).value(), 0644u);
  EXPECT_FALSE(platform::Exists(path + ".tmp").value());
  ASSERT_TRUE(saveWindowState(path, {1280, 800, true}));
  EXPECT_EQ(platform::ReadFile(path).value(), "{\n  \"width\": 1280,\n  \"height\": 800,\n  \"maximised\": true\n}\n");
  EXPECT_EQ(loadWindowState(path), (WindowState{1280, 800, true}));

  // A folder in the way of the temporary file is an error, not a silent loss.
  ASSERT_TRUE(platform::MkdirAll(path + ".tmp/x"));
  // A directory at the ".tmp" path makes the write fail, and the save must return false instead of
  // dropping the record.
  EXPECT_FALSE(saveWindowState(path, {1300, 800, false}));
}

// Each step feeds one observed geometry. The state is compared only when observe reports a change,
// so steps marked unchanged check that nothing would be saved.
TEST(WindowStateTest, ObserveRecordsOnlyWhatTheNormalWindowShows) {
  struct Step {
    int w, h;
    bool max, min;
    bool changed;
    WindowState want;
  };
  struct Case {
    const char* name;
    WindowState start;
    std::vector<Step> steps;
  } cases[] = {
      {"resize, then the same size again",
       {1024, 768, false},
       {{1200, 900, false, false, true, {1200, 900, false}}, {1200, 900, false, false, false, {1200, 900, false}}}},
      {"minimised and empty sizes are never recorded",
       {1024, 768, false},
       {{1300, 900, false, true, false, {1024, 768, false}}, {0, 900, false, false, false, {1024, 768, false}}}},
      {"maximised keeps the normal size; restoring records it again",
       {1200, 900, false},
       {{2560, 1400, true, false, true, {1200, 900, true}}, {1200, 900, false, false, true, {1200, 900, false}}}},
      {"a maximised start ignores sizes until first seen maximised",
       {1600, 900, true},
       {{1024, 768, false, false, false, {1600, 900, true}},
        {2560, 1400, true, false, false, {1600, 900, true}},
        {1500, 850, false, false, true, {1500, 850, false}}}},
      {"sizes are clamped",
       {1024, 768, false},
       {{800, 9000, false, false, true, {1024, 7680, false}}}},
  };
  for (const auto& c : cases) {
    // A fresh tracker per case, seeded as if that state had been loaded.
    windowTracker t(c.start);
    int i = 0;
    for (const auto& s : c.steps) {
      auto o = t.observe(s.w, s.h, s.max, s.min);
      EXPECT_EQ(o.changed, s.changed) << c.name << " step " << i;
      if (o.changed) {
        EXPECT_EQ(o.state, s.want) << c.name << " step " << i;
      }
      ++i;
    }
  }
}

// trackWindow runs on this thread with a 1 ms poll, so it has to return on its own: the fake
// cancels its Done context when it hands out its last geometry. The sizes go 1024x768, then
// 1400x900, then minimised, and only the normal 1400x900 is saved.
TEST(WindowStateTest, TrackerSavesChangesAndLogsSaveFailures) {
  qelm::testing::TempDir dir;
  std::string path = dir / "window.json";
  testing::FakeWindow w;
  w.geometry = {{1024, 768, false, false}, {1400, 900, false, false}, {1400, 900, false, true}};
  trackWindow(w, path, {1024, 768, false}, std::chrono::milliseconds(1));
  EXPECT_EQ(loadWindowState(path), (WindowState{1400, 900, false}));
  EXPECT_TRUE(w.errors.empty());

  testing::FakeWindow broken;
  broken.geometry = {{1500, 900, false, false}};
  ASSERT_TRUE(platform::WriteFile(dir / "file", "x"));
  // The parent of this path is a regular file, so the save fails and exactly one error with the
  // "save window size: " prefix is logged.
  trackWindow(broken, dir / "file/window.json", {1024, 768, false}, std::chrono::milliseconds(1));
  ASSERT_EQ(broken.errors.size(), 1u);
  EXPECT_THAT(broken.errors[0], ::testing::StartsWith("save window size: "));
}

// In these cases only the value "1" with a profile path under a "native-update-smoke" folder gives
// a separate identity. An empty value, "true", a missing path or an ordinary path keep the plain
// one.
TEST(ShellTest, SingleInstanceIdentity) {
  const std::string plain = "vimrok-dev.qelm-app";
  EXPECT_EQ(singleInstanceID("", std::string("/home/a/.config/Korvalis")), plain);
  EXPECT_EQ(singleInstanceID("1", std::string("/home/a/.config/Korvalis")), plain);
  EXPECT_EQ(singleInstanceID("1", std::nullopt), plain);
  EXPECT_EQ(singleInstanceID("true", std::string("/t/native-update-smoke/profile/Korvalis")), plain);
  // sha256("/t/native-update-smoke/profile/Korvalis"), first 8 bytes.
  std::string smoke = singleInstanceID("1", std::string("/t/native-update-smoke/profile/Korvalis"));
  // The suffix is pinned as a literal, so any change to the hashed input or its hex formatting
  // fails here.
  EXPECT_EQ(smoke, plain + "-smoke-" + "cf2b9f5207f206e0");
  // Backslashes count as slashes for the test, but the digest is of the path as it resolved.
  std::string win = singleInstanceID("1", std::string("C:\\t\\native-update-smoke\\profile\\K"));
  EXPECT_THAT(win, ::testing::StartsWith(plain + "-smoke-"));
  // Both spellings are recognised as the smoke path, yet their suffixes differ because the
  // backslash form is hashed unchanged.
  EXPECT_NE(win, singleInstanceID("1", std::string("C:/t/native-update-smoke/profile/K")));
}

// FakeWindow's default answer fails, and a failed dialog must keep the application open. The loop
// then shows that only "Yes" closes, while "No" and an empty answer keep it.
TEST(ShellTest, QuestionBeforeClosing) {
  testing::FakeWindow w;
  EXPECT_TRUE(askKeepOpen(w)) << "a failed dialog keeps the application";
  ASSERT_EQ(w.asked.size(), 1u);
  const auto& d = w.asked[0];
  EXPECT_EQ(d.kind, DialogKind::Question);
  EXPECT_EQ(d.title, "Изменения не сохранены");
  EXPECT_EQ(d.message, "Сохранение ещё не завершено или возникла ошибка. Закрыть приложение и потерять изменения?");
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_EQ(d.defaultButton, "No");
  EXPECT_EQ(d.cancelButton, "No");
  for (auto [answer, keep] : {std::pair{"Yes", false}, {"No", true}, {"", true}}) {
    w.answer = [a = std::string(answer)](const DialogOptions&) { return Result<std::string>(a); };
    EXPECT_EQ(askKeepOpen(w), keep) << answer;
  }
}

// Framework messages go to stderr as key=value lines tagged src=gtk. Fatal adds fatal=true and
// exits with code 1, which EXPECT_EXIT checks in a child process.
TEST(ShellTest, FrameworkLinesCarryTheirSource) {
  ::testing::internal::CaptureStderr();
  frameworkLogger::Error("broken pipe in the web process");
  frameworkLogger::Warning("slow frame");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, HasSubstr("level=ERROR msg=\"broken pipe in the web process\" src=gtk"));
  EXPECT_THAT(out, HasSubstr("level=WARN msg=\"slow frame\" src=gtk"));
  EXPECT_EXIT(frameworkLogger::Fatal("cannot go on"), ::testing::ExitedWithCode(1),
              HasSubstr("msg=\"cannot go on\" src=gtk fatal=true"));
}

// The fake operation records every call that reaches it. Malformed requests and "runtime." names
// are answered by handleCall itself and never appear in seen.
TEST(BridgeTest, CallEnvelopes) {
  std::vector<std::pair<std::string, json>> seen;
  CallFn call = [&](const std::string& name, const json& args) -> Result<ordered_json> {
    seen.emplace_back(name, args);
    if (name == "Fail") return Fail("broken on purpose");
    // A thrown exception becomes an error reply prefixed with the operation name, "Throw: boom".
    if (name == "Throw") throw std::runtime_error("boom");
    // ordered_json keeps insertion order, so the reply shows that handleCall does not re-sort the
    // members.
    if (name == "Ordered") return ordered_json{{"zeta", 1}, {"alpha", 2}, {"mid", 3}};
    // A window kind anywhere down the chain reaches the page, with its subject.
    if (name == "Taken")
      return Fail(Wrap("start server", Error(std::string(kind::kPortTaken), "listen tcp 127.0.0.1:8080: in use")
                                           .WithDetail(ErrorSubject{"127.0.0.1:8080"})));
    // A kind of no meaning to the window stays home.
    if (name == "Inner") return Fail(Error("net.timeout", "timed out"));
    // A request with no args reaches the operation as an empty array, as the second case shows.
    return ordered_json{{"echo", args}};
  };
  // In the "Taken" reply, "error" is the whole wrapped message while "reason" is the innermost one
  // and "subject" comes from the attached detail. "Inner" loses its kind and keeps only its
  // message.
  struct Case {
    std::string request, reply;
  } cases[] = {
      {R"({"name":"Echo","args":[1,"a"]})", R"({"ok":true,"result":{"echo":[1,"a"]}})"},
      {R"({"name":"Echo"})", R"({"ok":true,"result":{"echo":[]}})"},
      // Members stay in the order the operation gave them.
      {R"({"name":"Ordered"})", R"({"ok":true,"result":{"zeta":1,"alpha":2,"mid":3}})"},
      {R"({"name":"Fail","args":[]})", R"({"ok":false,"error":"broken on purpose"})"},
      {R"({"name":"Throw","args":[]})", R"({"ok":false,"error":"Throw: boom"})"},
      {R"({"name":"Taken"})",
       R"({"ok":false,"error":"start server: listen tcp 127.0.0.1:8080: in use","kind":"port_taken",)"
       R"("subject":"127.0.0.1:8080","reason":"listen tcp 127.0.0.1:8080: in use"})"},
      {R"({"name":"Inner"})", R"({"ok":false,"error":"timed out"})"},
      {R"({"name":"Echo","args":{"a":1}})", R"({"ok":false,"error":"bad call: args is not an array"})"},
      {R"({"args":[]})", R"({"ok":false,"error":"bad call: no operation name"})"},
      {R"(not json)", R"({"ok":false,"error":"bad call: not a JSON object"})"},
      // Runtime calls never reach the bound operations.
      {R"({"name":"runtime.openURL","args":["file:///etc/passwd"]})",
       R"({"ok":false,"error":"open url: unsupported address \"file:///etc/passwd\""})"},
      {R"({"name":"runtime.nothing","args":[]})", R"({"ok":false,"error":"unknown operation \"runtime.nothing\""})"},
  };
  // Replies are compared as exact strings, so member order and escaping both count.
  for (const auto& c : cases) EXPECT_EQ(handleCall(c.request, call), c.reply) << c.request;
  // Seven of the twelve requests are well-formed calls to bound operations; the other five are
  // answered before the fake is called.
  EXPECT_EQ(seen.size(), 7u);
  // Before the program has its operations, the page learns it is not ready.
  EXPECT_EQ(handleCall(R"({"name":"GetServices"})", nullptr),
            R"({"ok":false,"error":"app is not initialized","kind":"not_ready"})");
}

// "" and "/" both resolve to index.html and a leading slash is optional. The content type follows
// the extension, and a path with ".." or an unknown name finds nothing.
TEST(BridgeTest, AssetsByPath) {
  static const embed::File files[] = {{"index.html", "<html>"}, {"assets/app.js", "js"}, {"assets/app.css", "css"}};
  embed::FS fs{std::span<const embed::File>(files)};
  EXPECT_EQ(findAsset(fs, "")->data, "<html>");
  EXPECT_EQ(findAsset(fs, "/")->contentType, "text/html; charset=utf-8");
  EXPECT_EQ(findAsset(fs, "/assets/app.js")->contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(findAsset(fs, "assets/app.css")->contentType, "text/css; charset=utf-8");
  EXPECT_FALSE(findAsset(fs, "/assets/../index.html"));
  EXPECT_FALSE(findAsset(fs, "/missing.js"));
}

}  // namespace
}  // namespace qelm::desktop
