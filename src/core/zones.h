#pragma once
// Time zones by IANA name, from the zone files built into the program, so
// a zone resolves the same on every computer whatever zone data it has.
#include <cctz/time_zone.h>

#include <string>
#include <string_view>

namespace qelm::core {

// The zone of an IANA name ("Europe/Moscow", or a link of the database
// such as "W-SU"); false for a name outside the database.
bool LoadZone(std::string_view name, cctz::time_zone* out);

// The computer's zone: TZ when it names one, else the system's configured
// zone, else UTC.
cctz::time_zone LocalZone();

// The database's name behind a link ("W-SU" gives "Europe/Moscow"); the
// name itself when it is no link.
std::string CanonicalZoneName(std::string_view name);

}  // namespace qelm::core
