#pragma once
// Start with the desktop session: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<name>.desktop) that runs the program when
// the user signs in.
#include <string>
#include <string_view>

#include "core/error.h"

namespace qelm::platform {

// Where start entries live, by name.
class RunStore {
 public:
  virtual ~RunStore() = default;
  // Writes the entry, replacing one of the same name.
  virtual Status Set(const std::string& name, const std::string& value) = 0;
  // Removes the entry; one that is not there is success.
  virtual Status Delete(const std::string& name) = 0;
};

// Entries as desktop files in dir; dir empty: the autostart folder of the
// user's configuration folder, found at each call.
class XDGAutostartStore final : public RunStore {
 public:
  explicit XDGAutostartStore(std::string dir = "") : dir_(std::move(dir)) {}
  Status Set(const std::string& name, const std::string& value) override;
  Status Delete(const std::string& name) override;
  Result<std::string> EntryPath(const std::string& name) const;

 private:
  std::string dir_;
};

// The name of the program's entry.
inline constexpr std::string_view kAutostartName = "QELM";

// The command line of the entry: the path in double quotes, escaped so the
// session reads back exactly that path.
std::string AutostartExec(std::string_view executablePath);
// Enabled: writes the entry for the path ("empty executable path" when it
// is blank). Disabled: removes it.
Status ApplyAutostart(RunStore& store, bool enabled, const std::string& executablePath);
// Makes the user's entry match enabled, for the running program.
Status SyncAutostart(bool enabled);

}  // namespace qelm::platform
