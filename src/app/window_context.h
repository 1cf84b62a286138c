#pragma once
// What the window layer hands to App::startup. Without a window (the
// headless run, tests) events is empty and logError writes to the process
// log.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "desktop/file_dialog.h"

namespace qelm::core {
class UIEmitter;
}
namespace qelm::desktop {
struct DialogOptions;
}

namespace qelm::app {

// The window's message dialog: the title of the chosen button.
using MessageDialogFn = std::function<Result<std::string>(const desktop::DialogOptions&)>;

struct WindowContext {
  // UI events to the front end.
  std::shared_ptr<core::UIEmitter> events;
  // The window framework's log at error level.
  std::function<void(std::string_view message)> logError;
  // Ends when the window closes; parent of the background context.
  Context ctx;
  // The window's open-file dialog; empty where there is none.
  desktop::OpenFileFn openFile;
  // The window's message dialog and its quit request; empty where there is
  // no window.
  MessageDialogFn messageDialog;
  std::function<void()> quit;
  // Text to the clipboard through the window itself; empty where there is
  // no window.
  std::function<Status(std::string_view text)> copyText;
};

}  // namespace qelm::app
