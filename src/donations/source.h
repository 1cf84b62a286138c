#pragma once
// What a feature needs of the donation intake: a subscription to every new
// donation. Features hold this interface, so tests can hand them a fake.
#include <cstdint>
#include <functional>

#include "core/subscription.h"
#include "donations/donation.h"

namespace qelm::donations {

// A subscription id: the first is 1, none is reused, 0 is no subscription.
using Handle = std::int64_t;
// Called on the delivering thread (a connector's runner, or the caller of
// a test donation), possibly from several threads at once.
using Subscriber = std::function<void(const Donation&)>;

class DonationSource {
 public:
  virtual ~DonationSource() = default;
  // The subscription ends when the returned handle is dropped or reset; an
  // empty callback registers nothing (an empty handle).
  virtual core::Subscription Subscribe(Subscriber fn) = 0;
  // What a handle's release calls; 0 or an unknown handle does nothing.
  virtual void Unsubscribe(Handle h) = 0;
};

}  // namespace qelm::donations
