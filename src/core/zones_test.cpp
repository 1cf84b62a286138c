/*
 * Checks that zone names resolve from the built-in zone data, with TZDIR pointed at a folder that
 * does not exist so the system's zone files cannot answer. ScopedEnv sets an environment variable
 * for one scope and puts it back on exit. offsetHours reads a zone's UTC offset, in whole hours,
 * at an RFC 3339 instant.
 */
#include "core/zones.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/localtime.h"
#include "core/timefmt.h"

namespace qelm::core {
namespace {

// Sets an environment variable for one test and puts it back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, because a later setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

int offsetHours(const cctz::time_zone& z, const char* at) {
  auto t = std::chrono::time_point_cast<std::chrono::seconds>(ParseRFC3339(at).value());
  // Integer division truncates toward zero: Asia/Calcutta's 19800 seconds (+5:30) gives 5, and
  // -18000 gives -5.
  return z.lookup(t).offset / 3600;
}

// The system's zone files are put out of the library's reach: every name
// must come from the built-in data.
TEST(Zones, EveryDatabaseNameResolvesFromTheBuiltInData) {
  ScopedEnv dir("TZDIR", "/nonexistent");
  struct Case {
    const char* name;
    const char* at;
    int hours;
  } cases[] = {
      {"Europe/Moscow", "2025-03-03T12:00:00Z", 3},
      {"W-SU", "2025-03-03T12:00:00Z", 3},
      {"Asia/Yekaterinburg", "2025-03-03T12:00:00Z", 5},
      {"Europe/Berlin", "2025-01-15T12:00:00Z", 1},
      {"Europe/Berlin", "2025-07-15T12:00:00Z", 2},
      {"America/New_York", "2025-01-15T12:00:00Z", -5},
      {"Asia/Calcutta", "2025-01-15T12:00:00Z", 5},
      {"UTC", "2025-01-15T12:00:00Z", 0},
  };
  for (const auto& c : cases) {
    cctz::time_zone z;
    ASSERT_TRUE(LoadZone(c.name, &z)) << c.name;
    EXPECT_EQ(offsetHours(z, c.at), c.hours) << c.name << " at " << c.at;
  }
  EXPECT_EQ(CanonicalZoneName("W-SU"), "Europe/Moscow");
  EXPECT_EQ(CanonicalZoneName("Europe/Berlin"), "Europe/Berlin");
  // The empty name is refused at once. A leading '/' or ".." is refused by the path check, and the
  // other names have no built-in file.
  for (const char* bad : {"Mars/Olympus", "", "../../etc/passwd", "/etc/localtime", "right/Europe/Moscow", "zone.tab"}) {
    cctz::time_zone z;
    EXPECT_FALSE(LoadZone(bad, &z)) << bad;
  }
}

TEST(Zones, TheComputersZoneComesFromTZElseTheSystemElseUTC) {
  ScopedEnv dir("TZDIR", "/nonexistent");
  {
    ScopedEnv tz("TZ", "Asia/Kolkata");
    auto t = std::chrono::time_point_cast<std::chrono::seconds>(ParseRFC3339("2025-01-15T12:00:00Z").value());
    // Kolkata is 5:30 ahead, so 20:00Z becomes 01:30 on the next day: hour 1, date 2025-01-16.
    EXPECT_EQ(LocalZone().lookup(t).offset, 5 * 3600 + 1800);
    EXPECT_EQ(LocalHour(ParseRFC3339("2025-01-15T20:00:00Z").value()), 1);
    EXPECT_EQ(LocalDate(ParseRFC3339("2025-01-15T20:00:00Z").value()), "2025-01-16");
  }
  {
    // LocalZone drops the leading colon before looking the name up. Moscow is 3 hours ahead, so
    // 20:00Z becomes 23:00.
    ScopedEnv tz("TZ", ":Europe/Moscow");
    EXPECT_EQ(LocalHour(ParseRFC3339("2025-01-15T20:00:00Z").value()), 23);
  }
  {
    // A name outside the database is no zone: UTC, as the C library does.
    ScopedEnv tz("TZ", "Nowhere/Else");
    // A TZ that names no zone does not fall through to the system's zone: LocalZone goes straight
    // to UTC.
    EXPECT_EQ(LocalHour(ParseRFC3339("2025-01-15T20:00:00Z").value()), 20);
  }
}

}  // namespace
}  // namespace qelm::core
