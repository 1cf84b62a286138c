#pragma once
// Pictures and sounds of the alerts imported into the media folder under a
// name made from their content, so the same file imported twice is stored
// once and a stored file never changes under a running alert.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "services/donate/config.h"

namespace qelm::donate {

// The largest media file an alert takes: 20 MiB.
inline constexpr int64_t kMaxMediaBytes = 20 * 1024 * 1024;

// The file-dialog pattern of a kind's extensions ("*.png;*.jpg;…"), empty
// for an unknown kind.
std::string MediaPatterns(std::string_view kind);

// Copies the file into "<mediaDir>/donate/<kind>-<16 hex of its SHA-256>
// [--<slug>]<ext>" (mode 0644) and gives its address "/media/donate/…".
// The copy goes through a temporary file in the same folder renamed over
// the stored name, so a failed import leaves an earlier file of that name
// as it was. fault ("write", halfway through the
// copy, or "rename") fails a step in tests.
Result<std::string> ImportMediaFile(const std::string& mediaDir, std::string_view kind, const std::string& path,
                                    const SaveFault& fault = {});

}  // namespace qelm::donate
