#pragma once
// Which build is running: version, source revision, build time and the
// modified and development flags, stamped in when the program is built.
#include <string>
#include <string_view>

#include "core/json.h"

namespace qelm::buildinfo {

struct BuildInfo {
  std::string version;
  std::string commit;
  std::string builtAt;  // RFC 3339, UTC
  bool dirty = false;
  bool development = false;
};

// The raw texts the build stamps in. buildCommit and buildDirty are the
// values a release build sets explicitly; vcsRevision and vcsModified are
// what the build found in the source checkout and only fill in for them.
struct BuildValues {
  std::string_view projectInfo;  // {"Info":{"productVersion":"..."}}
  std::string_view buildCommit;
  std::string_view buildTime;
  std::string_view buildDirty;   // "true", "false" or empty
  std::string_view buildMode;    // "release" makes a release build
  std::string_view vcsRevision;
  std::string_view vcsModified;  // "true", "false" or empty
};

// The values of this program (generated source).
const BuildValues& StampedValues();

BuildInfo Compose(const BuildValues& v);
// The running build; needs nothing set up and answers at once.
BuildInfo GetBuildInfo();

// The JSON form with the keys version, commit, builtAt, dirty, development.
ordered_json ToJSON(const BuildInfo& b);

}  // namespace qelm::buildinfo
