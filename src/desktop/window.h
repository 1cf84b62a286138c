#pragma once
// The window layer: one interface, two back ends. The GTK/WebKit window
// shows the embedded front end in a web view; the browser back end serves the
// same front end and operations to a real browser over loopback, for machines
// without a display and for end-to-end tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/embed.h"
#include "core/error.h"
#include "core/hub.h"
#include "core/json.h"
#include "desktop/file_dialog.h"

namespace qelm::desktop {

struct WindowGeometry {
  int width = 0;
  int height = 0;
  bool maximised = false;
  bool minimised = false;
};

enum class DialogKind { Info, Warning, Error, Question };

struct DialogOptions {
  DialogKind kind = DialogKind::Info;
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  std::string defaultButton;
  std::string cancelButton;
};

// The running window as the hooks, the tray and the tracker see it. Every
// method may be called from any thread.
class Window {
 public:
  virtual ~Window() = default;
  // Shows the window and brings it back from the minimised state.
  virtual void Show() = 0;
  // Asks the application to quit: the before-close hook may refuse.
  virtual void Quit() = 0;
  virtual Result<WindowGeometry> Geometry() = 0;
  // Asks the user; the answer is the title of the chosen button (the cancel
  // button when the dialog is dismissed).
  virtual Result<std::string> MessageDialog(const DialogOptions& opts) = 0;
  // Asks for one file to open: its path, or "" when the user cancels.
  virtual Result<std::string> OpenFileDialog(const OpenFileOptions&) { return Fail("no file dialog here"); }
  // Puts text on the clipboard through the window itself (no helper
  // program needed).
  virtual Status SetClipboardText(std::string_view) { return Fail("no clipboard in this window"); }
  // UI events to the page.
  virtual std::shared_ptr<core::UIEmitter> Events() = 0;
  // Ends once the application has shut down.
  virtual Context Done() const = 0;
  // The window framework's own log at error level.
  virtual void LogError(std::string_view message) = 0;
};

// One bound operation: its name and its arguments as a JSON array; the
// result as a JSON value (null for nothing) or the error.
// Results keep their members in the order the operation wrote them.
using CallFn = std::function<Result<ordered_json>(const std::string& name, const json& args)>;

struct RGBA {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct Options {
  std::string title = "QELM";
  int width = 1024;
  int height = 768;
  int minWidth = 1024;
  int minHeight = 768;
  bool maximised = false;
  bool startHidden = false;
  // The close button hides the window instead of quitting.
  bool hideOnClose = true;
  RGBA background{27, 38, 54, 255};
  // The front end, with index.html at its root.
  const embed::FS* assets = nullptr;
  CallFn call;
  // Once the window exists, on a thread of its own.
  std::function<void(Window&)> onStartup;
  // When the application is asked to quit; true keeps it running.
  std::function<bool(Window&)> onBeforeClose;
  // After the window framework stopped, before Run returns.
  std::function<void()> onShutdown;
  // The browser back end's page address, once it listens (tests).
  std::function<void(const std::string& url)> onAddress;
  // The tray icon shown beside the window, when there is one.
  class Tray* tray = nullptr;
};

enum class Backend { GTK, Browser };

// The browser back end when QELM_WINDOW is "browser" or when neither
// DISPLAY nor WAYLAND_DISPLAY is set; the GTK window otherwise.
Backend ChooseBackend();

// Runs the window framework until the application quits. An error means the
// framework could not run at all.
Status Run(Backend backend, Options opts);
Status RunGTK(Options opts);
Status RunBrowser(Options opts);

}  // namespace qelm::desktop
