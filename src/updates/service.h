#pragma once
// The application's update operations: the daily check of release builds,
// the status and check operations bound to the front end, and the install
// that downloads, prepares the updater and quits. The application object
// owns one Service and forwards its bound operations to it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "updates/client.h"
#include "updates/install.h"

namespace qelm::updates {

inline constexpr std::string_view kStillStarting = "Приложение ещё запускается";
inline constexpr std::string_view kReloginFile = "relogin-required";

// Detail of an install error that came after the download: the file is
// there for the streamer to install by hand.
struct InstallFailure {
  std::string downloadPath;
};

// What the service needs from the application and its window.
struct ServiceHooks {
  // Fails with "app is not initialized" until start-up has published the
  // services.
  std::function<qelm::Status()> requireReady;
  // Sends "app:update" with the status through the hub.
  std::function<void(const UpdateStatus&)> broadcast;
  // A native question dialog: title, message, buttons, default and cancel
  // button; returns the chosen button.
  std::function<Result<std::string>(const std::string& title, const std::string& message,
                                    const std::vector<std::string>& buttons, const std::string& defaultButton,
                                    const std::string& cancelButton)>
      askQuestion;
  std::function<bool()> anyServiceRunning;
  std::function<bool()> unsavedChanges;
  // Marks the install as confirmed (the close guard asks nothing then) and
  // asks the window to quit.
  std::function<void()> confirmUpdate;
  std::function<void()> quit;
  // The window's context, parent of the check and download limits.
  std::function<Context()> windowContext;
};

struct ServiceOptions {
  std::string version;      // the running build's version
  bool development = true;  // development builds make no check of their own
  std::string updatesDir;   // "updates" in the data folder's "data" folder
  std::string os, arch;     // empty: the running platform's
  std::string executable;   // empty: the running program
  std::chrono::milliseconds checkEvery = std::chrono::hours(24);
  std::chrono::milliseconds checkLimit = std::chrono::seconds(15);
  std::chrono::milliseconds downloadLimit = std::chrono::minutes(15);
  PrepareOptions prepare;
  std::string originForTests;  // tests only; see ClientOptions
};

// Threads: the bound operations call in from the window's worker threads,
// the daily check runs on daily_, and Stop comes from the shell.
//  - clientMu_ guards client_ alone: it is set once by StartUpdates while
//    operations may already read it. Callers copy the pointer out and work
//    on the Client (which has its own lock) with clientMu_ released.
//  - updateOp_ lets one InstallUpdate run at a time, from the question to
//    the download and the hand-over to the installer; it is held for all
//    of it and taken by nothing else, so checks and status reads go on.
//  - daily_ is started by StartUpdates and joined by Stop (the shell
//    calls both from its own thread); opt_ and hooks_ are fixed at
//    construction and only read.
class Service {
 public:
  Service(ServiceOptions opt, ServiceHooks hooks);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Creates the client and, in release builds, starts the daily check,
  // which ends with ctx (or Stop).
  void StartUpdates(const Context& ctx);
  void Stop();

  UpdateStatus GetUpdateStatus() const;
  std::pair<UpdateStatus, qelm::Status> CheckForUpdates();
  // Returns the downloaded file's path; empty when the streamer declined.
  // An error after the download carries the path as InstallFailure.
  Result<std::string> InstallUpdate();

  // The text of the question asked before installing.
  std::string ConfirmationText() const;

 private:
  std::shared_ptr<Client> client() const;

  ServiceOptions opt_;
  ServiceHooks hooks_;
  std::shared_ptr<Client> client_;  // set once by StartUpdates
  mutable std::mutex clientMu_;
  std::mutex updateOp_;
  std::jthread daily_;
};

// The marker asking for a new gateway sign-in after an update.
void MarkRelogin(const std::string& updatesDir, const std::string& version);
bool ReloginPending(const std::string& updatesDir, const std::string& runningVersion);
void ClearRelogin(const std::string& updatesDir);

// Development builds without a release key take it from
// <local data>/QELM/release-signing/public.key; release builds do nothing.
void LoadDevelopmentKeys(bool development);
// The key text in the file when it is a valid key, else "".
std::string ReadPublicKey(const std::string& path);

}  // namespace qelm::updates
