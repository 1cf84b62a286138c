/*
 * Serializes one progress snapshot into the JSON the goal pages read, with a fixed key order,
 * leaving out currency while empty and delta while zero.
 */
#include "services/donate/goalkit/goalcore/snapshot.h"

#include "services/donate/config.h"

namespace qelm::donate::goalcore {

void to_json(ordered_json& j, const ProgressSnapshot& s) {
  j = ordered_json{{"type", s.Type},
                   {"title", s.Title},
                   {"current", Number(s.Current)},
                   {"target", Number(s.Target)},
                   {"unit", s.Unit}};
  if (!s.Currency.empty()) j["currency"] = s.Currency;
  j["active"] = s.Active;
  j["source"] = s.Source;
  if (s.Delta != 0) j["delta"] = Number(s.Delta);
}

}  // namespace qelm::donate::goalcore
