#pragma once
// The feature registry: how each feature takes its share of App without
// App naming it. A feature file src/app/app_<feature>.cpp registers, as
// static objects (like OpsRegistration in ops.h):
//   - its start-up step, run by init in the documented step order;
//   - its shut-down step, run by shutdown in the documented order;
//   - its bound operations: free functions taking App& (ops.h);
//   - its named overlay addresses, when GetOverlayURLs lists one;
//   - whether its plugin holds the chat bus (BusPluginRegistration).
// Its service lives in a typed slot (Startup::Put / App::service<T>), so
// app.h never includes the feature's headers. Its overlay pages' routes and
// page kinds go onto the server from its step; the server knows no feature.
//
// ---- Adding a plugin (the whole recipe) ----
// 1. The package: src/services/<feature>/ (or src/<feature>/) with its
//    CMakeLists.txt; its queries in src/storage/<feature>_store.h.
// 2. src/app/app_<feature>.cpp, for example:
//
//   #include "app/app.h"
//   #include "app/app_obs.h"              // switchOBSScene
//   #include "app/feature.h"
//   #include "app/ops.h"
//   #include "core/hub.h"                 // whatever the step uses
//   #include "donations/service.h"
//   #include "server/server.h"
//   #include "services/counters/service.h"
//
//   namespace qelm::app {
//   namespace {
//
//   // Step 17. Everything earlier steps built is in w: w.paths, w.cfg,
//   // w.db, w.hub, w.server, w.bus, w.Find<T>() for other features'
//   // services; w.app and w.options for the App itself.
//   Status createCounters(Startup& w) {
//     // Its own settings: seeded here on the first run, not by the shell.
//     if (auto st = counters::SeedConfig(w.paths->ConfigDir); !st)
//       return FailWrap("seed counters config", st.error());
//     auto svc = counters::Service::New(w.hub, w.bus, w.paths->ConfigDir);
//     // Cross-feature wiring is explicit here, through the other
//     // feature's typed slot (absent when that feature is not built).
//     if (auto intake = w.Find<donations::Service>()) svc->SetDonations(intake);
//     App* app = &w.app;  // adapters read the settings when called
//     svc->SetSceneSwitcher([app](const std::string& s) { return switchOBSScene(*app, s); });
//     // Its overlay page: the routes (a server::Route list, or one
//     // handler) and the page kind, which says what the page's socket
//     // receives ("counter:" events) and answers what the page sends.
//     w.server->Mount("/overlay/counter/", svc->Handler());
//     w.server->AddPageKind("counter", {.events = {"counter:"},
//                                       .onMessage = svc->PageMessages()});
//     w.Put(svc);        // the typed slot, published with the rest at step 26
//     w.AddPlugin(svc);  // registered with the Manager at step 25; its
//                        // overlay pages join GetOverlayURLs' list
//     return {};         // an error ends start-up, as steps 1 to 6 do
//   }
//   const StartupRegistration kCountersStep({17}, "counters", createCounters);
//   // It reads the chat bus: a new gateway link restarts it.
//   const BusPluginRegistration kCountersHoldTheBus({.name = "counters"});
//
//   // Shut-down, by the documented shut-down step (see kShutdown* below).
//   void stopCounters(App& app) {
//     if (auto svc = app.service<counters::Service>()) svc->Close();
//   }
//   const ShutdownRegistration kCountersStop({kShutdownBeforePlugins}, "counters", stopCounters);
//
//   // A bound operation: the name the front end calls, a free function.
//   Result<counters::Values> GetCounters(App& app) {
//     if (auto st = app.requireReady(); !st) return Fail(st.error());
//     auto svc = app.service<counters::Service>();  // hub(), bus(), db(),
//     return svc->Values();  // server(), paths(), currentConfig(),
//   }                        // donationIntake(), window() likewise
//   const OpsRegistration kCountersOps([](Ops& ops) { ops.Add("GetCounters", &GetCounters); });
//
//   }  // namespace
//   }  // namespace qelm::app
//
// 3. Its CMake lines in src/app/CMakeLists.txt:
//      target_sources(qelm_app PRIVATE app_counters.cpp)
//      target_link_libraries(qelm_app PUBLIC qelm_services_counters)
//    Its operations are then callable from the page as ops.<Name> (the
//    build lists them for the front end); their argument and result types
//    go beside its screen, in frontend/src/screens/<feature>/ops.ts.
//
// Nothing else: no edit of app.h or app.cpp.
//
// Notes for the documented steps:
//   - Parts of one step: {15, 1}, {15, 2} run in that order inside step 15
//     (the alerts plugin {15}, then for example its speech engine store
//     {15, 1}). Equal keys run in name order; keep keys distinct.
//   - A feature without a plugin (donation statistics, step 16) only Puts
//     its service; it subscribes to the donation intake in its step:
//       auto intake = w.Find<donations::Service>();  // built at step 14
//     and a later feature takes it the same way: w.Find<donstats::Stats>().
//   - Routes: w.server->Mount(pattern, handler) from the step (a pattern
//     ending in "/" serves its subtree; the longest match wins, so the
//     mount order between features does not matter). A package that serves
//     several routes hands them over as a list of server::Route, as the
//     chat (chatsvc::OverlayRoutes) and gacha (gacha::OverlayRoutes)
//     packages do; server/files.h has the file helpers (embedded files, an
//     imported designs folder that nothing may leave).
//   - Page kinds: the "overlay" query of a page's "/ws" names its kind. A
//     kind no feature describes receives every event, so a feature with
//     an overlay page describes its kind (Server::AddPageKind); its
//     onMessage and onClose are the seam for pages that talk back (the
//     gacha page's playback acknowledgements, gacha::PageKind).
//   - A named address of GetOverlayURLs (the "chat", "gacha", … keys) is an
//     OverlayAddressRegistration with its rank (chat 10, gacha 20, viewers
//     30, media 40, ws 50, oauth 60); most features add none.
//   - Manager registration order is kPluginOrder below, whatever the step
//     numbers ("schedule" is built at step 23, after "zareriva" at 21, yet
//     registered before it). A name not in the list registers after the
//     listed ones, then the test plugins of Options::extraPlugins.
//   - Overlay pages are listed in that same registration order, so the
//     page list follows the documented page order by itself; a plugin
//     whose manifest has no pages adds nothing.
//   - Steps numbered after 26 (publish) run with App ready: w.Put then
//     fills App's slot directly, and app.service<T>() sees it at once.
//   - Threads: steps run on the start-up thread, one after another; ops on
//     threads of their own, at any time (also during start-up: they check
//     requireReady). Never hold a lock of your own while calling into App.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qelm::config {
struct Paths;
struct AppConfig;
}  // namespace qelm::config
namespace qelm::core {
class Hub;
class Manager;
class Service;
}  // namespace qelm::core
namespace qelm::chat {
class Bus;
}
namespace qelm::server {
class Server;
}
namespace qelm::storage {
class DB;
}

