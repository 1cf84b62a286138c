/*
 * Stands in for a window in tests. Geometry hands out the scripted sizes in order and then repeats
 * the last one; handing out that last one cancels the Done context, so loops waiting on the window
 * end. Dialogs are recorded in asked and answered by the replaceable answer function, which fails
 * by default, and logged messages collect in errors.
 */
#pragma once
// A window for tests of the pieces that talk to one.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/window.h"

namespace qelm::desktop::testing {

class FakeWindow : public Window {
 public:
  FakeWindow() : done_(Context().WithCancel()) {}
  void Show() override { ++shown; }
  void Quit() override { ++quits; }
  Result<WindowGeometry> Geometry() override {
    std::lock_guard lock(mu);
    if (geometry.empty()) return Fail("no geometry");
    WindowGeometry g = geometry.front();
    if (geometry.size() > 1) geometry.erase(geometry.begin());
    else done_.Cancel();  // the last one ends the window
    return g;
  }
  Result<std::string> MessageDialog(const DialogOptions& d) override {
    asked.push_back(d);
    return answer(d);
  }
  std::shared_ptr<core::UIEmitter> Events() override { return nullptr; }
  Context Done() const override { return done_; }
  void LogError(std::string_view m) override {
    std::lock_guard lock(mu);
    errors.emplace_back(m);
  }

  // Taken by Geometry and LogError; MessageDialog does not lock it.
  std::mutex mu;
  std::vector<WindowGeometry> geometry;
  std::vector<std::string> errors;
  std::vector<DialogOptions> asked;
  std::function<Result<std::string>(const DialogOptions&)> answer = [](const DialogOptions&) {
    return Result<std::string>(Fail("no dialog"));
  };
  int shown = 0, quits = 0;

 private:
  Context done_;
};

}  // namespace qelm::desktop::testing
