#pragma once
// Rows of the dade requests. The queries are DB's methods (storage/db.h); a
// caller of them includes this header to use the rows.
#include <cstdint>
#include <string>

#include "core/timefmt.h"

namespace qelm::storage {

struct DadeRequestRow {
  int64_t ID = 0;
  std::string Feature, Source, User, UserKey, Prompt, Result, Verdict, Image, Provider, Model;
  double Cost = 0;
  bool CostReal = false;
  std::string Status, Error;
  Time CreatedAt{}, UpdatedAt{};
};

}  // namespace qelm::storage