namespace qelm::app {

class App;
struct Options;
struct WindowContext;

// The documented Manager registration order.
inline constexpr std::string_view kPluginOrder[] = {"chat",         "gacha", "donations", "counters", "credits",
                                                    "achievements", "dade",  "schedule",  "zareriva"};

// Sorts plugins into kPluginOrder; names not listed keep their order after
// the listed ones.
void SortForRegistration(std::vector<std::shared_ptr<core::Service>>& plugins);

// A step's place: the documented step number and, inside it, a part.
struct StepKey {
  int step = 0;
  int part = 0;
  auto operator<=>(const StepKey&) const = default;
};

// The documented start-up steps the shell itself runs (a feature's step
// sits between them by its own number).
inline constexpr int kStepRegisterPlugins = 25;
inline constexpr int kStepPublish = 26;
inline constexpr int kStepBackground = 27;

// The documented shut-down steps. The shell cancels the background work
// at 1, abandons a pending sign-in and turns operations away at 3, stops
// every plugin at 8 (StopAll), the server at 9 and closes the database at
// 10. A feature that must end before its plugin stops uses a step between
// 3 and 8 (donation connections: 5).
inline constexpr int kShutdownCancel = 1;
inline constexpr int kShutdownRefuse = 3;
inline constexpr int kShutdownBeforePlugins = 6;
inline constexpr int kShutdownStopPlugins = 8;

// Services kept by type: one shared object per type.
class ServiceSlots {
 public:
  template <class T>
  void Put(std::shared_ptr<T> svc) {
    put(std::type_index(typeid(T)), std::move(svc));
  }
  template <class T>
  std::shared_ptr<T> Find() const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
  }
  bool Empty() const { return slots_.empty(); }

