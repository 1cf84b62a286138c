/*
 * Keeps services in a name-keyed map, with their names in a vector in registration order, both
 * guarded by one shared mutex. Register writes both under the exclusive lock; every other method
 * reads under the shared lock. Start and Stop hold a copy of the service's shared_ptr, so they
 * call the service with the lock released.
 */
#include "core/manager.h"

#include <mutex>

namespace qelm::core {

Status Manager::Register(std::shared_ptr<Service> svc) {
  // These checks run before the lock is taken, so a bad service never blocks readers.
  if (!svc) return Fail("service is nil");
  std::string name = svc->Name();
  if (name.empty()) return Fail("service name is empty");
  std::unique_lock lk(mu_);
  // Refusing duplicates keeps order_ and services_ one-to-one, which GetServices relies on.
  if (services_.contains(name)) return Failf("service {} is already registered", Quote(name));
  services_.emplace(name, std::move(svc));
  order_.push_back(std::move(name));
  return {};
}

Result<std::shared_ptr<Service>> Manager::Lookup(std::string_view name) const {
  std::shared_lock lk(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return Failf("unknown service {}", Quote(name));
  return it->second;
}

// The registry's lock is released before a service starts or stops, so a
// slow start blocks neither status reads nor other starts.
Status Manager::Start(std::string_view name) {
  auto svc = Lookup(name);
  if (!svc) return Fail(svc.error());
  if ((*svc)->Status().Running) return Failf("service {} is already running", Quote(name));
  return (*svc)->Start();
}

Status Manager::Stop(std::string_view name) {
  auto svc = Lookup(name);
  if (!svc) return Fail(svc.error());
  return (*svc)->Stop();
}

void Manager::StopAll() {
  std::vector<std::string> order;
  {
    std::shared_lock lk(mu_);
    // The copy lets each Stop look its service up on its own with the lock free. A service
    // registered meanwhile is not stopped in this pass.
    order = order_;
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) (void)Stop(*it);
}

std::vector<ServiceStatus> Manager::GetServices() const {
  std::shared_lock lk(mu_);
  std::vector<ServiceStatus> out;
  out.reserve(order_.size());
  // at() always finds the name, since Register adds every name to both containers together.
  for (const auto& name : order_) out.push_back(services_.at(name)->Status());
  return out;
}

}  // namespace qelm::core
