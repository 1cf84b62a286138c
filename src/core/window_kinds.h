#pragma once
// The kinds of error the window tells apart. The front end picks its own
// words for these (the error banner, say) from the kind and never reads the
// error's text, so a reworded message changes nothing the streamer sees.
// Each kind is set where the error starts and travels beside the message in
// the window's call answers and "app:error" events ("kind"), with the
// subject it is about ("subject": an address, a plugin's name) when there
// is one.
#include <string>
#include <string_view>

#include "core/error.h"

namespace qelm {

namespace kind {
// The overlay server cannot listen: another program holds the port.
inline constexpr std::string_view kPortTaken = "port_taken";
// The overlay server cannot listen for any other reason.
inline constexpr std::string_view kPortUnavailable = "port_unavailable";
// The overlay server stopped taking connections.
inline constexpr std::string_view kServerStopped = "server_stopped";
// An enabled plugin did not start (subject: the plugin's name).
inline constexpr std::string_view kPluginStart = "plugin_start";
// A start-up step failed: nothing runs.
inline constexpr std::string_view kStartupStep = "startup_step";
// The program is still starting, failed to start or is shutting down.
inline constexpr std::string_view kNotReady = "not_ready";
// A settings file does not read; it is kept as it was (subject: the file).
inline constexpr std::string_view kSettingsDamaged = "settings_damaged";
// The data folder cannot be written (subject: the folder).
inline constexpr std::string_view kDataNotWritable = "data_not_writable";

inline constexpr std::string_view kWindowKinds[] = {kPortTaken,   kPortUnavailable, kServerStopped,   kPluginStart,
                                                    kStartupStep, kNotReady,        kSettingsDamaged, kDataNotWritable};
}  // namespace kind

// What an error is about, for the window: attach with WithDetail to the
// link that carries the kind.
struct ErrorSubject {
  std::string name;
};

// What the window learns of an error beside its text: its outermost window
// kind ("" when it has none: the window then shows the text as it stands),
// the subject of that link, and that link's own text when it differs from
// the whole (the reason a plugin did not start, without "start plugin").
struct WindowError {
  std::string kind;
  std::string subject;
  std::string reason;
};

inline WindowError WindowErrorOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    for (auto k : kind::kWindowKinds) {
      if (e->Kind() != k) continue;
      const ErrorSubject* s = e->As<ErrorSubject>();
      return {std::string(k), s ? s->name : std::string(), e->Message() == err.Message() ? std::string() : e->Message()};
    }
  }
  return {};
}

// "start plugin "<name>": <cause>", of kind kPluginStart about the plugin,
// its reason the cause's text.
inline Error PluginStartError(const std::string& name, const Error& cause) {
  return Error::WithCause("start plugin " + Quote(name) + ": " + cause.Message(),
                          Error(std::string(kind::kPluginStart), cause.Message()).WithDetail(ErrorSubject{name}));
}

}  // namespace qelm
