#pragma once
// A fresh database in a temporary folder, with a clock the test moves.
#include <gtest/gtest.h>

#include <memory>

#include "storage/db.h"
#include "storage/sqlite.h"
#include "testing/support.h"

namespace qelm::storage {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "app.db";
    auto db = DB::Open(path_);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    now_ = ParseRFC3339("2025-03-01T15:04:05Z").value();
    db_->SetClock([this] { return now_; });
  }
  static Time At(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }
  // Runs fixed test SQL straight on the file through a second connection.
  int64_t Scalar(const std::string& sql) {
    auto c = Conn::Open(path_);
    EXPECT_TRUE(c);
    auto st = (*c)->Prepare(sql);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    auto v = st->OneInt();
    EXPECT_TRUE(v) << (v ? "" : v.error().Message());
    return v ? *v : -1;
  }

  qelm::testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<DB> db_;
  Time now_;
};

}  // namespace qelm::storage
