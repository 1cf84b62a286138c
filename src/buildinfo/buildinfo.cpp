#include "buildinfo/buildinfo.h"

namespace qelm::buildinfo {

BuildInfo Compose(const BuildValues& v) {
  BuildInfo b;
  if (auto doc = ParseJSON(v.projectInfo); doc && doc->is_object()) {
    auto info = doc->find("Info");
    if (info != doc->end() && info->is_object()) {
      auto ver = info->find("productVersion");
      if (ver != info->end() && ver->is_string()) b.version = ver->get<std::string>();
    }
  }
  b.commit = std::string(v.buildCommit.empty() ? v.vcsRevision : v.buildCommit);
  b.builtAt = std::string(v.buildTime);
  b.dirty = (v.buildDirty.empty() ? v.vcsModified : v.buildDirty) == "true";
  b.development = v.buildMode != "release";
  return b;
}

BuildInfo GetBuildInfo() {
  static const BuildInfo info = Compose(StampedValues());
  return info;
}

ordered_json ToJSON(const BuildInfo& b) {
  ordered_json j;
  j["version"] = b.version;
  j["commit"] = b.commit;
  j["builtAt"] = b.builtAt;
  j["dirty"] = b.dirty;
  j["development"] = b.development;
  return j;
}

}  // namespace qelm::buildinfo
