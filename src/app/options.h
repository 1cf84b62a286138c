#pragma once
// How process entry and the tests set up App: hooks into the outside world
// and test replacements of addresses, clocks and limits.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "server/timings.h"

namespace qelm::core {
class OverlayPlugin;
}
namespace qelm::donations {
class Service;
}
namespace qelm::updates {
struct ServiceOptions;
}

namespace qelm::app {

struct Options {
  // Makes the start-with-Windows entry match the flag; empty: there is no
  // such entry on this platform build yet.
  std::function<Status(bool on)> syncAutostart;
  // Plugins registered after the built-in ones, with their overlay pages
  // listed last (tests drive the plugin operations through these).
  std::vector<std::shared_ptr<core::OverlayPlugin>> extraPlugins;
  // Server limits (tests shorten them).
  server::Timings serverTimings;
  // The marker file of "--qelm-update-ready <path>": written once start-up
  // has succeeded, so the updater knows the new version runs.
  std::string updateReadyMarker;
  // Sign-in: how the browser is opened (empty: the desktop's default
  // browser), the wall clock sessions expire by, how often a pending
  // session's expiry looks at that clock, and the Twitch addresses (empty:
  // the program's endpoints).
  std::function<Status(const std::string& url)> openURL;
  ClockFn clock;
  std::chrono::milliseconds oauthExpiryPoll{1000};
  std::string twitchOAuthURL;
  std::string helixURL;
  // Whether OBS runs (empty: the process list decides).
  std::function<Result<bool>()> obsRunning;
  // Called with the donation intake right after it is built (tests replace
  // its connectors and addresses).
  std::function<void(donations::Service&)> setupDonations;
  // Called with the update service's options before it is built (tests
  // point it at a local release peer).
  std::function<void(updates::ServiceOptions&)> setupUpdates;
};

}  // namespace qelm::app
