#pragma once
// One progress message to the goal pages, shared by the local goal and the
// goal widget providers.
#include <string>

#include "core/json.h"

namespace qelm::donate::goalcore {

inline constexpr std::string_view kProgressUpdate = "progressUpdate";
inline constexpr std::string_view kIdleState = "idleState";
inline constexpr std::string_view kConfigUpdate = "configUpdate";
inline constexpr std::string_view kReload = "reload";

struct ProgressSnapshot {
  std::string Type;  // one of the four above
  std::string Title;
  double Current = 0;
  double Target = 0;
  std::string Unit;
  std::string Currency;  // left out when empty
  bool Active = false;
  std::string Source;
  double Delta = 0;  // left out when 0
  bool operator==(const ProgressSnapshot&) const = default;
};

// Numbers in their shortest exact form (1500, never 1500.0).
void to_json(ordered_json& j, const ProgressSnapshot& s);

}  // namespace qelm::donate::goalcore
