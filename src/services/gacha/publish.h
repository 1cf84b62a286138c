#pragma once
// Publishing the card game to the gateway's public site: the catalogue as
// the site sees it, the card pictures as uploads, and the status.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/task_group.h"
#include "services/gacha/config.h"

namespace qelm::gacha {

struct CloudStatus {
  bool Configured = false;
  std::string LastSyncAt;
  bool operator==(const CloudStatus&) const = default;
};
void to_json(ordered_json& j, const CloudStatus& s);

// The collections as the site shows them: no card back, rewards or
// donation rule; a picture held inline or with a very long value is named
// by its slot.
ordered_json stripCatalogForCloud(const std::vector<Collection>& collections);
// The media type of a stored picture value.
std::string assetContentType(std::string_view value);
// The bytes of a stored picture value: a data URI decoded, or a picture
// file (PNG, JPEG, GIF, WebP) of the media folder.
Result<std::string> readCloudAssetData(std::string_view mediaDir, std::string_view value);
// Lower-case hexadecimal SHA-256.
std::string sha256Hex(std::string_view data);

// The service's publishing state.
struct CloudState {
  std::mutex opMu;      // one sync at a time
  std::mutex awardsMu;  // one awards report at a time
  std::mutex mu;        // the fields below
  std::condition_variable_any wake;
  bool runNow = false;
  std::optional<std::chrono::steady_clock::time_point> debounceAt;
  std::map<std::string, std::string> syncedAssetHash;  // "item:slot" -> hash
  // path -> (modification time, size, hash): a picture that did not change
  // is not read again.
  std::map<std::string, std::tuple<int64_t, int64_t, std::string>> digests;
  std::string lastSyncAt;
  Context loopCtx;
  std::jthread loop;
  core::TaskGroup flushes;
  ~CloudState() {
    loopCtx.Cancel();
    if (loop.joinable()) {
      loop.request_stop();
      wake.notify_all();
      loop.join();
    }
  }
};

}  // namespace qelm::gacha
