#pragma once
// The desktop clipboard: plain text, and a file offered the way file managers
// paste it (a text/uri-list with the file's address). On Linux this needs an
// X display (or XWayland) and the xclip program.
#include <string>
#include <string_view>

#include "core/error.h"

namespace qelm::platform {

// Error kinds: no clipboard at all (no display or no xclip), and no clipboard
// that can carry a file (its text is "file clipboard is not supported").
inline constexpr std::string_view kClipboardUnavailable = "platform.clipboard_unavailable";
inline constexpr std::string_view kFileClipboardUnsupported = "platform.file_clipboard_unsupported";

struct ClipboardSupport {
  bool text = false;
  bool files = false;
};
// What the clipboard of this session can take right now.
ClipboardSupport ClipboardCapabilities();

Status CopyTextToClipboard(std::string_view text);
// Puts the file (made absolute) on the clipboard as a file to paste.
Status CopyFileToClipboard(const std::string& path);

// "file://" and the absolute path with every byte outside the unreserved
// set and "/" percent-encoded.
std::string FileURI(std::string_view absolutePath);

}  // namespace qelm::platform
