#pragma once
// The update client: asks the gateway service for the latest signed
// release, keeps the update state, and downloads and verifies the release
// file. It only ever talks to the gateway's built-in origin.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "official/release.h"

namespace qelm::updates {

inline constexpr std::string_view kNoNewVersion = "Нет новой версии";
inline constexpr std::string_view kCorruptUpdate = "Повреждённый файл обновления";
inline constexpr size_t kMaxEnvelopeBytes = 128 * 1024;

// The update state the front end shows ("app:update").
struct UpdateStatus {
  std::string CurrentVersion;
  bool Available = false;
  bool Supported = false;
  bool Checking = false;
  bool Downloading = false;
  official::Release Release;
  std::string DownloadPath;
  std::string Error;
};
ordered_json StatusJSON(const UpdateStatus& s);

struct ClientOptions {
  std::string currentVersion;
  std::string os;
  std::string arch;
  std::string cache;  // folder for downloads
  std::function<void(const UpdateStatus&)> changed;
  // Tests only: the origin of a local gateway peer. Empty means the
  // built-in one, which nothing at run time can change.
  std::string originForTests;
};

struct Download {
  std::string path;
  official::Envelope envelope;
};

class Client {
 public:
  explicit Client(ClientOptions opt);

  UpdateStatus Current() const;
  std::string LatestURL() const;
  const std::string& Origin() const { return origin_; }

  // Asks for the latest release. The status returned is the final one
  // (checking false), also after an error.
  std::pair<UpdateStatus, qelm::Status> Check(const Context& ctx);
  // Downloads and verifies the release the last good check found.
  Result<Download> DownloadRelease(const Context& ctx);

 private:
  void emit();
  std::pair<UpdateStatus, qelm::Status> fail(const Error& err);

  mutable std::mutex mu_;
  std::mutex op_;
  UpdateStatus status_;
  official::Envelope env_;
  std::optional<official::Key> key_;
  std::string signer_;
  std::string origin_;
  std::string os_, arch_, cache_;
  std::function<void(const UpdateStatus&)> changed_;
};

// Hashes at most size + 1 bytes of the file and compares size and SHA-256
// with the record ("update file signature/hash mismatch").
qelm::Status VerifyFile(const std::string& path, const official::Release& r);

// Streams the file through SHA-256, reading at most limit bytes; returns the
// lower-case hex digest and the number of bytes read.
Result<std::pair<std::string, int64_t>> HashFile(const std::string& path, int64_t limit);

}  // namespace qelm::updates
