// Test program only: a tiny stand-in for the application, built twice with
// different versions, that goes through a real update of itself. Its
// environment tells it where to log and which gateway peer to use.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/file.h"
#include "updates/install.h"
#include "updates/service.h"

namespace {

// An unset variable reads as "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void Log(const std::string& line) {
  std::ofstream out(Env("STANDIN_LOG"), std::ios::app);
  out << line << "\n";
}

// STANDIN_ACK_MS and STANDIN_PARENT_MS are in milliseconds; without the second, the parent is
// given 20 seconds to exit.
qelm::updates::InstallTimings Timings() {
  qelm::updates::InstallTimings t;
  if (auto ms = Env("STANDIN_ACK_MS"); !ms.empty()) t.acknowledge = std::chrono::milliseconds(std::stol(ms));
  t.parentExit = std::chrono::seconds(20);
  if (auto ms = Env("STANDIN_PARENT_MS"); !ms.empty()) t.parentExit = std::chrono::milliseconds(std::stol(ms));
  return t;
}

// Runs one check and one install in-process, logging each question, quit, result and error to
// STANDIN_LOG. Every question is answered "Yes". It returns 2 when the install fails and 0
// otherwise.
int Install() {
  using namespace qelm::updates;
  ServiceOptions opt;
  opt.version = STANDIN_VERSION;
  opt.updatesDir = Env("STANDIN_UPDATES");
  opt.originForTests = Env("STANDIN_ORIGIN");
  opt.prepare.timings = Timings();
  // STANDIN_BROKER=1 makes the folder probe fail with the platform's permission kind.
  if (Env("STANDIN_BROKER") == "1") {
    // Acts out an install folder this user may not write.
    opt.prepare.probe = [](const std::string& dir) -> qelm::Status {
      return qelm::Fail(qelm::Error(std::string(qelm::platform::kPermission), "open " + dir + ": permission denied"));
    };
  }
  ServiceHooks hooks;
  hooks.askQuestion = [](const std::string& title, const std::string& message, const std::vector<std::string>&,
                         const std::string&, const std::string&) -> qelm::Result<std::string> {
    Log("ask " + title + ": " + message);
    return std::string("Yes");
  };
  hooks.quit = [] { Log("quit"); };
  Service svc(opt, hooks);
  svc.StartUpdates(qelm::Context::Background());
  auto [status, err] = svc.CheckForUpdates();
  Log(std::string("check available=") + (status.Available ? "true" : "false") + " version=" +
      status.Release.Version + " error=" + (err ? std::string() : err.error().Message()));
  auto path = svc.InstallUpdate();
  if (!path) {
    Log("install error " + path.error().Message());
    return 2;
  }
  Log("install ok " + *path);
  return 0;
}

}  // namespace

// RunUpdaterMode comes first: when the arguments put the program in updater mode it returns the
// exit code, and nothing below runs.
int main(int argc, char** argv) {
  qelm::updates::LoadDevelopmentKeys(true);
  qelm::updates::UpdaterOptions opt;
  opt.timings = Timings();
  opt.originForTests = Env("STANDIN_ORIGIN");
  if (auto code = qelm::updates::RunUpdaterMode(argc, argv, STANDIN_VERSION, opt)) return *code;

  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--install") return Install();
  // Started as the new build with the ready flag and one more argument, the program logs ready,
  // then may exit with STANDIN_EXIT_EARLY's code or stay silent for 30 s under STANDIN_NO_ACK.
  // Otherwise it acknowledges start-up through argv[2] and exits 0 only when that succeeds.
  if (argc == 3 && mode == qelm::updates::kReadyFlag) {
    Log(std::string("ready ") + STANDIN_VERSION);
    if (auto code = Env("STANDIN_EXIT_EARLY"); !code.empty()) return std::stoi(code);
    if (Env("STANDIN_NO_ACK") == "1") {
      std::this_thread::sleep_for(std::chrono::seconds(30));
      return 0;
    }
    auto st = qelm::updates::AcknowledgeStartup(argv[2]);
    return st ? 0 : 1;
  }
  // An ordinary start logs the version and, if given, the first argument.
  Log(std::string("started ") + STANDIN_VERSION + (argc > 1 ? " " + mode : ""));
  return 0;
}
