#include "desktop/tray.h"

#include <libayatana-appindicator/app-indicator.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "applog/crash.h"
#include "desktop/window.h"
#include "embed_desktop_static.h"
#include "platform/platform.h"

namespace qelm::desktop {

namespace {

constexpr const char* kShowTitle = "Показать";
constexpr const char* kQuitTitle = "Закрыть";

// The tray component reports its own troubles on standard error, never to
// its caller.
void Report(std::string_view text) { fmt::print(stderr, "{}\n", text); }

}  // namespace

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

void Tray::attach(std::function<void(std::function<void()>)> post) {
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopped_ || indicator_) return;
    post_ = std::move(post);
  }
  auto runtime = platform::UserRuntimeDir();
  auto icon = runtime ? writeIcon(*runtime) : Result<IconFile>(Fail(runtime.error()));
  if (!icon) Report("Unable to write icon data to temp file: " + icon.error().Message());

  // The indicator asks for the session bus and watches for the tray host's
  // name at the same time; when the name's answer comes first it uses its
  // connection before it has one and never registers. With the shared
  // connection already open, its own request is answered first.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  AppIndicator* ind = app_indicator_new("qelm", icon ? icon->name.c_str() : "application-x-executable",
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (bus) g_object_unref(bus);
  if (icon) app_indicator_set_icon_theme_path(ind, icon->dir.c_str());
  app_indicator_set_title(ind, "QELM");

  GtkWidget* menu = gtk_menu_new();
  auto add = [&](const char* title, bool quit) {
    GtkWidget* item = gtk_menu_item_new_with_label(title);
    g_object_set_data(G_OBJECT(item), "qelm-tray", this);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer q) {
                       auto* self = static_cast<Tray*>(g_object_get_data(G_OBJECT(it), "qelm-tray"));
                       self->onItem(GPOINTER_TO_INT(q) != 0);
                     }),
                     GINT_TO_POINTER(quit ? 1 : 0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
    return item;
  };
  GtkWidget* show = add(kShowTitle, false);
  add(kQuitTitle, true);
  app_indicator_set_menu(ind, GTK_MENU(menu));
  // Hosts open the menu on a left click; the middle click shows the window.
  app_indicator_set_secondary_activate_target(ind, show);
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);

  std::lock_guard lock(mu_);
  indicator_ = ind;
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
  if (!ind) return;
  app_indicator_set_status(APP_INDICATOR(ind), APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(ind);
}

// On the framework's thread: one choice is handled at a time, on the menu
// task; a choice made while the previous one is still running (the question
// before quitting is open, say) is dropped.
void Tray::onItem(bool quit) {
  if (busy_.exchange(true)) return;
  if (task_.joinable()) task_.join();
  task_ = std::thread([this, quit] {
    applog::PrepareThread();
    if (quit) QuitApp();
    else Show();
    busy_ = false;
  });
}

}  // namespace qelm::desktop
