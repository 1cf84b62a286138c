/*
 * Holds the process-wide tables that static registration objects fill before main runs: start-up
 * and shut-down steps, overlay addresses, plugin-switch hooks and bus plugins. Readers get copies
 * of these tables. ServiceSlots keeps one object per type in a short list searched by type_index.
 * Startup sends each slot read or write to its own slots until it is published, and to App after
 * that.
 */
#include "app/feature.h"

#include <algorithm>

#include "app/app.h"
#include "core/service.h"

namespace qelm::app {

namespace {

// Filled by the static registrations before main runs; read by init and
// shutdown only, so they need no lock.
std::vector<StartupStep>& startupTable() {
  // A function-local static is built on first use, so a registration constructed in another file
  // before this file's globals still finds a live table.
  static std::vector<StartupStep> table;
  return table;
}

std::vector<ShutdownStep>& shutdownTable() {
  static std::vector<ShutdownStep> table;
  return table;
}

std::vector<OverlayAddress>& addressTable() {
  static std::vector<OverlayAddress> table;
  return table;
}

}  // namespace

void SortForRegistration(std::vector<std::shared_ptr<core::Service>>& plugins) {
  auto rank = [](const std::string& name) {
    // A name not in the list makes find return end, giving rank 9. "mine" and "later" both rank 9,
    // so stable_sort keeps them in input order after "zareriva" at 8.
    return std::find(std::begin(kPluginOrder), std::end(kPluginOrder), name) - std::begin(kPluginOrder);
  };
  std::stable_sort(plugins.begin(), plugins.end(),
                   [&](const auto& a, const auto& b) { return rank(a->Name()) < rank(b->Name()); });
}

void ServiceSlots::put(std::type_index key, std::shared_ptr<void> svc) {
  // A second Put of the same type overwrites the first entry, so each type has at most one slot.
  for (auto& [k, v] : slots_) {
    if (k == key) {
      v = std::move(svc);
      return;
    }
  }
  slots_.emplace_back(key, std::move(svc));
}

std::shared_ptr<void> ServiceSlots::find(std::type_index key) const {
  for (const auto& [k, v] : slots_) {
    if (k == key) return v;
  }
  return nullptr;
}

void Startup::putSlot(std::type_index key, std::shared_ptr<void> svc) {
  // After publishing, writes go straight into App, so app.service<T>() sees them at once.
  if (published) app.putServiceSlot(key, std::move(svc));
  else slots.put(key, std::move(svc));
}

std::shared_ptr<void> Startup::findSlot(std::type_index key) const {
  if (published) return app.serviceSlot(key);
  return slots.find(key);
}

void Startup::AddPlugin(std::shared_ptr<core::Service> plugin) { plugins.push_back(std::move(plugin)); }

// Returns a copy of the table in registration order; nothing is sorted here.
std::vector<StartupStep> StartupSteps() { return startupTable(); }
std::vector<ShutdownStep> ShutdownSteps() { return shutdownTable(); }

StartupRegistration::StartupRegistration(StepKey key, std::string name, StartupFn run) {
  startupTable().push_back({key, std::move(name), std::move(run)});
}

ShutdownRegistration::ShutdownRegistration(StepKey key, std::string name, ShutdownFn run) {
  shutdownTable().push_back({key, std::move(name), std::move(run)});
}

std::vector<OverlayAddress> OverlayAddresses() {
  auto out = addressTable();
  // Sorts a copy by rank; equal ranks keep their registration order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rank < b.rank; });
  return out;
}

OverlayAddressRegistration::OverlayAddressRegistration(OverlayAddress address) {
  addressTable().push_back(std::move(address));
}

namespace {
std::vector<std::pair<std::string, std::function<void(App&)>>>& switchHooks() {
  static std::vector<std::pair<std::string, std::function<void(App&)>>> hooks;
  return hooks;
}
}  // namespace

PluginSwitchRegistration::PluginSwitchRegistration(std::string plugin, std::function<void(App&)> fn) {
  switchHooks().emplace_back(std::move(plugin), std::move(fn));
}

void RunPluginSwitchHooks(App& app, const std::string& plugin) {
  // Every hook registered under the name runs, in registration order; an unknown name runs none.
  for (const auto& [name, fn] : switchHooks())
    if (name == plugin) fn(app);
}

namespace {
std::vector<BusPlugin>& busPlugins() {
  static std::vector<BusPlugin> table;
  return table;
}
}  // namespace

BusPluginRegistration::BusPluginRegistration(BusPlugin plugin) { busPlugins().push_back(std::move(plugin)); }

std::vector<BusPlugin> BusPlugins() { return busPlugins(); }

}  // namespace qelm::app
