#pragma once
// The registry through which the application starts and stops services by
// name. It keeps no state of its own about which service runs: it asks each.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/service.h"

namespace qelm::core {

class Manager {
 public:
  Status Register(std::shared_ptr<Service> svc);
  // Fails for an unknown name and, without calling it, for a service whose
  // status says it runs; otherwise the service's own result.
  Status Start(std::string_view name);
  // The service's own result; a stopped service decides what stopping means.
  Status Stop(std::string_view name);
  // Stops every service, last registered first, ignoring errors.
  void StopAll();
  // Statuses in registration order.
  std::vector<ServiceStatus> GetServices() const;

 private:
  Result<std::shared_ptr<Service>> Lookup(std::string_view name) const;

  mutable std::shared_mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<Service>, std::less<>> services_;
};

}  // namespace qelm::core
