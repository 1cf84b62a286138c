#pragma once
// Goal designs: the three built into the program and those the streamer
// imports from a .zip or a folder into the goal overlays folder, one
// sub-folder per design id.
//
// Locking: mu_ guards the imported list and whether it is loaded. Imports
// and removals copy without the lock, so a listing meanwhile sees either
// the old or the new list.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "server/files.h"
#include "services/donate/goalkit/goalfields/fields.h"

namespace qelm::donate {

struct Design {
  std::string ID;
  std::string Name;
  int Width = 800;
  int Height = 600;
  bool Builtin = false;
  std::vector<std::string> DevKeys;
  ordered_json Defaults = ordered_json::object();
  std::map<std::string, goalfields::Spec> Specs;
  std::shared_ptr<server::FileRoot> Files;
};
// id, name, width, height, builtin.
void to_json(ordered_json& j, const Design& d);

inline constexpr size_t kMaxDesignFile = 8 * 1024 * 1024;
inline constexpr size_t kMaxDesignTotal = 32 * 1024 * 1024;

// The whole file of a tree, or nullopt when it has none by that name.
std::optional<std::string> readTreeFile(const server::FileRoot& files, const std::string& rel);
Result<Design> readDesign(std::shared_ptr<server::FileRoot> files, std::string id, bool builtin);
Status checkDesignPage(std::string_view page);
Result<std::string> designID(std::string_view raw);
bool allowedDesignFile(std::string_view name);
Result<std::string> locateDesignRoot(const std::string& work);
// A step of the copy into place to fail, for tests.
using CopyFault = std::function<Status(const std::string& relPath)>;
Status copyDesignTree(const std::string& source, const std::string& target, const CopyFault& fault = {});
Status unzipDesign(const std::string& zip, const std::string& target);

// The built-in designs, read once from the program's own files.
const std::vector<Design>& BuiltinDesigns();
bool IsBuiltinID(std::string_view id);

class DesignStore {
 public:
  explicit DesignStore(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }
  // Built-ins, then imported ones: "bar-h" first, built-in before imported,
  // then by lower-cased name.
  std::vector<Design> list();
  std::optional<Design> byID(std::string_view id);
  std::vector<Design> importedDesigns();
  void invalidate();

 private:
  const std::string dir_;
  std::mutex mu_;
  bool loaded_ = false;
  std::vector<Design> imported_;
};

}  // namespace qelm::donate