 private:
  void put(std::type_index key, std::shared_ptr<void> svc);
  std::shared_ptr<void> find(std::type_index key) const;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> slots_;
  friend class App;
  friend struct Startup;
};

// What start-up has built so far, handed to each step in order. Until step
// 26 publishes it, nothing here is reachable through App.
struct Startup {
  App& app;
  const Options& options;
  const WindowContext& window;
  // Set by the shell's steps 1 to 11, before any feature's step.
  std::shared_ptr<const config::Paths> paths;
  std::shared_ptr<config::AppConfig> cfg;  // the loaded settings
  std::shared_ptr<storage::DB> db;
  std::shared_ptr<core::Hub> hub;
  std::shared_ptr<server::Server> server;
  std::shared_ptr<chat::Bus> bus;
  // Set at step 25.
  std::shared_ptr<core::Manager> manager;

  // The typed slot of a service: before step 26 kept here and published
  // with everything else, afterwards stored in App at once.
  template <class T>
  void Put(std::shared_ptr<T> svc) {
    putSlot(std::type_index(typeid(T)), std::move(svc));
  }
  // A service an earlier step built, or null.
  template <class T>
  std::shared_ptr<T> Find() const {
    return std::static_pointer_cast<T>(findSlot(std::type_index(typeid(T))));
  }
  // A plugin for the Manager (registered at step 25 in kPluginOrder).
  void AddPlugin(std::shared_ptr<core::Service> plugin);

  // The shell's own bookkeeping.
  ServiceSlots slots;
  std::vector<std::shared_ptr<core::Service>> plugins;
  bool published = false;

 private:
  void putSlot(std::type_index key, std::shared_ptr<void> svc);
  std::shared_ptr<void> findSlot(std::type_index key) const;
};

using StartupFn = std::function<Status(Startup&)>;
using ShutdownFn = std::function<void(App&)>;

struct StartupStep {
  StepKey key;
  std::string name;
  StartupFn run;
};
struct ShutdownStep {
  StepKey key;
  std::string name;
  ShutdownFn run;
};

// The process's steps in their order.
std::vector<StartupStep> StartupSteps();
std::vector<ShutdownStep> ShutdownSteps();

// A static object of these types adds a step before main runs.
struct StartupRegistration {
  StartupRegistration(StepKey key, std::string name, StartupFn run);
};
struct ShutdownRegistration {
  ShutdownRegistration(StepKey key, std::string name, ShutdownFn run);
};

// A named address of GetOverlayURLs ("chat", "media", …): its key in the
// result object, ranked among the others by rank.
struct OverlayAddress {
  int rank = 0;
  std::string key;
  std::function<std::string(const App& app, const std::string& baseURL)> url;
};
std::vector<OverlayAddress> OverlayAddresses();
struct OverlayAddressRegistration {
  explicit OverlayAddressRegistration(OverlayAddress address);
};

// Runs after the front end switched the named plugin on or off and the
// choice was saved (a plugin that publishes whether it runs, say).
struct PluginSwitchRegistration {
  PluginSwitchRegistration(std::string plugin, std::function<void(App&)> fn);
};
void RunPluginSwitchHooks(App& app, const std::string& plugin);

// A plugin that holds the chat bus. A new gateway link restarts every one
// that runs (all stop before the first starts again, so the bus begins a
// new run in the new mode); one with startWhenEnabled is then also started
// when the settings list it though it is not running (its start-up failed
// for want of a channel).
struct BusPlugin {
  std::string name;
  bool startWhenEnabled = false;
};
std::vector<BusPlugin> BusPlugins();
struct BusPluginRegistration {
  explicit BusPluginRegistration(BusPlugin plugin);
};

}  // namespace qelm::app
