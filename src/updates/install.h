#pragma once
// Installing a downloaded release. A running program cannot overwrite its
// own executable, so the swap is done by a copy of the program started as
// the updater; the two sides talk through marker files in a job folder.
//
//   application: Prepare -> (updater writes "prepared") -> quit
//   updater:     ApplyJob: checks, waits for the application to end, swaps
//                the executable (keeping "<target>.previous"), starts the
//                new version and waits for its "ready" marker; on failure
//                restores the backup and starts the old version again.
//
// When the install folder is not writable for the user, a broker process
// with the user's rights starts the new version while the apply step runs
// with administrator rights.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "official/release.h"
#include "platform/process.h"

namespace qelm::updates {

inline constexpr std::string_view kApplyFlag = "--qelm-apply-update";
inline constexpr std::string_view kBrokerFlag = "--qelm-update-broker";
inline constexpr std::string_view kReadyFlag = "--qelm-update-ready";

// Names in the job folder.
namespace marker {
inline constexpr std::string_view kJob = "job.json";
inline constexpr std::string_view kBrokerReady = "broker-ready";
inline constexpr std::string_view kPrepared = "prepared";
inline constexpr std::string_view kError = "error.txt";
inline constexpr std::string_view kCancel = "cancel";
inline constexpr std::string_view kLaunch = "launch";
inline constexpr std::string_view kKill = "kill";
inline constexpr std::string_view kExited = "exited";
inline constexpr std::string_view kRestart = "restart";
inline constexpr std::string_view kFinished = "finished";
inline constexpr std::string_view kStartupLog = "startup.log";
inline constexpr std::string_view kReady = "ready";
}  // namespace marker

// The updater's file name in the job folder.
std::string UpdaterName();

struct InstallTimings {
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds brokerReady{15000};
  std::chrono::milliseconds prepared{15000};
  std::chrono::milliseconds parentExit{120000};
  std::chrono::milliseconds acknowledge{60000};
  std::chrono::milliseconds acknowledgeTick{200};
  std::chrono::milliseconds brokerLife{300000};
  std::chrono::milliseconds brokerAcknowledge{70000};
};

struct Job {
  std::string Target;
  std::string Download;
  int64_t ParentPid = 0;
  official::Envelope Envelope;
  std::string Ready;
  bool RestartViaBroker = false;
};
// job.json text; the envelope's payload is written byte for byte as signed.
std::string EncodeJob(const Job& job);
Result<Job> DecodeJob(std::string_view text);

// Tries to create a file in dir. A permission error (kind
// platform::kPermission) means the folder needs administrator rights.
using WriteProbe = std::function<qelm::Status(const std::string& dir)>;
qelm::Status ProbeWritable(const std::string& dir);

struct PrepareOptions {
  InstallTimings timings;
  WriteProbe probe;  // empty: ProbeWritable
};

// Makes a job folder under jobsDir with the updater copy and job.json,
// starts the updater and waits until it has checked everything. Returns
// the job file's path.
Result<std::string> Prepare(const std::string& target, const std::string& download, const std::string& jobsDir,
                            std::string_view payload, std::string_view signature, const PrepareOptions& opt = {});

struct UpdaterOptions {
  InstallTimings timings;
  // Tests only: the origin of a local gateway peer (empty: built-in).
  std::string originForTests;
};

// The apply step, run by the updater copy with the job file.
qelm::Status ApplyJob(const std::string& jobPath, std::string_view version, const UpdaterOptions& opt = {});
// The broker, run with the user's rights in broker mode.
qelm::Status RunBroker(const std::string& jobPath, const UpdaterOptions& opt = {});
// Called by a freshly installed version once its start-up succeeded.
qelm::Status AcknowledgeStartup(const std::string& readyPath);
// Records the error for the application waiting on the job.
void ReportJobError(const std::string& jobPath, const Error& err);

// What the apply step holds on the process that runs the new version.
class UpdateProcess {
 public:
  virtual ~UpdateProcess() = default;
  virtual qelm::Status Kill() = 0;
  virtual qelm::Status Wait() = 0;
};

using FileCheck = std::function<qelm::Status(const std::string& path)>;
using ProcessLaunch = std::function<Result<std::unique_ptr<UpdateProcess>>(const std::string& target,
                                                                           const std::string& ready)>;

// Swaps download in for target, keeping target + ".previous", launches the
// new version and waits for its ready marker; rolls back and restarts the
// old version on failure.
qelm::Status ReplaceAndLaunchWith(const std::string& target, const std::string& download, const std::string& ready,
                                  const ProcessLaunch& launch, const std::function<qelm::Status()>& restart,
                                  const std::vector<FileCheck>& checks, const InstallTimings& t = {});
// The same with a child process started by launch, and a restart that
// starts the target with no arguments.
qelm::Status ReplaceAndLaunch(const std::string& target, const std::string& download, const std::string& ready,
                              const std::function<Result<platform::ChildProcess>(const std::string& target,
                                                                                 const std::string& ready)>& launch,
                              const std::vector<FileCheck>& checks, const InstallTimings& t = {});

// The updater's command-line modes: with exactly two arguments after the
// program, "--qelm-update-broker <job>" or "--qelm-apply-update <job>" run
// that step and give the exit code (the error printed to standard error);
// any other command line gives nullopt.
std::optional<int> RunUpdaterMode(int argc, const char* const* argv, std::string_view version,
                                  const UpdaterOptions& opt = {});

}  // namespace qelm::updates
