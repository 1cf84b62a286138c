#pragma once
// Databases of the achievements for tests and benchmarks: a writer that
// puts rows of any age straight into an app.db (bare SQLite, one
// transaction, far faster than the DB methods and free to set every
// time), and a generator of synthetic histories of a given size on top of
// it. Both leave a file that DB::Open opens as it is.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qelm::testing::achgen {

// The names of synthetic viewer i: Twitch user id, login, display name.
std::string UserID(int64_t i);
std::string Login(int64_t i);
std::string Display(int64_t i);

// Rows written into one database in one transaction. The first failure is
// kept and returned by Commit; later calls then do nothing.
class Writer {
 public:
  // Creates or migrates the file through DB::Open, then begins.
  static Result<std::unique_ptr<Writer>> Open(const std::string& path);
  ~Writer();  // rolls back unless committed
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // end: the zero time for a stream still open. Returns its id.
  int64_t Stream(Time start, Time end);
  void Message(Time at, std::string_view user, std::string_view userID, std::string_view badgesJSON = "{}");
  void Event(Time at, std::string_view kind, std::string_view payloadJSON);
  void Pull(Time at, std::string_view userID, std::string_view user, std::string_view collection,
            std::string_view itemID, std::string_view rarity);
  // A counted donation in roubles; the donor key is the name's key.
  void Donation(Time at, std::string_view id, std::string_view user, double roubles);
  // Rows the live feeds had written before.
  void Viewer(std::string_view subject, std::string_view userID, std::string_view login, std::string_view name,
              Time seen);
  void Counter(std::string_view subject, std::string_view metric, double value);
  void Mark(std::string_view subject, int64_t streamID, std::string_view kind);
  void Grant(std::string_view subject, std::string_view achievementID, std::string_view name, Time at,
             int64_t streamID);
  Status Commit();

 private:
  explicit Writer(sqlite3* db) : db_(db) {}
  template <class... A>
  void run(const char* sql, const A&... args);
  sqlite3* db_ = nullptr;
  std::vector<std::pair<const char*, sqlite3_stmt*>> stmts_;
  std::string err_;
  bool open_ = true;
};

// A synthetic history of viewers 0 .. viewers-1 (names above).
struct Shape {
  int64_t viewers = 10000;
  // Ended streams of 3 hours, one a day back from now, and one open stream
  // that started an hour ago when openStream.
  int64_t streams = 30;
  bool openStream = true;
  // Chat messages: most inside the streams, one in five between them, one
  // in twenty without a user id, one in a thousand from the broadcaster;
  // one in three from forty regulars (viewers 0 to 39).
  int64_t messages = 100000;
  // Chat events of every kind the achievements count, bundles of gifts
  // with their single notices among them.
  int64_t events = 5000;
  int64_t pulls = 100000;
  int64_t donations = 10000;
  // What the live feeds had stored: a viewer row and a "messages" counter
  // for every viewer, an "attend" mark each, and this many grants spread
  // over the viewers from grantIDs (six or seven each, in turn).
  bool liveRows = true;
  int64_t grants = 0;
  std::vector<std::string> grantIDs;
};

struct Made {
  int64_t openStreamID = 0;  // 0 without an open stream
  Time openStart{};
  std::vector<int64_t> streamIDs;  // the ended ones, oldest first
};

// Writes the history into the file (created when missing); deterministic
// for a given shape and now.
Result<Made> Generate(const std::string& path, const Shape& shape, Time now);

}  // namespace qelm::testing::achgen
