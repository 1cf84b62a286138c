// The GTK 3 + WebKitGTK window, built into the window module that RunGTK
// loads (gtk_module.cpp). Everything GTK runs on the thread that calls
// RunGTK; other threads reach it through post/invoke, which give up once the
// main loop has ended.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "applog/log.h"
#include "core/task_group.h"
#include "desktop/bridge.h"
#include "desktop/event_backlog.h"
#include "desktop/shell.h"
#include "desktop/tray.h"
#include "desktop/window.h"
#include "platform/open.h"

namespace qelm::desktop {

namespace {

constexpr const char* kScheme = "qelm";
constexpr const char* kStartURL = "qelm://app/";

// GLib's and the toolkit's own log lines, warning and above.
GLogWriterOutput WriteFrameworkLog(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string_view message, domain;
  for (gsize i = 0; i < n; ++i) {
    std::string_view key = fields[i].key;
    auto value = [&] {
      return fields[i].length < 0 ? std::string_view(static_cast<const char*>(fields[i].value))
                                  : std::string_view(static_cast<const char*>(fields[i].value), fields[i].length);
    };
    if (key == "MESSAGE") message = value();
    else if (key == "GLIB_DOMAIN") domain = value();
  }
  std::string text = domain.empty() ? std::string(message) : std::string(domain) + ": " + std::string(message);
  if (level & G_LOG_LEVEL_ERROR) frameworkLogger::Fatal(text);
  else if (level & G_LOG_LEVEL_CRITICAL) frameworkLogger::Error(text);
  else if (level & G_LOG_LEVEL_WARNING) frameworkLogger::Warning(text);
  return G_LOG_WRITER_HANDLED;
}

// "*.ttf" as "*.[tT][tT][fF]": the chooser's patterns match case.
std::string AnyCaseGlob(std::string_view glob) {
  std::string out;
  for (char c : glob) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      out += '[';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

class WebWindow;

class Emitter final : public core::UIEmitter {
 public:
  explicit Emitter(WebWindow* w) : w_(w) {}
  void Emit(std::string_view event, const json& payload) override;
  void EmitEncoded(std::string_view event, const std::string& payload) override;

 private:
  WebWindow* w_;
};

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  explicit WebWindow(Options opts) : opts_(std::move(opts)), done_(Context().WithCancel()) {
    emitter_ = std::make_shared<Emitter>(this);
  }

  Status Run();

  // Runs f on the GTK thread later; dropped once the loop has ended.
  void post(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    GMainContext* ctx = g_main_context_default();
    if (g_main_context_is_owner(ctx)) return f();
    // Always queued, never g_main_context_invoke: while no thread owns the
    // loop (before gtk_main starts, after it ends) that would run f on the
    // calling thread, beside the GTK thread.
    auto* heap = new std::function<void()>(std::move(f));
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        src,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_source_attach(src, ctx);
    g_source_unref(src);
  }

  // Runs f on the GTK thread and waits for its result.
  template <class T>
  Result<T> invoke(std::function<Result<T>()> f) {
    struct Slot {
      std::optional<Result<T>> value;
    };
    auto slot = std::make_shared<Slot>();
    post([this, slot, f] {
      auto v = f();
      std::lock_guard lock(mu_);
      slot->value = std::move(v);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot->value.has_value() || stopped_; });
    if (!slot->value) return Fail("the window is closed");
    return std::move(*slot->value);
  }

  void Show() override {
    post([this] {
      gtk_widget_show(window_);
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present(GTK_WINDOW(window_));
    });
  }

  void Quit() override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    if (opts_.onBeforeClose && opts_.onBeforeClose(*this)) return;
    post([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  Result<WindowGeometry> Geometry() override {
    return invoke<WindowGeometry>([this]() -> Result<WindowGeometry> {
      WindowGeometry g;
      gtk_window_get_size(GTK_WINDOW(window_), &g.width, &g.height);
      g.maximised = gtk_window_is_maximized(GTK_WINDOW(window_));
      if (GdkWindow* gw = gtk_widget_get_window(window_))
        g.minimised = gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED;
      return g;
    });
  }

  Result<std::string> MessageDialog(const DialogOptions& d) override {
    return invoke<std::string>([this, d]() -> Result<std::string> {
      GtkMessageType type = d.kind == DialogKind::Question  ? GTK_MESSAGE_QUESTION
                            : d.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                            : d.kind == DialogKind::Error   ? GTK_MESSAGE_ERROR
                                                            : GTK_MESSAGE_INFO;
      ::GtkWindow* parent = gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
      GtkWidget* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", d.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dlg), d.title.c_str());
      std::vector<std::string> buttons = d.buttons.empty() ? std::vector<std::string>{"OK"} : d.buttons;
      for (size_t i = 0; i < buttons.size(); ++i) {
        gtk_dialog_add_button(GTK_DIALOG(dlg), buttons[i].c_str(), static_cast<int>(i));
        if (buttons[i] == d.defaultButton) gtk_dialog_set_default_response(GTK_DIALOG(dlg), static_cast<int>(i));
      }
      int answer = gtk_dialog_run(GTK_DIALOG(dlg));
      gtk_widget_destroy(dlg);
      if (answer >= 0 && static_cast<size_t>(answer) < buttons.size()) return buttons[answer];
      if (!d.cancelButton.empty()) return d.cancelButton;
      return Fail("dialog dismissed");
    });
  }

  Status SetClipboardText(std::string_view text) override {
    auto done = invoke<bool>([text = std::string(text)]() -> Result<bool> {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (cb == nullptr) return Fail("no clipboard");
      gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
      // Kept by the clipboard manager, where there is one, after we quit.
      gtk_clipboard_store(cb);
      return true;
    });
    if (!done) return Fail(done.error());
    return {};
  }

  Result<std::string> OpenFileDialog(const OpenFileOptions& o) override {
    return invoke<std::string>([this, o]() -> Result<std::string> {
      ::GtkWindow* parent = gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
      GtkFileChooserAction action = o.mode == FileDialogMode::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                    : o.mode == FileDialogMode::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
      const char* accept = o.mode == FileDialogMode::Folder ? "Выбрать"
                           : o.mode == FileDialogMode::Save ? "Сохранить"
                                                            : "Открыть";
      GtkWidget* dlg = gtk_file_chooser_dialog_new(o.title.c_str(), parent, action, "Отмена", GTK_RESPONSE_CANCEL,
                                                   accept, GTK_RESPONSE_ACCEPT, nullptr);
      if (o.mode == FileDialogMode::Save) {
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dlg), TRUE);
        if (!o.defaultName.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dlg), o.defaultName.c_str());
      }
      for (const auto& f : o.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.displayName.c_str());
        std::string_view rest = f.pattern;
        while (!rest.empty()) {
          size_t semi = rest.find(';');
          std::string_view one = rest.substr(0, semi);
          rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
          while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
          while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
          if (!one.empty()) gtk_file_filter_add_pattern(filter, AnyCaseGlob(one).c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dlg), filter);
      }
      std::string path;
      if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
          path = name;
          g_free(name);
        }
      }
      gtk_widget_destroy(dlg);
      return path;
    });
  }

  std::shared_ptr<core::UIEmitter> Events() override { return emitter_; }
  Context Done() const override { return done_; }
  void LogError(std::string_view message) override { frameworkLogger::Error(message); }

  void emit(std::string_view event, const json& payload) { emitEncoded(event, eventJSON(payload)); }

  void emitEncoded(std::string_view event, const std::string& payload) {
    std::string script = "window.__qelmEmit&&window.__qelmEmit(" + EncodeJSON(json(std::string(event))) + "," +
                         payload + ")";
    bool error = event == "app:error";
    post([this, script, error] {
      if (!pageLoaded_) return early_.Keep(script, error);
      runScript(script);
    });
  }

 private:
  static void serveScheme(WebKitURISchemeRequest* req, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    std::string_view path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "";
    std::optional<Asset> a;
    if (w->opts_.assets) a = findAsset(*w->opts_.assets, path);
    if (!a) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %.*s", static_cast<int>(path.size()),
                                path.data());
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    GInputStream* in = g_memory_input_stream_new_from_data(a->data.data(), static_cast<gssize>(a->data.size()), nullptr);
    WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(in, static_cast<gint64>(a->data.size()));
    webkit_uri_scheme_response_set_content_type(res, a->contentType.c_str());
    webkit_uri_scheme_request_finish_with_response(req, res);
    g_object_unref(res);
    g_object_unref(in);
  }

  // A page call: answered on a thread of its own, replied to on the GTK thread.
  static gboolean onCall(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    char* raw = jsc_value_to_string(message);
    std::string request = raw ? raw : "";
    g_free(raw);
    webkit_script_message_reply_ref(reply);
    JSCContext* jsc = jsc_value_get_context(message);
    g_object_ref(jsc);
    {
      std::lock_guard lock(w->mu_);
      ++w->calls_;
    }
    // Detached on purpose: a bound operation may take as long as its work
    // does, and closing waits for the calls only a bounded time (below)
    // rather than hang the exit on one; each call holds the window alive.
    core::StartThread([w = w->shared_from_this(), request, reply, jsc] {
      std::string answer = handleCall(request, w->opts_.call);
      w->post([answer, reply, jsc] {
        JSCValue* v = jsc_value_new_string(jsc, answer.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      });
      // Replies that never ran (the loop ended first) leak their references
      // until exit, which is moments away.
      std::lock_guard lock(w->mu_);
      --w->calls_;
      w->cv_.notify_all();
    }).detach();
    return TRUE;
  }

  // An overlay page of the program's own loopback server, which the front
  // end shows in frames (a design's preview).
  static bool localOverlayPage(std::string_view uri) {
    for (std::string_view host : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
      if (!uri.starts_with(host)) continue;
      std::string_view rest = uri.substr(host.size());
      size_t digits = 0;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') digits++;
      return digits > 0 && rest.substr(digits).starts_with("/overlay/");
    }
    return false;
  }

  // Only the embedded front end, and the local overlay pages it frames, open
  // inside the window; links open in the user's browser.
  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (target.starts_with("qelm://app/") || localOverlayPage(target)))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action) || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      if (auto s = platform::OpenURL(target); !s) frameworkLogger::Warning("open link: " + s.error().Message());
    }
    return TRUE;
  }

  void runScript(const std::string& script) {
    if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // A script run while the page is still loading runs in a document that is
  // about to be replaced, before the page's own script could listen: events
  // wait until the first load has finished, then go out in order.
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (event != WEBKIT_LOAD_FINISHED || w->pageLoaded_) return;
    w->pageLoaded_ = true;
    w->early_.Deliver([w](const std::string& script) { w->runScript(script); });
  }

  Options opts_;
  Context done_;
  std::shared_ptr<Emitter> emitter_;
  // Both only on the GTK thread.
  bool pageLoaded_ = false;
  EventBacklog<std::string> early_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  int calls_ = 0;
};

