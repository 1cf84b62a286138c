#pragma once
// The data folder's own hygiene: it is private to this account, and what an
// interrupted write left in it does not outlive the next start.
#include <string>
#include <vector>

#include "core/error.h"

namespace qelm::platform {

// Creates the folder (and its parents) and makes it 0700: what lives inside
// (chat, donors, tokens) is for this account only. A folder of another
// owner is left as it is.
Status MakePrivateDir(const std::string& path);

// Removes what interrupted atomic writes left below root (".<name>.tmp-<8 hex
// digits>", the form WriteFileAtomic uses, and "<name>.json.tmp"): full
// copies of settings files, tokens included. Only for a folder no other
// process writes to (the single running copy at its start). Links are not
// followed. Returns the paths removed.
std::vector<std::string> RemoveStaleTemps(const std::string& root);

}  // namespace qelm::platform
