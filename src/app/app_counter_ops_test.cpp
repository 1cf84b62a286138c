// The counters' bound operations through the operation table on an App of
// its own, with the scripted file dialog: readiness, the designs during
// start-up, the import dialog and its files, and the change log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>

#include "app/app.h"
#include "app/ops.h"
#include "app/ops_test_support.h"
#include "app/ui_test_support.h"
#include "config/paths.h"
#include "core/text.h"
#include "desktop/file_dialog.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

namespace fs = std::filesystem;

// Keeps only the low 16 bits of v, high byte first: 1280 gives 0x05 then 0x00, and anything above
// 65535 loses its upper bits.
std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// The first bytes of a JPEG picture of w × h.
std::string jpegHead(uint32_t w, uint32_t h) {
  // The header is 21 bytes: four fixed bytes, a length of 17, one byte of 8, then height before
  // width, then ten zero bytes. For jpegHead(1280, 720), the 720 is written before the 1280.
  return std::string("\xFF\xD8\xFF\xC0", 4) + be16(17) + "\x08" + be16(h) + be16(w) + std::string(10, '\0');
}

// Call, dialog_, home_, paths_, Prepare and Start come from the OpsTest base.
class AppCounterOps : public test::OpsTest {
 protected:
  // Only Prepare runs here, and each test decides whether to call Start. Without Start, the App
  // never becomes ready, which the first test relies on.
  void SetUp() override { Prepare(); }
  // A failed write is only an EXPECT, so the test goes on and hands the dialog a path that may not
  // exist.
  std::string Source(const std::string& name, std::string_view data) {
    std::string p = home_ / name;
    EXPECT_TRUE(platform::WriteFile(p, data));
    return p;
  }
  // Saves the settings with one more counter, a copy of the first one
  // under its own id, name and command word, changed by edit.
  void SaveWithCounter(const std::string& id, const std::string& name,
                       const std::function<void(ordered_json&)>& edit = {}) {
    auto cfg = Call("GetCountersConfig").value();
    // Starting from a copy of the first counter means every field not set below keeps that
    // counter's value.
    ordered_json c = cfg["counters"][0];
    c["id"] = id;
    c["name"] = name;
    // The id is lowercased into the command word, so "wins" stays "wins".
    c["command"] = AsciiLower(id);
    if (edit) edit(c);
    cfg["counters"].push_back(c);
    // The whole config goes in as the single argument, inside an array of one.
    auto saved = Call("SaveCountersConfig", json::array({json(cfg)}));
    ASSERT_TRUE(saved) << saved.error().Message();
  }
  std::set<std::string> Files(const std::string& id) {
    std::set<std::string> out;
    std::error_code ec;
    // The error_code overload makes a missing folder give an empty set instead of throwing.
    for (const auto& e : fs::directory_iterator(paths_.CounterAssetsDir + "/" + id, ec))
      out.insert(e.path().filename().string());
    return out;
  }
};

