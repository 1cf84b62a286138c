#pragma once
// Overlay pages one service lists on behalf of another: the donation
// statistics' widgets join the manifest of the donation alerts this way.
#include <string_view>
#include <tuple>
#include <vector>

#include "core/service.h"

namespace qelm::core {

class ExtraPages {
 public:
  virtual ~ExtraPages() = default;
  // Asked afresh at every call, so new pages show without a restart.
  virtual std::vector<OverlayPage> Pages() = 0;
  // Width, height and whether the page id is known.
  virtual std::tuple<int, int, bool> PageSize(std::string_view pageID) = 0;
};

}  // namespace qelm::core
