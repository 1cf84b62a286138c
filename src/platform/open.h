#pragma once
// Showing things to the user through the desktop: a folder in the file
// manager, a web address in the browser. Neither waits for the program it
// starts; the child is reaped in the background.
#include <string>

#include "core/error.h"

namespace qelm::platform {

// Opens the folder (made absolute first) in the desktop's file manager.
Status OpenFolder(const std::string& path);
// Opens an http://, https:// or mailto: address in the default handler; any other
// scheme is refused, so outside text cannot start other handlers.
Status OpenURL(const std::string& url);

}  // namespace qelm::platform
