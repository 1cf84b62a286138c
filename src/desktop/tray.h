#pragma once
// The tray icon: a StatusNotifierItem (through AppIndicator) with the items
// "Показать" (show the window) and "Закрыть" (quit through the unsaved-changes
// question). Without a tray host the icon is simply not shown; nothing fails.
// The icon lives on the window framework's thread, so it appears once the
// window framework runs and only with the GTK window.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"

namespace qelm::desktop {

class Window;

class Tray {
 public:
  Tray() = default;
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Asks for the icon; it appears as soon as the window framework runs.
  void Start();
  // Removes the icon; later calls do nothing.
  void Stop();
  // The window the items act on; until it is set they do nothing.
  void SetContext(Window* window);
  // Shows the window and restores it from the minimised state.
  void Show();
  // Asks the application to quit (the before-close question may refuse).
  void QuitApp();

  // The window framework's side, on its own thread: shows the icon when
  // Start was called, and removes it when the framework ends. post runs a
  // function on that thread later.
  void attach(std::function<void(std::function<void()>)> post);
  void detach();

  // The icon file for the indicator: in a private folder of the user's
  // runtime folder, named after its content and rewritten when that
  // content differs. Returns the folder and the icon name (file stem).
  struct IconFile {
    std::string dir;
    std::string name;
  };
  static Result<IconFile> writeIcon(const std::string& runtimeDir);

 private:
  void onItem(bool quit);
  void removeIndicator();

  std::mutex mu_;
  Window* window_ = nullptr;
  bool started_ = false;
  bool stopped_ = false;
  std::function<void(std::function<void()>)> post_;
  void* indicator_ = nullptr;  // AppIndicator*, framework thread only
  // Removes the indicator; set with it by attach, whose toolkit code lives
  // in the window module.
  void (*release_)(void*) = nullptr;
  // The menu task: one choice at a time; choices made meanwhile are dropped.
  std::atomic<bool> busy_{false};
  std::jthread task_;
};

}  // namespace qelm::desktop
