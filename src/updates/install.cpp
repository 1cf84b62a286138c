/*
 * Installs a verified release through a helper copy of the program and marker files that both
 * sides poll in a private per-job folder. Prepare, run by the current process, copies the target
 * executable into a fresh folder as the helper and writes the job. It then starts that helper to
 * apply the job, or, when the target's folder is not writable, starts a broker plus an elevated
 * applier, and waits for the prepared marker. ApplyJob checks the job location, signature, release
 * metadata, version and file hash, waits for the parent to exit, and has ReplaceAndLaunchWith swap
 * in the new file behind a backup and start it. A missing ready marker rolls the swap back and
 * restarts the old version. In broker mode, RunBroker starts, kills or restarts the target when
 * the applier asks through markers.
 */
#include "updates/install.h"

#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "core/json_reader.h"
#include "core/json_raw.h"
#include "core/task_group.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "platform/sysinfo.h"
#include "updates/client.h"

namespace qelm::updates {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNotReady = "Процесс обновления не готов; QELM остаётся открытым";

// Normalises the path and drops trailing slashes but keeps a lone "/", so "a/b/" and "a/./b"
// compare equal.
std::string Clean(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string DirOf(const std::string& p) { return fs::path(p).parent_path().string(); }

std::string In(const std::string& dir, std::string_view name) { return platform::Join(dir, std::string(name)); }

// A failed existence query counts as absent, so polling simply goes on.
bool MarkerExists(const std::string& dir, std::string_view name) {
  auto e = platform::Exists(In(dir, name));
  return e && *e;
}

// Each marker is written atomically with mode 0600, so a poller never reads half a marker.
qelm::Status WriteMarker(const std::string& dir, std::string_view name, std::string_view text) {
  return platform::WriteFileAtomic(In(dir, name), text, 0600);
}

std::string ReadMarker(const std::string& dir, std::string_view name) {
  return platform::ReadFile(In(dir, name)).value_or("");
}

void Sleep(milliseconds d) { std::this_thread::sleep_for(d); }

// Polls for a marker the other side writes, or for its error report.
qelm::Status AwaitMarker(const std::string& dir, std::string_view name, milliseconds limit, milliseconds poll) {
  auto until = Clock::now() + limit;
  for (;;) {
    if (MarkerExists(dir, name)) return {};
    // The wanted marker wins when both are present, and the deadline is checked only after both,
    // so a marker that arrives just at the end still counts.
    if (MarkerExists(dir, marker::kError)) return Failf("Updater: {}", ReadMarker(dir, marker::kError));
    if (Clock::now() >= until) return Fail(std::string(kNotReady));
    Sleep(poll);
  }
}

Result<std::string> RunningExecutable() {
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(exe.error());
  return Clean(*exe);
}

// Ties the job to its folder: the path must be absolute and named kJob, and the helper name
// resolved in the same folder must be the running executable. When weakly_canonical fails, a
// lexical normalisation of the path is used instead.
qelm::Status ValidateJobLocation(const std::string& jobPath) {
  const Error beside("update job must be beside its QELM helper");
  fs::path job(jobPath);
  if (!job.is_absolute() || job.filename() != marker::kJob) return Fail(beside);
  auto exe = RunningExecutable();
  if (!exe) return Fail(exe.error());
  std::error_code ec;
  fs::path helper = fs::weakly_canonical(job.parent_path() / UpdaterName(), ec);
  if (ec) helper = (job.parent_path() / UpdaterName()).lexically_normal();
  if (!platform::SamePath(*exe, Clean(helper.string()))) return Fail(beside);
  return {};
}

Result<official::Release> VerifyJobRelease(const official::Envelope& env) {
  auto key = official::ReleasePublicKey();
  if (!key) return Fail(key.error());
  return official::Verify(*key, env.Payload, env.Signature);
}

// The running helper was copied from the target by Prepare, so the whole-file SHA-256 of both
// matches only while the target still holds those same bytes.
qelm::Status VerifyOwnTarget(const std::string& target) {
  auto exe = RunningExecutable();
  if (!exe) return Fail(exe.error());
  auto own = HashFile(*exe, INT64_MAX);
  if (!own) return Fail(own.error());
  auto other = HashFile(target, INT64_MAX);
  if (!other) return Fail(other.error());
  if (own->first != other->first) return Fail("update target is not this QELM executable");
  return {};
}

// Copies in 256 KiB chunks until a read returns 0 bytes; neither file is closed here.
qelm::Status CopyInto(const std::string& from, platform::File& to) {
  auto in = platform::File::OpenRead(from);
  if (!in) return Fail(in.error());
  std::string buf(256 * 1024, '\0');
  for (;;) {
    auto n = in->Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    if (auto w = to.Write(std::string_view(buf.data(), *n)); !w) return w;
  }
}

// A read failure keeps its own error, while any decode failure is replaced by the caller's fixed
// message.
Result<Job> ReadJob(const std::string& jobPath, std::string_view invalid) {
  auto text = platform::ReadFile(jobPath);
  if (!text) return Fail(text.error());
  auto job = DecodeJob(*text);
  if (!job) return Fail(std::string(invalid));
  return job;
}

// The new version as started by the broker, seen through the markers.
class BrokerProcess : public UpdateProcess {
 public:
  // Stands for a new version that the broker starts: Kill and Wait act only through markers in the
  // job folder.
  BrokerProcess(std::string dir, InstallTimings t) : dir_(std::move(dir)), t_(t) {}
  qelm::Status Kill() override { return WriteMarker(dir_, marker::kKill, "kill"); }
  // An exited marker means the new version ended (or failed to start) and wins over the others.
  // Finished is written by ApplyJob's Finish guard, and an error marker comes from the broker
  // failing.
  qelm::Status Wait() override {
    auto until = Clock::now() + t_.brokerAcknowledge;
    for (;;) {
      if (MarkerExists(dir_, marker::kExited)) return Failf("QELM: {}", ReadMarker(dir_, marker::kExited));
      if (MarkerExists(dir_, marker::kFinished)) return {};
      if (MarkerExists(dir_, marker::kError)) return Failf("restart broker: {}", ReadMarker(dir_, marker::kError));
      if (Clock::now() >= until) return Fail("restart broker did not acknowledge process exit");
      Sleep(t_.poll);
    }
  }

 private:
  std::string dir_;
  InstallTimings t_;
};

class CommandProcess : public UpdateProcess {
 public:
  // Adapts a directly started child to UpdateProcess for ReplaceAndLaunchWith.
  explicit CommandProcess(platform::ChildProcess p) : p_(std::move(p)) {}
  qelm::Status Kill() override { return p_.Kill(); }
  qelm::Status Wait() override { return p_.Wait(); }

 private:
  platform::ChildProcess p_;
};

}  // namespace

std::string UpdaterName() { return platform::ExecutableName("qelm-updater"); }

// The field order is fixed, and restartViaBroker appears only when true.
std::string EncodeJob(const Job& job) {
  // Written by hand so the payload keeps the exact bytes its signature covers.
  std::string out = "{\n";
  out += "  \"target\": " + EncodeJSON(json(job.Target)) + ",\n";
  out += "  \"download\": " + EncodeJSON(json(job.Download)) + ",\n";
  out += "  \"parentPid\": " + std::to_string(job.ParentPid) + ",\n";
  out += "  \"envelope\": " + official::EncodeEnvelope(job.Envelope) + ",\n";
  out += "  \"ready\": " + EncodeJSON(json(job.Ready));
  if (job.RestartViaBroker) out += ",\n  \"restartViaBroker\": true";
  out += "\n}\n";
  return out;
}

// The scalar fields go through JSONReader, but the envelope is parsed from the raw member text of
// the first JSON value, so its payload keeps its original bytes. A repeated "envelope" member
// means the last one wins; without one, Envelope stays default-constructed.
Result<Job> DecodeJob(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("job must be a JSON object");
  Job job;
  JSONReader r(*j);
  job.Target = r.Str("target");
  job.Download = r.Str("download");
  job.ParentPid = r.Int("parentPid");
  job.Ready = r.Str("ready");
  job.RestartViaBroker = r.Bool("restartViaBroker");
  if (!r.Ok()) return Failf("job: {}", r.Err());
  auto members = RawMembers(FirstJSONValue(text).value_or(""));
  if (!members) return Fail(members.error());
  for (const auto& [key, raw] : *members) {
    if (key != "envelope") continue;
    auto env = official::ParseEnvelope(raw);
    if (!env) return Fail(env.error());
    job.Envelope = std::move(*env);
  }
  return job;
}

// Decides writability by actually creating and removing a temporary file in the folder; Prepare
// reads the creation error to pick broker mode.
qelm::Status ProbeWritable(const std::string& dir) {
  auto f = platform::File::CreateTemp(dir, ".qelm-write-", 0600);
  if (!f) return Fail(f.error());
  std::string path = f->Path();
  (void)f->Close();
  return platform::Remove(path);
}

Result<std::string> Prepare(const std::string& target, const std::string& download, const std::string& jobsDir,
                            std::string_view payload, std::string_view signature, const PrepareOptions& opt) {
  if (!fs::path(target).is_absolute() || !fs::path(download).is_absolute())
    return Fail("absolute update paths required");
  const auto& t = opt.timings;
  bool broker = false;
  // When opt.probe is set, it replaces ProbeWritable. Only a permission error selects broker mode;
  // any other probe error ends Prepare.
  auto probe = opt.probe ? opt.probe(DirOf(target)) : ProbeWritable(DirOf(target));
  if (!probe) {
    if (!probe.error().Is(platform::kPermission)) return Fail(probe.error());
    broker = true;
  }
  // The payload must be one JSON value that fills it exactly; for example, "{} " with a trailing
  // space fails because the first value is 2 bytes against 3.
  if (auto st = FirstJSONValue(payload); !st || st->size() != payload.size())
    return Fail("invalid official signature");

  if (auto mk = platform::MkdirAll(jobsDir, 0700); !mk) return Fail(mk.error());
  // A random suffix gives each job its own 0700 folder, which ValidateJobLocation later ties to
  // the helper copied inside it.
  std::string dir = In(jobsDir, "apply-" + platform::RandomSuffix());
  if (auto mk = platform::MkdirAll(dir, 0700); !mk) return Fail(mk.error());
  std::string updater = In(dir, UpdaterName());
  {
    auto out = platform::File::CreateNew(updater, 0700);
    if (!out) return Fail(out.error());
    auto copied = CopyInto(target, *out);
    // Close runs even when the copy failed, and the copy error is reported first.
    auto closed = out->Close();
    if (!copied) return Fail(copied.error());
    if (!closed) return Fail(closed.error());
  }
  // Ready always points into this folder; ApplyJob and RunBroker reject any other value.
  Job job{target, download, platform::CurrentPID(), {std::string(payload), std::string(signature)},
          In(dir, marker::kReady), broker};
  std::string jobPath = In(dir, marker::kJob);
  if (auto w = platform::WriteFileAtomic(jobPath, EncodeJob(job), 0600); !w) return Fail(w.error());

  auto started = [&]() -> qelm::Status {
    // The broker starts first, detached and without elevation, and must report brokerReady before
    // the elevated applier is started on the same job.
    if (broker) {
      auto b = platform::StartDetached(updater, {std::string(kBrokerFlag), jobPath});
      if (!b) return Fail(b.error());
      if (auto r = AwaitMarker(dir, marker::kBrokerReady, t.brokerReady, t.poll); !r) return r;
      auto e = platform::StartElevated(updater, {std::string(kApplyFlag), jobPath});
      if (!e) return Fail(e.error());
      return {};
    }
    auto a = platform::StartDetached(updater, {std::string(kApplyFlag), jobPath});
    if (!a) return Fail(a.error());
    return {};
  }();
  // Both paths wait for the applier's prepared marker. On any failure, a cancel marker tells a
  // helper that did start to stop: ApplyJob checks it around its wait for the parent, and the
  // broker returns when it sees it.
  if (started) started = AwaitMarker(dir, marker::kPrepared, t.prepared, t.poll);
  if (!started) {
    (void)WriteMarker(dir, marker::kCancel, "cancel");
    return Fail(started.error());
  }
  // From here on ApplyJob waits up to parentExit for this process (ParentPid) to exit before it
  // touches the target.
  return jobPath;
}

qelm::Status ReplaceAndLaunchWith(const std::string& target, const std::string& download, const std::string& ready,
                                  const ProcessLaunch& launch, const std::function<qelm::Status()>& restart,
                                  const std::vector<FileCheck>& checks, const InstallTimings& t) {
  // restartOld is true while the old executable still sits at target. It turns false once target
  // moves to backup and true again after a full rollback, so a failed rollback does not restart
  // anything.
  bool restartOld = true;
  const std::string backup = target + ".previous";
  std::string newPath;
  // Rollback removes the new file at target and moves the backup back; if either step fails, both
  // messages are combined and the later error becomes the cause.
  auto rollback = [&](const Error& first) -> Error {
    if (auto rm = platform::Remove(target); !rm)
      return Error::WithCause(fmt::format("{}; rollback remove: {}", first.Message(), rm.error().Message()), rm.error());
    if (auto mv = platform::Rename(backup, target); !mv)
      return Error::WithCause(fmt::format("{}; rollback: {}", first.Message(), mv.error().Message()), mv.error());
    restartOld = true;
    return first;
  };
  auto result = [&]() -> qelm::Status {
    {
      // The copy is made in the target's own folder so the later rename stays on one filesystem,
      // and it is synced before closing so its contents are durable before it takes the target's
      // name.
      auto file = platform::File::CreateTemp(DirOf(target), ".qelm-new-", 0700);
      if (!file) return Fail(file.error());
      newPath = file->Path();
      auto copied = CopyInto(download, *file);
      auto synced = copied ? file->Sync() : qelm::Status{};
      auto closed = file->Close();
      if (!copied) return copied;
      if (!synced) return synced;
      if (!closed) return closed;
    }
    // The checks run on this copy, not on the download, so the file renamed into place is exactly
    // the one checked.
    for (const auto& check : checks) {
      if (auto st = check(newPath); !st) return st;
    }
    // A leftover backup from an earlier run is removed first, then target becomes the backup and
    // the copy becomes target.
    if (auto rm = platform::Remove(backup); !rm) return rm;
    if (auto mv = platform::Rename(target, backup); !mv) return mv;
    restartOld = false;
    if (auto mv = platform::Rename(newPath, target); !mv) return Fail(rollback(mv.error()));
    // Clearing newPath keeps the cleanup at the end from deleting the installed file.
    newPath.clear();
    (void)platform::Remove(ready);
    auto proc = launch(target, ready);
    if (!proc) return Fail(rollback(proc.error()));

    // The waiter may outlive this call (the new version goes on running),
    // so it owns the process and a promise nobody else has to wait for, and
    // is detached: joining it would wait for the new version to exit.
    std::shared_ptr<UpdateProcess> shared(std::move(*proc));
    auto done = std::make_shared<std::promise<qelm::Status>>();
    auto ended = done->get_future();
    core::StartThread([shared, done] { done->set_value(shared->Wait()); }).detach();
    auto readyDir = DirOf(ready);
    auto readyName = fs::path(ready).filename().string();
    auto until = Clock::now() + t.acknowledge;
    for (;;) {
      // Each tick checks both whether the process ended and whether the marker exists. A process
      // that wrote the marker and then exited still counts as started; an exit without the marker
      // rolls back and reports the exit status.
      if (ended.wait_for(t.acknowledgeTick) == std::future_status::ready) {
        if (MarkerExists(readyDir, readyName)) return {};
        auto st = ended.get();
        return Fail(rollback(Error(
            fmt::format("new QELM exited before startup: {}", st ? std::string("exit status 0") : st.error().Message()))));
      }
      if (MarkerExists(readyDir, readyName)) return {};
      // On timeout the process is killed and its waiter awaited, so the process is gone before
      // rollback removes its file.
      if (Clock::now() >= until) {
        (void)shared->Kill();
        ended.wait();
        return Fail(rollback(Error("new QELM did not finish startup")));
      }
    }
  }();
  // The temporary copy is removed whenever an early failure left it behind.
  if (!newPath.empty()) (void)platform::Remove(newPath);
  // The old version restarts only after a failure and only when its file is back at target.
  if (!result && restartOld && restart) (void)restart();
  return result;
}

qelm::Status ReplaceAndLaunch(const std::string& target, const std::string& download, const std::string& ready,
                              const std::function<Result<platform::ChildProcess>(const std::string& target,
                                                                                 const std::string& ready)>& launch,
                              const std::vector<FileCheck>& checks, const InstallTimings& t) {
  // Wraps each started child in a CommandProcess; restart below starts the target detached with no
  // arguments.
  ProcessLaunch wrapped = [&](const std::string& tg, const std::string& rd) -> Result<std::unique_ptr<UpdateProcess>> {
    auto p = launch(tg, rd);
    if (!p) return Fail(p.error());
    return std::unique_ptr<UpdateProcess>(std::make_unique<CommandProcess>(std::move(*p)));
  };
  auto restart = [&]() -> qelm::Status {
    auto pid = platform::StartDetached(target, {});
    if (!pid) return Fail(pid.error());
    return {};
  };
  return ReplaceAndLaunchWith(target, download, ready, wrapped, restart, checks, t);
}

// Every check comes before any file changes: job location, job contents, signature against the
// release key, release metadata for this origin, OS and arch, the downgrade rule and the job's
// paths. The downloaded file's size and hash are checked last.
qelm::Status ApplyJob(const std::string& jobPath, std::string_view version, const UpdaterOptions& opt) {
  const auto& t = opt.timings;
  if (auto st = ValidateJobLocation(jobPath); !st) return st;
  const std::string dir = DirOf(jobPath);
  auto job = ReadJob(jobPath, "invalid update job");
  if (!job) return Fail(job.error());
  auto rel = VerifyJobRelease(job->Envelope);
  if (!rel) return Fail(rel.error());
  // With no test origin the built-in gateway origin is used, the same rule the client follows.
  std::string origin = opt.originForTests.empty() ? official::BuiltInOrigin() : official::OriginOf(opt.originForTests);
  if (auto st = official::ValidateRelease(origin, platform::OSName(), platform::ArchName(), *rel); !st) return st;
  if (official::Newer(version, rel->Version)) return Fail("release downgrade rejected");
  if (!fs::path(job->Target).is_absolute() || !fs::path(job->Download).is_absolute() || job->ParentPid < 1 ||
      Clean(job->Ready) != Clean(In(dir, marker::kReady)) || !platform::IsExecutableName(job->Target))
    return Fail("invalid update job");
  if (auto st = VerifyFile(job->Download, *rel); !st) return st;
  const bool broker = job->RestartViaBroker;
  // In broker mode or when running privileged, the target must still be byte-identical to this
  // helper before it is replaced.
  if (broker || platform::RunsPrivileged()) {
    if (auto st = VerifyOwnTarget(job->Target); !st) return st;
  }
  // In broker mode, every return from here on writes the finished marker, which both
  // BrokerProcess::Wait and RunBroker wait for; earlier returns do not write it.
  struct Finish {
    bool on;
    std::string dir;
    ~Finish() {
      if (on) (void)WriteMarker(dir, marker::kFinished, "finished");
    }
  } finish{broker, dir};
  // Cancel is checked both before and after the wait for the parent, since Prepare may cancel at
  // any time before it returns.
  if (MarkerExists(dir, marker::kCancel)) return Fail("update cancelled");
  // The prepared marker ends Prepare's wait, after which the parent process is expected to exit.
  if (auto st = WriteMarker(dir, marker::kPrepared, "ready"); !st) return st;
  auto gone = platform::WaitProcessExit(static_cast<pid_t>(job->ParentPid), t.parentExit);
  if (!gone) return Fail(gone.error());
  // WaitProcessExit reporting false means the parent was still running after parentExit, so
  // nothing is replaced.
  if (!*gone) return Fail("QELM is still running; update cancelled");
  if (MarkerExists(dir, marker::kCancel)) return Fail("update cancelled");

  // The only check verifies the copy placed beside the target against the signed record again.
  std::vector<FileCheck> checks{[&](const std::string& path) { return VerifyFile(path, *rel); }};
  if (broker) {
    // In broker mode the new version is started by the broker, not by this process; the launch
    // marker asks for it and BrokerProcess follows it through markers.
    ProcessLaunch launch = [&](const std::string&, const std::string&) -> Result<std::unique_ptr<UpdateProcess>> {
      if (auto st = WriteMarker(dir, marker::kLaunch, "launch"); !st) return Fail(st.error());
      return std::unique_ptr<UpdateProcess>(std::make_unique<BrokerProcess>(dir, t));
    };
    // A restart of the old version is also handed to the broker, which performs it after it sees
    // the finished marker.
    auto restart = [&]() { return WriteMarker(dir, marker::kRestart, "restart"); };
    return ReplaceAndLaunchWith(job->Target, job->Download, job->Ready, launch, restart, checks, t);
  }
  // The new version gets the ready flag and path, and its output goes to the startup log in the
  // job folder.
  auto launch = [&](const std::string& target, const std::string& ready) -> Result<platform::ChildProcess> {
    return platform::ChildProcess::Start(target, {std::string(kReadyFlag), ready},
                                         {.outputPath = In(dir, marker::kStartupLog)});
  };
  return ReplaceAndLaunch(job->Target, job->Download, job->Ready, launch, checks, t);
}

// Runs from brokerReady until the applier finishes, the job is cancelled or brokerLife runs out,
// polling markers every poll interval.
qelm::Status RunBroker(const std::string& jobPath, const UpdaterOptions& opt) {
  const auto& t = opt.timings;
  if (auto st = ValidateJobLocation(jobPath); !st) return st;
  const std::string dir = DirOf(jobPath);
  auto result = [&]() -> qelm::Status {
    auto job = ReadJob(jobPath, "invalid broker job");
    if (!job) return Fail(job.error());
    if (!job->RestartViaBroker || !fs::path(job->Target).is_absolute() ||
        Clean(job->Ready) != Clean(In(dir, marker::kReady)))
      return Fail("invalid broker job");
    if (auto st = VerifyOwnTarget(job->Target); !st) return st;
    if (auto st = WriteMarker(dir, marker::kBrokerReady, "ready"); !st) return st;

    std::shared_ptr<platform::ChildProcess> child;
    bool started = false;
    auto until = Clock::now() + t.brokerLife;
    while (Clock::now() < until) {
      if (MarkerExists(dir, marker::kCancel)) return {};
      // The launch marker stays in place, so started limits the broker to one launch attempt.
      if (MarkerExists(dir, marker::kLaunch) && !started) {
        started = true;
        const std::string log = In(dir, marker::kStartupLog);
        // The startup log is created or emptied before the new version starts writing to it.
        if (auto st = platform::WriteFile(log, "", 0600); !st) return st;
        auto p = platform::ChildProcess::Start(job->Target, {std::string(kReadyFlag), job->Ready}, {.outputPath = log});
        // A start failure is reported through the exited marker, which BrokerProcess::Wait reads.
        if (!p) {
          (void)WriteMarker(dir, marker::kExited, p.error().Message());
        } else {
          child = std::make_shared<platform::ChildProcess>(std::move(*p));
          // Detached: the new version goes on running after the broker
          // leaves; the waiter owns the child and writes only its marker.
          core::StartThread([child, dir] {
            auto st = child->Wait();
            (void)WriteMarker(dir, marker::kExited, st ? std::string("<nil>") : st.error().Message());
          }).detach();
        }
      }
      // A kill request is passed on at every poll while the marker exists.
      if (child && MarkerExists(dir, marker::kKill)) (void)child->Kill();
      if (MarkerExists(dir, marker::kFinished)) {
        // The old target is restarted only when the applier asked for it with the restart marker
        // before finishing.
        if (!MarkerExists(dir, marker::kRestart)) return {};
        auto pid = platform::StartDetached(job->Target, {});
        if (!pid) return Fail(pid.error());
        return {};
      }
      Sleep(t.poll);
    }
    return Fail("update broker timed out");
  }();
  // The failure goes to the error marker (read by Prepare's AwaitMarker) and to the exited marker
  // (read by BrokerProcess::Wait).
  if (!result) {
    ReportJobError(jobPath, result.error());
    (void)WriteMarker(dir, marker::kExited, result.error().Message());
  }
  return result;
}

qelm::Status AcknowledgeStartup(const std::string& readyPath) {
  // The ready file holds a JSON object recording whether the new version runs privileged.
  return platform::WriteFileAtomic(readyPath, EncodeJSON(json{{"elevated", platform::RunsPrivileged()}}), 0600);
}

void ReportJobError(const std::string& jobPath, const Error& err) {
  // Writes nothing unless the job path passes ValidateJobLocation.
  if (!ValidateJobLocation(jobPath)) return;
  (void)WriteMarker(DirOf(jobPath), marker::kError, err.Message());
}

std::optional<int> RunUpdaterMode(int argc, const char* const* argv, std::string_view version,
                                  const UpdaterOptions& opt) {
  // Updater mode needs exactly a mode flag and a job path; any other argument list returns
  // nullopt, meaning no updater mode.
  if (argc != 3) return std::nullopt;
  std::string_view mode = argv[1];
  std::string job = argv[2];
  if (mode == kBrokerFlag) {
    auto st = RunBroker(job, opt);
    if (st) return 0;
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  if (mode == kApplyFlag) {
    auto st = ApplyJob(job, version, opt);
    if (st) return 0;
    // An apply failure is also written to the job's error marker, where Prepare's AwaitMarker
    // reports it; RunBroker reports its own failures.
    ReportJobError(job, st.error());
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  return std::nullopt;
}

}  // namespace qelm::updates