void Emitter::Emit(std::string_view event, const json& payload) { w_->emit(event, payload); }
void Emitter::EmitEncoded(std::string_view event, const std::string& payload) { w_->emitEncoded(event, payload); }

Status WebWindow::Run() {
  // The process has set its own locale; GTK would reset it from the session's.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return Fail("gtk: cannot open the display");

  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, kScheme, serveScheme, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-with-reply-received::qelm", G_CALLBACK(onCall), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qelm", nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  GdkRGBA bg{opts_.background.r / 255.0, opts_.background.g / 255.0, opts_.background.b / 255.0,
             opts_.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onPolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), opts_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), opts_.width, opts_.height);
  GdkGeometry hints{};
  hints.min_width = opts_.minWidth;
  hints.min_height = opts_.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (opts_.maximised) gtk_window_maximize(GTK_WINDOW(window_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                     auto* w = static_cast<WebWindow*>(self);
                     if (w->opts_.hideOnClose) {
                       gtk_widget_hide(widget);
                     } else {
                       // Quit waits for the GTK loop to end, so it cannot run on
                       // the loop's own thread, and nothing is left to join it:
                       // detached, holding the window until it returns.
                       core::StartThread([w = w->shared_from_this()] { w->Quit(); }).detach();
                     }
                     return TRUE;
                   }),
                   this);
  // The session ending (or a plain kill) quits without asking.
  for (int sig : {SIGTERM, SIGINT})
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      applog::Info("stop signal received");
      if (gtk_main_level() > 0) gtk_main_quit();
      return G_SOURCE_CONTINUE;
    }, nullptr);

  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(window_);
  if (!opts_.startHidden) gtk_widget_show(window_);
  webkit_web_view_load_uri(view_, kStartURL);

  if (opts_.tray) opts_.tray->attach([this](std::function<void()> f) { post(std::move(f)); });

  std::jthread startup = core::StartThread([this] {
    if (opts_.onStartup) opts_.onStartup(*this);
  });

  gtk_main();

  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  if (opts_.tray) opts_.tray->detach();
  gtk_widget_hide(window_);
  startup.join();
  if (opts_.onShutdown) opts_.onShutdown();
  done_.Cancel();
  // Calls still running get a moment to finish before the application goes.
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_ == 0; });
  return {};
}

}  // namespace

}  // namespace qelm::desktop

// The module's one entry point (see gtk_module.cpp): runs the window with
// the options, which it takes over, and stores the result.
extern "C" __attribute__((visibility("default"))) void qelm_desktop_run_gtk(qelm::desktop::Options* opts,
                                                                           qelm::Status* result) {
  g_log_set_writer_func(qelm::desktop::WriteFrameworkLog, nullptr, nullptr);
  auto w = std::make_shared<qelm::desktop::WebWindow>(std::move(*opts));
  *result = w->Run();
}
