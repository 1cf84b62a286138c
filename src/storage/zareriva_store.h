#pragma once
// Records of the quote book. The queries are DB's methods (storage/db.h); a
// caller of them includes this header to use the rows.
#include <string>

namespace qelm::storage {

struct ZarerivaRecord {
  std::string Kind, ID, Payload;
};

}  // namespace qelm::storage