// GetCounterDesigns skips the readiness check, so it answers before Start. Every other operation
// fails with the readiness error.
TEST_F(AppCounterOps, OnlyTheDesignsAnswerBeforeStartUp) {
  auto designs = Call("GetCounterDesigns");
  ASSERT_TRUE(designs) << designs.error().Message();
  std::vector<std::string> ids;
  for (const auto& d : *designs) ids.push_back(d["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"plate", "big", "neon", "board", "custom"}));
  EXPECT_EQ((*designs)[0]["width"], 480);
  EXPECT_EQ((*designs)[0]["height"], 140);

  struct Case {
    std::string op;
    json args;
  } cases[] = {
      {"GetCountersConfig", json::array()},
      {"SaveCountersConfig", json::array({json::object()})},
      {"GetCounterValues", json::array()},
      {"AddCounter", json::array({"deaths", 1})},
      {"SetCounter", json::array({"deaths", 1})},
      {"ImportCounterAsset", json::array({"deaths", "font"})},
      {"GetCounterLog", json::array({"", 30})},
      {"ControlCounterTimer", json::array({"deaths", "start"})},
      {"GetCounterTimer", json::array({"deaths"})},
  };
  for (const auto& c : cases) {
    auto r = Call(c.op, c.args);
    ASSERT_FALSE(r) << c.op;
    EXPECT_EQ(r.error().Message(), "app is not initialized") << c.op;
  }
  // The readiness check in ImportCounterAsset comes before the dialog, so no dialog was opened.
  EXPECT_TRUE(dialog_.Asked().empty());
}

// The 480 × 140 size matches the first design, "plate", from the test above.
TEST_F(AppCounterOps, PageListedAtItsDesignSize) {
  Start();
  auto urls = Call("GetOverlayURLs");
  ASSERT_TRUE(urls);
  bool listed = false;
  for (const auto& p : (*urls)["pages"]) {
    if (p["id"] != "counter-deaths") continue;
    listed = true;
    EXPECT_EQ(p["plugin"], "counters");
    EXPECT_EQ(p["width"], 480);
    EXPECT_EQ(p["height"], 140);
    EXPECT_TRUE(p["url"].get<std::string>().ends_with("/overlay/counter/deaths")) << p;
  }
  EXPECT_TRUE(listed) << *urls;

}

TEST_F(AppCounterOps, ImportThroughTheDialogUntilSaved) {
  Start();
  // A cancelled dialog imports nothing and is no error.
  dialog_.Answer(std::string("  "));
  // The answer of two spaces trims to empty, so it counts as a cancel. The result is an empty
  // asset (file "", 0 × 0), and no folder is made.
  auto cancelled = Call("ImportCounterAsset", {"deaths", "font"});
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(*cancelled, ordered_json({{"file", ""}, {"width", 0}, {"height", 0}}));
  EXPECT_FALSE(platform::Exists(paths_.CounterAssetsDir + "/deaths").value());

  dialog_.Answer(Source("Sunset.JPEG", jpegHead(1280, 720)));
  auto first = Call("ImportCounterAsset", {"deaths", "background"});
  ASSERT_TRUE(first) << first.error().Message();
  std::string saved = (*first)["file"];
  // The stored name keeps the kind as a prefix and ends in the lowercased source name with a .jpg
  // extension: "Sunset.JPEG" becomes "...--sunset.jpg".
  EXPECT_TRUE(saved.starts_with("background-") && saved.ends_with("--sunset.jpg")) << saved;
  // The size is read from the header bytes, not from the file name.
  EXPECT_EQ((*first)["width"], 1280);
  EXPECT_EQ((*first)["height"], 720);

  // Two dialogs were opened: the cancelled "font" import and the "background" import. "background"
  // is neither font nor sound, so importTitle falls through to its last title.
  struct Asked {
    std::string title, filter, pattern;
  } want[] = {
      {"Выберите файл шрифта", "Шрифт (ttf, otf, woff, woff2)", "*.ttf;*.otf;*.woff;*.woff2"},
      {"Выберите картинку-подложку", "Картинка (png, jpg, gif, webp)", "*.png;*.jpg;*.jpeg;*.gif;*.webp"},
  };
  auto asked = dialog_.Asked();
  ASSERT_EQ(asked.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(asked[i].title, want[i].title);
    ASSERT_EQ(asked[i].filters.size(), 1u);
    EXPECT_EQ(asked[i].filters[0].displayName, want[i].filter);
    EXPECT_EQ(asked[i].filters[0].pattern, want[i].pattern);
    EXPECT_EQ(asked[i].mode, desktop::FileDialogMode::Open);
    EXPECT_TRUE(asked[i].defaultName.empty());
  }

  auto cfg = Call("GetCountersConfig").value();
  cfg["counters"][0]["look"]["background"] = saved;
  ASSERT_TRUE(Call("SaveCountersConfig", json::array({json(cfg)})));

  // Two more imports without a save: the saved file and the newest stay.
  std::string newest;
  // After these two imports, only the file named in the saved config and the latest import remain.
  // The first of the two, which was never saved, is gone.
  for (int i = 0; i < 2; ++i) {
    dialog_.Answer(Source("other.png", "x"));
    auto r = Call("ImportCounterAsset", {"deaths", "background"});
    ASSERT_TRUE(r) << r.error().Message();
    newest = (*r)["file"];
  }
  EXPECT_EQ(Files("deaths"), (std::set<std::string>{saved, newest}));

  // A pipe is refused and leaves nothing.
  std::string pipe = home_ / "chime.ogg";
  // A named pipe is a path that exists but is not a regular file.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  dialog_.Answer(pipe);
  EXPECT_FALSE(Call("ImportCounterAsset", {"deaths", "sound"}));
  EXPECT_EQ(Files("deaths"), (std::set<std::string>{saved, newest}));

  // The service's own refusal passes through in its words.
  dialog_.Answer(Source("song.flac", "x"));
  // The .flac file reaches the service, and its refusal comes back unchanged.
  auto flac = Call("ImportCounterAsset", {"deaths", "sound"});
  ASSERT_FALSE(flac);
  EXPECT_EQ(flac.error().Message(), "звук должен быть mp3, wav или ogg");

  // A save without the counter deletes its folder.
  cfg["counters"][0]["id"] = "wins";
  cfg["counters"][0]["look"]["background"] = "";
  ASSERT_TRUE(Call("SaveCountersConfig", json::array({json(cfg)})));
  EXPECT_FALSE(platform::Exists(paths_.CounterAssetsDir + "/deaths").value());
}

TEST_F(AppCounterOps, ATimerThroughItsOperations) {
  Start();
  SaveWithCounter("t", "Таймер", [](ordered_json& t) {
    t["kind"] = "timer";
    t["timer"]["mode"] = "countdown";
    t["timer"]["startSec"] = 600;
  });
  auto view = Call("GetCounterTimer", {"t"});
  ASSERT_TRUE(view) << view.error().Message();
  // startSec 600 gives 600000 ms before the timer runs.
  EXPECT_EQ((*view)["ms"], 600000);
  EXPECT_EQ((*view)["running"], false);
  auto started = Call("ControlCounterTimer", {"t", "start"});
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ((*started)["running"], true);
  EXPECT_EQ((*started)["mode"], "countdown");
  auto jump = Call("ControlCounterTimer", {"t", "jump"});
  ASSERT_FALSE(jump);
  EXPECT_EQ(jump.error().Message(), "неизвестное действие \"jump\"");
  // The real clock runs: a moment after the start it shows whole seconds
  // just under the start time.
  int64_t left = Call("GetCounterValues").value()["t"];
  // The value is in whole seconds, so a moment after the start it reads 600 or 599, depending on
  // how the service rounds.
  EXPECT_TRUE(left == 599 || left == 600) << left;
}

TEST_F(AppCounterOps, ValuesAndTheLogOfAllCounters) {
  Start();
  SaveWithCounter("wins", "Победы");

  // After 20 rounds, deaths is 20 and wins is 40.
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(Call("AddCounter", {"deaths", 1}));
    ASSERT_TRUE(Call("AddCounter", {"wins", 2}));
  }
  // Adding 0 returns the current value and adds no log entry, so the log holds 41 entries: 20 + 20
  // adds plus the one set.
  EXPECT_EQ(Call("AddCounter", {"deaths", 0}).value(), 20);
  EXPECT_EQ(Call("SetCounter", {"wins", 5}).value(), 5);
  EXPECT_EQ(Call("GetCounterValues").value(), ordered_json({{"deaths", 20}, {"wins", 5}}));
  // The number counter is no timer.
  auto timer = Call("ControlCounterTimer", {"deaths", "start"});
  ASSERT_FALSE(timer);
  EXPECT_EQ(timer.error().Message(), "таймер \"deaths\" не найден");
  auto missing = Call("AddCounter", {"nobody", 1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "счётчик \"nobody\" не найден");

  // The log is newest first. Entry 0 is the set to 5 from the panel, entry 1 is the last add to
  // wins (40), and entry 2 is the last add to deaths (20).
  auto log = Call("GetCounterLog", {"", 30}).value();
  ASSERT_EQ(log.size(), 30u);
  EXPECT_EQ(log[0]["id"], "wins");
  EXPECT_EQ(log[0]["value"], 5);
  EXPECT_EQ(log[0]["reason"], "панель");
  EXPECT_EQ(log[1]["id"], "wins");
  EXPECT_EQ(log[1]["value"], 40);
  EXPECT_EQ(log[2]["id"], "deaths");
  EXPECT_EQ(log[2]["value"], 20);
  // One counter's, and a limit outside 1..300 as 100.
  EXPECT_EQ(Call("GetCounterLog", {"deaths", 5}).value().size(), 5u);
  // A limit of 0 becomes 100, which is more than the 41 entries that exist.
  EXPECT_EQ(Call("GetCounterLog", {"", 0}).value().size(), 41u);
  // A limit of 1000 also becomes 100, and "deaths" has only its 20 entries.
  EXPECT_EQ(Call("GetCounterLog", {"deaths", 1000}).value().size(), 20u);
}

}  // namespace
}  // namespace qelm::app
