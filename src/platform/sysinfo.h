#pragma once
// What the running platform is called, and how it names executables.
#include <string>
#include <string_view>

namespace qelm::platform {

// The operating system's name as release records spell it ("linux").
std::string_view OSName();
// The processor architecture as release records spell it ("amd64", "arm64").
std::string_view ArchName();
// The file name of a program called base ("qelm-updater" here, with ".exe"
// where the platform wants it).
std::string ExecutableName(std::string_view base);
// True when the path names a program of this platform: a name with no
// extension, or an ".AppImage", in any letter case.
bool IsExecutableName(std::string_view path);
// True when two cleaned paths name the same file by the platform's rule for
// letter case (exact here).
bool SamePath(std::string_view a, std::string_view b);
// The user's folder for local (not roaming) program data: $XDG_DATA_HOME,
// else ~/.local/share. Empty when neither can be found.
std::string UserLocalDataDir();

}  // namespace qelm::platform
