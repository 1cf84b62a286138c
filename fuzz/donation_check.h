#pragma once
// What every donation reader's output goes through in the program: tidied,
// checked, sent to the pages as JSON and read back by the features that
// take the hub's payload.
#include "donations/donation.h"
#include "support.h"

namespace qelm::fuzz {

inline void ConsumeDonation(const donations::Donation& d) {
  donations::Donation n = d.normalized();
  if (!donations::CheckAmount(n.Amount)) return;
  json j = n;
  (void)EncodeJSON(j);
  auto back = donations::DonationFromJSON(j);
  Check(back.has_value(), "a donation's JSON does not read back");
  Check(back->ID == n.ID && back->User == n.User && back->Message == n.Message && back->Amount == n.Amount &&
            back->Currency == n.Currency && back->CreatedAt == n.CreatedAt,
        "a donation reads back changed");
}

}  // namespace qelm::fuzz
