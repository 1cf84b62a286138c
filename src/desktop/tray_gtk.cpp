// The tray icon's toolkit side, in the window module with the GTK window:
// the indicator and its menu, on the window framework's thread.
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include "desktop/tray.h"
#include "platform/platform.h"

namespace qelm::desktop {

namespace {

constexpr const char* kShowTitle = "Показать";
constexpr const char* kQuitTitle = "Закрыть";

// The tray component reports its own troubles on standard error, never to
// its caller.
void Report(std::string_view text) { fmt::print(stderr, "{}\n", text); }

void ReleaseIndicator(void* ind) {
  app_indicator_set_status(APP_INDICATOR(ind), APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(ind);
}

}  // namespace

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
  release_ = ReleaseIndicator;
}

}  // namespace qelm::desktop
