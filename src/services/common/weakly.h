#pragma once
// Handlers a plugin hands to the bus, the donation source or its task
// groups reach the service through a weak pointer: a subscription never
// keeps the service alive, and what arrives after it has gone is dropped.
#include <memory>
#include <utility>

namespace qelm::plugin {

// A callable that calls (self->*fn)(args...) while self lives; fn's result
// is dropped.
template <class S, class R, class... Params>
auto Weakly(std::weak_ptr<S> self, R (S::*fn)(Params...)) {
  return [self = std::move(self), fn](Params... args) {
    if (auto s = self.lock()) (void)((*s).*fn)(std::forward<Params>(args)...);
  };
}

}  // namespace qelm::plugin
