#include "desktop/tray.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "core/task_group.h"
#include "desktop/window.h"
#include "embed_desktop_static.h"
#include "platform/platform.h"

namespace qelm::desktop {

Tray::~Tray() {
  if (task_.joinable()) task_.join();
}

void Tray::Start() {
  std::lock_guard lock(mu_);
  started_ = true;
}

void Tray::Stop() {
  std::function<void(std::function<void()>)> post;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    post = post_;
  }
  if (post) post([this] { removeIndicator(); });
}

void Tray::SetContext(Window* window) {
  std::lock_guard lock(mu_);
  window_ = window;
}

void Tray::Show() {
  Window* w;
  {
    std::lock_guard lock(mu_);
    w = window_;
  }
  if (w) w->Show();
}

void Tray::QuitApp() {
  Window* w;
  {
    std::lock_guard lock(mu_);
    w = window_;
  }
  if (w) w->Quit();
}

Result<Tray::IconFile> Tray::writeIcon(const std::string& runtimeDir) {
  auto data = embed::desktop_static().Find("tray.png");
  if (!data) return Fail("no built-in tray icon");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data->data()), data->size(), digest);
  std::string name = "qelm-tray-";
  for (int i = 0; i < 8; ++i) name += fmt::format("{:02x}", digest[i]);
  std::string dir = platform::Join(runtimeDir, "qelm-icons");
  if (auto s = platform::MkdirAll(dir, 0700); !s) return Fail(s.error());
  std::string path = platform::Join(dir, name + ".png");
  // What is there already is used only when it is exactly our icon.
  if (auto have = platform::ReadFile(path); !have || *have != *data)
    if (auto s = platform::WriteFileAtomic(path, *data, 0600); !s) return Fail(s.error());
  return IconFile{dir, name};
}

void Tray::detach() {
  {
    std::lock_guard lock(mu_);
    post_ = nullptr;
  }
  removeIndicator();
  if (task_.joinable()) task_.join();
}

void Tray::removeIndicator() {
  void* ind;
  {
    std::lock_guard lock(mu_);
    ind = indicator_;
    indicator_ = nullptr;
  }
  if (ind && release_) release_(ind);
}

// On the framework's thread: one choice is handled at a time, on the menu
// task; a choice made while the previous one is still running (the question
// before quitting is open, say) is dropped.
void Tray::onItem(bool quit) {
  if (busy_.exchange(true)) return;
  if (task_.joinable()) task_.join();
  task_ = core::StartThread([this, quit] {
    if (quit) QuitApp();
    else Show();
    busy_ = false;
  });
}

}  // namespace qelm::desktop
