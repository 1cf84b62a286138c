// Test helper: records a gacha job and its first spin in the database named
// on the command line, says so, and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "storage/db.h"
#include "storage/gacha_store.h"
#include "storage/redemption_store.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto db = qelm::storage::DB::Open(argv[1]);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Message().c_str());
    return 1;
  }
  qelm::storage::RedemptionJob job;
  job.Channel = "chan";
  job.ID = "job-1";
  job.Payload = "{}";
  job.Collection = "col";
  job.Spins = 3;
  if (!(*db)->SaveRedemption(job)) return 1;
  auto spin = (*db)->InsertRedemptionSpin(job, 1, "viewer", "V", "first-card", "F", "rare");
  if (!spin || !spin->has_value()) return 1;
  std::printf("saved\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
