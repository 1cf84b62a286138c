#pragma once
// The folders where the system and the user keep installed fonts.
#include <string>
#include <vector>

namespace qelm::platform {

// In search order: the fontconfig folders of this system (shared, local,
// the user's own), then WINDIR's Fonts folder and LOCALAPPDATA's
// Microsoft/Windows/Fonts when those variables are set (a Windows fonts
// folder mounted for a compatibility layer). Folders that do not exist are
// listed too; callers skip them.
std::vector<std::string> SystemFontDirs();

}  // namespace qelm::platform
