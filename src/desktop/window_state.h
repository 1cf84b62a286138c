#pragma once
// The window's last size and maximised state, kept in window.json across
// runs, and the tracker that records changes while the window is open.
#include <chrono>
#include <string>

#include "core/error.h"
#include "desktop/window.h"

namespace qelm::desktop {

struct WindowState {
  int width = 1024;
  int height = 768;
  bool maximised = false;
  bool operator==(const WindowState&) const = default;
};

inline constexpr int kMinWindowWidth = 1024;
inline constexpr int kMinWindowHeight = 768;
inline constexpr int kMaxWindowSide = 7680;

// The stored state, clamped to 1024..7680 × 768..7680; the default 1024 ×
// 768 normal window when the path is empty or the file is missing or broken.
WindowState loadWindowState(const std::string& path);
// Writes path + ".tmp" (two-space JSON, final newline, mode 0644, folder
// created with 0755) and renames it over path.
Status saveWindowState(const std::string& path, const WindowState& state);

class windowTracker {
 public:
  explicit windowTracker(WindowState saved) : last_(saved), waitMaximised_(saved.maximised) {}
  struct Observed {
    WindowState state;
    bool changed = false;
  };
  // What to record for the window as it is now. A minimised window is never
  // recorded; a maximised one keeps the last normal size; at a maximised
  // start nothing is recorded until the window is first seen maximised.
  Observed observe(int width, int height, bool maximised, bool minimised);

 private:
  WindowState last_;
  bool waitMaximised_;
};

// Every interval until the window is done: reads the window's geometry and
// saves what the tracker reports as changed. A save failure goes to the
// window's log as "save window size: <error>" and tracking goes on. An empty
// path does nothing.
void trackWindow(Window& window, const std::string& path, WindowState saved,
                 std::chrono::milliseconds interval = std::chrono::seconds(1));

}  // namespace qelm::desktop
