#pragma once
// The private Python runtime of the speech engines: a standalone CPython
// build and named packs of pinned wheels installed into a folder of the
// program's own, and the command line that runs a script in it. Nothing
// of a Python installed on the machine is used.
//
// Layout under the folder: "runtime" (the unpacked build), "packs/<name>"
// (the unpacked wheels of one pack side by side, with ".qelm-pack", the
// digests of its wheels, one per line), and temporary ".download-*" and
// ".pack-*" folders while an install runs.
//
// No lock: whether something is installed is read from the disk each time;
// callers allow one install at a time.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/process.h"
#include "speechrt/download.h"

namespace qelm::speechrt {

// Platform key ("linux/amd64") to the runtime build for it.
using BuildTable = std::map<std::string, Download>;

struct Pack {
  std::string Name;
  // Platform key to the wheels of the pack, in install order.
  std::map<std::string, std::vector<Download>> Wheels;
};

// The runtime builds this program was built with (build settings). A build
// without a pinned digest is refused at install rather than run unchecked.
const BuildTable& RuntimeBuilds();

class Python {
 public:
  // A manager over the folder with the program's runtime builds.
  static Python NewPython(std::string dir, const std::vector<Pack>& packs);
  // The same with another build table and platform key (tests).
  Python(std::string dir, BuildTable builds, const std::vector<Pack>& packs, std::string platformKey);

  const std::string& Dir() const { return dir_; }
  const std::string& PlatformKey() const { return key_; }

  // The build table has this platform and every named pack has wheels for it.
  bool Supported(const std::vector<std::string>& packs) const;
  // The interpreter's path.
  std::string Exe() const;
  // The interpreter exists and every named pack is installed as pinned.
  bool Installed(const std::vector<std::string>& packs) const;
  // Bytes still to download for the named packs and the runtime.
  int64_t MissingSize(const std::vector<std::string>& packs) const;
  // Installs what is missing: the runtime, then each named pack in order.
  Status Install(const Context& ctx, const Fetcher& f, const std::vector<std::string>& packs) const;
  // The command that runs the script with the named packs importable.
  platform::Command Command(const std::string& script, const std::vector<std::string>& packs,
                            const std::vector<std::string>& args) const;

  // The folder of an installed pack.
  std::string PackDir(const std::string& name) const;

 private:
  const std::vector<Download>* wheels(const std::string& pack) const;
  std::string fingerprint(const std::string& pack) const;
  bool packInstalled(const std::string& pack) const;
  Status installPack(const Context& ctx, const Fetcher& f, const std::string& pack) const;

  std::string dir_;
  BuildTable builds_;
  std::map<std::string, Pack> packs_;
  std::string key_;
};

}  // namespace qelm::speechrt
