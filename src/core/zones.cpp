#include "core/zones.h"

#include <cctz/zone_info_source.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <utility>

#include "embed_zoneinfo.h"

namespace qelm::core {

namespace {

struct Alias {
  std::string_view name, target;
};
constexpr Alias kAliases[] = {
#include "zone_aliases.inc"
    {"", ""},
};

std::string_view resolveAlias(std::string_view name) {
  for (const auto& a : kAliases)
    if (!a.name.empty() && a.name == name) return a.target;
  return name;
}

std::optional<std::string_view> embedded(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return std::nullopt;
  return embed::zoneinfo().Find(resolveAlias(name));
}

class EmbeddedSource : public cctz::ZoneInfoSource {
 public:
  explicit EmbeddedSource(std::string_view data) : data_(data) {}
  std::size_t Read(void* ptr, std::size_t size) override {
    size = std::min(size, data_.size() - pos_);
    std::memcpy(ptr, data_.data() + pos_, size);
    pos_ += size;
    return size;
  }
  int Skip(std::size_t offset) override {
    if (offset > data_.size() - pos_) return -1;
    pos_ += offset;
    return 0;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// The zone name the system is configured with: /etc/timezone (Debian),
// else the zone file /etc/localtime links to. Read once: it changes only
// with the system's settings.
const std::string& systemZoneName() {
  static const std::string name = [] {
    std::string n;
    if (std::ifstream in("/etc/timezone"); in && std::getline(in, n)) {
      while (!n.empty() && (n.back() == ' ' || n.back() == '\r' || n.back() == '\t')) n.pop_back();
      if (embedded(n)) return n;
    }
    std::error_code ec;
    auto link = std::filesystem::read_symlink("/etc/localtime", ec).string();
    if (!ec) {
      auto at = link.find("zoneinfo/");
      if (at != std::string::npos) {
        n = link.substr(at + std::strlen("zoneinfo/"));
        if (embedded(n)) return n;
      }
    }
    return std::string();
  }();
  return name;
}

}  // namespace

bool LoadZone(std::string_view name, cctz::time_zone* out) {
  if (name.empty()) return false;
  // UTC and fixed offsets are built into the library; every other name
  // must be one of the database's.
  if (name != "UTC" && !embedded(name)) return false;
  return cctz::load_time_zone(std::string(name), out);
}

cctz::time_zone LocalZone() {
  cctz::time_zone z;
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    if (LoadZone(name, &z)) return z;
  } else if (const auto& name = systemZoneName(); !name.empty() && LoadZone(name, &z)) {
    return z;
  } else if (cctz::load_time_zone("/etc/localtime", &z)) {
    // A zone file of the system's own that names no zone of the database.
    return z;
  }
  return cctz::utc_time_zone();
}

std::string CanonicalZoneName(std::string_view name) { return std::string(resolveAlias(name)); }

}  // namespace qelm::core

// The library reads zone files through this hook: names of the database
// come from the built-in files; only a path (the system's /etc/localtime)
// is read from the disk.
namespace cctz_extension {
namespace {

std::unique_ptr<cctz::ZoneInfoSource> builtInZones(
    const std::string& name, const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string&)>& fallback) {
  if (auto data = qelm::core::embedded(name)) return std::make_unique<qelm::core::EmbeddedSource>(*data);
  if (!name.empty() && name.front() == '/') return fallback(name);
  return nullptr;
}

}  // namespace

ZoneInfoSourceFactory zone_info_source_factory = builtInZones;

}  // namespace cctz_extension
