/*
 * Keeps the window's size and maximised flag in a small JSON file, and follows the live window so
 * that only real changes are saved. loadWindowState reads the file and clamps each side between
 * its minimum and 7680, falling back to the 1024 × 768 default. saveWindowState writes a temporary
 * file and renames it over the target. trackWindow polls the window's geometry until its Done
 * context ends, and windowTracker::observe decides when a save is due.
 */
#include "desktop/window_state.h"

#include <algorithm>
#include <filesystem>

#include "core/json_reader.h"
#include "core/json.h"
#include "platform/platform.h"

namespace qelm::desktop {

namespace {

int ClampSide(int v, int lo) { return std::clamp(v, lo, kMaxWindowSide); }

// A non-number gives 0, which ClampSide then raises to the minimum. A fractional value is cut to
// 0..7680 and truncated, so 1300.7 gives 1300. Integers are held to -1..7681 before the int cast,
// so -5 ends as the minimum and a huge value as 7680.
int IntField(const JSONReader& j, const char* key) {
  JSONReader m = j.Member(key);
  if (!m.IsNumber()) return 0;
  if (!m.Value()->is_number_integer()) {
    double d = m.AsNum();
    return d > kMaxWindowSide ? kMaxWindowSide : d < 0 ? 0 : static_cast<int>(d);
  }
  return static_cast<int>(std::clamp<int64_t>(m.AsInt(0, kJSONSaturate), -1, kMaxWindowSide + 1));
}

}  // namespace

WindowState loadWindowState(const std::string& path) {
  WindowState def;
  if (path.empty()) return def;
  auto text = platform::ReadFile(path);
  if (!text) return def;
  auto j = ParseJSON(*text);
  if (!j || !j->is_object()) return def;
  // Our own file, perhaps damaged: a value of the wrong type reads as unset.
  JSONReader r(*j);
  WindowState s;
  s.width = ClampSide(IntField(r, "width"), kMinWindowWidth);
  s.height = ClampSide(IntField(r, "height"), kMinWindowHeight);
  s.maximised = r.Bool("maximised");
  return s;
}

Status saveWindowState(const std::string& path, const WindowState& state) {
  ordered_json j;
  j["width"] = state.width;
  j["height"] = state.height;
  if (state.maximised) j["maximised"] = true;
  auto dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty())
    if (auto s = platform::MkdirAll(dir, 0755); !s) return s;
  std::string tmp = path + ".tmp";
  if (auto s = platform::WriteFile(tmp, j.dump(2) + "\n", 0644); !s) return s;
  return platform::Rename(tmp, path);
}

windowTracker::Observed windowTracker::observe(int width, int height, bool maximised, bool minimised) {
  // Minimised or empty readings leave the record as it is and report no change.
  if (minimised || width < 1 || height < 1) return {last_, false};
  WindowState next;
  if (maximised) {
    waitMaximised_ = false;
    next = {last_.width, last_.height, true};
  } else {
    // At a maximised start the first readings may show a normal size. With saved {1600, 900,
    // true}, a 1024 × 768 reading is ignored until one maximised reading clears the wait.
    if (waitMaximised_) return {last_, false};
    next = {ClampSide(width, kMinWindowWidth), ClampSide(height, kMinWindowHeight), false};
  }
  if (next == last_) return {last_, false};
  last_ = next;
  return {next, true};
}

void trackWindow(Window& window, const std::string& path, WindowState saved, std::chrono::milliseconds interval) {
  if (path.empty()) return;
  windowTracker tracker(saved);
  Context done = window.Done();
  while (done.SleepFor(interval)) {
    auto g = window.Geometry();
    if (!g) continue;
    auto o = tracker.observe(g->width, g->height, g->maximised, g->minimised);
    if (!o.changed) continue;
    if (auto s = saveWindowState(path, o.state); !s) window.LogError("save window size: " + s.error().Message());
  }
}

}  // namespace qelm::desktop
