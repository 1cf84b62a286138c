// Requests to the AI picture and text service, granted or denied.
#include "storage/db.h"
#include "storage/store_util.h"

namespace qelm::storage {

namespace detail {
const std::string_view kDadeSchemaSQL = R"sql(
CREATE TABLE IF NOT EXISTS dade_requests (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  feature TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT '',
  user TEXT NOT NULL DEFAULT '',
  user_key TEXT NOT NULL DEFAULT '',
  prompt TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL DEFAULT '',
  verdict TEXT NOT NULL DEFAULT '',
  image TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  cost REAL NOT NULL DEFAULT 0,
  cost_real INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_dade_requests_created ON dade_requests(created_at);
CREATE INDEX IF NOT EXISTS idx_dade_requests_status ON dade_requests(status);
)sql";
}  // namespace detail

}  // namespace qelm::storage
